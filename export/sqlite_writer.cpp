/*
** sqlite_writer.cpp: export into an SQLite database. Each table gets typed
** columns, rows inserted through one prepared statement whose values are
** always bound as parameters, then one index per key; every table of one
** export goes in one transaction, so the database either gains them all or
** stays as it was. Names come from the table file and are untrusted, so
** every identifier is quoted.
**
** A new database is created by the export itself (exclusively) and
** removed again when the export fails; it needs no journal on disk or
** syncs along the way, only one at the end. An existing database is
** changed in place, with SQLite's own journal, so its other tables stay
** whole whatever happens.
*/
#include "cla_errors.h"
#include "output.h"
#include "sys.h"
#include "writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace cla {

namespace {

std::string lower(std::string s) {
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

} // namespace

struct SqliteOutput::Impl {
  std::string path;
  sqlite3 *db = nullptr;
  int created_fd = -1; /* the file this export created, kept open to know it again */
  bool committed = false;
  std::set<std::string> written; /* tables of this export, lower case */

  [[noreturn]] void die(const std::string &what) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    throw Failure("cla " + g_command + ": " + path + ": " + what + ": " + msg);
  }
  void exec(const std::string &sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die("cannot run \"" + sql + "\"");
  }
  /* The type and table of the schema object named `name`, if any. */
  bool find(const std::string &name, std::string &type, std::string &table) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, tbl_name FROM sqlite_master WHERE lower(name) = ?1", -1, &st,
                           nullptr) != SQLITE_OK)
      die("cannot read the schema");
    const std::string key = lower(name);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    if (found) {
      type = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
      table = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
    return found;
  }
  /* Removes the file this export created, if the name still names it. */
  void remove_created() {
    if (created_fd < 0) return;
    sys::FileId mine, now;
    const bool ours = sys::file_id(created_fd, &mine) && sys::file_id(path, false, &now) && mine == now;
    /* closed first: Windows removes no file that is still open */
    sys::close(created_fd);
    created_fd = -1;
    if (ours) sys::unlink(path);
    keep_on_signal(path);
  }
};

