// cla sync benchmarks on a table of N records (default 10^6):
//
//   sync_bench make DIR [N]          the table DIR/t.dat (slots written directly,
//                                    keys by "cla rebuild")
//   sync_bench lag DIR TARGET [S]    "cla sync --follow" into TARGET while 4
//                                    writers make 1,000 rewrites a second in
//                                    total for S seconds (default 20); every
//                                    change is looked for in the target until
//                                    it shows: the visibility lag's p50, p99
//                                    and maximum
//   sync_bench writers DIR TARGET [S] the writers' own rate flat out for S
//                                    seconds (default 5) without and with the
//                                    sync following
//
// TARGET is an SQLite file or a PostgreSQL connection string; the first
// copy, the idle round and the export comparison are timed by
// bench/sync.sh around the cla command itself.
#include "clalib.h"
#include "table_maker.h"

#include <sqlite3.h>
#ifdef CLA_HAVE_POSTGRES
#include <libpq-fe.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

TableMaker schema(const std::string &dir) {
  TableMaker t(dir, "t.dat");
  t.field("T:NUM", CLA_TYPE_LONG, 4)
      .field("T:NAME", CLA_TYPE_STRING, 24)
      .field("T:GRP", CLA_TYPE_SHORT, 2)
      .field("T:PAD", CLA_TYPE_STRING, 40)
      .key("T:BYNUM", {1}, KEY_DUPSW)
      .key("T:BYNAME", {2}, KEY_DUPSW | KEY_UPRSW)
      .attr(CLA_FILE_RECLAIM);
  return t;
}

