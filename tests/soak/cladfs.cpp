// cladfs: the steps of scripts/dfs-test.sh that clasoak does not cover, on
// the soak table (DIR/soak.dat) as two clients of a network file system see
// it. Every wait is bounded; the exit status says whether the step went as
// a sound shared table requires.
//
//   cladfs make DIR
//     Writes an empty soak table into DIR.
//   cladfs lock TABLE READY GO [write GO2]
//     Takes the family lock, creates the file READY and holds the lock until
//     the file GO appears. Plain: then unlocks; exit 0. With "write": the
//     holder has been cut off the network meanwhile; it tries to write a
//     record (into the next free slot) and the header, and again once GO2
//     appears (the network is back). Exit 0 when every write failed, 1 when
//     any succeeded: a client that lost its lock must never write. Then it
//     closes the table, opens it again and takes and drops the lock, which
//     must work: a failed update leaves the table usable after reopening.
//   cladfs trylock TABLE
//     One lock attempt: exit 0 and "locked" when it was granted (and undone),
//     1 and "refused" when another holder has the table.
//   cladfs add TABLE COUNT
//     Adds COUNT records numbered from 2,000,000,000 through the object
//     layer with the default lock policy, trying an add that found the table
//     locked up to 10 times, as an application would; exit 0 when all were
//     added.
//   cladfs verify TABLE COUNT
//     Finds each of those records by its number, with its name; exit 0 when
//     all are there.
//   cladfs txn TABLE LOG SEED
//     A writer that is killed in the middle of its transactions: it adds
//     records in transactions of 1 to 20, numbered from 1,000,000,000 +
//     SEED * 10,000, and logs each transaction to LOG (a local file) before
//     it begins ("B first count") and once its commit returned ("C first
//     count", synced). In one of its first transactions it kills itself
//     (SIGKILL) at a random write of the commit, or right after the commit
//     returned when the commit wrote less. It never ends otherwise.
//   cladfs recover TABLE LOG
//     The next program, on another client: takes the family lock (which
//     takes back an update the writer left part-way), then checks every
//     transaction LOG names: a committed one whole, the one killed all or
//     nothing, no record of any other, and every key file holding exactly
//     the (value, record number) pairs of the live records and passing
//     key_verify. Exit 0 when all of that holds.
#include "cla_io.h"
#include "claobj.h"
#include "clalib.h"
#include "soak_table.h"
#include "table_check.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int32_t kFirstNum = 2000000000;

