/*
** pg_target.cpp: a live copy in PostgreSQL, through libpq. Rows travel in
** COPY's text format, written by the same code as "cla export -f pgcopy",
** so a row here equals what that export loads. A round's rows go into a
** temporary table first; then, inside the same transaction, the rows they
** replace and the records deleted leave the table, the staged rows join
** it, and the digests follow. The first round copies straight into the new
** table and makes its indexes after the rows, as a bulk load does.
**
** A round's transaction holds a lock of the table's own (an advisory lock
** keyed by its name) until it ends, and the digests are only ever read
** under that lock. A sync killed after sending COMMIT leaves a commit in
** flight in the server: it becomes visible some moments later (after the
** flush of the log, which a loaded machine makes long), and a sync started
** again meanwhile would read the digests from before it and apply the
** round a second time. Under the lock the new start waits for the commit
** to land, or for the transaction of the killed run to be rolled back,
** and reads what it left.
**
** The password comes only from where libpq looks for it by itself
** (PGPASSWORD, the password file, a service file): a connection string
** holding one is refused, since the command line is visible to every user
** of the machine and would end up in messages.
*/
#include "digest.h"
#include "target.h"

#include "values.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace cla::sync {

namespace {

class PgTarget;

class CopySink : public Sink {
public:
  explicit CopySink(PgTarget &t) : t_(t) {}
  void begin(const std::vector<OutField> &) override {}
  void begin_row() override { first_ = true; }
  void begin_field(size_t) override {}
  void value(const Value &v) override;
  void end_row() override;
  void finish() override {}

  std::string buf;
  uint64_t nuls = 0; /* NUL bytes dropped from text */

private:
  PgTarget &t_;
  bool first_ = true;
};

struct Result {
  PGresult *r = nullptr;
  explicit Result(PGresult *p) : r(p) {}
  ~Result() {
    if (r) PQclear(r);
  }
  Result(Result &&o) noexcept : r(o.r) { o.r = nullptr; }
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
};

void quiet(void *, const char *) {}

std::string array_text(const std::vector<uint32_t> &v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  return s + "}";
}

/* The sync's advisory locks, held by the transaction that takes them:
** the one key kLockClass over the creation of the sync's own tables, and
** the two keys (kLockClass, a hash of the name) over one table's rows and
** digests. One key and two keys are apart in the server's lock space; two
** names sharing a hash only wait for each other. */
constexpr int32_t kLockClass = 0x434c4153;

std::string lock_statement(const std::string &name) {
  uint32_t h = 2166136261u; /* FNV-1a */
  for (unsigned char ch : name) h = (h ^ ch) * 16777619u;
  return "SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", " +
         std::to_string(static_cast<int32_t>(h)) + ")";
}

class PgTarget : public Target {
public:
  explicit PgTarget(const std::string &conninfo) : conninfo_(conninfo), sink_(*this) { connect(); }
  ~PgTarget() override {
    if (conn_) PQfinish(conn_);
  }

  const std::string &name() const override { return conninfo_; }

  void reconnect() override {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    connect();
  }

  bool attach(const TargetTable &wanted, bool replace, std::vector<uint64_t> &digests) override {
    open_txn(wanted.name);
    try {
      const bool kept = look(wanted, replace, digests);
      run("COMMIT", PGRES_COMMAND_OK);
      in_txn_ = false;
      return kept;
    } catch (...) {
      rollback();
      throw;
    }
  }

  void begin(const TargetTable &wanted, bool create) override {
    wanted_ = &wanted;
    create_ = create;
    sink_.buf.clear();
    sink_.nuls = 0;
    digests_.clear();
    touched_.clear();
    blocks_.clear();
    open_txn(wanted.name);
    const std::string t = sql_ident(Dialect::Postgres, wanted.name);
    std::string cols;
    for (const auto &f : wanted.outs)
      for (const auto &c : f.columns) cols += (cols.empty() ? "" : ", ") + sql_ident(Dialect::Postgres, c);
    if (create) {
      /* The first copy builds three indexes or more over every row: room
      ** for their sorts and helpers for them, for this transaction only. */
      run("SET LOCAL maintenance_work_mem = '256MB'", PGRES_COMMAND_OK);
      run("SET LOCAL max_parallel_maintenance_workers = 4", PGRES_COMMAND_OK);
      /* A table new to the sync takes its number here, inside the
      ** transaction that notes it (others wait for the lock), so tables
      ** created side by side never share one. */
      if (id_ == 0) {
        run("LOCK TABLE _cla_sync IN SHARE ROW EXCLUSIVE MODE", PGRES_COMMAND_OK);
        Result r(run("SELECT coalesce(max(id), 0) + 1 FROM _cla_sync", PGRES_TUPLES_OK));
        id_ = std::atoll(PQgetvalue(r.r, 0, 0));
      }
      if (drop_) run("DROP TABLE IF EXISTS " + t, PGRES_COMMAND_OK);
      run("DELETE FROM _cla_sync_slots WHERE id = " + std::to_string(id_), PGRES_COMMAND_OK);
      /* The primary key is made after the rows, as the indexes are: one
      ** sort instead of a million insertions into a growing tree. FREEZE
      ** writes the rows as already visible to all, since the table is new
      ** in this transaction, so nothing rewrites them later. */
      run(sql_create_table(Dialect::Postgres, wanted.name, wanted.outs, false, false), PGRES_COMMAND_OK);
      run("COPY " + t + " (" + cols + ") FROM STDIN", PGRES_COPY_IN);
    } else {
      run("CREATE TEMPORARY TABLE _cla_stage (LIKE " + t + ") ON COMMIT DROP", PGRES_COMMAND_OK);
      run("COPY _cla_stage (" + cols + ") FROM STDIN", PGRES_COPY_IN);
    }
    copying_ = true;
  }

