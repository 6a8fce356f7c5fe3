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

namespace cla {

std::string sql_ident(Dialect d, const std::string &s) {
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

class SqlSink : public Sink {
public:
  SqlSink(Output &out, Dialect d, std::string table, std::vector<IndexSpec> indexes, bool replace, bool copy)
      : out_(out), d_(d), table_(std::move(table)), indexes_(std::move(indexes)), replace_(replace),
        copy_(copy) {}

  void begin(const std::vector<OutField> &fields) override {
    std::string &b = out_.buffer();
    if (replace_) b += "DROP TABLE IF EXISTS " + sql_ident(d_, table_) + ";\n";
    b += sql_create_table(d_, table_, fields) + ";\n";
    if (d_ == Dialect::Mysql) b += "START TRANSACTION;\n"; /* MySQL commits at every CREATE */
    std::string target = sql_ident(d_, table_) + " (";
    bool first = true;
    for (const auto &f : fields)
      for (const auto &c : f.columns) {
        target += (first ? "" : ", ") + sql_ident(d_, c);
        first = false;
      }
    /* No columns: the table has its one placeholder column, NULL in every
    ** row, as in the SQLite format. */
    empty_ = first;
    if (empty_) target += sql_ident(d_, "_empty");
    target += ")";
    insert_ = "INSERT INTO " + target + " VALUES\n";
    if (copy_) b += "COPY " + target + " FROM stdin;\n";
  }
  void begin_row() override {
    first_ = true;
    if (!copy_) out_.buffer() += rows_ ? ",\n(" : insert_ + "(";
    if (empty_) value(Value{});
  }
  void begin_field(size_t) override {}
  void value(const Value &v) override {
    std::string &b = out_.buffer();
    if (!first_) b += copy_ ? "\t" : ", ";
    first_ = false;
    if (copy_)
      copy_text(b, v);
    else
      value_text(d_, b, v);
  }
  void end_row() override {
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
    b += sql_create_indexes(d_, table_, indexes_);
  }

private:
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
  std::string insert_;
  bool empty_ = false; /* no columns but the placeholder */
  unsigned rows_ = 0;
  bool first_ = true;
};

} // namespace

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

std::string sql_create_table(Dialect d, const std::string &table, const std::vector<OutField> &fields) {
  std::string s = "CREATE TABLE " + sql_ident(d, table) + " (";
  bool first = true;
  for (const auto &f : fields)
    for (const auto &c : f.columns) {
      s += std::string(first ? "\n  " : ",\n  ") + sql_ident(d, c) + " " + column_type(d, f);
      first = false;
    }
  if (first) s += "\n  " + sql_ident(d, "_empty") + (d == Dialect::Mysql ? " INT" : " INTEGER");
  return s + "\n)";
}

std::string sql_create_index(Dialect d, const std::string &table, const IndexSpec &ix, bool unique) {
  std::string s = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + sql_ident(d, ix.name) + " ON " +
                  sql_ident(d, table) + " (";
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    const auto &[col, nocase] = ix.columns[i];
    s += i ? ", " : "";
    /* MySQL's usual collations already ignore case. */
    if (nocase && d == Dialect::Sqlite)
      s += sql_ident(d, col) + " COLLATE NOCASE";
    else if (nocase && d == Dialect::Postgres)
      s += "lower(" + sql_ident(d, col) + ")";
    else
      s += sql_ident(d, col);
  }
  return s + ")";
}

std::string sql_create_indexes(Dialect d, const std::string &table, const std::vector<IndexSpec> &indexes) {
  std::string s;
  for (const auto &ix : indexes) s += sql_create_index(d, table, ix, ix.unique) + ";\n";
  return s;
}

std::unique_ptr<Sink> make_sql_sink(Output &out, Dialect d, const std::string &table,
                                    std::vector<IndexSpec> indexes, bool replace, bool copy) {
  return std::make_unique<SqlSink>(out, d, table, std::move(indexes), replace, copy);
}

} // namespace cla
