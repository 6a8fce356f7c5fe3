/*
** sql_writer.cpp: SQL statements that load an export into another
** database: CREATE TABLE with the types each database needs, INSERT
** statements of up to 500 rows, then the indexes, inside one transaction.
** Every identifier is quoted for its dialect and every value written as a
** literal of its type, so nothing from the table file becomes SQL. The
** sqlite dialect gives exactly the values "--format sqlite" stores.
*/
#include "cla_errors.h"
#include "output.h"
#include "table.h"
#include "values.h"
#include "writers.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_set>

namespace cla {

namespace {

/* Words that cannot stand as a name unquoted in one of the dialects. */
bool reserved(const std::string &s) {
  static const char *const kWords[] = {
      "all", "alter", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "between", "both",
      "by", "case", "cast", "check", "collate", "column", "constraint", "create", "cross", "current_date",
      "current_time", "current_timestamp", "current_user", "default", "deferrable", "delete", "desc", "distinct",
      "do", "drop", "else", "end", "except", "exists", "false", "fetch", "for", "foreign", "from", "full", "grant",
      "group", "having", "if", "in", "index", "initially", "inner", "insert", "intersect", "interval", "into",
      "is", "join", "key", "keys", "lateral", "leading", "left", "like", "limit", "localtime", "localtimestamp",
      "match", "natural", "not", "null", "of", "offset", "on", "only", "or", "order", "outer", "over",
      "partition", "placing", "primary", "range", "read", "references", "regexp", "rename", "returning", "right",
      "row", "rows", "select", "session_user", "set", "some", "symmetric", "table", "then", "to", "trailing",
      "true", "union", "unique", "update", "usage", "use", "user", "using", "values", "when", "where", "window",
      "with"};
  for (const char *w : kWords)
    if (s == w) return true;
  return false;
}

} // namespace

bool sql_plain_name(const std::string &s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return !reserved(s);
}

std::string sql_ident(Dialect d, const std::string &s, bool plain) {
  if (plain && sql_plain_name(s)) return s;
  const char q = d == Dialect::Mysql ? '`' : '"';
  std::string r(1, q);
  for (char c : s) {
    if (c == q) r += q;
    r += c;
  }
  return r + q;
}

namespace {


/* A string literal. MySQL reads backslashes as escapes, so they are
** doubled there; a NUL cannot stand in SQLite's statement text and is
** joined in with char(0). */
void literal(Dialect d, std::string &out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    if (c == '\\' && d == Dialect::Mysql) out += '\\';
    if (c == '\0') {
      if (d == Dialect::Mysql) {
        out += "\\0";
        continue;
      }
      if (d == Dialect::Sqlite) {
        out += "'||char(0)||'";
        continue;
      }
    }
    out += c;
  }
  out += '\'';
}

void hex_literal(Dialect d, std::string &out, std::string_view s) {
  out += d == Dialect::Postgres ? "'\\x" : "X'";
  format_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size(), out);
  out += '\'';
}

std::string column_type(Dialect d, const OutField &o) {
  if (d == Dialect::Sqlite) return o.decl;
  const bool pg = d == Dialect::Postgres;
  if (o.extra == OutField::RecordNumber) return pg ? "bigint" : "INT UNSIGNED";
  if (o.extra == OutField::Deleted) return pg ? "boolean" : "BOOLEAN";
  const FieldInfo &f = *o.f;
  const std::string n = std::to_string(std::max<uint32_t>(f.width, 1));
  switch (f.type) {
  case CLA_TYPE_LONG:
    if (o.sql == SqlType::Text && f.is_date) return pg ? "date" : "DATE";
    if (o.sql == SqlType::Text && f.is_time) return pg ? "time(2)" : "TIME(2)";
    return pg ? "integer" : "INT";
  case CLA_TYPE_SHORT: return pg ? "smallint" : "SMALLINT";
  case CLA_TYPE_BYTE: return pg ? "smallint" : "TINYINT UNSIGNED";
  case CLA_TYPE_REAL: return pg ? "double precision" : "DOUBLE";
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT: return pg ? "varchar(" + n + ")" : "VARCHAR(" + n + ")";
  case CLA_TYPE_DECIMAL: {
    const unsigned p = std::max<unsigned>(decimal_digits(f.width), f.decdec), s = f.decdec;
    if (!pg && (p > 65 || s > 30)) return "TEXT"; /* beyond what MySQL's DECIMAL holds */
    return std::string(pg ? "numeric(" : "DECIMAL(") + std::to_string(p) + "," + std::to_string(s) + ")";
  }
  default: return pg ? "bytea" : "VARBINARY(" + n + ")";
  }
}

