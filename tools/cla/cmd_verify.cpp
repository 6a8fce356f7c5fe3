/*
** cmd_verify.cpp: "cla verify", a table against the database it was
** exported to, row by row. Each record's values are made as the export
** makes them and compared with the row that holds its record number (the
** _record column of an export with --record-number), or, without that
** column, with the rows in the order they were written. Everything is
** read: the table and the database are opened for reading only.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "export_plan.h"
#include "slots.h"
#include "sys.h"
#include "table.h"
#include "values.h"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla verify TABLE DB [options]\n"
    "\n"
    "Compare TABLE with its export in the SQLite database DB, row by row, and\n"
    "report every difference: a record missing from the database, a row that\n"
    "is not a record of the table, a value that differs, a column of one that\n"
    "the other lacks. Rows are matched by record number when the database\n"
    "table has the _record column ('cla export --record-number'), else in the\n"
    "order they were written (deleted records count when it has _deleted).\n"
    "Values compare as the export stores them: the same number, the same\n"
    "text, the same bytes. Nothing is changed.\n"
    "\n"
    "Options:\n"
    "      --table NAME     the table in DB (default the name the export gives)\n"
    "      --fields A,B,... the fields that were exported, as for 'cla export'\n"
    "      --encoding CP    character set of the text (default cp437)\n"
    "      --raw-dates      date and time fields were exported as numbers\n"
    "      --show N         print the first N differences (default 20)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 when the database holds exactly the table's records,\n"
    "1 when anything differs or cannot be read, 2 on bad usage.\n";

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string quoted(const std::string &s) {
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

struct Db {
  sqlite3 *db = nullptr;
  ~Db() { sqlite3_close(db); }
};

struct Stmt {
  sqlite3_stmt *st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

/* A planned row's values, one per column, as the export hands them on. */
class Collect : public Sink {
public:
  std::vector<SqliteValue> values;
  void begin(const std::vector<OutField> &) override {}
  void begin_row() override { values.clear(); }
  void begin_field(size_t) override {}
  void value(const Value &v) override { values.push_back(sqlite_value(v)); }
  void end_row() override {}
  void finish() override {}
};

std::string shown_source(const SqliteValue &v) {
  std::string s;
  switch (v.type) {
  case SQLITE_NULL: return "NULL";
  case SQLITE_INTEGER: return std::to_string(v.i);
  case SQLITE_FLOAT: format_real(v.d, s); return s;
  case SQLITE_BLOB:
    format_hex(reinterpret_cast<const uint8_t *>(v.s.data()), v.s.size(), s);
    return "X'" + s + "'";
  default: return "'" + printable(std::string(v.s)) + "'";
  }
}

std::string shown_db(sqlite3_stmt *st, int i) {
  std::string s;
  switch (sqlite3_column_type(st, i)) {
  case SQLITE_NULL: return "NULL";
  case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(st, i));
  case SQLITE_FLOAT: format_real(sqlite3_column_double(st, i), s); return s;
  case SQLITE_BLOB:
    format_hex(static_cast<const uint8_t *>(sqlite3_column_blob(st, i)),
               static_cast<size_t>(sqlite3_column_bytes(st, i)), s);
    return "X'" + s + "'";
  default: {
    const unsigned char *p = sqlite3_column_text(st, i);
    return "'" + printable(std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)))) + "'";
  }
  }
}

/* Whether the database holds the value the export stores: numbers equal
** as numbers (a column of numeric affinity keeps 12.0 as the integer 12),
** text and bytes equal byte for byte. */
bool same(const SqliteValue &v, sqlite3_stmt *st, int i) {
  const int t = sqlite3_column_type(st, i);
  const bool vnum = v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT;
  const bool dnum = t == SQLITE_INTEGER || t == SQLITE_FLOAT;
  if (vnum && dnum) {
    if (v.type == SQLITE_INTEGER && t == SQLITE_INTEGER) return v.i == sqlite3_column_int64(st, i);
    const double a = v.type == SQLITE_FLOAT ? v.d : static_cast<double>(v.i);
    const double b = t == SQLITE_FLOAT ? sqlite3_column_double(st, i) : static_cast<double>(sqlite3_column_int64(st, i));
    if (a != b) return false;
    /* an integer beyond 2^53 must be that integer, not its nearest double */
    if (v.type == SQLITE_INTEGER) return std::fabs(b) < 9.0e15 || v.i == sqlite3_column_int64(st, i);
    if (t == SQLITE_INTEGER) return std::fabs(a) < 9.0e15 || static_cast<int64_t>(a) == sqlite3_column_int64(st, i);
    return true;
  }
  if (v.type != t) return false;
  if (t == SQLITE_NULL) return true;
  const void *p = t == SQLITE_BLOB ? sqlite3_column_blob(st, i) : static_cast<const void *>(sqlite3_column_text(st, i));
  const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, i));
  return n == v.s.size() && (n == 0 || std::memcmp(p, v.s.data(), n) == 0);
}

} // namespace

