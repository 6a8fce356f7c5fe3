/*
** cmd_verify.cpp: "cla verify", a table against the database it was
** exported to, row by row. Each record's values are made as the export
** makes them and compared with the row that holds its record number (the
** _record column of an export with --record-number), or, without that
** column, with the rows in the order they were written. Everything is
** read: the table and the database are opened for reading only (a
** PostgreSQL session is made read-only before it reads).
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
#ifdef CLA_HAVE_POSTGRES
#include "target.h"

#include <libpq-fe.h>
#endif

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla verify TABLE DB [options]\n"
    "\n"
    "Compare TABLE with its export, row by row: in the SQLite database DB, or\n"
    "in the PostgreSQL database that the connection string DB names\n"
    "('host=/run/postgresql dbname=shop', postgresql://..., no password).\n"
    "Every difference is reported: a record missing from the database, a row\n"
    "that is not a record of the table, a value that differs, a column of one\n"
    "that the other lacks. Rows are matched by record number when the table in\n"
    "DB has the _record column ('cla export --record-number'; PostgreSQL needs\n"
    "it), else in the order they were written (deleted records count when it\n"
    "has _deleted). Values compare as the export stores them: the same number,\n"
    "the same text, the same bytes. Nothing is changed: a PostgreSQL session\n"
    "is made read-only first.\n"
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

// The cast to unsigned char matters because std::tolower is undefined for the negative values that
// bytes above 127 have where char is signed.
std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Makes an SQL identifier, doubling any quote inside it: a"b becomes "a""b". Table and column
// names cannot be bound as parameters, so each one that goes into a statement passes through here.
std::string quoted(const std::string &s) {
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Owns the connection. Closing a null handle does nothing, so a Db that was never opened can be
// destroyed too.
struct Db {
  sqlite3 *db = nullptr;
  ~Db() { sqlite3_close(db); }
};

// Owns one prepared statement, finalized on every way out of the scope, thrown failures included.
// A null statement is accepted as well.
struct Stmt {
  sqlite3_stmt *st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

/* A planned row's values, one per column, as the export hands them on. */
class Collect : public Sink {
public:
  std::vector<SqliteValue> values;
  std::vector<Value> raw; /* as decoded; their text lives until the next row */
  void begin(const std::vector<OutField> &) override {}
  // Both lists are emptied together so that index c means the same column in each. Without this
  // the values of one record would pile up behind those of the last.
  void begin_row() override {
    values.clear();
    raw.clear();
  }
  void begin_field(size_t) override {}
  void value(const Value &v) override {
    values.push_back(sqlite_value(v));
    raw.push_back(v);
  }
  void end_row() override {}
  void finish() override {}
};

// The table's side of a difference line. Text goes in quotes and bytes as X'..', so the number 12
// and the text '12' can be told apart in the report.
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
    // The text pointer is fetched before the byte count, since sqlite3_column_text may convert the
    // value and the count must be that of the converted text.
    const unsigned char *p = sqlite3_column_text(st, i);
    return "'" + printable(std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)))) + "'";
  }
  }
}