  /* A transaction holding the lock of table `name`. READ COMMITTED
  ** whatever the database's default: each statement then reads as of its
  ** own start, after the lock was granted, where a snapshot isolation
  ** would read as of the lock statement itself, before the wait. */
  void open_txn(const std::string &name) {
    run("BEGIN ISOLATION LEVEL READ COMMITTED", PGRES_COMMAND_OK);
    in_txn_ = true;
    run(lock_statement(name), PGRES_TUPLES_OK);
  }

  /* What attach finds, inside its transaction. */
  bool look(const TargetTable &wanted, bool replace, std::vector<uint64_t> &digests) {
    const std::string sig = signature(Dialect::Postgres, wanted);
    drop_ = false;
    id_ = 0;
    std::string kept_sig;
    {
      const char *v[] = {wanted.name.c_str()};
      Result r(params("SELECT id, signature FROM _cla_sync WHERE tbl = $1", 1, v, PGRES_TUPLES_OK));
      if (PQntuples(r.r) > 0) {
        id_ = std::atoll(PQgetvalue(r.r, 0, 0));
        kept_sig = PQgetvalue(r.r, 0, 1);
      }
    }
    std::string kind;
    {
      const std::string q = sql_ident(Dialect::Postgres, wanted.name);
      const char *v[] = {q.c_str()};
      Result r(params("SELECT relkind FROM pg_class WHERE oid = to_regclass($1)", 1, v, PGRES_TUPLES_OK));
      if (PQntuples(r.r) > 0) kind = PQgetvalue(r.r, 0, 0);
    }
    if (kind.empty()) return false;
    if ((kind == "r" || kind == "p") && kept_sig == sig) {
      load_digests(digests);
      return true;
    }
    if (kind != "r" && kind != "p")
      throw Refused("cla " + g_command + ": " + conninfo_ + ": " + wanted.name +
                    " is in the database and is not a table; nothing was changed");
    if (!replace) refuse_table(conninfo_, wanted, !kept_sig.empty());
    drop_ = true;
    return false;
  }

  Sink &row(uint32_t recno) override {
    if (!create_) touched_.push_back(recno);
    return sink_;
  }

  void remove(uint32_t recno) override { touched_.push_back(recno); }

  void digests(uint32_t block, const uint8_t *blob) override {
    if (!create_) blocks_.push_back(block);
    if (!blob) return;
    digests_ += std::to_string(id_) + '\t' + std::to_string(block) + "\t\\\\x";
    format_hex(blob, kDigestBlockBytes, digests_);
    digests_ += '\n';
  }

