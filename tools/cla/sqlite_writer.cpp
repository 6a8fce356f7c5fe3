/*
** sqlite_writer.cpp: export into a new SQLite database. One table with
** typed columns, rows inserted through one prepared statement whose values
** are always bound as parameters, then one index per key, all in one
** transaction. Names come from the table file and are untrusted, so every
** identifier is quoted. The database is built under a temporary name and
** renamed into place when complete.
*/
#include "cla_tool.h"
#include "output.h"
#include "writers.h"

#include <sqlite3.h>

#include <set>

namespace cla {

namespace {

std::string quote_ident(const std::string &s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

class SqliteSink : public Sink {
public:
  SqliteSink(const std::string &path, std::string table, std::vector<IndexSpec> indexes)
      : path_(path), tmp_(path), table_(std::move(table)), indexes_(std::move(indexes)) {
    tmp_.close_fd(); /* an empty file is an empty database */
    if (sqlite3_open_v2(tmp_.path().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      die("cannot create the database");
    /* The file is new and only renamed into place once complete, so the
    ** load needs no syncs (commit() syncs it once) and the journal can stay
    ** in memory; it is still needed to undo a failed statement. */
    exec("PRAGMA journal_mode=MEMORY");
    exec("PRAGMA synchronous=OFF");
    exec("BEGIN");
  }

  ~SqliteSink() override {
    if (stmt_) sqlite3_finalize(stmt_);
    if (db_) sqlite3_close(db_);
  }

  void begin(const std::vector<OutField> &fields) override {
    std::string create = "CREATE TABLE " + quote_ident(table_) + " (";
    std::string insert = "INSERT INTO " + quote_ident(table_) + " VALUES (";
    int n = 0;
    for (const auto &f : fields)
      for (const auto &c : f.columns) {
        if (n) {
          create += ", ";
          insert += ",";
        }
        create += quote_ident(c) + " " + f.decl;
        insert += "?";
        columns_.push_back(c);
        ++n;
      }
    if (n == 0) {
      create += "\"_empty\" INTEGER";
      insert += "NULL";
    }
    create += ")";
    insert += ")";
    if (n > sqlite3_limit(db_, SQLITE_LIMIT_COLUMN, -1))
      throw Failure("cla " + g_command + ": " + path_ + ": " + std::to_string(n) +
                    " columns are more than SQLite allows in one table");
    exec(create);
    if (sqlite3_prepare_v2(db_, insert.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) die("cannot prepare the insert");
  }

  void begin_row() override { col_ = 0; }
  void begin_field(size_t) override {}

  void value(const Value &v) override {
    const int i = ++col_;
    const SqliteValue sv = sqlite_value(v);
    if (sv.long_decimal) long_decimals_.insert(static_cast<size_t>(i - 1));
    if (sqlite_bind(stmt_, i, sv) != SQLITE_OK) die("cannot bind a value");
  }

  void end_row() override {
    if (sqlite3_step(stmt_) != SQLITE_DONE) die("cannot insert a row");
    sqlite3_reset(stmt_);
  }

  void finish() override {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    for (const auto &ix : indexes_) create_index(ix);
    exec("COMMIT");
    for (size_t c : long_decimals_)
      warn("column " + columns_[c] +
           " holds decimals of more than 15 significant digits; they are stored as exact text");
    if (sqlite3_close(db_) != SQLITE_OK) die("cannot close the database");
    db_ = nullptr;
    tmp_.commit();
  }

private:
  void create_index(const IndexSpec &ix) {
    std::string cols;
    for (const auto &c : ix.columns) {
      if (!cols.empty()) cols += ", ";
      cols += quote_ident(c.first);
      if (c.second) cols += " COLLATE NOCASE";
    }
    auto sql = [&](bool unique) {
      return std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + quote_ident(ix.name) + " ON " +
             quote_ident(table_) + " (" + cols + ")";
    };
    int rc = sqlite3_exec(db_, sql(ix.unique).c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_CONSTRAINT && ix.unique) {
      /* The records break the key's uniqueness (a damaged table): keep the
      ** index for lookups and say so. */
      warn("key " + ix.name + ": records share a value of this unique key; its index is not unique");
      rc = sqlite3_exec(db_, sql(false).c_str(), nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) die("cannot create index " + ix.name);
  }

  void exec(const std::string &sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die("cannot run \"" + sql + "\"");
  }

  [[noreturn]] void die(const std::string &what) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    throw Failure("cla " + g_command + ": " + path_ + ": " + what + ": " + msg);
  }

  std::string path_;
  TempFile tmp_;
  std::string table_;
  std::vector<IndexSpec> indexes_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *stmt_ = nullptr;
  std::vector<std::string> columns_;
  std::set<size_t> long_decimals_; /* columns where a decimal stayed text */
  int col_ = 0;
};

} // namespace

std::unique_ptr<Sink> make_sqlite_sink(const std::string &path, const std::string &table,
                                       std::vector<IndexSpec> indexes) {
  return std::make_unique<SqliteSink>(path, table, std::move(indexes));
}

} // namespace cla