/* Whether the database holds the value the export stores: numbers equal
** as numbers (a column of numeric affinity keeps 12.0 as the integer 12),
** text and bytes equal byte for byte. */
bool same_value(const SqliteValue &v, sqlite3_stmt *st, int i) {
  const int t = sqlite3_column_type(st, i);
  const bool vnum = v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT;
  const bool dnum = t == SQLITE_INTEGER || t == SQLITE_FLOAT;
  // An integer and a real may still be equal, so numbers are settled here, before the test further
  // down that wants equal types.
  if (vnum && dnum) {
    // Two integers are compared as integers; going through double would make neighbours beyond
    // 2^53 look equal.
    if (v.type == SQLITE_INTEGER && t == SQLITE_INTEGER) return v.i == sqlite3_column_int64(st, i);
    const double a = v.type == SQLITE_FLOAT ? v.d : static_cast<double>(v.i);
    const double b = t == SQLITE_FLOAT ? sqlite3_column_double(st, i) : static_cast<double>(sqlite3_column_int64(st, i));
    if (a != b) return false;
    /* an integer beyond 2^53 must be that integer, not its nearest double */
    if (v.type == SQLITE_INTEGER) return std::fabs(b) < 9.0e15 || v.i == sqlite3_column_int64(st, i);
    // The same care with the sides exchanged. The limit 9.0e15 lies just under 2^53 (about
    // 9.007e15); below it a double holds each integer exactly, so the equality already found is
    // enough.
    if (t == SQLITE_INTEGER) return std::fabs(a) < 9.0e15 || static_cast<int64_t>(a) == sqlite3_column_int64(st, i);
    return true;
  }
  // SqliteValue uses SQLite's own type codes, so they compare directly. Text never equals a blob
  // here, even with the same bytes, and NULL equals only NULL.
  if (v.type != t) return false;
  if (t == SQLITE_NULL) return true;
  // The pointer is taken before the length, because a text conversion can change the length.
  const void *p = t == SQLITE_BLOB ? sqlite3_column_blob(st, i) : static_cast<const void *>(sqlite3_column_text(st, i));
  const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, i));
  // SQLite returns a null pointer for an empty blob, so memcmp is not called when the length is 0.
  return n == v.s.size() && (n == 0 || std::memcmp(p, v.s.data(), n) == 0);
}

/* Whether DB is a PostgreSQL connection string rather than a file. */
bool is_connection(const std::string &db) {
#ifdef CLA_HAVE_POSTGRES
  return sync::is_postgres_target(db);
#else
  const std::string low = lower(db);
  // rfind with position 0 is a "starts with" test. The third test finds dbname= anywhere, so
  // "host=/run/postgresql dbname=shop" counts as a connection string, and so would a file path
  // that contains those letters.
  return low.rfind("postgres://", 0) == 0 || low.rfind("postgresql://", 0) == 0 || low.find("dbname=") != std::string::npos;
#endif
}

/* The database side: its tables, a table's columns, and the rows of one
** query, compared value by value with what the export makes. */
class Rows {
public:
  virtual ~Rows() = default;
  /* The table's name as the database has it (found without regard to
  ** case), or "" with the names it has in `there`. */
  virtual std::string find_table(const std::string &want, std::string &there) = 0;
  // Names come back in the database's own spelling and order; the caller matches them without
  // regard to case.
  virtual std::vector<std::string> columns(const std::string &table) = 0;
  // Runs the SELECT and moves to its first row, so the caller tests row() first and calls step()
  // only when done with a row. recno(), same() and shown() read the current row and need row() to
  // be true.
  virtual void query(const std::string &sql) = 0;
  virtual bool row() = 0; /* a current row; false at the end */
  virtual void step() = 0;
  /* The first column as a record number; false when it is none. */
  virtual bool recno(int64_t &r) = 0;
  // The value comes in two forms: v as SQLite would store it and raw as it was decoded. SqliteRows
  // compares v; PgRows takes NULL from v and all else from raw. col is the index in the SELECT,
  // where 0 is the record number or rowid.
  virtual bool same(int col, const SqliteValue &v, const Value &raw, bool is_time) = 0;
  virtual std::string shown(int col) = 0;
};

