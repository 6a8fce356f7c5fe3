// clasoak DIR SECONDS PROCS [DIR2]: load on one table through the object
// layer. PROCS worker processes share the table DIR/soak.dat for SECONDS
// seconds (with DIR2, the same folder as another machine or mount sees it,
// every second worker works through DIR2 instead: a table shared by two
// clients of a network file system),
// each adding records, rewriting and deleting its own, and reading records
// by key (its own by their unique number, and short passes in name order
// over everyone's), and now and then adding a record under a number one of
// its own holds, which the unique key must refuse without leaving anything
// of it behind. Locks keep the default policy every program gets (about
// 9 s of patience); contention must delay operations, never fail them, and
// every failure is counted. At the end the parent checks that nothing was lost:
// every record a worker still owns is in the data file with its contents
// and its entry in every key, no deleted number is still there, the header
// and free chain agree with the file, and every key file passes key_verify.
// A keyed read of an own record must find it: reads take no lock, but one
// that misses is tried again under the family lock. Prints a summary; exit
// status 0 when all checks pass.
//
// clasoak DIR SECONDS PROCS [DIR2] CLA EVERY: the same load, while one more process
// runs "CLA rebuild" and then "CLA check" on the table every EVERY seconds,
// as a user repairing and checking a table in use would. Every rebuild must
// succeed and every check find nothing, and still nothing may be lost.
#include "cla_io.h"
#include "counting_io.h"
#include "claobj.h"
#include "clalib.h"
#include "family_check.h"
#include "soak_table.h"
#include "table_maker.h"
#include "tempdir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The calls each kind of operation makes, each one system call (pread,
// pwrite, fcntl); over a network file system each is a round trip.
using Calls = counting_io::Calls;

enum Kind { kAdd, kRewrite, kDelete, kRead, kPass, kKinds };
const char *const kKindNames[kKinds] = {"add", "rewrite", "delete", "keyed read", "pass"};

struct Counts {
  long adds = 0, rewrites = 0, deletes = 0, reads = 0, passes = 0;
  long failed = 0;      // updates that returned an error
  long refused = 0;     // adds of a number already taken, refused as they must be
  long dup_accepted = 0; // such adds that were accepted
  long read_misses = 0; // lockless reads that did not find an owned record
  Calls calls[kKinds];  // by the kind of operation that made them

  // Adds the calls made since `before` to kind k.
  void charge(Kind k, const Calls &before) {
    const Calls &now = counting_io::calls;
    calls[k].reads += now.reads - before.reads;
    calls[k].writes += now.writes - before.writes;
    calls[k].locks += now.locks - before.locks;
    calls[k].unlocks += now.unlocks - before.unlocks;
    calls[k].others += now.others - before.others;
  }
  long ops(int k) const {
    const long n[kKinds] = {adds, rewrites, deletes, reads, passes};
    return n[k];
  }
};

std::string fresh_name(std::mt19937 &rng) {
  static const char *const parts[] = {"ash", "Birch", "CEDAR", "elm", "fir", "Oak", "pine", "yew"};
  return std::string(parts[rng() % 8]) + std::to_string(rng() % 1000);
}

