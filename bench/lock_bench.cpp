// Several writer processes adding to one table at once, beside as many
// processes inserting into one SQLite database, in the same run.
//
//   lock_bench [--total N] [--keys 1|2] [--tsv FILE] [--blocking | --policy A W]
//              [WRITERS...]
//
// For each count of writers (default 1 2 4 8 16), N adds in all (default
// 32000, split evenly) go to one fresh table with one unique LONG key (with
// --keys 2 also a key over NAME with duplicates, and a memo file), through
// cla_put with the default lock policy; then as many processes insert the
// same rows into one fresh SQLite database (WAL journal, synchronous OFF,
// busy timeout 10 s, one transaction per row, a unique index on id, and an
// index on name with --keys 2). Each
// process waits at a start pipe, so they all begin together; the time is from
// the start to the last process's end.
//
// Every writer times each lock of the data file it takes, from its first
// attempt to its success: writers wait for each other there, since an update
// takes the key files' locks after it, under it. After our run the table is
// checked: every add acknowledged, every record found through its key by its
// own (value, record number) pair, the key file sound.
//
// --blocking replaces the retry by one blocking lock request per file
// (F_OFD_SETLKW), bounded by the patience with a timer: the other way to wait,
// for comparison. --policy A W sets the fixed schedule instead (A attempts,
// W ms after each refused one; 10 1000 is how locks were retried before the
// patience policy). --tsv writes the figures for bench/plot.sh.
#include "bench_data.h"
#include "cla_io.h"
#include "clalib.h"
#include "family_check.h"
#include "table_maker.h"
#include "tempdir.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using bench::row_id;
using bench::row_name;

namespace {

constexpr unsigned kNameLen = 20;
int g_keys = 1;

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

uint64_t now_us() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "lock_bench: %s\n", what.c_str());
  std::exit(2);
}

TableMaker layout(const std::string &dir) {
  TableMaker t(dir, "t.dat");
  t.field("ID", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, kNameLen).key("ID", {1}, 0);
  if (g_keys > 1) t.key("NAME", {2}, KEY_DUPSW).attr(CLA_FILE_MEMO);
  return t;
}

// ------------------------------------------------- timing the family lock

// A platform table around the one in use: notes when a lock of the data
// file begins (its first attempt) and when it is taken, and keeps the wait in
// microseconds.
struct LockTimer {
  static inline const io_methods *prev = nullptr;
  static inline int data = 0;
  static inline bool waiting = false;
  static inline uint64_t t0 = 0;
  static inline std::vector<uint32_t> waits;
  static inline io_methods table;

  static int lock(int h, uint32_t off, uint32_t len) {
    if (h == data && !waiting) {
      waiting = true;
      t0 = now_us();
    }
    int r = prev->lock(h, off, len);
    if (waiting && h == data && r != IO_BUSY) {
      waits.push_back(static_cast<uint32_t>(now_us() - t0));
      waiting = false;
    }
    return r;
  }
  static int unlock(int h, uint32_t off, uint32_t len) {
    if (waiting) { // the undo after a lock that failed
      waits.push_back(static_cast<uint32_t>(now_us() - t0));
      waiting = false;
    }
    return prev->unlock(h, off, len);
  }
  static void install(const str_cla_filedescr &pd) {
    prev = io_get();
    table = *prev;
    table.lock = lock;
    table.unlock = unlock;
    data = pd.hfile;
    io_set(&table);
  }
};

// --blocking: one lock request that sleeps in the kernel until the range is
// free, cut short by a timer at the patience.
void on_alarm(int) {}

int blocking_lock(int h, uint32_t off, uint32_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  if (fcntl(h, F_OFD_SETLK, &fl) == 0) return IO_OK; // free: no timer needed
  if (errno != EAGAIN && errno != EACCES) return IO_FAIL;
  struct itimerval it {};
  it.it_value.tv_sec = IO_LOCK_PATIENCE_MS / 1000;
  setitimer(ITIMER_REAL, &it, nullptr);
  int r = fcntl(h, F_OFD_SETLKW, &fl);
  int e = errno;
  struct itimerval off_timer {};
  setitimer(ITIMER_REAL, &off_timer, nullptr);
  if (r == 0) return IO_OK;
  return e == EINTR ? IO_BUSY : IO_FAIL;
}

io_methods g_blocking;

void use_blocking() {
  struct sigaction sa {};
  sa.sa_handler = on_alarm; // no SA_RESTART: the timer interrupts the wait
  sigaction(SIGALRM, &sa, nullptr);
  g_blocking = *io_get();
  g_blocking.lock = blocking_lock;
  io_set(&g_blocking);
  io_set_lock_patience(0); // the one request waits; no retry after it
}