void value_text(Dialect d, std::string &out, const Value &v) {
  switch (v.kind) {
  case Value::Null: out += "NULL"; break;
  case Value::Int: out += std::to_string(v.i); break;
  case Value::Bool: out += d == Dialect::Sqlite ? (v.i ? "1" : "0") : (v.i ? "TRUE" : "FALSE"); break;
  case Value::Real:
    if (std::isnan(v.d))
      out += "NULL";
    else if (std::isinf(v.d))
      out += d == Dialect::Sqlite ? (v.d > 0 ? "9e999" : "-9e999")
             : d == Dialect::Postgres ? (v.d > 0 ? "'Infinity'" : "'-Infinity'")
                                      : "NULL"; /* MySQL has no infinity */
    else
      format_real(v.d, out);
    break;
  case Value::Decimal:
    if (d == Dialect::Sqlite) {
      /* As "--format sqlite" stores it. */
      const SqliteValue sv = sqlite_value(v);
      if (sv.type == SQLITE_INTEGER)
        out += std::to_string(sv.i);
      else if (sv.type == SQLITE_FLOAT)
        format_real(sv.d, out);
      else
        literal(d, out, sv.s);
    } else {
      out.append(v.s.data(), v.s.size());
    }
    break;
  case Value::Text: literal(d, out, v.s); break;
  case Value::Blob: hex_literal(d, out, v.s); break;
  }
}

/* A value in PostgreSQL's COPY text format: \N for NULL, backslash
** escapes for the bytes that end a field or a line. */
void copy_text(std::string &out, const Value &v) {
  switch (v.kind) {
  case Value::Null: out += "\\N"; return;
  case Value::Bool: out += v.i ? "t" : "f"; return;
  case Value::Real:
    if (std::isnan(v.d)) {
      out += "\\N";
      return;
    }
    if (std::isinf(v.d)) {
      out += v.d > 0 ? "Infinity" : "-Infinity";
      return;
    }
    break;
  case Value::Blob:
    out += "\\\\x";
    format_hex(reinterpret_cast<const uint8_t *>(v.s.data()), v.s.size(), out);
    return;
  case Value::Text:
    for (char c : v.s) {
      switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
      }
    }
    return;
  default: break;
  }
  value_text(Dialect::Postgres, out, v); /* numbers as they are */
}

/* Whether the rows break a unique index: each row's values of the index's
** columns, as the database compares them (without case where the index
** ignores it, and always in MySQL, whose usual collations ignore it; ASCII
** letters only), kept as a 64-bit digest. A shared digest can only make an
** index plain that need not be, never the other way. NULLs share nothing. */
struct UniqueWatch {
  size_t index;                  /* in indexes_ */
  std::vector<size_t> cols;      /* column positions */
  std::vector<bool> nocase;
  std::unordered_set<uint64_t> seen;
  bool broken = false;
  bool had_null = false; /* a row held NULL in one of its columns */
};

class SqlSink : public Sink {
public:
  SqlSink(Output &out, Dialect d, std::string table, std::vector<IndexSpec> indexes, bool replace, bool copy,
          bool strict, bool primary_key, bool plain)
      : out_(out), d_(d), table_(std::move(table)), indexes_(std::move(indexes)), replace_(replace),
        copy_(copy), strict_(strict), primary_key_(primary_key && d != Dialect::Sqlite), plain_(plain) {}

