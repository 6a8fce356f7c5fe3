/*
** target.cpp: what the two kinds of target share: telling a connection
** string from a file name, and the CREATE statement and signature of a
** kept table.
*/
#include "target.h"

#include <cctype>

namespace cla::sync {

bool is_postgres_target(const std::string &t) {
  std::string low;
  for (char c : t.substr(0, 13)) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low.rfind("postgresql://", 0) == 0 || low.rfind("postgres://", 0) == 0) return true;
  /* "host=/tmp dbname=x": a keyword, then '='. A file whose name looks so
  ** is still reached as "./name=...". */
  size_t i = 0;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  const size_t start = i;
  while (i < t.size() && (std::isalpha(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
  if (i == start) return false;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  return i < t.size() && t[i] == '=';
}

std::unique_ptr<Target> open_target(const std::string &target) {
  if (!is_postgres_target(target)) return open_sqlite_target(target);
#ifdef CLA_HAVE_POSTGRES
  return open_postgres_target(target);
#else
  throw Failure("cla " + g_command +
                ": this cla was built without PostgreSQL; it syncs to SQLite databases only");
#endif
}

std::string create_statement(Dialect d, const TargetTable &wanted) {
  std::string s = sql_create_table(d, wanted.name, wanted.outs, false, false);
  /* The statement ends "\n)": the primary key goes in before it. */
  s.insert(s.size() - 2, ",\n  PRIMARY KEY (" + sql_ident(d, recno_column(wanted)) + ")");
  return s;
}

void refuse_table(const std::string &where, const TargetTable &wanted, bool kept) {
  throw Refused("cla " + g_command + ": " + where + ": table " + wanted.name +
                (kept ? " has other columns than " + wanted.source : std::string(" was not made by cla sync")) +
                "; nothing was changed ('--replace' replaces it)");
}

std::string signature(Dialect d, const TargetTable &wanted) {
  return create_statement(d, wanted) + "\n-- text: " + wanted.encoding;
}

} // namespace cla::sync
