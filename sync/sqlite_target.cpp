/*
** sqlite_target.cpp: a live copy in an SQLite database. Values are bound
** through the very conversion "cla export -f sqlite" stores with, so a row
** here equals the exported one in every column. A database the sync
** creates is put in WAL mode, so that readers go on reading while a round
** writes; an existing one keeps the journal mode its owner chose.
*/
#include "digest.h"
#include "output.h"
#include "target.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace cla::sync {

namespace {

/* Results a retry may mend: another program holds the database, or the
** disk or the file went away for a moment. */
bool passing(int rc) {
  // An extended result code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517
  // (0x205), and masked it gives 5, SQLITE_BUSY. die() turns a true answer into TargetLost and a
  // false one into Failure.
  switch (rc & 0xFF) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
  case SQLITE_IOERR:
  case SQLITE_FULL:
  case SQLITE_CANTOPEN:
  case SQLITE_PROTOCOL: return true;
  default: return false;
  }
}

// Owns one prepared statement and finalizes it at the end of its life. It cannot be copied, since
// two owners would finalize the same statement twice.
class Stmt {
public:
  Stmt() = default;
  ~Stmt() { reset(); }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;
  // Finalizes the held statement and takes over the new one, or none. This is not sqlite3_reset,
  // which done() uses to make a statement ready for another run.
  void reset(sqlite3_stmt *s = nullptr) {
    if (st_) sqlite3_finalize(st_);
    st_ = s;
  }
  sqlite3_stmt *get() const { return st_; }

private:
  sqlite3_stmt *st_ = nullptr;
};

class SqliteTarget;

// Passes the values of one row to the parameters of the target's insert statement by position.
// col_ goes back to 0 at each row and is raised before use, so the first value binds parameter 1,
// where SQLite starts counting.
class RowSink : public Sink {
public:
  explicit RowSink(SqliteTarget &t) : t_(t) {}
  void begin(const std::vector<OutField> &) override {}
  void begin_row() override { col_ = 0; }
  void begin_field(size_t) override {}
  void value(const Value &v) override;
  void end_row() override;
  void finish() override {}

private:
  SqliteTarget &t_;
  int col_ = 0;
};

class SqliteTarget : public Target {
public:
  explicit SqliteTarget(const std::string &path) : path_(path), sink_(*this) { open(); }
  ~SqliteTarget() override { close(); }

  const std::string &name() const override { return path_; }

  // Leaves id_ and drop_ as they were; attach() must follow to set them from what the database now
  // holds.
  void reconnect() override {
    close();
    open();
  }

  bool attach(const TargetTable &wanted, bool replace, std::vector<uint64_t> &digests) override {
    // db_ is null here when an earlier reconnect() closed the old connection and failed to open
    // the new one.
    if (!db_) open();
    const std::string sig = signature(Dialect::Sqlite, wanted);
    id_ = 0;
    drop_ = false;
    std::string kept_sig;
    {
      Stmt st;
      // SQLite compares table names without regard to ASCII case, so "Orders" and "ORDERS" must
      // find the same entry.
      prepare(st, "SELECT id, signature FROM _cla_sync WHERE lower(tbl) = lower(?1)");
      bind_text(st, 1, wanted.name);
      if (step(st) == SQLITE_ROW) {
        id_ = sqlite3_column_int64(st.get(), 0);
        kept_sig = text(st, 1);
      }
    }
    std::string type;
    {
      Stmt st;
      prepare(st, "SELECT type FROM sqlite_master WHERE lower(name) = lower(?1)");
      bind_text(st, 1, wanted.name);
      if (step(st) == SQLITE_ROW) type = text(st, 0);
    }
    // The table may be gone while its _cla_sync entry remains. id_ then keeps the old number, and
    // begin() uses it again after deleting the digests stored under it.
    if (type.empty()) return false;
    if (type == "table" && !kept_sig.empty() && kept_sig == sig) {
      load_digests(digests);
      return true;
    }
    // A view, index or trigger of this name is refused even when replace is set; only a table can
    // reach the drop below.
    if (type != "table")
      throw Refused("cla " + g_command + ": " + path_ + ": " + (type == "index" ? "an " : "a ") + type +
                    " named " + wanted.name + " is in the database; nothing was changed");
    if (!replace) refuse_table(path_, wanted, !kept_sig.empty());
    drop_ = true;
    return false;
  }