  void begin(const std::vector<OutField> &fields) override {
    for (const auto &f : fields) {
      names_.push_back(f.name);
      for (const auto &c : f.columns) {
        positions_.push_back(c);
        types_.push_back(column_type(d_, f));
      }
    }
    for (size_t i = 0; i < indexes_.size(); ++i) {
      if (!indexes_[i].unique) continue;
      UniqueWatch w;
      w.index = i;
      for (const auto &[col, nocase] : indexes_[i].columns) {
        const auto at = std::find(positions_.begin(), positions_.end(), col);
        if (at == positions_.end()) break;
        w.cols.push_back(static_cast<size_t>(at - positions_.begin()));
        w.nocase.push_back(nocase || d_ == Dialect::Mysql);
      }
      if (w.cols.size() == indexes_[i].columns.size()) watches_.push_back(std::move(w));
    }
    row_.resize(watches_.empty() ? 0 : positions_.size());
    std::string &b = out_.buffer();
    if (replace_) b += "DROP TABLE IF EXISTS " + id(table_) + ";\n";
    b += sql_create_table(d_, table_, fields, plain_) + ";\n";
    if (d_ == Dialect::Mysql) b += "START TRANSACTION;\n"; /* MySQL commits at every CREATE */
    std::string target = id(table_) + " (";
    bool first = true;
    for (const auto &f : fields)
      for (const auto &c : f.columns) {
        target += (first ? "" : ", ") + id(c);
        first = false;
      }
    /* No columns: the table has its one placeholder column, NULL in every
    ** row, as in the SQLite format. */
    empty_ = first;
    if (empty_) target += id("_empty");
    target += ")";
    insert_ = "INSERT INTO " + target + " VALUES\n";
    if (copy_) b += "COPY " + target + " FROM stdin;\n";
  }
  void at_record(uint32_t recno) override { recno_ = recno; }
  void begin_row() override {
    first_ = true;
    col_ = 0;
    if (!copy_) out_.buffer() += rows_ ? ",\n(" : insert_ + "(";
    if (empty_) value(Value{});
  }
  void begin_field(size_t index) override { field_ = index; }
  void value(const Value &given) override {
    const Value *v = &given;
    Value clean;
    if (d_ == Dialect::Postgres && given.kind == Value::Text && given.s.find('\0') != std::string::npos)
      v = &(clean = without_nul(given));
    if (!row_.empty() && col_ < row_.size()) {
      row_[col_].clear();
      if (v->kind != Value::Null) value_text(d_, row_[col_], *v);
      else row_[col_] = std::string(1, '\0'); /* no text value is a lone NUL byte here */
    }
    ++col_;
    std::string &b = out_.buffer();
    if (!first_) b += copy_ ? "\t" : ", ";
    first_ = false;
    if (copy_)
      copy_text(b, *v);
    else
      value_text(d_, b, *v);
  }
  void end_row() override {
    for (auto &w : watches_) {
      if (w.broken) continue;
      std::string key;
      bool null = false;
      for (size_t i = 0; i < w.cols.size(); ++i) {
        std::string s = row_[w.cols[i]];
        null = null || s == std::string(1, '\0');
        if (w.nocase[i])
          for (char &c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        key += std::to_string(s.size()) + ":" + s;
      }
      w.had_null = w.had_null || null;
      if (!null && !w.seen.insert(static_cast<uint64_t>(std::hash<std::string>{}(key))).second) {
        w.broken = true;
        w.seen.clear();
      }
    }
    if (copy_) {
      out_.buffer() += '\n';
      out_.maybe_flush();
      return;
    }
    out_.buffer() += ')';
    if (++rows_ == 500) end_batch();
    out_.maybe_flush();
  }
  void finish() override {
    end_batch();
    std::string &b = out_.buffer();
    if (copy_) b += "\\.\n";
    if (d_ == Dialect::Mysql) b += "COMMIT;\n";
    for (const auto &w : watches_)
      if (w.broken) {
        indexes_[w.index].unique = false;
        warn("key " + indexes_[w.index].name + ": records share a value of this unique key; its index is not unique");
      }
    /* The first unique key: its columns hold every row apart and none is
    ** NULL. MySQL wants a length for a TEXT column in a key: none then. */
    const UniqueWatch *pk = nullptr;
    for (const auto &w : watches_) {
      if (!pk && primary_key_ && !w.broken && !w.had_null) {
        pk = &w;
        for (size_t c : w.cols)
          if (d_ == Dialect::Mysql && types_[c] == "TEXT") pk = nullptr;
      }
      break; /* only the first unique key */
    }
    std::vector<IndexSpec> rest;
    for (size_t i = 0; i < indexes_.size(); ++i) {
      if (pk && i == pk->index) {
        bool exact = true; /* PostgreSQL's index without case is on lower(), not the values */
        std::string cols;
        for (size_t k = 0; k < pk->cols.size(); ++k) {
          cols += (k ? ", " : "") + id(positions_[pk->cols[k]]);
          exact = exact && (d_ == Dialect::Mysql || !indexes_[i].columns[k].second);
        }
        b += "ALTER TABLE " + id(table_) + " ADD PRIMARY KEY (" + cols + ");\n";
        if (exact) continue;
      }
      rest.push_back(indexes_[i]);
    }
    b += sql_create_indexes(d_, table_, rest, plain_);
    if (nuls_)
      warn(std::to_string(nuls_) + " NUL byte(s) dropped from text, which PostgreSQL cannot store; the first in "
           "record " + std::to_string(nul_rec_) + ", field " + nul_field_ + " (--strict fails instead)");
  }

private:
  std::string id(const std::string &name) const { return sql_ident(d_, name, plain_); }

  /* The text without its NUL bytes, counted; under --strict the first ends
  ** the export. */
  Value without_nul(const Value &v) {
    const std::string &field = field_ < names_.size() ? names_[field_] : std::string("?");
    if (strict_)
      throw Failure("cla " + g_command + ": record " + std::to_string(recno_) + ", field " + field +
                    ": the text holds a NUL byte, which PostgreSQL cannot store (--strict)");
    clean_.clear();
    for (char ch : v.s)
      if (ch != '\0') clean_ += ch;
    if (nuls_ == 0) {
      nul_rec_ = recno_;
      nul_field_ = field;
    }
    nuls_ += v.s.size() - clean_.size();
    Value c = v;
    c.s = clean_;
    return c;
  }

  void end_batch() {
    if (rows_) out_.buffer() += ";\n";
    rows_ = 0;
  }

  Output &out_;
  Dialect d_;
  std::string table_;
  std::vector<IndexSpec> indexes_;
  bool replace_;
  bool copy_; /* rows in COPY text format rather than INSERT statements */
  bool strict_;
  bool primary_key_;
  bool plain_; /* names unquoted where the dialect allows */
  std::vector<std::string> types_;     /* of each column */
  std::vector<std::string> names_;     /* of each exported field */
  std::vector<std::string> positions_; /* of each column */
  std::vector<UniqueWatch> watches_;
  std::vector<std::string> row_;       /* this row's values, when a unique index is watched */
  size_t col_ = 0, field_ = 0;
  uint32_t recno_ = 0, nul_rec_ = 0;
  uint64_t nuls_ = 0;
  std::string nul_field_;
  std::string clean_; /* the text of the value without_nul gave */
  std::string insert_;
  bool empty_ = false; /* no columns but the placeholder */
  unsigned rows_ = 0;
  bool first_ = true;
};

} // namespace