// One worker: runs until the deadline on the table in dir, then writes what
// it owns and what it deleted to report/worker<w>.txt.
int worker(const std::string &dir, const std::string &report, int w, double seconds) {
  counting_io::install();
  TableMaker m = soak_layout(dir);
  TClaFile f;
  if (!f.Open(m.data_path().c_str())) return 3;
  std::vector<uint8_t> buf(m.reclen()), probe(m.reclen());
  std::map<int32_t, std::pair<uint32_t, std::string>> mine; // num -> (record, name)
  std::vector<int32_t> deleted;
  std::mt19937 rng(static_cast<uint32_t>(w * 7919 + 1));
  Counts c;
  int32_t seq = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const unsigned pick = rng() % 100;
    Calls before = counting_io::calls;
    if (mine.size() < 20 || pick < 35) {
      const int32_t num = (w + 1) * 10000000 + seq++;
      const std::string name = fresh_name(rng);
      soak_fill(m, buf, num, static_cast<int16_t>(w), name);
      if (f.Add(buf.data())) {
        mine[num] = {f.LastRecord(), name};
        ++c.adds;
      } else {
        ++c.failed;
      }
      c.charge(kAdd, before);
    } else if (pick < 85) {
      // A keyed read of an own record by its unique number; then, for some,
      // a rewrite (new name, sometimes a new number) or a delete of it.
      auto it = mine.begin();
      std::advance(it, static_cast<long>(rng() % mine.size()));
      const int32_t num = it->first;
      soak_fill(m, probe, num, 0, "");
      ++c.reads;
      const bool found = f.Get(probe.data(), 0, 1);
      c.charge(kRead, before);
      before = counting_io::calls;
      if (!found || f.nRand != it->second.first || soak_num(probe.data()) != num ||
          soak_name(probe.data()) != it->second.second) {
        ++c.read_misses;
        continue;
      }
      if (pick < 60) continue;
      if (pick < 75) {
        const bool renumber = rng() % 4 == 0;
        const int32_t to = renumber ? (w + 1) * 10000000 + seq++ : num;
        const std::string name = fresh_name(rng);
        soak_fill(m, buf, to, static_cast<int16_t>(w), name);
        if (f.Put(buf.data())) {
          const uint32_t rec = it->second.first;
          mine.erase(it);
          mine[to] = {rec, name};
          ++c.rewrites;
        } else {
          ++c.failed;
        }
        c.charge(kRewrite, before);
      } else {
        if (f.Delete()) {
          deleted.push_back(num);
          mine.erase(it);
          ++c.deletes;
        } else {
          ++c.failed;
        }
        c.charge(kDelete, before);
      }
    } else if (pick < 88) {
      // An add of a number one of its own records holds: the unique key
      // must refuse it, and nothing of it may stay behind. Its name marks it.
      auto it = mine.begin();
      std::advance(it, static_cast<long>(rng() % mine.size()));
      soak_fill(m, buf, it->first, static_cast<int16_t>(w),
                "refused" + std::to_string(w) + "-" + std::to_string(seq++));
      if (f.Add(buf.data()))
        ++c.dup_accepted;
      else
        ++c.refused;
    } else {
      // A short pass in name order over everyone's records, without a lock.
      ++c.passes;
      if (f.SetFirst(2))
        for (int k = 0; k < 5 && f.Next(buf.data()); ++k) {
        }
      c.charge(kPass, before);
    }
  }
  f.Close();
  std::ofstream out(report + "/worker" + std::to_string(w) + ".txt");
  out << c.adds << ' ' << c.rewrites << ' ' << c.deletes << ' ' << c.reads << ' ' << c.passes << ' '
      << c.failed << ' ' << c.read_misses << ' ' << c.refused << ' ' << c.dup_accepted << '\n';
  for (const Calls &k : c.calls)
    out << "C " << k.reads << ' ' << k.writes << ' ' << k.locks << ' ' << k.unlocks << ' ' << k.others << '\n';
  for (const auto &[num, rn] : mine) out << "L " << rn.first << ' ' << num << ' ' << rn.second << '\n';
  for (int32_t num : deleted) out << "D " << num << '\n';
  return out ? 0 : 5;
}