  // Keeps a pointer to wanted, which must live until commit() has read its indexes and signature.
  // The statements are compiled last, because SQLite cannot prepare them before the table exists.
  void begin(const TargetTable &wanted, bool create) override {
    wanted_ = &wanted;
    create_ = create;
    if (!db_) open();
    // Takes the write lock at once, so a database held by another writer fails here, after the
    // busy timeout, and not midway through the rows.
    exec("BEGIN IMMEDIATE");
    in_txn_ = true;
    const std::string t = sql_ident(Dialect::Sqlite, wanted.name);
    if (create) {
      /* A table new to the sync takes its number here, inside the
      ** transaction that notes it, so tables created side by side (one
      ** command, several tables) never share one. */
      if (id_ == 0) {
        Stmt st;
        prepare(st, "SELECT coalesce(max(id), 0) + 1 FROM _cla_sync");
        step(st);
        id_ = sqlite3_column_int64(st.get(), 0);
      }
      if (drop_) exec("DROP TABLE IF EXISTS " + t);
      // Digests left under a reused number would make records of the new table pass as already
      // copied.
      exec("DELETE FROM _cla_sync_slots WHERE id = " + std::to_string(id_));
      exec(create_statement(Dialect::Sqlite, wanted));
    }
    // One placeholder per column, not per field, as a field may have several: three columns give
    // "?,?,?". OR REPLACE lets the same statement serve new and changed records.
    std::string ins = "INSERT OR REPLACE INTO " + t + " VALUES (";
    int n = 0;
    for (const auto &f : wanted.outs)
      for (size_t c = 0; c < f.columns.size(); ++c) ins += n++ ? ",?" : "?";
    prepare(insert_, ins + ")");
    prepare(erase_, "DELETE FROM " + t + " WHERE " + sql_ident(Dialect::Sqlite, recno_column(wanted)) + " = ?1");
    prepare(put_digest_, "INSERT OR REPLACE INTO _cla_sync_slots (id, block, digests) VALUES (" +
                             std::to_string(id_) + ", ?1, ?2)");
    prepare(drop_digest_, "DELETE FROM _cla_sync_slots WHERE id = " + std::to_string(id_) + " AND block = ?1");
  }

  Sink &row(uint32_t) override { return sink_; }

  // Deleting a record that has no row also ends in SQLITE_DONE, so it is no error.
  void remove(uint32_t recno) override {
    sqlite3_bind_int64(erase_.get(), 1, recno);
    done(erase_, "cannot delete a row");
  }

  // A null blob means the block has no digests left to keep, and its row is deleted.
  void digests(uint32_t block, const uint8_t *blob) override {
    Stmt &st = blob ? put_digest_ : drop_digest_;
    sqlite3_bind_int64(st.get(), 1, block);
    // SQLITE_STATIC makes no copy; the caller's buffer need only last until done() has run the
    // statement below.
    if (blob) sqlite3_bind_blob(st.get(), 2, blob, static_cast<int>(kDigestBlockBytes), SQLITE_STATIC);
    done(st, "cannot keep the digests");
  }

  void commit() override {
    if (create_) {
      // Built after the rows are in, so each index is made in one pass instead of being updated at
      // every insert.
      for (const auto &ix : wanted_->indexes) exec(sql_create_index(Dialect::Sqlite, wanted_->name, ix, false, false, false));
      Stmt st;
      // Noted in the same transaction as rows and digests, so a later attach() finds all of them
      // or none.
      prepare(st, "INSERT OR REPLACE INTO _cla_sync (id, tbl, signature, source) VALUES (?1, ?2, ?3, ?4)");
      sqlite3_bind_int64(st.get(), 1, id_);
      bind_text(st, 2, wanted_->name);
      const std::string sig = signature(Dialect::Sqlite, *wanted_);
      bind_text(st, 3, sig);
      bind_text(st, 4, wanted_->source);
      done(st, "cannot note the table");
      drop_ = false;
    }
    finalize();
    exec("COMMIT");
    // Cleared only once COMMIT has succeeded; after a failed one, rollback() still has a
    // transaction to end.
    in_txn_ = false;
  }

  // May be called with no transaction open, as close() does. The result of ROLLBACK is ignored
  // because SQLite may already have rolled back by itself after an error such as a full disk.
  void rollback() noexcept override {
    finalize();
    if (in_txn_ && db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    in_txn_ = false;
  }

  /* For the row sink. */
  void bind(int i, const Value &v) {
    if (sqlite_bind(insert_.get(), i, sqlite_value(v)) != SQLITE_OK) die(sqlite3_errcode(db_), "cannot bind a value");
  }
  void insert_row() { done(insert_, "cannot write a row"); }

private:
  void open() {
    struct stat st;
    const cla::Target kind = output_target(path_, st);
    if (kind == cla::Target::Direct)
      throw Failure("cla " + g_command + ": " + path_ + ": is not a regular file; an SQLite database must be one");
    if (kind == cla::Target::Regular && st.st_size > 0) {
      /* A regular file (output_target said so): opening it cannot block. */
      char magic[16] = {};
      std::FILE *f = std::fopen(path_.c_str(), "rb");
      // The text has 15 characters and its closing zero byte is compared too, which makes 16. An
      // empty file skips this check, since SQLite takes it as a new database.
      const bool is_db = f && std::fread(magic, 1, sizeof magic, f) == sizeof magic &&
                         std::memcmp(magic, "SQLite format 3", 16) == 0;
      if (f) std::fclose(f);
      if (!is_db) throw Failure("cla " + g_command + ": " + path_ + ": is not an SQLite database; it was left as it was");
    }
    const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails. The message is copied out
      // before that handle is closed.
      const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      if (db_) sqlite3_close(db_);
      db_ = nullptr;
      throw TargetLost("cla " + g_command + ": " + path_ + ": cannot open the database: " + why);
    }
    sqlite3_busy_timeout(db_, 10000);
    if (kind == cla::Target::New) exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE IF NOT EXISTS _cla_sync (id INTEGER PRIMARY KEY, tbl TEXT NOT NULL UNIQUE, "
         "signature TEXT NOT NULL, source TEXT)");
    exec("CREATE TABLE IF NOT EXISTS _cla_sync_slots (id INTEGER NOT NULL, block INTEGER NOT NULL, "
         "digests BLOB NOT NULL, PRIMARY KEY (id, block)) WITHOUT ROWID");
  }