SqliteOutput::SqliteOutput(const std::string &path) : impl_(std::make_unique<Impl>()) {
  Impl &m = *impl_;
  m.path = path;
  struct stat st;
  const Target target = output_target(path, st);
  if (target == Target::Direct)
    throw Failure("cla " + g_command + ": " + path + ": is not a regular file; an SQLite database must be one");
  if (target == Target::New) {
    m.created_fd = sys::create_new(path);
    if (m.created_fd < 0)
      throw Failure("cla " + g_command + ": " + path + ": cannot create the database: " + std::strerror(errno));
    remove_on_signal(path);
  } else if (st.st_size > 0) {
    /* Only a database is changed: anything else stays as it was. */
    char magic[16] = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const bool is_db = fd >= 0 && ::pread(fd, magic, sizeof magic, 0) == 16 &&
                       std::memcmp(magic, "SQLite format 3", 16) == 0;
    if (fd >= 0) ::close(fd);
    if (!is_db)
      throw Failure("cla " + g_command + ": " + path + ": is not an SQLite database; it was left as it was");
  }
  if (sqlite3_open_v2(path.c_str(), &m.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    m.remove_created();
    m.die("cannot open the database");
  }
  try {
    sqlite3_busy_timeout(m.db, 10000);
    if (m.created_fd >= 0) {
      m.exec("PRAGMA journal_mode=MEMORY");
      m.exec("PRAGMA synchronous=OFF");
    }
    m.exec("BEGIN IMMEDIATE");
  } catch (...) {
    sqlite3_close(m.db);
    m.db = nullptr;
    m.remove_created();
    throw;
  }
}

SqliteOutput::~SqliteOutput() {
  Impl &m = *impl_;
  if (m.db) sqlite3_close_v2(m.db); /* an open transaction is rolled back */
  if (!m.committed) m.remove_created();
  if (m.created_fd >= 0) sys::close(m.created_fd);
}

void SqliteOutput::commit() {
  Impl &m = *impl_;
  m.exec("COMMIT");
  if (sqlite3_close(m.db) != SQLITE_OK) m.die("cannot close the database");
  m.db = nullptr;
  if (m.created_fd >= 0) {
    if (sys::fsync(m.created_fd) != 0)
      throw Failure("cla " + g_command + ": " + m.path + ": cannot write the database: " + std::strerror(errno));
    sync_folder(folder_of(m.path));
    keep_on_signal(m.path);
  }
  m.committed = true;
}

namespace {

class SqliteSink : public Sink {
public:
  SqliteSink(SqliteOutput::Impl &m, std::string table, std::vector<IndexSpec> indexes)
      : m_(m), table_(std::move(table)), indexes_(std::move(indexes)) {}

  ~SqliteSink() override {
    if (stmt_) sqlite3_finalize(stmt_);
  }

  void begin(const std::vector<OutField> &fields) override {
    std::string insert = "INSERT INTO " + sql_ident(Dialect::Sqlite, table_) + " VALUES (";
    int n = 0;
    for (const auto &f : fields)
      for (const auto &c : f.columns) {
        insert += n ? ",?" : "?";
        columns_.push_back(c);
        ++n;
      }
    insert += n ? ")" : "NULL)";
    if (n > sqlite3_limit(m_.db, SQLITE_LIMIT_COLUMN, -1))
      throw Failure("cla " + g_command + ": " + m_.path + ": " + std::to_string(n) +
                    " columns are more than SQLite allows in one table");
    m_.exec(sql_create_table(Dialect::Sqlite, table_, fields));
    if (sqlite3_prepare_v2(m_.db, insert.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
      m_.die("cannot prepare the insert");
  }

  void begin_row() override { col_ = 0; }
  void begin_field(size_t) override {}

  void value(const Value &v) override {
    const int i = ++col_;
    const SqliteValue sv = sqlite_value(v);
    if (sv.long_decimal) long_decimals_.insert(static_cast<size_t>(i - 1));
    if (sqlite_bind(stmt_, i, sv) != SQLITE_OK) m_.die("cannot bind a value");
  }

  void end_row() override {
    if (sqlite3_step(stmt_) != SQLITE_DONE) m_.die("cannot insert a row");
    sqlite3_reset(stmt_);
  }

  void finish() override {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    for (const auto &ix : indexes_) create_index(ix);
    for (size_t c : long_decimals_)
      warn("column " + columns_[c] +
           " holds decimals of more than 15 significant digits; they are stored as exact text");
  }

private:
  void create_index(const IndexSpec &ix) {
    auto sql = [&](bool unique) { return sql_create_index(Dialect::Sqlite, table_, ix, unique); };
    int rc = sqlite3_exec(m_.db, sql(ix.unique).c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_CONSTRAINT && ix.unique) {
      /* The records break the key's uniqueness (a damaged table): keep the
      ** index for lookups and say so. */
      warn("key " + ix.name + ": records share a value of this unique key; its index is not unique");
      rc = sqlite3_exec(m_.db, sql(false).c_str(), nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) m_.die("cannot create index " + ix.name);
  }

  SqliteOutput::Impl &m_;
  std::string table_;
  std::vector<IndexSpec> indexes_;
  sqlite3_stmt *stmt_ = nullptr;
  std::vector<std::string> columns_;
  std::set<size_t> long_decimals_; /* columns where a decimal stayed text */
  int col_ = 0;
};

} // namespace

std::unique_ptr<Sink> SqliteOutput::table(const std::string &name, std::vector<IndexSpec> indexes, bool replace) {
  Impl &m = *impl_;
  auto taken = [&](const std::string &what, const std::string &n) {
    throw Failure("cla " + g_command + ": " + m.path + ": " + what + " " + n +
                  " is already in the database; nothing was changed" +
                  (replace ? "" : " ('--replace' replaces a table of the same name)"));
  };
  if (!m.written.insert(lower(name)).second)
    throw Failure("cla " + g_command + ": " + m.path + ": two tables of this export are named " + name +
                  "; nothing was changed");
  std::string type, of;
  if (m.find(name, type, of)) {
    if (type != "table" || !replace) taken((type == "index" ? "an " : "a ") + type + " named", name);
    m.exec("DROP TABLE " + sql_ident(Dialect::Sqlite, of));
  }
  for (const auto &ix : indexes)
    if (m.find(ix.name, type, of)) taken((type == "index" ? "an " : "a ") + type + " named", ix.name);
  return std::make_unique<SqliteSink>(m, name, std::move(indexes));
}

} // namespace cla