int make(const std::string &dir, uint32_t n) {
  TableMaker t = schema(dir);
  for (uint32_t i = 1; i <= n; ++i) {
    std::string r = t.blank();
    t.set_long(r, 1, static_cast<int32_t>(i));
    t.set_text(r, 2, "initial " + std::to_string(i % 1000));
    t.set_short(r, 3, static_cast<int16_t>(i % 50));
    t.set_text(r, 4, "some text to make the record longer");
    t.record(r);
  }
  t.write();
  const std::string cmd = std::string(CLA_TOOL_CLA) + " rebuild '" + t.data_path() + "' >/dev/null";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

struct Change {
  uint32_t recno;
  uint32_t stamp;
  int64_t at_us;
};

// Writer c rewrites random records at `rate` a second (0: flat out) until
// `stop_at`, each with a NAME of its own stamp; each change goes down `fd`.
[[noreturn]] void writer(const std::string &dat, int c, double rate, int64_t stop_at, int fd) {
  str_cla_filedescr pd{};
  if (cla_open(&pd, dat.c_str(), 0) != ERR_NONE) _exit(2);
  std::mt19937 rng(static_cast<unsigned>(c * 104729));
  std::string rec(pd.hdr->reclen, '\0');
  const uint32_t n = pd.hdr->numrecs;
  uint64_t done = 0;
  const int64_t start = now_us();
  for (uint32_t i = 0;; ++i) {
    const int64_t t = now_us();
    if (t >= stop_at) break;
    if (rate > 0) {
      const int64_t due = start + static_cast<int64_t>(1e6 * static_cast<double>(i) / rate);
      if (due > t) usleep(static_cast<useconds_t>(due - t));
    }
    uint32_t r = 1 + rng() % n;
    if (dat_recget_phys(&pd, r, rec.data()) != ERR_NONE) _exit(3);
    if (rec[0] & REC_DELETED) continue;
    const uint32_t stamp = static_cast<uint32_t>(c) * 100000000u + i;
    char name[25];
    std::snprintf(name, sizeof name, "s%-23u", stamp);
    std::memcpy(rec.data() + REC_PREFIX + 4, name, 24);
    if (cla_put(&pd, rec.data(), &r) != ERR_NONE) _exit(4);
    ++done;
    if (fd >= 0) {
      Change ch{r, stamp, now_us()};
      if (write(fd, &ch, sizeof ch) != sizeof ch) _exit(5);
    }
  }
  cla_close(&pd);
  if (fd < 0) {
    std::printf("%llu\n", static_cast<unsigned long long>(done));
    std::fflush(stdout);
  }
  _exit(0);
}

bool is_pg(const std::string &t) { return t.find('=') != std::string::npos || t.rfind("postgres", 0) == 0; }

// What the target holds in NAME for some records.
class Reader {
public:
  explicit Reader(const std::string &target) : pg_(is_pg(target)) {
    if (!pg_) {
      if (sqlite3_open_v2(target.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
      sqlite3_busy_timeout(db_, 1000);
      return;
    }
#ifdef CLA_HAVE_POSTGRES
    conn_ = PQconnectdb(target.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::fprintf(stderr, "%s", PQerrorMessage(conn_));
      std::exit(1);
    }
#else
    std::fprintf(stderr, "built without PostgreSQL\n");
    std::exit(1);
#endif
  }
  // recno -> NAME (trimmed) of the records asked for.
  std::map<uint32_t, std::string> names(const std::vector<uint32_t> &recnos) {
    std::map<uint32_t, std::string> out;
    std::string list;
    for (uint32_t r : recnos) list += (list.empty() ? "" : ",") + std::to_string(r);
    if (list.empty()) return out;
    const std::string q = "SELECT \"_record\", \"NAME\" FROM \"t\" WHERE \"_record\" IN (" + list + ")";
    if (!pg_) {
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
      while (sqlite3_step(st) == SQLITE_ROW)
        out[static_cast<uint32_t>(sqlite3_column_int64(st, 0))] = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
      sqlite3_finalize(st);
      return out;
    }
#ifdef CLA_HAVE_POSTGRES
    PGresult *r = PQexec(conn_, q.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); ++i) out[static_cast<uint32_t>(std::atoll(PQgetvalue(r, i, 0)))] = PQgetvalue(r, i, 1);
    PQclear(r);
#endif
    return out;
  }

private:
  bool pg_;
  sqlite3 *db_ = nullptr;
#ifdef CLA_HAVE_POSTGRES
  PGconn *conn_ = nullptr;
#endif
};

pid_t start_sync(const std::string &dir, const std::string &target) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(CLA_TOOL_CLA, CLA_TOOL_CLA, "sync", "t.dat", "--to", target.c_str(), "--table", "t", "--follow",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

int lag(const std::string &dir, const std::string &target, int seconds) {
  const std::string dat = dir + "/t.dat";
  pid_t sync = start_sync(dir, target);
  sleep(2); /* the first copy is made before (bench/sync.sh), this is the resume */
  int fds[2];
  if (pipe(fds) != 0) return 1;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int64_t stop_at = now_us() + seconds * 1000000ll;
  std::vector<pid_t> kids;
  for (int c = 1; c <= 4; ++c) {
    pid_t p = fork();
    if (p == 0) {
      close(fds[0]);
      writer(dat, c, 250, stop_at, fds[1]);
    }
    kids.push_back(p);
  }
  close(fds[1]);
  Reader reader(target);
  std::map<uint32_t, Change> pending; /* the latest change of each record not yet seen */
  std::vector<double> lags;
  uint64_t superseded = 0;
  bool open_pipe = true;
  const int64_t give_up = stop_at + 30000000ll;
  while ((open_pipe || !pending.empty()) && now_us() < give_up) {
    Change ch;
    ssize_t got;
    while ((got = read(fds[0], &ch, sizeof ch)) == sizeof ch) {
      auto [it, fresh] = pending.try_emplace(ch.recno, ch);
      if (!fresh) {
        ++superseded;
        it->second = ch;
      }
    }
    if (got == 0) open_pipe = false;
    std::vector<uint32_t> ask;
    for (const auto &[r, c] : pending) ask.push_back(r);
    for (const auto &[r, name] : reader.names(ask)) {
      auto it = pending.find(r);
      if (it == pending.end()) continue;
      if (name == "s" + std::to_string(it->second.stamp)) {
        lags.push_back(static_cast<double>(now_us() - it->second.at_us) / 1e6);
        pending.erase(it);
      }
    }
    usleep(10000);
  }
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  kill(sync, SIGTERM);
  int st = 0;
  waitpid(sync, &st, 0);
  std::sort(lags.begin(), lags.end());
  if (lags.empty()) {
    std::printf("no change seen\n");
    return 1;
  }
  auto q = [&](double p) { return lags[std::min(lags.size() - 1, static_cast<size_t>(p * static_cast<double>(lags.size())))]; };
  std::printf("changes seen %zu (superseded before seen %llu, never seen %zu): lag p50 %.3f s, p99 %.3f s, max %.3f s\n",
              lags.size(), static_cast<unsigned long long>(superseded), pending.size(), q(0.5), q(0.99), lags.back());
  return pending.empty() ? 0 : 1;
}

// Flat-out writers for `seconds`: their changes a second in total.
double writer_rate(const std::string &dat, int seconds) {
  const int64_t stop_at = now_us() + seconds * 1000000ll;
  std::vector<std::pair<pid_t, int>> kids;
  for (int c = 1; c <= 4; ++c) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pid_t p = fork();
    if (p == 0) {
      close(fds[0]);
      dup2(fds[1], 1);
      writer(dat, c, 0, stop_at, -1);
    }
    close(fds[1]);
    kids.emplace_back(p, fds[0]);
  }
  double total = 0;
  for (auto [p, fd] : kids) {
    char buf[64] = {};
    ssize_t got = read(fd, buf, sizeof buf - 1);
    if (got > 0) total += std::atof(buf);
    close(fd);
    waitpid(p, nullptr, 0);
  }
  return total / seconds;
}

int writers(const std::string &dir, const std::string &target, int seconds) {
  /* Alone and with the sync by turns, three times each, so that a warmer
  ** cache or a busier machine does not favour one side. */
  const std::string dat = dir + "/t.dat";
  double alone = 0, with = 0;
  for (int round = 0; round < 3; ++round) {
    alone += writer_rate(dat, seconds);
    pid_t sync = start_sync(dir, target);
    sleep(1);
    with += writer_rate(dat, seconds);
    kill(sync, SIGTERM);
    waitpid(sync, nullptr, 0);
  }
  std::printf("4 writers flat out: %.0f changes/s alone, %.0f with the sync following (%.1f %% less)\n", alone / 3,
              with / 3, 100.0 * (alone - with) / alone);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc >= 3) return make(argv[2], argc > 3 ? static_cast<uint32_t>(std::atol(argv[3])) : 1000000);
  if (mode == "lag" && argc >= 4) return lag(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 20);
  if (mode == "writers" && argc >= 4) return writers(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 5);
  std::fprintf(stderr, "usage: sync_bench make DIR [N] | lag DIR TARGET [S] | writers DIR TARGET [S]\n");
  return 2;
}