  void commit() override {
    end_copy(sink_.buf);
    const std::string t = sql_ident(Dialect::Postgres, wanted_->name);
    if (!create_ && !touched_.empty()) {
      const std::string arr = array_text(touched_);
      const char *v[] = {arr.c_str()};
      params("DELETE FROM " + t + " WHERE " + sql_ident(Dialect::Postgres, recno_column(*wanted_)) +
                 " = ANY($1::bigint[])",
             1, v, PGRES_COMMAND_OK);
      run("INSERT INTO " + t + " SELECT * FROM _cla_stage", PGRES_COMMAND_OK);
    }
    if (!create_ && !blocks_.empty()) {
      const std::string arr = array_text(blocks_);
      const char *v[] = {arr.c_str()};
      params("DELETE FROM _cla_sync_slots WHERE id = " + std::to_string(id_) + " AND block = ANY($1::bigint[])", 1,
             v, PGRES_COMMAND_OK);
    }
    if (!digests_.empty()) {
      run("COPY _cla_sync_slots (id, block, digests) FROM STDIN", PGRES_COPY_IN);
      copying_ = true;
      end_copy(digests_);
    }
    if (create_) {
      run("ALTER TABLE " + t + " ADD PRIMARY KEY (" + sql_ident(Dialect::Postgres, recno_column(*wanted_)) + ")",
          PGRES_COMMAND_OK);
      for (const auto &ix : wanted_->indexes)
        run(sql_create_index(Dialect::Postgres, wanted_->name, ix, false, false, false), PGRES_COMMAND_OK);
      const std::string id = std::to_string(id_), sig = signature(Dialect::Postgres, *wanted_);
      const char *v[] = {id.c_str(), wanted_->name.c_str(), sig.c_str(), wanted_->source.c_str()};
      params("DELETE FROM _cla_sync WHERE id = $1::integer OR tbl = $2", 2, v, PGRES_COMMAND_OK);
      params("INSERT INTO _cla_sync (id, tbl, signature, source) VALUES ($1::integer, $2, $3, $4)", 4, v,
             PGRES_COMMAND_OK);
      drop_ = false;
    }
    run("COMMIT", PGRES_COMMAND_OK);
    in_txn_ = false;
    if (sink_.nuls)
      warn(std::to_string(sink_.nuls) + " NUL byte(s) dropped from text, which PostgreSQL cannot store");
    sink_.nuls = 0;
  }

  void rollback() noexcept override {
    if (!conn_ || !in_txn_) return;
    in_txn_ = false;
    if (copying_) {
      PQputCopyEnd(conn_, "rolled back");
      while (PGresult *r = PQgetResult(conn_)) PQclear(r);
      copying_ = false;
    }
    if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
  }

  /* Hands COPY data to the server once enough has gathered. */
  void flush_rows(bool force) {
    if (sink_.buf.size() < (force ? 1 : 32 * 1024)) return;
    if (PQputCopyData(conn_, sink_.buf.data(), static_cast<int>(sink_.buf.size())) != 1) die(nullptr, "cannot send rows");
    sink_.buf.clear();
  }

private:
  void connect() {
    conn_ = PQconnectdb(conninfo_.c_str());
    if (!conn_) throw TargetLost("cla " + g_command + ": " + conninfo_ + ": out of memory");
    PQsetNoticeProcessor(conn_, quiet, nullptr);
    if (PQstatus(conn_) != CONNECTION_OK) die(nullptr, "cannot connect");
    if (PQsetClientEncoding(conn_, "UTF8") != 0) die(nullptr, "cannot set the client encoding");
    run("SET standard_conforming_strings = on", PGRES_COMMAND_OK);
    /* The sync's own tables, made under a lock of their own: IF NOT
    ** EXISTS does not see a creation not yet committed (another sync
    ** starting on the same new database, or one killed while that commit
    ** was on its way), and would collide with it. */
    run("BEGIN ISOLATION LEVEL READ COMMITTED", PGRES_COMMAND_OK);
    in_txn_ = true;
    try {
      run("SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ")", PGRES_TUPLES_OK);
      run("CREATE TABLE IF NOT EXISTS _cla_sync (id integer PRIMARY KEY, tbl text NOT NULL UNIQUE, "
          "signature text NOT NULL, source text)",
          PGRES_COMMAND_OK);
      run("CREATE TABLE IF NOT EXISTS _cla_sync_slots (id integer NOT NULL, block bigint NOT NULL, "
          "digests bytea NOT NULL, PRIMARY KEY (id, block))",
          PGRES_COMMAND_OK);
      run("COMMIT", PGRES_COMMAND_OK);
      in_txn_ = false;
    } catch (...) {
      rollback();
      throw;
    }
  }

  void end_copy(std::string &data) {
    if (!copying_) return;
    if (!data.empty() && PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1)
      die(nullptr, "cannot send rows");
    data.clear();
    copying_ = false;
    if (PQputCopyEnd(conn_, nullptr) != 1) die(nullptr, "cannot end the copy");
    PGresult *last = nullptr;
    while (PGresult *r = PQgetResult(conn_)) {
      if (last) PQclear(last);
      last = r;
    }
    Result res(last);
    if (!last || PQresultStatus(last) != PGRES_COMMAND_OK) die(last, "cannot copy rows");
  }