// ------------------------------------------------------------ processes

struct Start {
  int fd[2];
  Start() {
    if (pipe(fd) != 0) die("pipe");
  }
  void wait_for_it() {
    close(fd[1]);
    char b;
    while (read(fd[0], &b, 1) > 0) {
    }
  }
  void go() {
    close(fd[0]);
    close(fd[1]);
  }
};

// Runs `work(w)` in n child processes that start together; returns the
// seconds from the start to the last end. A child's exit status is its
// count of failed operations (capped).
double run_children(int n, const std::function<int(int, Start &)> &work, int *failures) {
  Start s;
  std::vector<pid_t> kids;
  for (int w = 0; w < n; ++w) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) _exit(std::min(work(w, s), 250));
    kids.push_back(pid);
  }
  usleep(200000); // every child open and at the pipe
  double t0 = now();
  s.go();
  *failures = 0;
  for (pid_t pid : kids) {
    int st = 0;
    waitpid(pid, &st, 0);
    *failures += WIFEXITED(st) ? WEXITSTATUS(st) : 250;
  }
  return now() - t0;
}

std::string waits_path(const std::string &dir, int w) { return dir + "/waits" + std::to_string(w); }

// One of our writers: adds rows w, w + n, w + 2n, ... below total.
int our_writer(const std::string &dir, int w, int n, uint32_t total, bool blocking, Start &s) {
  TableMaker t = layout(dir);
  str_cla_filedescr pd{};
  if (cla_open(&pd, t.data_path().c_str(), 0) != ERR_NONE) return 250;
  if (blocking) use_blocking();
  LockTimer::install(pd);
  LockTimer::waits.reserve(total / static_cast<uint32_t>(n) + 1);
  std::string rec = t.blank();
  s.wait_for_it();
  int failed = 0;
  for (uint32_t i = static_cast<uint32_t>(w) + 1; i <= total; i += static_cast<uint32_t>(n)) {
    t.set_long(rec, 1, row_id(i));
    t.set_text(rec, 2, row_name(i, total));
    uint32_t r = 0;
    if (cla_put(&pd, rec.data(), &r) != ERR_NONE) ++failed;
  }
  cla_close(&pd);
  std::ofstream out(waits_path(dir, w), std::ios::binary);
  out.write(reinterpret_cast<const char *>(LockTimer::waits.data()),
            static_cast<std::streamsize>(LockTimer::waits.size() * sizeof(uint32_t)));
  return failed;
}

// Every row is there, found through the key by its own (value, record) pair,
// and the key file is sound. Returns the number of faults.
long check_table(const std::string &dir, uint32_t total) {
  TableMaker t = layout(dir);
  str_cla_filedescr pd{};
  if (cla_open(&pd, t.data_path().c_str(), 0) != ERR_NONE) return 1;
  std::string why;
  long faults = check_data_file(&pd, &why) != ERR_NONE;
  if (live_records(&pd) != total) ++faults;
  std::vector<std::string> bad;
  faults += keycheck_pass(&pd, &bad, true) + verify_keys(&pd, &bad);
  for (unsigned k = 0; k < pd.hdr->numbkeys; ++k) {
    str_key_hdr kh;
    if (key_gethdr(pd.keys[k].hf, &kh) != ERR_NONE || kh.numkent != total) ++faults;
  }
  // every row's id is there once
  std::vector<int32_t> ids, want;
  std::string rec(pd.hdr->reclen, '\0');
  for (uint32_t r = 1; r <= pd.hdr->numrecs; ++r) {
    if (dat_recget_phys(&pd, r, rec.data()) != ERR_NONE) continue;
    int32_t id;
    std::memcpy(&id, rec.data() + REC_PREFIX, 4);
    ids.push_back(id);
  }
  for (uint32_t i = 1; i <= total; ++i) want.push_back(row_id(i));
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  if (ids != want) ++faults;
  for (size_t k = 0; k < bad.size() && k < 3; ++k) std::fprintf(stderr, "lock_bench: %s\n", bad[k].c_str());
  cla_close(&pd);
  return faults;
}

int sqlite_writer(const std::string &path, int w, int n, uint32_t total, Start &s) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 250;
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?)", -1, &st, nullptr) != SQLITE_OK) return 250;
  s.wait_for_it();
  int failed = 0;
  for (uint32_t i = static_cast<uint32_t>(w) + 1; i <= total; i += static_cast<uint32_t>(n)) {
    std::string name = row_name(i, total);
    sqlite3_bind_int(st, 1, row_id(i));
    sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) ++failed;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return failed;
}

