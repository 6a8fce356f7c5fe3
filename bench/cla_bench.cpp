// Our engine beside SQLite on the same rows, in the same process run.
//
//   cla_bench all [N [BIG]]     the comparison table (N = 100000, BIG = 1000000)
//   cla_bench single [N]        add, rewrite (without and with a key change)
//                               and delete alone (N = 100000)
//   cla_bench sweep SIZE...     throughput of add, lookup and pass per size
//   cla_bench make DIR N        both tables of N rows in DIR (t.dat + keys, t.db)
//   cla_bench run ENGINE OP DIR K
//                               K operations OP (add lookup get pass delete
//                               rewrite rekey keycheck) by ENGINE (ours | sqlite) on the
//                               tables in DIR, for strace and /usr/bin/time;
//                               OP rebuild rebuilds key K (ours only)
//   cla_bench count N           platform calls per operation of ours
//
// SQLite runs as the comparison asks for: WAL journal, synchronous OFF, one
// transaction per statement (autocommit), a unique index on id and an index
// on name. Times are wall-clock, the ratio is ours / SQLite.
#include "bench_data.h"
#include "claobj.h"
#include "clalib.h"
#include "counting_io.h"
#include "table_maker.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;

namespace {

// Reads the monotonic clock, so a change to the system time can't distort a span. The value has no
// meaning alone; callers subtract two readings to get seconds.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// std::exit doesn't unwind the stack, so the destructors of open Table and Db objects don't run
// and a scratch directory stays on disk. Status 2 is also what main returns for a usage error.
[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "cla_bench: %s\n", what.c_str());
  std::exit(2);
}

// Turns an engine error code into the end of the run, so a timed loop can't go on after a failed
// call and report a time for work that wasn't done.
void check(int16_t err, const char *what) {
  if (err != ERR_NONE) die(std::string(what) + ": engine error " + std::to_string(err));
}

// ------------------------------------------------------------------ ours

std::string dat_path(const std::string &dir) { return dir + "/t.dat"; }
std::string db_path(const std::string &dir) { return dir + "/t.db"; }

// The order of the calls matters: fields are numbered from 1 as they are added, and {1} and {2}
// refer to those numbers. ID becomes key 1 (keys[0], t.k01) and NAME key 2 (keys[1], t.k02), which
// the rest of the program relies on.
TableMaker maker(const std::string &dir) {
  TableMaker t(dir, "t.dat");
  t.field("ID", CLA_TYPE_LONG, 4)
      .field("NAME", CLA_TYPE_STRING, kNameLen)
      .field("AMOUNT", CLA_TYPE_LONG, 4)
      .field("NOTE", CLA_TYPE_STRING, kNoteLen)
      .key("ID", {1}, 0)
      .key("NAME", {2}, KEY_DUPSW)
      .attr(CLA_FILE_MEMO); // a memo file as well: four files to lock
  // fill_record writes at fixed offsets, so the engine's layout must match them: 5 prefix bytes +
  // 4 + 20 + 4 + 40 = 73.
  if (t.reclen() != kReclen) die("record layout");
  return t;
}

// An empty table with empty key files.
void make_ours_empty(const std::string &dir) {
  // Files of an earlier table go first; removing one that doesn't exist is no error for
  // fs::remove.
  fs::remove(dat_path(dir));
  for (const char *e : {"t.k01", "t.k02", "t.mem"}) fs::remove(dir + "/" + e);
  maker(dir).write();
}

// n rows written straight into the data file (no keys yet).
void make_ours_slots(const std::string &dir, uint32_t n) {
  // The empty table supplies a valid header, and the rows are then appended behind it. Row i lands
  // in record i, the equality that the lookups and deletions depend on. The key files stay empty
  // until rebuild_ours has run for each key.
  make_ours_empty(dir);
  // Mode "r+b" keeps the header just written; "wb" would truncate it.
  FILE *f = std::fopen(dat_path(dir).c_str(), "r+b");
  if (!f) die("open " + dat_path(dir));
  std::fseek(f, 0, SEEK_END);
  std::vector<uint8_t> rec(kReclen);
  for (uint32_t i = 1; i <= n; ++i) {
    fill_record(rec.data(), i, n);
    std::fwrite(rec.data(), 1, kReclen, f);
  }
  // The record count goes in after the rows, as 4 bytes in the machine's own byte order. Without
  // it the header would still describe an empty table.
  std::fseek(f, 5, SEEK_SET); // numrecs
  std::fwrite(&n, 4, 1, f);
  std::fclose(f);
}

// Ties an open table to a scope: the constructor opens it or ends the program, the destructor
// closes it. The blocks in the commands use this to finish with the files before the next engine
// or object opens them.
struct Table {
  str_cla_filedescr d{};
  explicit Table(const std::string &dir, int16_t repair = 0) {
    check(cla_open(&d, dat_path(dir).c_str(), repair), "cla_open");
  }
  ~Table() { cla_close(&d); }
};

// Rebuilds the missing key files k of the table (key_create).
double rebuild_ours(const std::string &dir, int16_t k) {
  // The old key file has to go first, because key_create is meant to build it from the records.
  // Any k other than 1 selects t.k02.
  fs::remove(dir + (k == 1 ? "/t.k01" : "/t.k02"));
  // Opened with the repair flags because the key file removed above is missing at this point.
  Table t(dir, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO);
  // Timing starts after the open, so the result covers key_create alone.
  double t0 = now();
  check(key_create(&t.d, k), "key_create");
  return now() - t0;
}

// Records come first, then the keys: a key built before the rows were in place would hold no
// entries for them.
void make_ours(const std::string &dir, uint32_t n) {
  make_ours_slots(dir, n);
  rebuild_ours(dir, 1);
  rebuild_ours(dir, 2);
}