class SqliteRows : public Rows {
public:
  explicit SqliteRows(const std::string &path) : path_(path) {
    // When opening fails, SQLite normally still hands back a handle that carries the message. d_
    // is already constructed by then, so the handle is closed although the constructor throws.
    if (sqlite3_open_v2(path.c_str(), &d_.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw Failure("cla verify: " + path + ": cannot open the database: " + sqlite3_errmsg(d_.db));
  }
  std::string find_table(const std::string &want, std::string &there) override {
    Stmt q;
    // sqlite3_open_v2 does not read the file's contents, so a file that is no database is first
    // noticed when this statement is prepared.
    if (sqlite3_prepare_v2(d_.db,
                           "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND lower(name) = lower(?1)",
                           -1, &q.st, nullptr) != SQLITE_OK)
      throw die("not an SQLite database");
    sqlite3_bind_text(q.st, 1, want.c_str(), -1, SQLITE_TRANSIENT);
    // The name is copied into the returned string before q is finalized, which would free SQLite's
    // text.
    if (sqlite3_step(q.st) == SQLITE_ROW) return reinterpret_cast<const char *>(sqlite3_column_text(q.st, 0));
    Stmt l;
    // Reached only when nothing matched. The list is just a help for the error message, so a
    // failure here leaves it empty instead of throwing.
    if (sqlite3_prepare_v2(d_.db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &l.st,
                           nullptr) == SQLITE_OK)
      while (sqlite3_step(l.st) == SQLITE_ROW)
        there += (there.empty() ? "" : ", ") + std::string(reinterpret_cast<const char *>(sqlite3_column_text(l.st, 0)));
    return "";
  }
  std::vector<std::string> columns(const std::string &table) override {
    std::vector<std::string> cols;
    Stmt q;
    const std::string sql = "PRAGMA table_info(" + quoted(table) + ")";
    if (sqlite3_prepare_v2(d_.db, sql.c_str(), -1, &q.st, nullptr) != SQLITE_OK) throw die("cannot read the table's columns");
    while (sqlite3_step(q.st) == SQLITE_ROW) cols.push_back(reinterpret_cast<const char *>(sqlite3_column_text(q.st, 1)));
    return cols;
  }
  void query(const std::string &sql) override {
    if (sqlite3_prepare_v2(d_.db, sql.c_str(), -1, &q_.st, nullptr) != SQLITE_OK) throw die("cannot read the table");
    step();
  }
  // step() only records the result code; an error in the middle of the table is thrown here, at
  // the next look at the row. Otherwise it could pass for the end of the rows.
  bool row() override {
    if (rc_ == SQLITE_ROW) return true;
    if (rc_ != SQLITE_DONE) throw die("cannot read the table");
    return false;
  }
  void step() override { rc_ = sqlite3_step(q_.st); }
  // Only a value stored as an integer is a record number; NULL, a real or the text '12' is
  // refused.
  bool recno(int64_t &r) override {
    if (sqlite3_column_type(q_.st, 0) != SQLITE_INTEGER) return false;
    r = sqlite3_column_int64(q_.st, 0);
    return true;
  }
  bool same(int col, const SqliteValue &v, const Value &, bool) override { return same_value(v, q_.st, col); }
  std::string shown(int col) override { return shown_db(q_.st, col); }

private:
  Failure die(const std::string &what) {
    return Failure("cla verify: " + path_ + ": " + what + ": " + sqlite3_errmsg(d_.db));
  }
  std::string path_;
  // d_ is declared before q_ so that the statement is finalized first on destruction;
  // sqlite3_close refuses to close a connection that still has statements.
  Db d_;
  Stmt q_;
  // Starts as SQLITE_DONE, so row() is false until a query has run.
  int rc_ = SQLITE_DONE;
};

#ifdef CLA_HAVE_POSTGRES
/* "12:30:00.50" and "12:30:00.5" are one time: PostgreSQL prints no
** trailing zeros of the seconds' fraction. */
std::string trimmed_time(std::string_view t) {
  std::string s(t);
  // Zeros are cut only after a point: "12:30:00.00" becomes "12:30:00", while "12:30:00" keeps its
  // last zeros.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

/* PostgreSQL, each value in its text form (dates in ISO form, bytes as
** hexadecimal, numbers as they are stored), compared with the value the
** export wrote there. */
class PgRows : public Rows {
public:
  explicit PgRows(const std::string &conninfo) : name_(conninfo) {
    sync::check_conninfo(conninfo, "the connection string DB");
    conn_ = PQconnectdb(conninfo.c_str());
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) throw die("cannot connect");
    // libpq prints server notices to stderr by default; the empty handler keeps them out of the
    // command's output.
    PQsetNoticeProcessor(conn_, [](void *, const char *) {}, nullptr);
    if (PQsetClientEncoding(conn_, "UTF8") != 0) throw die("cannot set the client encoding");
    // Read-only is set as the default for the transactions that follow, so it comes before any
    // query. same() relies on the next settings: it compares dates as ISO text and bytes in the \x
    // hexadecimal form.
    for (const char *set : {"SET default_transaction_read_only = on", "SET DateStyle = ISO", "SET bytea_output = hex",
                            "SET extra_float_digits = 1", "SET standard_conforming_strings = on"})
      exec(set, PGRES_COMMAND_OK);
  }
  ~PgRows() override {
    if (res_) PQclear(res_);
    if (conn_) PQfinish(conn_);
  }
  std::string find_table(const std::string &want, std::string &there) override {
    std::string found;
    // Names that differ only in case can exist side by side. True sorts above false with DESC, so
    // an exact match comes first and row 0 is the best choice. Only the current schema is
    // searched.
    PGresult *r = params("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                         "AND lower(table_name) = lower($1) ORDER BY table_name = $1 DESC",
                         want);
    if (PQntuples(r) > 0) found = PQgetvalue(r, 0, 0);
    PQclear(r);
    if (!found.empty()) return found;
    // params() always sends one parameter, and PostgreSQL rejects a statement that does not use as
    // many as it is sent; the test on $1 uses it.
    r = params("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND $1 <> '' "
               "ORDER BY 1",
               want);
    for (int i = 0; i < PQntuples(r); ++i) there += (i ? ", " : "") + std::string(PQgetvalue(r, i, 0));
    PQclear(r);
    return "";
  }
  std::vector<std::string> columns(const std::string &table) override {
    std::vector<std::string> cols;
    PGresult *r = params("SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
                         "AND table_name = $1 ORDER BY ordinal_position",
                         table);
    for (int i = 0; i < PQntuples(r); ++i) cols.push_back(PQgetvalue(r, i, 0));
    PQclear(r);
    return cols;
  }
  void query(const std::string &sql) override {
    /* one row at a time: a table of millions of rows in constant memory */
    if (!PQsendQuery(conn_, sql.c_str()) || !PQsetSingleRowMode(conn_)) throw die("cannot read the table");
    step();
  }
  bool row() override { return res_ != nullptr; }
  // Each row arrives as its own PGRES_SINGLE_TUPLE result. An empty PGRES_TUPLES_OK ends the rows;
  // any other status is an error. In both cases the remaining results are drained, as libpq
  // requires before the connection takes another command, and res_ becomes null, which row() reads
  // as the end.
  void step() override {
    if (res_) PQclear(res_);
    res_ = PQgetResult(conn_);
    if (res_ && PQresultStatus(res_) == PGRES_SINGLE_TUPLE) return;
    const bool ok = !res_ || PQresultStatus(res_) == PGRES_TUPLES_OK;
    // The message is copied first because PQclear frees it.
    const std::string why = res_ ? PQresultErrorMessage(res_) : "";
    if (res_) PQclear(res_);
    res_ = nullptr;
    while (PGresult *r = PQgetResult(conn_)) PQclear(r);
    if (!ok) throw Failure("cla verify: " + name_ + ": cannot read the table: " + first_line(why));
  }
  bool recno(int64_t &r) override {
    if (PQgetisnull(res_, 0, 0)) return false;
    char *end = nullptr;
    const char *t = PQgetvalue(res_, 0, 0);
    r = std::strtoll(t, &end, 10);
    // The whole text must be a number: "12" passes, while "12.0" and an empty text do not.
    return end != t && *end == '\0';
  }
  bool same(int col, const SqliteValue &v, const Value &raw, bool is_time) override {
    if (PQgetisnull(res_, 0, col)) return v.type == SQLITE_NULL;
    if (v.type == SQLITE_NULL) return false;
    const std::string_view t(PQgetvalue(res_, 0, col), static_cast<size_t>(PQgetlength(res_, 0, col)));
    std::string s;
    switch (raw.kind) {
    case Value::Int: return t == std::to_string(raw.i);
    // Accepts a boolean column, printed as t or f, and also a numeric one that holds 1 or 0.
    case Value::Bool: return t == (raw.i ? "t" : "f") || t == std::to_string(raw.i);
    case Value::Real: {
      const std::string text(t);
      // Compared as doubles, since the same number can be written in several ways, such as 1.50
      // and 1.5. The text must be used up entirely, or it is no number.
      char *end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      return end != text.c_str() && *end == '\0' && d == raw.d;
    }
    case Value::Decimal: return t == raw.s; /* numeric(p,s) prints every place, as the export does */
    case Value::Text:
      for (char c : raw.s)
        if (c != '\0') s += c; /* the export drops NUL bytes, which PostgreSQL cannot store */
      return is_time ? trimmed_time(t) == trimmed_time(s) : t == s;
    case Value::Blob: {
      std::string hex;
      format_hex(reinterpret_cast<const uint8_t *>(raw.s.data()), raw.s.size(), hex);
      // PostgreSQL prints bytea digits in lower case, so the digits made here are lowered to
      // match.
      for (auto &c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t == "\\x" + hex;
    }
    default: return false;
    }
  }
  std::string shown(int col) override {
    if (PQgetisnull(res_, 0, col)) return "NULL";
    return "'" + printable(PQgetvalue(res_, 0, col)) + "'";
  }

private:
  static std::string first_line(std::string s) {
    const size_t nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
  }
  // PQerrorMessage describes the last operation on the connection. PQconnectdb returns null only
  // when it cannot allocate memory, hence the fixed text.
  Failure die(const std::string &what) {
    return Failure("cla verify: " + name_ + ": " + what + ": " + first_line(conn_ ? PQerrorMessage(conn_) : "out of memory"));
  }
  void exec(const char *sql, ExecStatusType want) {
    PGresult *r = PQexec(conn_, sql);
    const bool ok = r && PQresultStatus(r) == want;
    if (r) PQclear(r);
    if (!ok) throw die("cannot prepare the session");
  }
  // Returns a result that the caller must clear. The value travels apart from the SQL text, so it
  // needs no quoting.
  PGresult *params(const char *sql, const std::string &p) {
    const char *v[1] = {p.c_str()};
    PGresult *r = PQexecParams(conn_, sql, 1, nullptr, v, nullptr, nullptr, 0);
    if (!r || PQresultStatus(r) != PGRES_TUPLES_OK) {
      if (r) PQclear(r);
      throw die("cannot read the database's tables");
    }
    return r;
  }
  std::string name_;
  PGconn *conn_ = nullptr;
  PGresult *res_ = nullptr;
};
#endif

} // namespace

// Walks the table and the database side by side, both in ascending order, so neither is held in
// memory. Structural differences (missing columns) are reported first, then the rows. Returns 0
// only when nothing at all was reported.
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
  const bool postgres = is_connection(dbpath);
  std::unique_ptr<Rows> db;
#ifdef CLA_HAVE_POSTGRES
  if (postgres) sync::check_conninfo(dbpath, "the connection string DB");
#else
  if (postgres) throw Failure("cla verify: this cla was built without PostgreSQL; it compares with SQLite databases only");
#endif
  if (!postgres && !sys::is_regular_file(dbpath)) throw Failure("cla verify: " + dbpath + ": no such database file");

  CodePage cp(p.get("encoding", "cp437"));
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);
#ifdef CLA_HAVE_POSTGRES
  if (postgres) db = std::make_unique<PgRows>(dbpath);
#endif
  if (!db) db = std::make_unique<SqliteRows>(dbpath);