std::string folder_of(const std::string &table) {
  size_t slash = table.rfind('/');
  return slash == std::string::npos ? "." : table.substr(0, slash);
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits for a file to appear, at most `seconds`.
bool await_file(const std::string &path, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string name_for(int i) { return "dfs" + std::to_string(i); }

const char *errname(int16_t err) {
  static char s[32];
  cla_errstring(err, s, sizeof s);
  return s;
}

// One try at what an update writes: a record into the next slot, then the
// header. true when either write was acknowledged.
bool try_writes(str_cla_filedescr *pd, const TableMaker &m, const char *when) {
  std::vector<uint8_t> buf(m.reclen());
  soak_fill(m, buf, kFirstNum - 1, 99, "cutoff");
  uint32_t rec = pd->hdr->numrecs + 1;
  const auto t0 = std::chrono::steady_clock::now();
  int16_t e1 = dat_recput_phys(pd, rec, buf.data());
  int16_t e2 = cla_refresh(pd, 1);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cladfs: %s: record write %s, header write %s (%.1f s)\n", when, errname(e1), errname(e2), took);
  return e1 == ERR_NONE || e2 == ERR_NONE;
}

int do_lock(int argc, char **argv) {
  const std::string table = argv[2], ready = argv[3], go = argv[4];
  const bool writes = argc == 7 && std::strcmp(argv[5], "write") == 0;
  str_cla_filedescr d{};
  int16_t err = cla_open(&d, table.c_str(), 0);
  if (err == ERR_NONE) err = cla_lockfamily(&d, 1);
  if (err == ERR_NONE) err = cla_refresh(&d, 0);
  if (err != ERR_NONE) {
    std::printf("cladfs: cannot lock %s: %s\n", table.c_str(), errname(err));
    cla_close(&d);
    return 2;
  }
  std::ofstream(ready).put('\n');
  if (!await_file(go, 150)) {
    std::printf("cladfs: %s never appeared\n", go.c_str());
    cla_close(&d);
    return 2;
  }
  int status = 0;
  if (writes) {
    const TableMaker m = soak_layout(folder_of(table));
    if (try_writes(&d, m, "cut off")) status = 1;
    if (!await_file(argv[6], 150)) {
      std::printf("cladfs: %s never appeared\n", argv[6]);
      status = 2;
    } else if (try_writes(&d, m, "reconnected")) {
      status = 1;
    }
  }
  err = cla_lockfamily(&d, 0);
  std::printf("cladfs: unlock %s\n", errname(err));
  if (!writes && err != ERR_NONE) status = 1;
  err = cla_close(&d);
  if (writes) {
    std::printf("cladfs: close %s\n", errname(err));
    err = cla_open(&d, table.c_str(), 0);
    if (err == ERR_NONE) err = cla_lockfamily(&d, 1);
    if (err == ERR_NONE) err = cla_refresh(&d, 0);
    int16_t unl = d.hdr ? cla_lockfamily(&d, 0) : ERR_NONE;
    if (err == ERR_NONE) err = unl;
    std::printf("cladfs: reopened, locked, read and unlocked: %s\n", errname(err));
    if (err != ERR_NONE && status == 0) status = 1;
    cla_close(&d);
  }
  return status;
}

int do_trylock(const std::string &table) {
  io_set_lock_policy(1, 0);
  str_cla_filedescr d{};
  int16_t err = cla_open(&d, table.c_str(), 0);
  if (err != ERR_NONE) {
    std::printf("cladfs: cannot open %s: %s\n", table.c_str(), errname(err));
    return 2;
  }
  err = cla_lockfamily(&d, 1);
  if (err == ERR_NONE) {
    cla_lockfamily(&d, 0);
    std::printf("locked\n");
  } else {
    std::printf("refused (%s)\n", errname(err));
  }
  cla_close(&d);
  return err == ERR_NONE ? 0 : 1;
}

int do_add(const std::string &table, int count, bool verify) {
  const TableMaker m = soak_layout(folder_of(table));
  TClaFile f;
  if (!f.Open(table.c_str())) {
    std::printf("cladfs: cannot open %s: %s\n", table.c_str(), f.GetErrorString());
    return 2;
  }
  std::vector<uint8_t> buf(m.reclen());
  int bad = 0;
  for (int i = 0; i < count; ++i) {
    soak_fill(m, buf, kFirstNum + i, 98, verify ? "" : name_for(i));
    bool ok;
    if (verify) {
      ok = f.Get(buf.data(), 0, 1) && soak_num(buf.data()) == kFirstNum + i && soak_name(buf.data()) == name_for(i);
    } else {
      int tries = 0;
      while (!(ok = f.Add(buf.data())) && f.ClaErr == ERR_LOCK_FAIL && ++tries < 10)
        std::printf("cladfs: record %d: the table is locked, trying again\n", kFirstNum + i);
    }
    if (!ok) {
      std::printf("cladfs: record %d %s: %s\n", kFirstNum + i, verify ? "not found" : "not added",
                  f.GetErrorString());
      ++bad;
    }
  }
  f.Close();
  std::printf("cladfs: %d of %d records %s\n", count - bad, count, verify ? "found" : "added");
  return bad == 0 ? 0 : 1;
}

// The writer's platform table: passes every write on, and once armed kills
// the process at its kill_at-th write, before or after it.
struct KillPoint {
  const io_methods *prev = nullptr;
  bool armed = false, before = false;
  int writes = 0, kill_at = 0;
};
KillPoint g_kp;

int killing_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  const bool now = g_kp.armed && ++g_kp.writes == g_kp.kill_at;
  if (now && g_kp.before) ::kill(::getpid(), SIGKILL);
  int r = g_kp.prev->write_at(h, off, buf, n, pput);
  if (now) ::kill(::getpid(), SIGKILL);
  return r;
}

void log_line(int fd, const std::string &s) {
  if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size()) || ::fsync(fd) != 0) _exit(5);
}