// Runs `cla CMD soak.dat` in dir; its exit status. The output of a run that
// fails is kept in DIR/tools.log.
int run_cla(const std::string &cla, const std::string &dir, const char *cmd) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (!freopen("tools.out", "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
    execl(cla.c_str(), "cla", cmd, "soak.dat", static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  if (status != 0) {
    std::ifstream in(dir + "/tools.out");
    std::ofstream log(dir + "/tools.log", std::ios::app);
    log << "cla " << cmd << ": status " << status << "\n" << in.rdbuf();
  }
  return status;
}

// The tools process: a rebuild and a check every `every` seconds until the
// deadline; writes "rebuilds failed checks failed" to DIR/tools.txt.
int tools(const std::string &dir, const std::string &cla, double seconds, double every) {
  long rebuilds = 0, rebuild_failed = 0, checks = 0, check_failed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() + std::chrono::duration<double>(every) < end) {
    usleep(static_cast<useconds_t>(every * 1e6));
    ++rebuilds;
    if (run_cla(cla, dir, "rebuild") != 0) ++rebuild_failed;
    ++checks;
    if (run_cla(cla, dir, "check") != 0) ++check_failed;
  }
  std::ofstream out(dir + "/tools.txt");
  out << rebuilds << ' ' << rebuild_failed << ' ' << checks << ' ' << check_failed << '\n';
  return out ? 0 : 5;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4 || argc > 7) {
    std::fprintf(stderr, "usage: clasoak DIR SECONDS PROCS [DIR2] [CLA EVERY]\n");
    return 2;
  }
  const std::string dir = argv[1];
  /* DIR2 comes alone (5 arguments) or before CLA EVERY (7). */
  const std::string dir2 = argc == 5 || argc == 7 ? argv[4] : dir;
  const bool with_tools = argc >= 6;
  const char *cla_path = with_tools ? argv[argc - 2] : nullptr;
  const double every = with_tools ? std::atof(argv[argc - 1]) : 0;
  const double seconds = std::atof(argv[2]);
  const int procs = std::atoi(argv[3]);
  TableMaker m = soak_layout(dir);
  m.write();

  std::vector<pid_t> pids;
  for (int w = 0; w < procs; ++w) {
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) _exit(worker(w % 2 ? dir2 : dir, dir, w, seconds));
    pids.push_back(pid);
  }
  if (with_tools) {
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) _exit(tools(dir, cla_path, seconds, every));
    pids.push_back(pid);
  }
  int bad_exits = 0;
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++bad_exits;
  }

  // Gather what the workers own and deleted.
  Counts total;
  std::map<uint32_t, std::pair<int32_t, std::string>> owned; // record -> (num, name)
  std::set<int32_t> gone;
  for (int w = 0; w < procs; ++w) {
    std::ifstream in(dir + "/worker" + std::to_string(w) + ".txt");
    Counts c;
    if (!(in >> c.adds >> c.rewrites >> c.deletes >> c.reads >> c.passes >> c.failed >> c.read_misses >> c.refused >>
          c.dup_accepted)) {
      ++bad_exits;
      continue;
    }
    total.adds += c.adds;
    total.rewrites += c.rewrites;
    total.deletes += c.deletes;
    total.reads += c.reads;
    total.passes += c.passes;
    total.failed += c.failed;
    total.refused += c.refused;
    total.dup_accepted += c.dup_accepted;
    total.read_misses += c.read_misses;
    std::string tag;
    int kind = 0;
    while (in >> tag) {
      if (tag == "C") {
        Calls k;
        in >> k.reads >> k.writes >> k.locks >> k.unlocks >> k.others;
        if (kind < kKinds) {
          total.calls[kind].reads += k.reads;
          total.calls[kind].writes += k.writes;
          total.calls[kind].locks += k.locks;
          total.calls[kind].unlocks += k.unlocks;
          total.calls[kind].others += k.others;
        }
        ++kind;
      } else if (tag == "L") {
        uint32_t rec;
        int32_t num;
        std::string name;
        in >> rec >> num >> name;
        owned[rec] = {num, name};
      } else {
        int32_t num;
        in >> num;
        gone.insert(num);
      }
    }
  }

  str_cla_filedescr d{};
  long lost = 0, resurrected = 0, strays = 0, key_faults = 0, refused_stored = 0;
  std::string why = "open failed";
  int16_t open_err = cla_open(&d, m.data_path().c_str(), 0);
  int16_t file_err = open_err;
  if (open_err == ERR_NONE) {
    file_err = check_data_file(&d, &why);
    std::vector<uint8_t> rec(d.hdr->reclen);
    uint32_t live = 0;
    for (uint32_t r = 1; r <= d.hdr->numrecs; ++r) {
      if (dat_recget_phys(&d, r, rec.data()) != ERR_NONE) continue;
      ++live;
      if (soak_name(rec.data()).rfind("refused", 0) == 0) ++refused_stored;
      auto it = owned.find(r);
      if (gone.count(soak_num(rec.data()))) ++resurrected;
      else if (it == owned.end()) ++strays;
    }
    for (const auto &[r, nn] : owned) {
      if (dat_recget_phys(&d, r, rec.data()) != ERR_NONE || soak_num(rec.data()) != nn.first ||
          soak_name(rec.data()) != nn.second)
        ++lost;
    }
    std::vector<std::string> bad;
    key_faults = verify_keys(&d, &bad) + keycheck_pass(&d, &bad, true);
    for (int k = 1; k <= d.hdr->numbkeys; ++k) {
      str_key_hdr kh;
      if (key_gethdr(d.keys[k - 1].hf, &kh) != ERR_NONE || kh.numkent != live) ++key_faults;
    }
    for (size_t i = 0; i < bad.size() && i < 5; ++i) std::fprintf(stderr, "soak: %s\n", bad[i].c_str());
    cla_close(&d);
  }
  long rebuilds = 0, rebuild_failed = 0, checks = 0, check_failed = 0;
  if (with_tools) {
    std::ifstream in(dir + "/tools.txt");
    if (!(in >> rebuilds >> rebuild_failed >> checks >> check_failed)) ++bad_exits;
    if (rebuild_failed || check_failed) {
      std::ifstream log(dir + "/tools.log");
      std::string line;
      for (int i = 0; i < 40 && std::getline(log, line); ++i) std::fprintf(stderr, "soak: %s\n", line.c_str());
    }
  }
  const long ops = total.adds + total.rewrites + total.deletes + total.reads + total.passes;
  std::printf("soak: %d processes, %.0f s, %ld operations (%ld adds, %ld rewrites, %ld deletes, "
              "%ld keyed reads, %ld passes), %ld failed updates, %ld read misses, %zu records owned; "
              "lost %ld, deleted but present %ld, strays %ld, key faults %ld, data file %s, "
              "worker faults %d\n"
              "soak: %ld adds of a taken number refused, %ld accepted, %ld refused records found stored\n",
              procs, seconds, ops, total.adds, total.rewrites, total.deletes, total.reads,
              total.passes, total.failed, total.read_misses, owned.size(), lost, resurrected, strays,
              key_faults, file_err == ERR_NONE ? "sound" : why.c_str(), bad_exits, total.refused,
              total.dup_accepted, refused_stored);
  if (with_tools)
    std::printf("soak: %ld cla rebuild runs (%ld failed), %ld cla check runs (%ld reported problems)\n", rebuilds,
                rebuild_failed, checks, check_failed);
  // System calls per operation of each kind, and over the whole mix.
  Calls all;
  std::string per = "soak: system calls per operation (pread/pwrite/fcntl/other):";
  auto ratio = [](const Calls &k, long n) {
    char b[80];
    const double d = n ? double(n) : 1.0;
    std::snprintf(b, sizeof b, "%.1f/%.1f/%.1f/%.1f", double(k.reads) / d, double(k.writes) / d,
                  double(k.locks + k.unlocks) / d, double(k.others) / d);
    return std::string(b);
  };
  for (int k = 0; k < kKinds; ++k) {
    per += std::string(k ? ", " : " ") + kKindNames[k] + " " + ratio(total.calls[k], total.ops(k));
    all.reads += total.calls[k].reads;
    all.writes += total.calls[k].writes;
    all.locks += total.calls[k].locks;
    all.unlocks += total.calls[k].unlocks;
    all.others += total.calls[k].others;
  }
  std::printf("%s; all %s\n", per.c_str(), ratio(all, ops).c_str());
  const bool ok = bad_exits == 0 && open_err == ERR_NONE && file_err == ERR_NONE && lost == 0 &&
                  resurrected == 0 && strays == 0 && key_faults == 0 && total.failed == 0 &&
                  rebuild_failed == 0 && check_failed == 0 && total.dup_accepted == 0 && refused_stored == 0 &&
                  total.read_misses == 0; /* a keyed read that misses is retried under the lock */
  return ok ? 0 : 1;
}