  PlanOptions po;
  po.fields = p.get("fields");
  po.fields_given = p.has("fields");
  po.raw_dates = p.has("raw-dates");
  po.table_name = p.get("table");
  po.warn = false;
  // This first plan serves to learn the table's name. Whether deleted records count depends on the
  // database's columns, which can be read only once the table is found.
  ExportPlan plan = plan_export(t, po);

  std::string there;
  const std::string name = db->find_table(plan.table, there);
  if (name.empty())
    throw Failure("cla verify: " + dbpath + " has no table " + plan.table +
                  (there.empty() ? " (it has no tables)" : " (it has " + there + "; --table names one)"));
  const std::vector<std::string> dbcols = db->columns(name);
  /* The database's name of a column, found without regard to case. */
  auto db_col = [&](const std::string &c) {
    for (const auto &x : dbcols)
      if (lower(x) == lower(c)) return x;
    return std::string();
  };
  // db_col gives the database's spelling, or an empty string when there is no such column; the
  // callers below use the empty string as "lacking".
  const std::string record_col = db_col("_record");
  const bool by_record = !record_col.empty();
  if (!by_record && postgres)
    throw Failure("cla verify: table " + printable(name) + " has no _record column: PostgreSQL keeps no order of "
                  "rows, so records are matched by number only (export with --record-number)");
  po.include_deleted = !db_col("_deleted").empty();
  // The plan is made again because deleted records change what the export holds. This must come
  // before the columns are gathered and the row writer is built from plan.outs.
  if (po.include_deleted) plan = plan_export(t, po);