int do_txn(const std::string &table, const std::string &logpath, unsigned seed) {
  static io_methods kill_io;
  kill_io = *io_get();
  kill_io.write_at = killing_write;
  g_kp.prev = io_get();
  io_set(&kill_io);
  const TableMaker m = soak_layout(folder_of(table));
  str_cla_filedescr d{};
  int16_t err = cla_open(&d, table.c_str(), 0);
  if (err != ERR_NONE) {
    std::printf("cladfs: cannot open %s: %s\n", table.c_str(), errname(err));
    return 2;
  }
  const int fd = ::open(logpath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  std::mt19937 rng(seed);
  const int victim = 2 + static_cast<int>(rng() % 4);
  std::vector<uint8_t> buf(m.reclen());
  int32_t next = 1000000000 + static_cast<int32_t>(seed % 100000) * 10000;
  for (int t = 0;; ++t) {
    const int n = 1 + static_cast<int>(rng() % 20);
    const int32_t first = next;
    next += n;
    log_line(fd, "B " + std::to_string(first) + " " + std::to_string(n) + "\n");
    err = cla_begin(&d);
    for (int i = 0; err == ERR_NONE && i < n; ++i) {
      soak_fill(m, buf, first + i, 97, "txn" + std::to_string((first + i) % 7));
      uint32_t rec = 0;
      err = cla_put(&d, buf.data(), &rec);
    }
    if (t == victim) {
      /* The commit writes the journal, a run per changed block of the
      ** data file and of three key files, and the done mark: some ten
      ** writes, the kill lands among them or just after the commit. */
      g_kp.armed = true;
      g_kp.kill_at = 1 + static_cast<int>(rng() % 10);
      g_kp.before = rng() % 2;
    }
    if (err == ERR_NONE) err = cla_commit(&d);
    if (err != ERR_NONE) {
      std::printf("cladfs: transaction %d: %s\n", t, errname(err));
      return 1;
    }
    if (g_kp.armed) ::kill(::getpid(), SIGKILL); /* committed, not yet logged */
    log_line(fd, "C " + std::to_string(first) + " " + std::to_string(n) + "\n");
  }
}

int do_recover(const std::string &table, const std::string &logpath) {
  str_cla_filedescr d{};
  int16_t err = cla_open(&d, table.c_str(), 0);
  if (err == ERR_NONE) err = cla_lockfamily(&d, 1);
  if (err != ERR_NONE) {
    std::printf("cladfs: cannot lock %s: %s\n", table.c_str(), errname(err));
    cla_close(&d);
    return 1;
  }
  const bool took_back = cla_journal_taken_back(&d) != 0;
  err = cla_refresh(&d, 0);
  /* What the log says: the transactions committed, and those begun without
  ** a commit (a killed writer's), as (first, count). */
  std::vector<std::pair<int32_t, int>> committed, killed;
  std::pair<int32_t, int> open{0, 0};
  std::ifstream in(logpath);
  for (std::string kind; in >> kind;) {
    int32_t first = 0;
    int n = 0;
    in >> first >> n;
    if (kind == "B") {
      if (open.second) killed.push_back(open);
      open = {first, n};
    }
    if (kind == "C" && open.first == first) {
      committed.emplace_back(first, n);
      open = {0, 0};
    }
  }
  if (open.second) killed.push_back(open);
  std::map<int32_t, int> seen; /* how many live slots hold each NUM */
  std::vector<uint8_t> buf(d.hdr->reclen);
  int bad = 0;
  for (uint32_t r = 1; err == ERR_NONE && r <= d.hdr->numrecs; ++r)
    if (dat_recget_phys(&d, r, buf.data()) == ERR_NONE && ++seen[soak_num(buf.data())] > 1) {
      std::printf("cladfs: %d is in the table twice\n", soak_num(buf.data()));
      ++bad;
    }
  size_t present = 0;
  for (const auto &[first, n] : committed)
    for (int i = 0; i < n; ++i)
      if (!seen.count(first + i)) {
        std::printf("cladfs: committed record %d is missing\n", first + i);
        ++bad;
      } else {
        ++present;
      }
  /* A killed transaction is there whole (its commit had returned) or not at all. */
  size_t whole = 0, last = 0;
  for (const auto &[first, n] : killed) {
    int in_table = 0;
    for (int i = 0; i < n; ++i) in_table += seen.count(first + i) ? 1 : 0;
    if (in_table != 0 && in_table != n) {
      std::printf("cladfs: %d of the %d records of a killed transaction are in the table\n", in_table, n);
      ++bad;
    }
    whole += static_cast<size_t>(in_table);
    last = static_cast<size_t>(in_table);
  }
  if (seen.size() != present + whole) {
    std::printf("cladfs: %zu records in the table, the log accounts for %zu\n", seen.size(), present + whole);
    ++bad;
  }
  const std::string problem = err == ERR_NONE ? table_problem(&d) : errname(err);
  if (!problem.empty()) {
    std::printf("cladfs: %s\n", problem.c_str());
    ++bad;
  }
  cla_lockfamily(&d, 0);
  cla_close(&d);
  std::printf("cladfs: recovered%s: %zu committed records in %zu transactions present through every key; the "
              "last killed transaction's %d records %s\n",
              took_back ? " (a stopped update was taken back)" : " (nothing was pending)", present,
              committed.size(), killed.empty() ? 0 : killed.back().second, last ? "all in (its commit had returned)" : "all absent");
  return bad == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 3) {
    soak_layout(argv[2]).write();
    return 0;
  }
  if (cmd == "lock" && (argc == 5 || argc == 7)) return do_lock(argc, argv);
  if (cmd == "trylock" && argc == 3) return do_trylock(argv[2]);
  if ((cmd == "add" || cmd == "verify") && argc == 4) return do_add(argv[2], std::atoi(argv[3]), cmd == "verify");
  if (cmd == "txn" && argc == 5) return do_txn(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])));
  if (cmd == "recover" && argc == 4) return do_recover(argv[2], argv[3]);
  std::fprintf(stderr, "usage: cladfs make DIR | lock TABLE READY GO [write GO2] | trylock TABLE | add TABLE COUNT | "
                       "verify TABLE COUNT | txn TABLE LOG SEED | recover TABLE LOG\n");
  return 2;
}