void make_db(const std::string &path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  std::vector<const char *> sqls = {"PRAGMA journal_mode=WAL", "CREATE TABLE t(id INTEGER, name TEXT)",
                                    "CREATE UNIQUE INDEX t_id ON t(id)"};
  if (g_keys > 1) sqls.push_back("CREATE INDEX t_name ON t(name)");
  for (const char *sql : sqls)
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_close(db);
}

long sqlite_rows(const std::string &path) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt *st = nullptr;
  long n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

double percentile(const std::vector<uint32_t> &sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace

int main(int argc, char **argv) {
  uint32_t total = 32000;
  bool blocking = false;
  int attempts = -1, wait_ms = 0;
  std::string tsv;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--total" && i + 1 < argc) total = static_cast<uint32_t>(std::atol(argv[++i]));
    else if (a == "--tsv" && i + 1 < argc) tsv = argv[++i];
    else if (a == "--keys" && i + 1 < argc) g_keys = std::atoi(argv[++i]) > 1 ? 2 : 1;
    else if (a == "--blocking") blocking = true;
    else if (a == "--policy" && i + 2 < argc) {
      attempts = std::atoi(argv[++i]);
      wait_ms = std::atoi(argv[++i]);
    }
    else if (std::atoi(a.c_str()) > 0) counts.push_back(std::atoi(a.c_str()));
    else die("usage: lock_bench [--total N] [--keys 1|2] [--tsv FILE] [--blocking | --policy A W] "
             "[WRITERS...]");
  }
  std::string policy = "default (retry with short waits, 9 s patience)";
  if (blocking) policy = "blocking (F_OFD_SETLKW, 9 s timer)";
  if (attempts > 0) {
    io_set_lock_policy(static_cast<unsigned>(attempts), static_cast<unsigned>(wait_ms));
    policy = "fixed (" + std::to_string(attempts) + " attempts, " + std::to_string(wait_ms) + " ms apart)";
  }
  if (counts.empty()) counts = {1, 2, 4, 8, 16};
  if (total == 0) die("--total must be above 0");

  std::FILE *data = tsv.empty() ? nullptr : std::fopen(tsv.c_str(), "w");
  if (!tsv.empty() && !data) die("cannot write " + tsv);
  std::printf("%u adds in all per run, %d key%s, lock policy %s\n\n", total, g_keys,
              g_keys > 1 ? "s and a memo file" : "", policy.c_str());
  std::printf("| writers | clalib adds/s | SQLite inserts/s | ratio | data file lock wait p50 / p99 / max | "
              "failed | table check |\n|---|---|---|---|---|---|---|\n");
  for (int n : counts) {
    TempDir d;
    layout(d.dir()).write();
    int failed = 0;
    double ours = run_children(
        n, [&](int w, Start &s) { return our_writer(d.dir(), w, n, total, blocking, s); }, &failed);
    const long faults = check_table(d.dir(), total - static_cast<uint32_t>(failed));
    std::vector<uint32_t> waits;
    for (int w = 0; w < n; ++w) {
      std::ifstream in(waits_path(d.dir(), w), std::ios::binary);
      uint32_t v;
      while (in.read(reinterpret_cast<char *>(&v), sizeof v)) waits.push_back(v);
    }
    std::sort(waits.begin(), waits.end());

    const std::string db = d.path("t.db");
    make_db(db);
    int sfailed = 0;
    double theirs = run_children(
        n, [&](int w, Start &s) { return sqlite_writer(db, w, n, total, s); }, &sfailed);
    if (sqlite_rows(db) != static_cast<long>(total) - sfailed) ++sfailed;

    const double our_rate = total / ours, their_rate = total / theirs;
    const double p50 = percentile(waits, 0.5), p99 = percentile(waits, 0.99),
                 mx = waits.empty() ? 0 : waits.back();
    std::printf("| %d | %.0f | %.0f | %.2f× | %.0f / %.0f / %.0f µs | %d (SQLite %d) | %s |\n", n, our_rate,
                their_rate, our_rate / their_rate, p50, p99, mx, failed, sfailed,
                faults ? ("FAULTS " + std::to_string(faults)).c_str() : "sound");
    std::fflush(stdout);
    if (data) std::fprintf(data, "%d\t%.0f\t%.0f\t%.0f\t%.0f\t%.0f\n", n, our_rate, their_rate, p50, p99, mx);
  }
  if (data) std::fclose(data);
  return 0;
}