  uint64_t differences = 0, shown = 0, missing = 0, extra = 0, differ = 0, compared = 0;
  // Every difference is counted but only the first ones are printed, so --show 0 still gives the
  // right totals and exit status.
  auto report = [&](const std::string &line) {
    ++differences;
    if (shown < show) {
      std::cout << line << "\n";
      ++shown;
    }
  };

  /* Source columns in order, each with the database column that holds it. */
  std::vector<std::string> srccols;
  std::vector<bool> times; /* the column holds a time of day as text */
  for (const auto &o : plan.outs)
    for (const auto &c : o.columns) {
      srccols.push_back(c);
      // With --raw-dates a time was exported as a number, so the text comparison that ignores
      // trailing zeros does not apply.
      times.push_back(o.f && o.f->is_time && !po.raw_dates);
    }
  // Column 0 is the key that rows are matched on, and the data starts at 1. For source columns A,
  // B, C where the database lacks B, where becomes 1, -1, 2.
  std::string select = "SELECT ";
  select += by_record ? quoted(record_col) : "rowid";
  std::vector<int> where; /* for each source column: its index in the SELECT, or -1 */
  int next = 1;
  std::vector<std::string> lacking;
  for (const auto &c : srccols) {
    if (db_col(c).empty()) {
      lacking.push_back("column " + printable(c) + " of the table is not in the database");
      where.push_back(-1);
      continue;
    }
    select += ", " + quoted(db_col(c));
    where.push_back(next++);
  }
  // next still at 1 means no column matched, most likely the wrong table; stopping here avoids a
  // report on every record.
  if (next == 1)
    throw Failure("cla verify: table " + printable(name) + " of " + dbpath + " has none of the columns of " + path +
                  " (--table names another table, --fields the fields exported)");
  for (const auto &l : lacking) report(l);
  for (const auto &c : dbcols) {
    // _record holds the key the rows are matched by and not a field of the table, so it is not
    // reported as unknown.
    bool known = lower(c) == "_record";
    for (const auto &s : srccols) known = known || lower(s) == lower(c);
    if (!known) report("column " + printable(c) + " of the database is not in the table");
  }
  // The order must be ascending on the same key that column 0 holds, because the loop below moves
  // forward only and never looks back.
  select += " FROM " + quoted(name) + " ORDER BY " + (by_record ? quoted(record_col) : "rowid");
  db->query(select);