// Adds rows first..first+count-1 one cla_put each.
void ours_add(str_cla_filedescr *pd, uint32_t first, uint32_t count, uint32_t nrows) {
  // One buffer serves all rows, since fill_record overwrites all 73 bytes each time. nrows is not
  // the number of rows to add: it sets the pool that names are drawn from. With nrows = 1000 there
  // are 500 possible names, so rows added beyond the table keep sharing names with the existing
  // ones.
  std::vector<uint8_t> rec(kReclen);
  for (uint32_t i = first; i < first + count; ++i) {
    fill_record(rec.data(), i, nrows);
    uint32_t r = 0;
    check(cla_put(pd, rec.data(), &r), "cla_put");
  }
}

// Row numbers of the lookups and deletions: a fixed scramble of 1..n.
std::vector<uint32_t> probe_rows(uint32_t n, uint32_t count, uint32_t salt) {
  std::vector<uint32_t> v;
  v.reserve(count);
  // Rows 3, 13, 23, ... are the ones the deletions take: never probed.
  for (uint32_t j = 0; j < count; ++j) {
    // Needs n of at least 1. The same row may come up more than once. A row ending in 3 moves down
    // by one, so 23 becomes 22, and lookups still succeed after delete_rows has done its work.
    uint32_t r = 1 + mix(j * 31u + salt) % n;
    v.push_back(r % 10 == 3 && r > 1 ? r - 1 : r);
  }
  return v;
}

// Every 10th row, scrambled: distinct rows for the deletions.
std::vector<uint32_t> delete_rows(uint32_t n, uint32_t count) {
  std::vector<uint32_t> v;
  // Yields fewer than count rows when the table is too small: n = 25 gives only 3, 13 and 23.
  // Callers that report per-record figures therefore divide by the size of the result.
  for (uint32_t r = 3; r <= n && v.size() < count; r += 10) v.push_back(r);
  // A Fisher-Yates shuffle from the back, with mix in place of a random generator, so the order is
  // scattered yet the same in each run. The index is below j, so it stays within the part not yet
  // settled.
  for (size_t j = v.size(); j > 1; --j) std::swap(v[j - 1], v[mix(uint32_t(j)) % j]);
  return v;
}

// Looks up through key 1 without reading the data record. The row is regenerated from its number,
// key_fill takes the key value out of it, and key_find must return the same number. That holds
// because the tables are filled from row 1 upwards, which makes record number and row number
// equal.
void ours_lookup(str_cla_filedescr *pd, const std::vector<uint32_t> &rows, uint32_t nrows) {
  std::vector<uint8_t> rec(kReclen), key(8);
  int16_t hf = pd->keys[0].hf;
  for (uint32_t i : rows) {
    fill_record(rec.data(), i, nrows);
    check(key_fill(pd, 1, rec.data(), key.data()), "key_fill");
    uint32_t n = 0;
    check(key_find(hf, key.data(), &n, KEY_FIND_EQUAL), "key_find");
    if (n != i) die("lookup found the wrong record");
  }
}

// Unlike ours_lookup this goes through the TClaFile object. The buffer carries the key value in,
// and nRand must then be the row number, so a hit on another record ends the run.
void ours_get(TClaFile &f, const std::vector<uint32_t> &rows, uint32_t nrows) {
  std::vector<uint8_t> rec(kReclen);
  for (uint32_t i : rows) {
    fill_record(rec.data(), i, nrows);
    if (!f.Get(rec.data(), 0, 1) || f.nRand != i) die("TClaFile::Get by key");
  }
}

// Walks key 2 from its start. All names begin with "CUST", so a key buffer of zero bytes sorts
// before the first of them. The limit is tested before Next, so no call is made beyond it; the
// returned count is lower than limit if the records run out first.
uint32_t ours_pass(TClaFile &f, uint32_t limit) {
  std::vector<uint8_t> rec(kReclen);
  if (!f.SetFirst(2)) die("SetFirst");
  std::memset(f.keybuf, 0, static_cast<size_t>(f.KeyLen(2))); // start below every value
  uint32_t rows = 0;
  while (rows < limit && f.Next(rec.data())) ++rows;
  return rows;
}

// Deletes by record number, with no key lookup beforehand; sqlite_delete does the same by rowid.
void ours_delete(str_cla_filedescr *pd, const std::vector<uint32_t> &rows) {
  for (uint32_t r : rows) check(cla_delete(pd, r), "cla_delete");
}

// keycheck's loop over the records of every key, in this process and
// without the program's allocation log (which opens, appends to and closes
// "alloc.log" for every block the engine obtains or releases).
double ours_check_loop(const std::string &dir) {
  // The table is opened before the clock starts, while opening and closing the scans is part of
  // the measured time.
  Table t(dir);
  std::vector<uint8_t> rec(kReclen), key(259);
  double t0 = now();
  for (int16_t k = 1; k <= 2; ++k) {
    // Each key gets its own scan, so the data file is read from record 1 to the end twice, once
    // per key.
    dat_scan sc{};
    check(dat_scan_open(&sc, &t.d), "dat_scan_open");
    for (uint32_t r = 1; r <= t.d.hdr->numrecs; ++r) {
      int16_t e = dat_scan_get(&sc, r, rec.data());
      // numrecs counts deleted slots too. They are skipped, because looking up a key value for one
      // of them would be no valid test of the key.
      if (e == ERR_DELETED) continue;
      check(key_fill(&t.d, k, rec.data(), key.data()), "key_fill");
      uint32_t n = 0;
      check(key_find(t.d.keys[k - 1].hf, key.data(), &n, KEY_FIND_EQUAL), "key_find");
    }
    dat_scan_close(&sc);
  }
  return now() - t0;
}