  void load_digests(std::vector<uint64_t> &digests) {
    digests.clear();
    {
      /* One allocation of the final size: a doubling vector would need twice it at its last step. */
      Result top(run("SELECT coalesce(max(block), 0) FROM _cla_sync_slots WHERE id = " + std::to_string(id_),
                     PGRES_TUPLES_OK));
      const long long last = std::atoll(PQgetvalue(top.r, 0, 0));
      if (last > 0 && last < (1ll << 32) / kDigestBlock) digests.reserve(static_cast<size_t>(last + 1) * kDigestBlock);
    }
    run("COPY (SELECT block, encode(digests, 'hex') FROM _cla_sync_slots WHERE id = " + std::to_string(id_) +
            ") TO STDOUT",
        PGRES_COPY_OUT);
    char *line = nullptr;
    int n;
    uint8_t blob[kDigestBlockBytes];
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    while ((n = PQgetCopyData(conn_, &line, 0)) > 0) {
      char *end = nullptr;
      const long long b = std::strtoll(line, &end, 10);
      size_t len = 0;
      if (end && *end == '\t') {
        for (const char *h = end + 1; len < sizeof blob && std::isxdigit(static_cast<unsigned char>(h[0])) &&
                                      std::isxdigit(static_cast<unsigned char>(h[1]));
             h += 2)
          blob[len++] = static_cast<uint8_t>(nibble(h[0]) << 4 | nibble(h[1]));
      }
      PQfreemem(line);
      if (b >= 0) unpack_block(digests, static_cast<uint64_t>(b), blob, len);
    }
    PGresult *last = nullptr;
    while (PGresult *r = PQgetResult(conn_)) {
      if (last) PQclear(last);
      last = r;
    }
    Result res(last);
    if (n != -1 || !last || PQresultStatus(last) != PGRES_COMMAND_OK) die(last, "cannot read the digests");
  }

  /* A statement's result, freed with its holder: callers keep it only
  ** for the rows of a query. */
  Result run(const std::string &sql, ExecStatusType want) {
    Result res(PQexec(conn_, sql.c_str()));
    if (!res.r || PQresultStatus(res.r) != want) die(res.r, "cannot run \"" + sql.substr(0, 60) + "\"");
    return res;
  }
  Result params(const std::string &sql, int n, const char *const *values, ExecStatusType want) {
    Result res(PQexecParams(conn_, sql.c_str(), n, nullptr, values, nullptr, nullptr, 0));
    if (!res.r || PQresultStatus(res.r) != want) die(res.r, "cannot run \"" + sql.substr(0, 60) + "\"");
    return res;
  }

  /* A failure: lost when the connection is gone or the server says the
  ** moment is bad (shutting down, out of resources, a conflict); anything
  ** else is a fault that trying again would not mend. */
  [[noreturn]] void die(const PGresult *r, const std::string &what) {
    std::string msg = conn_ ? PQerrorMessage(conn_) : "";
    if (r && PQresultErrorMessage(r)[0]) msg = PQresultErrorMessage(r);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    for (auto &c : msg)
      if (c == '\n') c = ' ';
    const std::string text = "cla " + g_command + ": " + conninfo_ + ": " + what + (msg.empty() ? "" : ": " + msg);
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const std::string cls = state ? std::string(state, std::min<size_t>(2, std::strlen(state))) : "";
    in_txn_ = in_txn_ && conn_ && PQstatus(conn_) == CONNECTION_OK;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK || !r || cls == "08" || cls == "57" || cls == "40" ||
        cls == "53" || cls == "58")
      throw TargetLost(text);
    throw Failure(text);
  }

  std::string conninfo_;
  PGconn *conn_ = nullptr;
  CopySink sink_;
  const TargetTable *wanted_ = nullptr;
  std::string digests_;           /* COPY lines of the round's digests */
  std::vector<uint32_t> touched_; /* records rewritten or deleted this round */
  std::vector<uint32_t> blocks_;  /* digest blocks rewritten this round */
  long long id_ = 0;
  bool drop_ = false, create_ = false, in_txn_ = false, copying_ = false;
};

void CopySink::value(const Value &v) {
  if (!first_) buf += '\t';
  first_ = false;
  nuls += pgcopy_value(buf, v);
}

void CopySink::end_row() {
  buf += '\n';
  t_.flush_rows(false);
}

} // namespace

void check_conninfo(const std::string &conninfo, const std::string &what) {
  char *err = nullptr;
  PQconninfoOption *opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string why = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    /* The message of a string that does not parse may quote it: left out. */
    throw UsageError("cla " + g_command + ": " + what + " does not read (" +
                     why.substr(0, why.find(':')) + ")");
  }
  bool secret = false;
  for (PQconninfoOption *o = opts; o->keyword; ++o)
    if ((std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0) && o->val &&
        o->val[0])
      secret = true;
  PQconninfoFree(opts);
  if (secret)
    throw UsageError("cla " + g_command +
                     ": the connection string holds a password, which every user sees in the process list; "
                     "give it in PGPASSWORD, the password file (~/.pgpass) or a service file instead");
}

std::unique_ptr<Target> open_postgres_target(const std::string &conninfo) {
  check_conninfo(conninfo, "the connection string --to");
  return std::make_unique<PgTarget>(conninfo);
}

} // namespace cla::sync