  DecodeOptions dopt;
  dopt.raw_dates = po.raw_dates;
  RowWriter rw(cp, dopt, plan.outs);
  Collect row;
  SlotReader reader(t.pd, t.hdr().numrecs);
  uint64_t unreadable = 0;
  reader.salvage([&](uint32_t a, uint32_t b, bool) {
    // Both ends belong to the range: records 5 to 7 add 3 to unreadable, but the single line adds
    // only 1 to differences.
    unreadable += b - a + 1;
    report(std::string(a == b ? "record " + std::to_string(a) : "records " + std::to_string(a) + " to " + std::to_string(b)) +
           " cannot be read from the table");
  });

  uint64_t position = 0; /* rows matched in order */
  int64_t dbrec = 0;
  // Reports the current row and moves past it. shown(0) must run before step(), which replaces the
  // row. position counts from 0, hence the 1 added for the message.
  auto extra_row = [&]() {
    ++extra;
    report(by_record ? "row with _record " + db->shown(0) + ": the table has no such record"
                     : "row " + std::to_string(position + 1) + " of the database: the table has no more records");
    ++position;
    db->step();
  };
  uint32_t recno = 0;
  const uint8_t *slot = nullptr;
  while (reader.next(recno, slot)) {
    // A database without _deleted holds an export of live records only, so deleted ones are not
    // expected there. If a row does carry such a record's number, it falls behind and is reported
    // as extra.
    if ((slot[0] & REC_DELETED) && !po.include_deleted) continue;
    // Rows numbered below the current record have no partner. With records 1, 2, 4 and rows 1, 3,
    // 4, record 2 meets row 3 and is missing, then record 4 first passes row 3 as extra and is
    // compared with row 4. A second row with the same number is also caught here, at the next
    // record.
    if (by_record)
      while (db->row() && db->recno(dbrec) && dbrec < recno) extra_row();
    if (by_record && db->row() && !db->recno(dbrec)) {
      extra_row();
      continue;
    }
    // The row is not stepped over here, as it may belong to a later record. Without record numbers
    // a record counts as missing only once the rows have run out; a row lost in the middle shows
    // up as differing values from there on.
    if (!db->row() || (by_record && dbrec > recno)) {
      ++missing;
      report("record " + std::to_string(recno) + " is not in the database");
      continue;
    }
    // Fills row.values and row.raw for this record, replacing the last one's. The text in raw
    // stays valid only until the next call, so the comparison is finished within this pass.
    rw.row(row, recno, slot);
    ++compared;
    bool differs = false;
    for (size_t c = 0; c < where.size(); ++c) {
      if (where[c] < 0) continue;
      if (!db->same(where[c], row.values[c], row.raw[c], times[c])) {
        differs = true;
        report("record " + std::to_string(recno) + ", column " + printable(srccols[c]) + ": the table has " +
               shown_source(row.values[c]) + ", the database " + db->shown(where[c]));
      }
    }
    // Counts the record once however many columns differ, while each column added its own
    // difference: three wrong columns give 3 differences and 1 record with other values.
    differ += differs;
    ++position;
    db->step();
  }
  // next() returns false on an error as well as at the end. This is checked before the leftover
  // rows are counted, which would otherwise be reported as not in the table.
  if (reader.error() != ERR_NONE) fail(path, "cannot read record " + std::to_string(reader.failed_at()), reader.error());
  while (db->row()) extra_row();
  t.close();

  if (differences > shown) std::cout << "... and " << group_digits(differences - shown) << " more\n";
  std::cout << path << " against " << dbpath << " table " << printable(name) << " ("
            << (by_record ? "by record number" : "in the order written; export with --record-number to match by record number")
            << "): " << group_digits(compared) << " record" << (compared == 1 ? "" : "s") << " compared, ";
  if (differences == 0) {
    std::cout << "no differences\n";
    return 0;
  }
  // The figures in brackets need not add up to the total: it counts report lines, including those
  // for columns, while unreadable counts records and differ counts each record once.
  std::cout << group_digits(differences) << " difference" << (differences == 1 ? "" : "s") << " ("
            << group_digits(missing) << " missing from the database, " << group_digits(extra)
            << " not in the table, " << group_digits(differ) << " with other values"
            << (unreadable ? ", " + group_digits(unreadable) + " unreadable" : "") << ")\n";
  return 1;
}

} // namespace cla