int run_verify(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"table", 0, true},
                                   {"fields", 0, true},
                                   {"encoding", 0, true},
                                   {"raw-dates", 0, false},
                                   {"show", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  if (p.positional.size() < 2) usage_error(p.positional.empty() ? "missing TABLE and DB" : "missing DB");
  if (p.positional.size() > 2) usage_error("unexpected argument '" + p.positional[2] + "'");
  if (p.has("table") && p.get("table").empty()) usage_error("--table needs a name");
  const std::string path = p.positional[0], dbpath = p.positional[1];
  const uint64_t show = number_option(p, "show", 20, 6);
  const std::string low = lower(dbpath);
  if (low.rfind("postgres://", 0) == 0 || low.rfind("postgresql://", 0) == 0 || low.find("dbname=") != std::string::npos)
    throw Failure("cla verify: " + dbpath + ": this build compares with SQLite databases only");
  if (!sys::is_regular_file(dbpath)) throw Failure("cla verify: " + dbpath + ": no such database file");

  CodePage cp(p.get("encoding", "cp437"));
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);

  Db d;
  if (sqlite3_open_v2(dbpath.c_str(), &d.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw Failure("cla verify: " + dbpath + ": cannot open the database: " + sqlite3_errmsg(d.db));
  auto die = [&](const std::string &what) -> Failure {
    return Failure("cla verify: " + dbpath + ": " + what + ": " + sqlite3_errmsg(d.db));
  };

  PlanOptions po;
  po.fields = p.get("fields");
  po.fields_given = p.has("fields");
  po.raw_dates = p.has("raw-dates");
  po.table_name = p.get("table");
  po.warn = false;
  ExportPlan plan = plan_export(t, po);

  /* The table in the database, found without regard to case as SQLite finds it. */
  std::string name;
  {
    Stmt q;
    if (sqlite3_prepare_v2(d.db,
                           "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND lower(name) = lower(?1)",
                           -1, &q.st, nullptr) != SQLITE_OK)
      throw die("not an SQLite database");
    sqlite3_bind_text(q.st, 1, plan.table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q.st) == SQLITE_ROW) name = reinterpret_cast<const char *>(sqlite3_column_text(q.st, 0));
  }
  if (name.empty()) {
    std::string there;
    Stmt q;
    if (sqlite3_prepare_v2(d.db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &q.st,
                           nullptr) == SQLITE_OK)
      while (sqlite3_step(q.st) == SQLITE_ROW)
        there += (there.empty() ? "" : ", ") + std::string(reinterpret_cast<const char *>(sqlite3_column_text(q.st, 0)));
    throw Failure("cla verify: " + dbpath + " has no table " + plan.table +
                  (there.empty() ? " (it has no tables)" : " (it has " + there + "; --table names one)"));
  }

  std::vector<std::string> dbcols;
  {
    Stmt q;
    const std::string sql = "PRAGMA table_info(" + quoted(name) + ")";
    if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &q.st, nullptr) != SQLITE_OK) throw die("cannot read the table's columns");
    while (sqlite3_step(q.st) == SQLITE_ROW) dbcols.push_back(reinterpret_cast<const char *>(sqlite3_column_text(q.st, 1)));
  }
  auto has_col = [&](const std::string &c) {
    for (const auto &x : dbcols)
      if (lower(x) == lower(c)) return true;
    return false;
  };
  const bool by_record = has_col("_record");
  po.include_deleted = has_col("_deleted");
  if (po.include_deleted) plan = plan_export(t, po);

  uint64_t differences = 0, shown = 0, missing = 0, extra = 0, differ = 0, compared = 0;
  auto report = [&](const std::string &line) {
    ++differences;
    if (shown < show) {
      std::cout << line << "\n";
      ++shown;
    }
  };

  /* Source columns in order, each with the database column that holds it. */
  std::vector<std::string> srccols;
  for (const auto &o : plan.outs)
    for (const auto &c : o.columns) srccols.push_back(c);
  std::string select = "SELECT ";
  select += by_record ? "\"_record\"" : "rowid";
  std::vector<int> where; /* for each source column: its index in the SELECT, or -1 */
  int next = 1;
  std::vector<std::string> lacking;
  for (const auto &c : srccols) {
    if (!has_col(c)) {
      lacking.push_back("column " + printable(c) + " of the table is not in the database");
      where.push_back(-1);
      continue;
    }
    select += ", " + quoted(c);
    where.push_back(next++);
  }
  if (next == 1)
    throw Failure("cla verify: table " + printable(name) + " of " + dbpath + " has none of the columns of " + path +
                  " (--table names another table, --fields the fields exported)");
  for (const auto &l : lacking) report(l);
  for (const auto &c : dbcols) {
    bool known = lower(c) == "_record";
    for (const auto &s : srccols) known = known || lower(s) == lower(c);
    if (!known) report("column " + printable(c) + " of the database is not in the table");
  }
  select += " FROM " + quoted(name) + " ORDER BY " + (by_record ? "\"_record\"" : "rowid");
  Stmt q;
  if (sqlite3_prepare_v2(d.db, select.c_str(), -1, &q.st, nullptr) != SQLITE_OK) throw die("cannot read the table");

  DecodeOptions dopt;
  dopt.raw_dates = po.raw_dates;
  RowWriter rw(cp, dopt, plan.outs);
  Collect row;
  SlotReader reader(t.pd, t.hdr().numrecs);
  uint64_t unreadable = 0;
  reader.salvage([&](uint32_t a, uint32_t b, bool) {
    unreadable += b - a + 1;
    report(std::string(a == b ? "record " + std::to_string(a) : "records " + std::to_string(a) + " to " + std::to_string(b)) +
           " cannot be read from the table");
  });

  int rc = sqlite3_step(q.st);
  uint64_t position = 0; /* rows matched in order */
  auto db_row = [&]() -> bool {
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw die("cannot read the table");
    return false;
  };
  auto extra_row = [&]() {
    ++extra;
    report(by_record ? "row with _record " + shown_db(q.st, 0) + ": the table has no such record"
                     : "row " + std::to_string(position + 1) + " of the database: the table has no more records");
    ++position;
    rc = sqlite3_step(q.st);
  };
  uint32_t recno = 0;
  const uint8_t *slot = nullptr;
  while (reader.next(recno, slot)) {
    if ((slot[0] & REC_DELETED) && !po.include_deleted) continue;
    if (by_record)
      while (db_row() && sqlite3_column_type(q.st, 0) == SQLITE_INTEGER && sqlite3_column_int64(q.st, 0) < recno)
        extra_row();
    if (by_record && db_row() && sqlite3_column_type(q.st, 0) != SQLITE_INTEGER) {
      extra_row();
      continue;
    }
    if (!db_row() || (by_record && sqlite3_column_int64(q.st, 0) > recno)) {
      ++missing;
      report("record " + std::to_string(recno) + " is not in the database");
      continue;
    }
    rw.row(row, recno, slot);
    ++compared;
    bool differs = false;
    for (size_t c = 0; c < where.size(); ++c) {
      if (where[c] < 0) continue;
      if (!same(row.values[c], q.st, where[c])) {
        differs = true;
        report("record " + std::to_string(recno) + ", column " + printable(srccols[c]) + ": the table has " +
               shown_source(row.values[c]) + ", the database " + shown_db(q.st, where[c]));
      }
    }
    differ += differs;
    ++position;
    rc = sqlite3_step(q.st);
  }
  if (reader.error() != ERR_NONE) fail(path, "cannot read record " + std::to_string(reader.failed_at()), reader.error());
  while (db_row()) extra_row();
  t.close();

  if (differences > shown) std::cout << "... and " << group_digits(differences - shown) << " more\n";
  std::cout << path << " against " << dbpath << " table " << printable(name) << " ("
            << (by_record ? "by record number" : "in the order written; export with --record-number to match by record number")
            << "): " << group_digits(compared) << " record" << (compared == 1 ? "" : "s") << " compared, ";
  if (differences == 0) {
    std::cout << "no differences\n";
    return 0;
  }
  std::cout << group_digits(differences) << " difference" << (differences == 1 ? "" : "s") << " ("
            << group_digits(missing) << " missing from the database, " << group_digits(extra)
            << " not in the table, " << group_digits(differ) << " with other values"
            << (unreadable ? ", " + group_digits(unreadable) + " unreadable" : "") << ")\n";
  return 1;
}

} // namespace cla
