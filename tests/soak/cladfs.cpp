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
#include "cla_io.h"
#include "claobj.h"
#include "clalib.h"
#include "soak_table.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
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
  std::fprintf(stderr, "usage: cladfs make DIR | lock TABLE READY GO [write GO2] | trylock TABLE | add TABLE COUNT | "
                       "verify TABLE COUNT\n");
  return 2;
}