  void close() {
    rollback();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  void finalize() {
    insert_.reset();
    erase_.reset();
    put_digest_.reset();
    drop_digest_.reset();
  }

  void load_digests(std::vector<uint64_t> &digests) {
    /* The digests are read once, front to back: a small page cache does,
    ** and keeps a round's memory down; the first copy's index sorts get
    ** SQLite's usual cache back afterwards. */
    exec("PRAGMA cache_size = -256");
    Stmt top;
    prepare(top, "SELECT max(block) FROM _cla_sync_slots WHERE id = ?1");
    sqlite3_bind_int64(top.get(), 1, id_);
    step(top);
    // With no blocks stored, max() is NULL and reads as 0. The bound below keeps an absurd block
    // number from causing a huge reservation.
    const int64_t last = sqlite3_column_int64(top.get(), 0);
    digests.clear();
    /* One allocation of the final size: a doubling vector would need twice it at its last step. */
    if (last > 0 && last < (1ll << 32) / kDigestBlock) digests.reserve(static_cast<size_t>(last + 1) * kDigestBlock);
    Stmt st;
    prepare(st, "SELECT block, digests FROM _cla_sync_slots WHERE id = ?1");
    sqlite3_bind_int64(st.get(), 1, id_);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      const int64_t b = sqlite3_column_int64(st.get(), 0);
      const void *blob = sqlite3_column_blob(st.get(), 1);
      if (b >= 0 && blob)
        unpack_block(digests, static_cast<uint64_t>(b), static_cast<const uint8_t *>(blob),
                     static_cast<size_t>(sqlite3_column_bytes(st.get(), 1)));
    }
    // The loop also ends on an error; without this check a partial list would pass for the whole,
    // and the missing records would be copied again.
    if (rc != SQLITE_DONE) die(rc, "cannot read the digests");
    exec("PRAGMA cache_size = -2000");
  }

  [[noreturn]] void die(int rc, const std::string &what) {
    std::string msg = "cla " + g_command + ": " + path_ + ": " + what + ": " +
                      (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    if (passing(rc)) throw TargetLost(msg);
    throw Failure(msg);
  }
  void exec(const std::string &sql) {
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) die(rc, "cannot run \"" + sql.substr(0, 60) + "\"");
  }
  void prepare(Stmt &st, const std::string &sql) {
    sqlite3_stmt *s = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    if (rc != SQLITE_OK) die(rc, "cannot prepare \"" + sql.substr(0, 60) + "\"");
    st.reset(s);
  }
  int step(Stmt &st) {
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) die(rc, "cannot read the database");
    return rc;
  }
  // For statements that return no rows. The reset comes before the check, so the statement can be
  // bound and run again either way.
  void done(Stmt &st, const char *what) {
    const int rc = sqlite3_step(st.get());
    sqlite3_reset(st.get());
    if (rc != SQLITE_DONE) die(rc, what);
  }
  void bind_text(Stmt &st, int i, const std::string &s) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before the step.
    sqlite3_bind_text(st.get(), i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  static std::string text(Stmt &st, int col) {
    // A NULL column becomes an empty string, which attach() treats as no signature.
    const unsigned char *p = sqlite3_column_text(st.get(), col);
    return p ? reinterpret_cast<const char *>(p) : "";
  }

  std::string path_;
  sqlite3 *db_ = nullptr;
  RowSink sink_;
  Stmt insert_, erase_, put_digest_, drop_digest_;
  const TargetTable *wanted_ = nullptr;
  // 0 means no number yet; those given out by begin() start at 1.
  int64_t id_ = 0;
  bool drop_ = false, create_ = false, in_txn_ = false;
};

void RowSink::value(const Value &v) { t_.bind(++col_, v); }
void RowSink::end_row() { t_.insert_row(); }

} // namespace

std::unique_ptr<Target> open_sqlite_target(const std::string &path) { return std::make_unique<SqliteTarget>(path); }

} // namespace cla::sync