size_t pgcopy_value(std::string &out, const Value &v) {
  if (v.kind != Value::Text || v.s.find('\0') == std::string_view::npos) {
    copy_text(out, v);
    return 0;
  }
  std::string clean;
  for (char c : v.s)
    if (c != '\0') clean += c;
  Value c = v;
  c.s = clean;
  copy_text(out, c);
  return v.s.size() - clean.size();
}

Dialect parse_dialect(const std::string &name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "sqlite") return Dialect::Sqlite;
  if (n == "postgres" || n == "postgresql") return Dialect::Postgres;
  if (n == "mysql") return Dialect::Mysql;
  usage_error("unknown dialect '" + name + "' (use sqlite, postgres or mysql)");
}

std::string sql_begin(Dialect d) {
  switch (d) {
  case Dialect::Postgres: return "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\nBEGIN;\n";
  case Dialect::Mysql: return "SET NAMES utf8mb4;\n";
  default: return "BEGIN;\n";
  }
}

std::string sql_commit(Dialect d) { return d == Dialect::Mysql ? "" : "COMMIT;\n"; }

std::string sql_create_table(Dialect d, const std::string &table, const std::vector<OutField> &fields, bool plain,
                             bool layout) {
  std::string s = "CREATE TABLE " + sql_ident(d, table, plain) + " (";
  bool first = true;
  for (const auto &f : fields)
    for (const auto &c : f.columns) {
      const bool head = &c == &f.columns.front(); /* an array's first element stands for it */
      s += first ? "\n  " : ",\n  ";
      if (layout && head && !f.hidden_before.empty()) s += f.hidden_before;
      s += sql_ident(d, c, plain) + " " + column_type(d, f);
      if (layout && head && !f.layout.empty()) s += " " + f.layout;
      if (layout && &c == &f.columns.back() && !f.hidden_after.empty()) s += f.hidden_after;
      first = false;
    }
  if (first) s += "\n  " + sql_ident(d, "_empty", plain) + (d == Dialect::Mysql ? " INT" : " INTEGER");
  return s + "\n)";
}

std::string sql_create_index(Dialect d, const std::string &table, const IndexSpec &ix, bool unique, bool plain,
                             bool layout) {
  std::string s = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + sql_ident(d, ix.name, plain) + " ON " +
                  sql_ident(d, table, plain) + " (";
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    const auto &[col, nocase] = ix.columns[i];
    s += i ? ", " : "";
    /* MySQL's usual collations already ignore case. */
    if (nocase && d == Dialect::Sqlite)
      s += sql_ident(d, col, plain) + " COLLATE NOCASE";
    else if (nocase && d == Dialect::Postgres)
      s += "lower(" + sql_ident(d, col, plain) + ")";
    else
      s += sql_ident(d, col, plain);
  }
  return s + ")" + (layout && !ix.layout.empty() ? " " + ix.layout : "");
}

std::string sql_create_indexes(Dialect d, const std::string &table, const std::vector<IndexSpec> &indexes, bool plain) {
  std::string s;
  for (const auto &ix : indexes) s += sql_create_index(d, table, ix, ix.unique, plain) + ";\n";
  return s;
}

std::unique_ptr<Sink> make_sql_sink(Output &out, Dialect d, const std::string &table,
                                    std::vector<IndexSpec> indexes, bool replace, bool copy, bool strict,
                                    bool primary_key, bool plain) {
  return std::make_unique<SqlSink>(out, d, table, std::move(indexes), replace, copy, strict, primary_key, plain);
}

} // namespace cla