#ifdef CLA_TOOL_KEYCHECK
// Runs the real program in a child process, so the time includes starting it and its exit. execl
// does no PATH search and the child has changed directory by then, so CLA_TOOL_KEYCHECK should be
// an absolute path.
double ours_keycheck(const std::string &dir) {
  // Text still buffered at the fork would exist in both processes, and the child's freopen would
  // flush its copy as well, printing it twice.
  std::fflush(stdout);
  double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    // With stdin on /dev/null a read for input meets end of file at once instead of waiting, and
    // the tool's report stays out of the benchmark's table.
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout)) _exit(127);
    execl(CLA_TOOL_KEYCHECK, "keycheck", "t.dat", static_cast<char *>(nullptr));
    // Reached only if execl failed. _exit skips the parent's exit handlers and stdio buffers, and
    // the status 127 makes the parent stop below.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("keycheck did not pass");
  return now() - t0;
}
#endif

// ---------------------------------------------------------------- SQLite

struct Db {
  // Owns the connection. The timed blocks open it before the clock starts and let it close after
  // the clock stops, so the checkpoint SQLite makes when the last connection closes is not part of
  // the figures.
  sqlite3 *db = nullptr;
  explicit Db(const std::string &path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    // Unlike WAL mode, which is stored in the database file, this setting belongs to the
    // connection and has to be made at each open.
    exec("PRAGMA synchronous=OFF");
  }
  ~Db() { sqlite3_close(db); }
  void exec(const char *sql) {
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK)
      die(std::string(sql) + ": " + (msg ? msg : "?"));
  }
  // The caller owns the statement and must finalize it before the Db goes out of scope:
  // sqlite3_close refuses to close a connection with statements left.
  sqlite3_stmt *prep(const char *sql) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return st;
  }
};

// id is a plain column, not INTEGER PRIMARY KEY, so SQLite keeps a separate rowid. Rows inserted
// in order into the empty table get rowids 1, 2, 3 and so on, equal to the row numbers, and a
// lookup by id has to go through the t_id index.
const char *kSchema = "CREATE TABLE t(id INTEGER, name TEXT, amount INTEGER, note TEXT)";
const char *kIndexId = "CREATE UNIQUE INDEX t_id ON t(id)";
const char *kIndexName = "CREATE INDEX t_name ON t(name)";

// The side files must go with the database, or SQLite could find a journal or WAL that belongs to
// the previous file of that name.
void remove_db(const std::string &path) {
  for (const char *e : {"", "-wal", "-shm", "-journal"}) fs::remove(path + e);
}

// Prepared once and reset for each row, so parsing the SQL is not paid per insert. Each step
// commits by itself unless the caller has opened a transaction, as make_sqlite does.
void sqlite_insert(Db &db, uint32_t first, uint32_t count, uint32_t nrows) {
  sqlite3_stmt *st = db.prep("INSERT INTO t VALUES(?,?,?,?)");
  for (uint32_t i = first; i < first + count; ++i) {
    std::string name = row_name(i, nrows), note = row_note(i);
    sqlite3_bind_int(st, 1, row_id(i));
    // SQLITE_TRANSIENT makes SQLite take its own copy, since both strings end with this pass of
    // the loop.
    sqlite3_bind_text(st, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, row_amount(i));
    sqlite3_bind_text(st, 4, note.data(), int(note.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db.db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// Loads all rows in one transaction, which is much faster than autocommit; this is preparation and
// not timed. Without indexes the table is ready for cmd_all to time CREATE INDEX on it.
void make_sqlite(const std::string &path, uint32_t n, bool indexes) {
  remove_db(path);
  Db db(path);
  db.exec(kSchema);
  db.exec("BEGIN");
  sqlite_insert(db, 1, n, n);
  db.exec("COMMIT");
  if (indexes) {
    db.exec(kIndexId);
    db.exec(kIndexName);
  }
}

// Reads every column of the row, as the record buffer of ours holds them.
inline void sqlite_row(sqlite3_stmt *st, uint64_t *sink) {
  *sink += uint64_t(sqlite3_column_int(st, 0)) + uint64_t(sqlite3_column_int(st, 2));
  *sink += sqlite3_column_bytes(st, 1) + sqlite3_column_bytes(st, 3);
  const unsigned char *a = sqlite3_column_text(st, 1), *b = sqlite3_column_text(st, 3);
  *sink += (a ? a[0] : 0) + (b ? b[0] : 0);
}

// One step per probe is enough because id is unique. The reset is needed before the next value can
// be bound.
void sqlite_lookup(Db &db, const std::vector<uint32_t> &rows) {
  sqlite3_stmt *st = db.prep("SELECT * FROM t WHERE id=?");
  uint64_t sink = 0;
  for (uint32_t i : rows) {
    sqlite3_bind_int(st, 1, row_id(i));
    if (sqlite3_step(st) != SQLITE_ROW) die("sqlite lookup");
    sqlite_row(st, &sink);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // Makes the sum observable, so the compiler can't drop the column reads. Nothing is printed in
  // practice: a single row already adds 60 for its two text lengths.
  if (sink == 1) std::puts("");
}

// The index on name lets SQLite deliver the rows in order without sorting them first. Stopping at
// limit leaves the query unfinished, and sqlite3_finalize ends it.
uint32_t sqlite_pass(Db &db, uint32_t limit) {
  sqlite3_stmt *st = db.prep("SELECT * FROM t ORDER BY name");
  uint64_t sink = 0;
  uint32_t rows = 0;
  while (rows < limit && sqlite3_step(st) == SQLITE_ROW) {
    sqlite_row(st, &sink);
    ++rows;
  }
  sqlite3_finalize(st);
  if (sink == 1) std::puts("");
  return rows;
}

// rowid equals the row number, so the list from delete_rows names the same rows for both engines.
// A DELETE that matches nothing also ends in SQLITE_DONE and goes unnoticed here.
void sqlite_delete(Db &db, const std::vector<uint32_t> &rows) {
  sqlite3_stmt *st = db.prep("DELETE FROM t WHERE rowid=?");
  for (uint32_t r : rows) {
    sqlite3_bind_int(st, 1, int(r));
    if (sqlite3_step(st) != SQLITE_DONE) die("sqlite delete");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

[[maybe_unused]] double sqlite_integrity(const std::string &path) {
  Db db(path);
  sqlite3_stmt *st = db.prep("PRAGMA integrity_check");
  // Opening and preparing come before the clock; the check itself runs inside sqlite3_step.
  double t0 = now();
  std::string res;
  while (sqlite3_step(st) == SQLITE_ROW)
    res += reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
  double t = now() - t0;
  sqlite3_finalize(st);
  // A sound database yields the single row "ok". Problems come as one or more other rows, which
  // are joined into the message.
  if (res != "ok") die("integrity_check: " + res);
  return t;
}

// ----------------------------------------------------------------- report

struct Line {
  std::string what;
  double ours, sqlite; // seconds per unit
  const char *unit;
  // The highest ours / sqlite ratio that still counts as met: 0.8 allows our engine at most 80 %
  // of SQLite's time.
  double target;
};

// Each line also goes to the file CLA_BENCH_TSV names, when set: the
// operation, ours and SQLite's in seconds, tab-separated (bench/report.sh).
void print(const std::vector<Line> &lines) {
  if (const char *tsv = std::getenv("CLA_BENCH_TSV")) {
    if (FILE *f = std::fopen(tsv, "a")) {
      for (const Line &l : lines) std::fprintf(f, "%s\t%.9g\t%.9g\n", l.what.c_str(), l.ours, l.sqlite);
      std::fclose(f);
    }
  }
  std::printf("%-44s %12s %12s %8s %8s\n", "operation", "ours", "SQLite", "ratio", "target");
  for (const Line &l : lines) {
    double f = l.ours >= 1e-2 ? 1.0 : 1e6; // seconds, or microseconds per operation
    const char *u = l.ours >= 1e-2 ? "s" : "us";
    std::printf("%-44s %9.3f %-2s %9.3f %-2s %7.2fx %7.2fx%s\n", l.what.c_str(), l.ours * f, u,
                l.sqlite * f, u, l.ours / l.sqlite, l.target,
                l.ours / l.sqlite <= l.target ? "" : "  (missed)");
  }
}

// The process id keeps runs at the same time apart. The directory belongs to the caller, which
// removes it when its command completes.
std::string scratch(const char *tag) {
  fs::path p = fs::temp_directory_path() / ("cla_bench_" + std::to_string(getpid()) + "_" + tag);
  fs::create_directories(p);
  return p.string();
}

// The steps share one table and depend on their order. The add fills it, the lookups and the pass
// need all n rows, and only then does the deletion take a tenth away. After that both tables are
// replaced by the big ones, on which the rebuilds must finish before the checks can use the keys.
int cmd_all(uint32_t n, uint32_t big) {
  std::string dir = scratch("all");
  std::vector<Line> lines;
  std::printf("rows %u, rebuild and check over %u rows, SQLite %s\n\n", n, big, sqlite3_libversion());

  // add
  make_ours_empty(dir);
  double ours_add_s;
  {
    Table t(dir);
    double t0 = now();
    ours_add(&t.d, 1, n, n);
    ours_add_s = now() - t0;
  }
  remove_db(db_path(dir));
  double sq_add_s;
  {
    Db db(db_path(dir));
    db.exec(kSchema);
    // Both indexes exist before the rows, so each INSERT has to maintain them, matching the two
    // keys that cla_put keeps up to date.
    db.exec(kIndexId);
    db.exec(kIndexName);
    double t0 = now();
    sqlite_insert(db, 1, n, n);
    sq_add_s = now() - t0;
  }
  lines.push_back({"add (cla_put / INSERT), per record", ours_add_s / n, sq_add_s / n, "", 0.8});

  // lookups
  std::vector<uint32_t> probes = probe_rows(n, n, 17);
  double o_find, o_get, s_find;
  {
    Table t(dir);
    double t0 = now();
    ours_lookup(&t.d, probes, n);
    o_find = now() - t0;
  }
  {
    TClaFile f;
    if (!f.Open(dat_path(dir).c_str())) die("TClaFile::Open");
    double t0 = now();
    ours_get(f, probes, n);
    o_get = now() - t0;
    f.Close();
  }
  {
    Db db(db_path(dir));
    double t0 = now();
    sqlite_lookup(db, probes);
    s_find = now() - t0;
  }
  lines.push_back({"point lookup, key_find / SELECT by id", o_find / n, s_find / n, "", 0.6});
  // Both lookup lines are set against the same SELECT time, since that statement finds the row and
  // reads its columns.
  lines.push_back({"point lookup, TClaFile::Get / SELECT by id", o_get / n, s_find / n, "", 0.55});

  // ordered pass
  double o_pass, s_pass;
  {
    TClaFile f;
    if (!f.Open(dat_path(dir).c_str())) die("TClaFile::Open");
    double t0 = now();
    uint32_t rows = ours_pass(f, n);
    o_pass = now() - t0;
    f.Close();
    if (rows != n) die("pass saw " + std::to_string(rows) + " rows");
  }
  {
    Db db(db_path(dir));
    double t0 = now();
    uint32_t rows = sqlite_pass(db, n);
    s_pass = now() - t0;
    if (rows != n) die("sqlite pass");
  }
  lines.push_back({"ordered pass on name (Next / ORDER BY), per row", o_pass / n, s_pass / n, "", 1.5});

  // delete 10 %
  std::vector<uint32_t> dels = delete_rows(n, n / 10);
  double o_del, s_del;
  {
    Table t(dir);
    double t0 = now();
    ours_delete(&t.d, dels);
    o_del = now() - t0;
  }
  {
    Db db(db_path(dir));
    double t0 = now();
    sqlite_delete(db, dels);
    s_del = now() - t0;
  }
  lines.push_back({"delete 10 % (cla_delete / DELETE), per record", o_del / double(dels.size()),
                   s_del / double(dels.size()), "", 0.75});

  // rebuild and check over the big table
  make_ours_slots(dir, big);
  // No indexes here: creating them is what gets timed below.
  make_sqlite(db_path(dir), big, false);
  double o_r1 = rebuild_ours(dir, 1), o_r2 = rebuild_ours(dir, 2);
  double s_r1, s_r2;
  {
    Db db(db_path(dir));
    double t0 = now();
    db.exec(kIndexId);
    s_r1 = now() - t0;
    t0 = now();
    db.exec(kIndexName);
    s_r2 = now() - t0;
  }
  lines.push_back({"rebuild unique LONG key (key_create / CREATE INDEX)", o_r1, s_r1, "", 1.2});
  lines.push_back({"rebuild 20-byte text key (key_create / CREATE INDEX)", o_r2, s_r2, "", 1.0});
#ifdef CLA_TOOL_KEYCHECK
  double o_chk = ours_keycheck(dir);
  double s_chk = sqlite_integrity(db_path(dir));
  lines.push_back({"keycheck / PRAGMA integrity_check", o_chk, s_chk, "", 3.0});
#else
  // Still needed without the tool, because the line for the in-process loop is compared with it.
  double s_chk = sqlite_integrity(db_path(dir));
#endif
  double o_loop = ours_check_loop(dir);
  lines.push_back({"keycheck's loop without alloc.log / integrity_check", o_loop, s_chk, "", 3.0});
  std::printf("\n");
  print(lines);
  fs::remove_all(dir);
  return 0;
}

// Rewrites of rows `rows`, ours and SQLite's: AMOUNT (no key holds it) or
// NAME (the text key's field). Ours puts the record as the program holds
// it, with the one field changed; SQLite updates the one column by rowid.
void ours_rewrite(str_cla_filedescr *pd, const std::vector<uint32_t> &rows, uint32_t nrows, bool key) {
  std::vector<uint8_t> rec(kReclen);
  for (uint32_t r : rows) {
    fill_record(rec.data(), r, nrows);
    if (key) {
      const std::string name = row_name(r + 1, nrows);
      std::memcpy(rec.data() + kOffName, name.data(), kNameLen);
    } else {
      const int32_t amount = row_amount(r) + 1;
      std::memcpy(rec.data() + kOffAmount, &amount, 4);
    }
    uint32_t at = r;
    check(cla_put(pd, rec.data(), &at), "cla_put (rewrite)");
  }
}

void sqlite_rewrite(Db &db, const std::vector<uint32_t> &rows, uint32_t nrows, bool key) {
  sqlite3_stmt *st = db.prep(key ? "UPDATE t SET name=? WHERE rowid=?" : "UPDATE t SET amount=? WHERE rowid=?");
  for (uint32_t r : rows) {
    const std::string name = row_name(r + 1, nrows);
    if (key) sqlite3_bind_text(st, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
    else sqlite3_bind_int(st, 1, row_amount(r) + 1);
    sqlite3_bind_int(st, 2, int(r));
    if (sqlite3_step(st) != SQLITE_DONE) die("sqlite update");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// The single operations alone, each outside any transaction (the journal
// on): N adds to an empty table, rewrites of a tenth of the rows without
// and with a key change, and deletion of a tenth.
int cmd_single(uint32_t n) {
  std::string dir = scratch("single");
  std::vector<Line> lines;
  std::printf("rows %u, SQLite %s\n\n", n, sqlite3_libversion());
  make_ours_empty(dir);
  remove_db(db_path(dir));
  Db db(db_path(dir));
  db.exec(kSchema);
  db.exec(kIndexId);
  db.exec(kIndexName);
  Table t(dir);
  double t0 = now();
  ours_add(&t.d, 1, n, n);
  const double o_add = now() - t0;
  t0 = now();
  sqlite_insert(db, 1, n, n);
  const double s_add = now() - t0;
  lines.push_back({"add (cla_put / INSERT), per record", o_add / n, s_add / n, "", 1.0});
  const std::vector<uint32_t> rows = probe_rows(n, n / 10, 29);
  for (bool key : {false, true}) {
    t0 = now();
    ours_rewrite(&t.d, rows, n, key);
    const double o = now() - t0;
    t0 = now();
    sqlite_rewrite(db, rows, n, key);
    const double q = now() - t0;
    lines.push_back({key ? "rewrite of a key field (cla_put / UPDATE)" : "rewrite of a non-key field (cla_put / UPDATE)",
                     o / double(rows.size()), q / double(rows.size()), "", key ? 1.0 : 0.8});
  }
  const std::vector<uint32_t> dels = delete_rows(n, n / 10);
  t0 = now();
  ours_delete(&t.d, dels);
  const double o_del = now() - t0;
  t0 = now();
  sqlite_delete(db, dels);
  const double s_del = now() - t0;
  lines.push_back({"delete 10 % (cla_delete / DELETE), per record", o_del / double(dels.size()),
                   s_del / double(dels.size()), "", 0.75});
  print(lines);
  fs::remove_all(dir);
  return 0;
}

// Operations per second of add, lookup and pass at each size.
int cmd_sweep(const std::vector<uint32_t> &sizes) {
  std::string dir = scratch("sweep");
  std::printf("# rows add_ours add_sqlite lookup_ours lookup_sqlite pass_ours pass_sqlite (ops/s)\n");
  for (uint32_t n : sizes) {
    make_ours_empty(dir);
    double oa, sa, ol, sl, op, sp;
    {
      Table t(dir);
      double t0 = now();
      ours_add(&t.d, 1, n, n);
      oa = now() - t0;
    }
    remove_db(db_path(dir));
    {
      Db db(db_path(dir));
      db.exec(kSchema);
      db.exec(kIndexId);
      db.exec(kIndexName);
      double t0 = now();
      sqlite_insert(db, 1, n, n);
      sa = now() - t0;
    }
    // Large sizes are sampled with at most 100000 lookups, so the rates below divide by probes_n
    // and not by n.
    uint32_t probes_n = n < 100000 ? n : 100000;
    std::vector<uint32_t> probes = probe_rows(n, probes_n, 5);
    {
      Table t(dir);
      double t0 = now();
      ours_lookup(&t.d, probes, n);
      ol = now() - t0;
    }
    {
      Db db(db_path(dir));
      double t0 = now();
      sqlite_lookup(db, probes);
      sl = now() - t0;
    }
    {
      TClaFile f;
      if (!f.Open(dat_path(dir).c_str())) die("TClaFile::Open");
      double t0 = now();
      ours_pass(f, n);
      op = now() - t0;
      f.Close();
    }
    {
      Db db(db_path(dir));
      double t0 = now();
      sqlite_pass(db, n);
      sp = now() - t0;
    }
    std::printf("%u %.0f %.0f %.0f %.0f %.0f %.0f\n", n, n / oa, n / sa, probes_n / ol,
                probes_n / sl, n / op, n / sp);
    // Shows each line as soon as its size is done, even when the output goes to a file or pipe.
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}

// The calls of the seam that fn makes, per operation.
void counted(const char *what, long ops, const std::function<void()> &fn) {
  // Clears the counters, then swaps in the counting platform table for the length of fn. Opening
  // and closing a table outside fn is not counted, and the previous table is put back before the
  // figures are printed. ops must not be zero.
  counting_io::calls = counting_io::Calls{};
  const io_methods *prev = counting_io::install();
  fn();
  io_set(prev);
  const counting_io::Calls &g_counts = counting_io::calls;
  std::printf("%-38s %8.3f calls/op  (read %.3f, write %.3f, lock %.2f, unlock %.2f, other %.2f)\n", what,
              double(g_counts.total()) / ops, double(g_counts.reads) / ops,
              double(g_counts.writes) / ops, double(g_counts.locks) / ops,
              double(g_counts.unlocks) / ops, double(g_counts.others) / ops);
}

int cmd_count(uint32_t n) {
  std::string dir = scratch("count");
  make_ours(dir, n);
  {
    Table t(dir);
    char why[128];
    str_key_hdr h{};
    check(key_gethdr(t.d.keys[0].hf, &h), "key_gethdr");
    std::printf("rows %u; key 1: %u levels, key 2: ", n, unsigned(h.numlvls));
    check(key_gethdr(t.d.keys[1].hf, &h), "key_gethdr");
    std::printf("%u levels\n", unsigned(h.numlvls));
    (void)why;
    const uint32_t k = 1000;
    // The new rows follow the existing ones, but names still come from the pool for n rows, so key
    // 2 receives more duplicates of values it can already hold.
    counted("add (cla_put), two keys", k, [&] { ours_add(&t.d, n + 1, k, n); });
    std::vector<uint32_t> probes = probe_rows(n, k, 3);
    counted("lookup (key_find)", k, [&] { ours_lookup(&t.d, probes, n); });
    std::vector<uint32_t> dels = delete_rows(n, k);
    // Divides by the rows really chosen: with n = 5000 only 500 are available, not 1000.
    counted("delete (cla_delete), two keys", long(dels.size()), [&] { ours_delete(&t.d, dels); });
  }
  {
    TClaFile f;
    if (!f.Open(dat_path(dir).c_str())) die("TClaFile::Open");
    // The deletions have already been made. These probes still succeed, because probe_rows avoids
    // the rows that delete_rows picks.
    std::vector<uint32_t> probes = probe_rows(n, 1000, 9);
    counted("TClaFile::Get by key", 1000, [&] { ours_get(f, probes, n); });
    counted("TClaFile::Next on name", 1000, [&] { ours_pass(f, 1000); });
    f.Close();
  }
  // Must happen while no Table or TClaFile is open, which the closed blocks above ensure;
  // key_create then starts from a missing file.
  fs::remove(dir + "/t.k02");
  {
    Table t(dir, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO);
    counted("rebuild key 2 (key_create), per row", long(t.d.hdr->numrecs),
            [&] { check(key_create(&t.d, 2), "key_create"); });
  }
  fs::remove_all(dir);
  return 0;
}

// Bulk adds to empty tables with both keys: ours in transactions of `slice`
// adds, ours one cla_put each, SQLite in one transaction with the same
// indexes (its page cache sized to hold them); then `ksync` adds with every
// update made durable (CLA_SYNC_FULL against SQLite's synchronous FULL).
int cmd_txn(uint32_t n, uint32_t slice, uint32_t ksync) {
  const std::string dir = (fs::temp_directory_path() / ("cla_bench_txn_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  auto ours = [&](uint32_t count, uint32_t per, int16_t sync) {
    make_ours_empty(dir);
    Table t(dir);
    check(cla_set_sync(&t.d, sync), "cla_set_sync");
    std::vector<uint8_t> rec(kReclen);
    double t0 = now();
    for (uint32_t i = 1; i <= count;) {
      if (per > 1) check(cla_begin(&t.d), "cla_begin");
      for (uint32_t j = 0; j < per && i <= count; ++j, ++i) {
        fill_record(rec.data(), i, count);
        uint32_t r = 0;
        check(cla_put(&t.d, rec.data(), &r), "cla_put");
      }
      if (per > 1) check(cla_commit(&t.d), "cla_commit");
    }
    return now() - t0;
  };
  auto sqlite = [&](uint32_t count, bool one_txn, bool full) {
    remove_db(db_path(dir));
    Db db(db_path(dir));
    db.exec(kSchema);
    db.exec(kIndexId);
    db.exec(kIndexName);
    db.exec("PRAGMA cache_size=-1048576");
    if (full) db.exec("PRAGMA synchronous=FULL");
    double t0 = now();
    if (one_txn) db.exec("BEGIN");
    sqlite_insert(db, 1, count, count);
    if (one_txn) db.exec("COMMIT");
    return now() - t0;
  };
  const uint32_t single = n < 100000 ? n : 100000;
  double o_tx = ours(n, slice, CLA_SYNC_NONE);
  if (std::getenv("CLA_BENCH_TXN_ONLY")) { // for a profile of the transactions alone
    std::printf("%-48s %10.3f us/row\n", "ours, in transactions", 1e6 * o_tx / n);
    // CLA_BENCH_TXN_KEEP=1 leaves the table for a byte comparison of two builds
    if (std::getenv("CLA_BENCH_TXN_KEEP")) std::printf("table kept in %s\n", dir.c_str());
    else fs::remove_all(dir);
    return 0;
  }
  double o_one = ours(single, 1, CLA_SYNC_NONE);
  double s_tx = sqlite(n, true, false);
  std::printf("rows %u, transactions of %u\n", n, slice);
  std::printf("%-48s %10.3f us/row\n", "ours, in transactions", 1e6 * o_tx / n);
  std::printf("%-48s %10.3f us/row\n", "ours, one cla_put each (first rows)", 1e6 * o_one / single);
  std::printf("%-48s %10.3f us/row\n", "SQLite, one transaction", 1e6 * s_tx / n);
  std::printf("%-48s %10.2fx\n", "ours in transactions / SQLite", o_tx / s_tx);
  double o_sync = ours(ksync, 1, CLA_SYNC_FULL), s_sync = sqlite(ksync, false, true);
  std::printf("%-48s %10.1f us/row\n", "ours, CLA_SYNC_FULL, one cla_put each", 1e6 * o_sync / ksync);
  std::printf("%-48s %10.1f us/row\n", "SQLite WAL, synchronous FULL, one INSERT each", 1e6 * s_sync / ksync);
  std::printf("%-48s %10.2fx\n", "ours / SQLite (durable single adds)", o_sync / s_sync);
  fs::remove_all(dir);
  return 0;
}

int cmd_make(const std::string &dir, uint32_t n) {
  fs::create_directories(dir);
  make_ours(dir, n);
  make_sqlite(db_path(dir), n, true);
  return 0;
}

// K operations on tables made by `make`; the row count is the table's.
int cmd_run(const std::string &engine, const std::string &op, const std::string &dir, uint32_t k) {
  bool ours = engine == "ours";
  if (!ours && engine != "sqlite") die("engine is ours or sqlite");
  uint32_t n = 0;
  if (ours) {
    Table t(dir);
    n = t.d.hdr->numrecs;
  } else {
    Db db(db_path(dir));
    sqlite3_stmt *st = db.prep("SELECT max(rowid) FROM t");
    if (sqlite3_step(st) == SQLITE_ROW) n = uint32_t(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  if (op == "add") {
    if (ours) {
      Table t(dir);
      ours_add(&t.d, n + 1, k, n);
    } else {
      Db db(db_path(dir));
      sqlite_insert(db, n + 1, k, n);
    }
  } else if (op == "lookup" || op == "get") {
    std::vector<uint32_t> probes = probe_rows(n, k, 11);
    if (!ours) {
      Db db(db_path(dir));
      sqlite_lookup(db, probes);
    } else if (op == "lookup") {
      Table t(dir);
      ours_lookup(&t.d, probes, n);
    } else {
      TClaFile f;
      if (!f.Open(dat_path(dir).c_str())) die("TClaFile::Open");
      ours_get(f, probes, n);
      f.Close();
    }
  } else if (op == "pass") {
    if (ours) {
      TClaFile f;
      if (!f.Open(dat_path(dir).c_str())) die("TClaFile::Open");
      ours_pass(f, k);
      f.Close();
    } else {
      Db db(db_path(dir));
      sqlite_pass(db, k);
    }
  } else if (op == "delete") {
    std::vector<uint32_t> dels = delete_rows(n, k);
    if (ours) {
      Table t(dir);
      ours_delete(&t.d, dels);
    } else {
      Db db(db_path(dir));
      sqlite_delete(db, dels);
    }
  } else if (op == "rewrite" || op == "rekey") {
    // AMOUNT (no key) or NAME (the text key) of K rows
    std::vector<uint32_t> rows = probe_rows(n, k, 13);
    if (ours) {
      Table t(dir);
      ours_rewrite(&t.d, rows, n, op == "rekey");
    } else {
      Db db(db_path(dir));
      sqlite_rewrite(db, rows, n, op == "rekey");
    }
  } else if (op == "rebuild") {
    // K is the key: 1 the unique LONG key, 2 the text key
    if (!ours) die("rebuild is ours only");
    std::printf("%.3f s\n", rebuild_ours(dir, static_cast<int16_t>(k)));
  } else if (op == "keycheck") {
#ifdef CLA_TOOL_KEYCHECK
    if (ours) ours_keycheck(dir);
    else sqlite_integrity(db_path(dir));
#else
    die("built without keycheck");
#endif
  } else {
    die("unknown operation " + op);
  }
  return 0;
}

// Text that doesn't start with a number gives 0.
uint32_t num(const char *s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 10)); }

} // namespace

int cmd_check_tool(uint32_t n);
int cmd_rebuild_tool(uint32_t n);

int main(int argc, char **argv) {
  io_set_lock_patience(IO_LOCK_PATIENCE_MS);
  if (argc > 1 && std::strcmp(argv[1], "check") == 0) return cmd_check_tool(argc > 2 ? num(argv[2]) : 1000000);
  std::string cmd = argc > 1 ? argv[1] : "all";
  if (cmd == "all") return cmd_all(argc > 2 ? num(argv[2]) : 100000, argc > 3 ? num(argv[3]) : 1000000);
  if (cmd == "sweep") {
    std::vector<uint32_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(num(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 100000, 1000000};
    return cmd_sweep(sizes);
  }
  if (cmd == "single") return cmd_single(argc > 2 ? num(argv[2]) : 100000);
  if (cmd == "rebuild") return cmd_rebuild_tool(argc > 2 ? num(argv[2]) : 1000000);
  if (cmd == "count") return cmd_count(argc > 2 ? num(argv[2]) : 100000);
  if (cmd == "make" && argc == 4) return cmd_make(argv[2], num(argv[3]));
  if (cmd == "txn")
    return cmd_txn(argc > 2 ? num(argv[2]) : 1000000, argc > 3 ? num(argv[3]) : 10000, argc > 4 ? num(argv[4]) : 300);
  if (cmd == "run" && argc == 6) return cmd_run(argv[2], argv[3], argv[4], num(argv[5]));
  std::fprintf(stderr, "usage: cla_bench all [N [BIG]] | single [N] | sweep SIZE... | count N | txn [N [SLICE [KSYNC]]] | make DIR N | "
                       "run ours|sqlite OP DIR K | check N | rebuild N\n");
  return 2;
}

// ------------------------------------------------------------- cla check
//   cla_bench check N    `cla check` of N rows with both keys, as a user
//                        runs it (its own process), beside PRAGMA
//                        integrity_check on the same rows; the median of 3.

namespace {

#ifdef CLA_TOOL_CLA
// The time of one run of the cla program in dir with the given arguments
// (standard output dropped); what fails is fatal.
double ours_cla(const std::string &dir, std::vector<const char *> args, const char *what) {
  std::fflush(stdout);
  args.insert(args.begin(), "cla");
  args.push_back(nullptr);
  double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execv(CLA_TOOL_CLA, const_cast<char *const *>(args.data()));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die(std::string(what) + " did not pass");
  return now() - t0;
}

double ours_cla_check(const std::string &dir) { return ours_cla(dir, {"check", "t.dat"}, "cla check"); }
#endif

// Three runs, one after the other. With 5, 9 and 7 the inner terms are min(5, 9) = 5 and min(9, 7)
// = 7, and the larger, 7, is the median; one slow outlier thus has no effect.
double median3(const std::function<double()> &fn) {
  double a = fn(), b = fn(), c = fn();
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

} // namespace

// Both tables are built once, outside the timing, and the three runs of each check work on the
// same files.
int cmd_check_tool(uint32_t n) {
#ifdef CLA_TOOL_CLA
  std::string dir = scratch("check");
  std::printf("rows %u, SQLite %s\n\n", n, sqlite3_libversion());
  make_ours(dir, n);
  make_sqlite(db_path(dir), n, true);
  double ours = median3([&] { return ours_cla_check(dir); });
  double sq = median3([&] { return sqlite_integrity(db_path(dir)); });
  print({{"cla check / PRAGMA integrity_check", ours, sq, "", 1.5}});
  fs::remove_all(dir);
  return 0;
#else
  (void)n;
  // die never returns, so this branch needs no return value.
  die("built without the cla tool");
#endif
}

//   cla_bench rebuild N  `cla rebuild --key K` of N rows, as a user runs it,
//                        for the unique LONG key and the 20-byte text key,
//                        beside REINDEX of the same index on the same rows;
//                        the median of 3.
int cmd_rebuild_tool(uint32_t n) {
#ifdef CLA_TOOL_CLA
  std::string dir = scratch("rebuild");
  std::printf("rows %u, SQLite %s\n\n", n, sqlite3_libversion());
  make_ours(dir, n);
  make_sqlite(db_path(dir), n, true);
  auto reindex = [&](const char *sql) {
    Db db(db_path(dir));
    double t0 = now();
    db.exec(sql);
    return now() - t0;
  };
  std::vector<Line> lines;
  for (int k = 1; k <= 2; ++k) {
    const char *key = k == 1 ? "1" : "2";
    double ours = median3([&] { return ours_cla(dir, {"rebuild", "t.dat", "--key", key, "--no-backup"}, "cla rebuild"); });
    double sq = median3([&] { return reindex(k == 1 ? "REINDEX t_id" : "REINDEX t_name"); });
    lines.push_back({k == 1 ? "cla rebuild unique LONG key / REINDEX" : "cla rebuild 20-byte text key / REINDEX", ours,
                     sq, "", 0.8});
  }
  print(lines);
  fs::remove_all(dir);
  return 0;
#else
  (void)n;
  die("built without the cla tool");
#endif
}
