// Updates where other programs and the file system work against them: table
// files another program replaced while they were open, paths that are FIFOs
// or folders, key files the user may not open, and updates refused part-way,
// which must leave the table exactly as it was; and the scratch files that
// must never be reachable by another program or left behind.
#include "cla_io.h"
#include "cla_io_sys.h"
#include "family_check.h"
#include "fault_io.h"
#include "orders_table.h"
#include "run_tool.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A table of `n` records added through the engine: NUM 100 + i, GRP i.
TableMaker filled(const std::string &dir, int n) {
  TableMaker t = orders_table(dir);
  t.write();
  OpenTable o(t.data_path());
  for (int i = 1; i <= n; ++i) {
    uint32_t r = 0;
    EXPECT_EQ(ERR_NONE, cla_put(&o.pd, order(t, 100 + i, i % 2 ? "odd" : "even", int16_t(i)).data(), &r));
  }
  return t;
}

using Files = std::map<std::string, std::string>;

Files snapshot(const TableMaker &t) {
  Files f{{t.data_path(), read_file(t.data_path())}};
  for (int k = 1; k <= 3; ++k) f[t.key_path(k)] = read_file(t.key_path(k));
  return f;
}

// What a program that rebuilds a file beside the old one and renames it
// into place does: same bytes, another file.
void replace_by_rename(const std::string &path) {
  const std::string tmp = path + ".new";
  write_file(tmp, read_file(path));
  ASSERT_EQ(0, std::rename(tmp.c_str(), path.c_str()));
}

} // namespace

// A descriptor opened before another program renamed new files over the
// data file and two key files: its next updates go into the new files, and a
// fresh open finds every record through every key.
TEST(ReplacedFiles, UpdatesAfterARenameOverTableFilesLandInTheNewFiles) {
  TempDir d;
  TableMaker t = filled(d.dir(), 12);
  OpenTable a(t.data_path());
  ASSERT_EQ(ERR_NONE, a.err);
#ifdef _WIN32
  // Windows refuses to rename over a file that a program has open without
  // sharing its deletion, as tables are opened: no program can replace them.
  write_file(t.key_path(1) + ".new", read_file(t.key_path(1)));
  EXPECT_NE(0, std::rename((t.key_path(1) + ".new").c_str(), t.key_path(1).c_str()));
  GTEST_SKIP() << "open table files cannot be replaced on Windows";
#endif
  replace_by_rename(t.key_path(1));
  replace_by_rename(t.key_path(3));
  replace_by_rename(t.data_path());
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 900, "late", 900).data(), &r));
  EXPECT_EQ(13u, r);
  EXPECT_EQ(ERR_NONE, cla_delete(&a.pd, 4));
  r = 5;
  EXPECT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 905, "moved", 905).data(), &r));

  OpenTable b(t.data_path());
  EXPECT_EQ("", table_problem(&b.pd));
  uint32_t found = 0;
  std::string key(4, '\0');
  EXPECT_EQ(ERR_NONE, key_fill(&b.pd, 1, order(t, 900, "late", 900).data(), key.data()));
  EXPECT_EQ(ERR_NONE, key_find(b.pd.keys[0].hf, key.data(), &found, KEY_FIND_EQUAL));
  EXPECT_EQ(13u, found);
  EXPECT_EQ(12u, live_records(&b.pd)) << "12 added, one more, one deleted";
}

// A key file removed while a descriptor has it open: nothing stands at its
// name to take over, so the update is refused rather than written into a
// file that has left the table.
TEST(ReplacedFiles, AnUpdateIsRefusedWhileAKeyFileIsGone) {
  TempDir d;
  TableMaker t = filled(d.dir(), 4);
  OpenTable a(t.data_path());
  const std::string k2 = read_file(t.key_path(2));
#ifdef _WIN32
  // Windows refuses to remove a file a program has open without sharing its
  // deletion, as tables are opened.
  EXPECT_NE(0, std::remove(t.key_path(2).c_str()));
  GTEST_SKIP() << "open table files cannot be removed on Windows";
#endif
  ASSERT_EQ(0, std::remove(t.key_path(2).c_str()));
  const Files before{{t.data_path(), read_file(t.data_path())}};
  uint32_t r = 0;
  EXPECT_EQ(ERR_OPEN, cla_put(&a.pd, order(t, 900, "late", 900).data(), &r));
  EXPECT_EQ(before.at(t.data_path()), read_file(t.data_path()));
  write_file(t.key_path(2), k2); // back again: the update goes through
  r = 0;
  EXPECT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 900, "late", 900).data(), &r));
  OpenTable b(t.data_path());
  EXPECT_EQ("", table_problem(&b.pd));
}

#ifdef _WIN32
// Windows has no FIFOs in a folder: a device name and a folder stand for
// what is not a regular file, and are refused by every open of a table file.
TEST(HostilePaths, DevicesAndFoldersAreRefused) {
  TempDir d;
  ASSERT_TRUE(std::filesystem::create_directory(d.path("dir.dat")));
  for (const std::string &name : {std::string("NUL"), std::string("CON"), d.path("dir.dat")}) {
    SCOPED_TRACE(name);
    str_cla_filedescr pd{};
    EXPECT_EQ(ERR_OPEN, cla_open(&pd, name.c_str(), 0));
    int h = 0;
    EXPECT_EQ(IO_FAIL, io_get()->open(name.c_str(), 1, &h));
  }
  TableMaker t = filled(d.dir(), 3);
  ASSERT_EQ(0, std::remove(t.key_path(2).c_str()));
  ASSERT_TRUE(std::filesystem::create_directory(t.key_path(2)));
  str_cla_filedescr pd{};
  EXPECT_EQ(ERR_FILE_CORRUPTED, cla_open(&pd, t.data_path().c_str(), 0));
}
#else
// Paths that are not regular files are refused at once by every open of a
// table file, and the programs end promptly with their error status (under
// `timeout`, a hang shows as status 124).
TEST(HostilePaths, FifosAndFoldersAreRefusedWithoutBlocking) {
  TempDir d;
  ASSERT_EQ(0, mkfifo(d.path("fifo.dat").c_str(), 0600));
  ASSERT_EQ(0, mkdir(d.path("dir.dat").c_str(), 0700));
  for (const char *name : {"fifo.dat", "dir.dat"}) {
    SCOPED_TRACE(name);
    str_cla_filedescr pd{};
    EXPECT_EQ(ERR_OPEN, cla_open(&pd, d.path(name).c_str(), 0));
    int h = 0;
    EXPECT_EQ(IO_FAIL, io_get()->open(d.path(name).c_str(), 1, &h));
  }
  // A key file that is a FIFO or a folder is not a key file.
  TableMaker t = filled(d.dir(), 3);
  ASSERT_EQ(0, std::remove(t.key_path(2).c_str()));
  ASSERT_EQ(0, mkfifo(t.key_path(2).c_str(), 0600));
  ASSERT_EQ(0, std::remove(t.key_path(3).c_str()));
  ASSERT_EQ(0, mkdir(t.key_path(3).c_str(), 0700));
  str_cla_filedescr pd{};
  EXPECT_EQ(ERR_FILE_CORRUPTED, cla_open(&pd, t.data_path().c_str(), 0));
#if defined(CLA_TOOL_DATINFO) && defined(CLA_TOOL_KEYTREE) && defined(CLA_TOOL_KEYCHECK)
  struct Run {
    const char *tool;
    std::string arg, input;
    int status;
  };
  const Run runs[] = {
      {CLA_TOOL_DATINFO, d.path("fifo.dat"), "", ERR_OPEN},
      {CLA_TOOL_DATINFO, d.path("dir.dat"), "", ERR_OPEN},
      {CLA_TOOL_KEYTREE, d.path("fifo.dat"), "", 200},
      {CLA_TOOL_KEYTREE, t.key_path(2), "", 200},
      {CLA_TOOL_KEYTREE, t.key_path(3), "", 200},
      {CLA_TOOL_KEYCHECK, d.path("fifo.dat"), "", ERR_OPEN},
      {CLA_TOOL_KEYCHECK, d.path("dir.dat"), "", ERR_OPEN},
      // keys 2 and 3 cannot be opened: offered for creation, refused ('n'),
      // and creating over what stands there fails ('y').
      {CLA_TOOL_KEYCHECK, t.data_path(), "nn", ERR_OPEN},
      {CLA_TOOL_KEYCHECK, t.data_path(), "yy", ERR_OPEN},
  };
  for (const Run &r : runs) {
    SCOPED_TRACE(std::string(r.tool) + " " + r.arg);
    ToolResult res = run_tool("/usr/bin/timeout", {"20", r.tool, r.arg}, r.input, d.dir());
    EXPECT_EQ(r.status, res.status) << res.out << res.err;
  }
#endif
}
#endif

namespace {

// Opens of names ending in `suffix` are denied, as for a file whose mode
// keeps this user out (tests may run as root, whom modes do not stop).
std::string g_denied;
int denying_open(const char *name, int ro, int *ph) {
  const std::string n = name;
  if (n.size() >= g_denied.size() && n.compare(n.size() - g_denied.size(), g_denied.size(), g_denied) == 0)
    return IO_DENIED;
  return io_host()->open(name, ro, ph);
}

} // namespace

TEST(HostilePaths, AKeyFileTheUserMayNotOpenIsAnAccessError) {
  TempDir d;
  TableMaker t = filled(d.dir(), 3);
  io_methods m = *io_host();
  m.open = denying_open;
  g_denied = ".k02";
  const io_methods *prev = io_set(&m);
  for (int16_t repair : {0, CLA_REPAIR_KEYS}) {
    str_cla_filedescr pd{};
    EXPECT_EQ(ERR_ACCESS, cla_open(&pd, t.data_path().c_str(), repair)) << repair;
    EXPECT_EQ(nullptr, pd.hdr);
  }
  io_set(prev);
#ifndef _WIN32
  if (geteuid() != 0) { // the real thing, where modes apply
    ASSERT_EQ(0, chmod(t.key_path(2).c_str(), 0));
    str_cla_filedescr pd{};
    EXPECT_EQ(ERR_ACCESS, cla_open(&pd, t.data_path().c_str(), 0));
    chmod(t.key_path(2).c_str(), 0600);
  }
#endif
}

TEST(RecOff, ADescriptorWithoutATableGivesAnErrorCode) {
  str_cla_filedescr pd{};
  EXPECT_EQ(ERR_NOT_FOUND, rec_off(&pd, 1));
  EXPECT_EQ(ERR_INVALID_POINTER, rec_off(nullptr, 1));
  TempDir d;
  TableMaker t = filled(d.dir(), 2);
  OpenTable o(t.data_path());
  EXPECT_EQ(int32_t(o.pd.hdr->offset + o.pd.hdr->reclen), rec_off(&o.pd, 2));
  cla_close(&o.pd);
  EXPECT_EQ(ERR_NOT_FOUND, rec_off(&o.pd, 2));
}

// Updates refused part-way, after the slot, the header and some keys were
// written: a key file whose key type disagrees with its key section (it
// forbids the duplicate the section allows), and a key file that cannot be
// read. Each leaves every file byte for byte as it was.
TEST(RefusedUpdates, LeaveTheTableAsItWas) {
  struct Case {
    const char *what;
    std::function<void(const TableMaker &)> damage;
    std::function<int16_t(str_cla_filedescr *, const TableMaker &)> op;
    int16_t err;
  };
  auto unique_grp = [](const TableMaker &t) { TableMaker::poke(t.key_path(3), 28, 0); };
  auto unreadable_k2 = [](const TableMaker &t) { TableMaker::truncate(t.key_path(2), 100); };
  // cla_put of order(num, name, grp) into record `recno` (0: a new one).
  auto put = [](uint32_t recno, int32_t num, const char *name, int16_t grp) {
    return [=](str_cla_filedescr *pd, const TableMaker &t) {
      uint32_t r = recno;
      return cla_put(pd, order(t, num, name, grp).data(), &r);
    };
  };
  auto add_dup_grp = put(0, 900, "late", 3), add = put(0, 900, "late", 900);
  auto rewrite = put(3, 903, "moved", 3), rewrite_dup = put(3, 903, "moved", 5);
  auto del = [](str_cla_filedescr *pd, const TableMaker &) { return cla_delete(pd, 3); };
  const Case cases[] = {
      {"add, key type disagrees", unique_grp, add_dup_grp, ERR_KEYVIOL},
      {"rewrite, key type disagrees", unique_grp, rewrite_dup, ERR_KEYVIOL},
      {"add, key file unreadable", unreadable_k2, add, ERR_READ},
      {"rewrite, key file unreadable", unreadable_k2, rewrite, ERR_READ},
      {"delete, key file unreadable", unreadable_k2, del, ERR_READ},
  };
  for (uint16_t sfatr : {uint16_t{0}, uint16_t{CLA_FILE_RECLAIM}}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (sfatr ? ", reclaiming" : ""));
      TempDir d;
      TableMaker t = orders_table(d.dir(), sfatr);
      t.write();
      {
        OpenTable o(t.data_path());
        for (int i = 1; i <= 40; ++i) {
          uint32_t r = 0;
          ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(t, 100 + i, "n", int16_t(i)).data(), &r));
        }
        ASSERT_EQ(ERR_NONE, cla_delete(&o.pd, 7)); // a reclaiming add reuses it
      }
      c.damage(t);
      const Files before = snapshot(t);
      OpenTable o(t.data_path());
      EXPECT_EQ(c.err, c.op(&o.pd, t));
      EXPECT_TRUE(before == snapshot(t)) << "the refused update left something behind";
    }
  }
}

// When the disk fails for good part-way, what was written cannot be taken
// back at once: the result says so (ERR_UNDO_FAIL, not the failed write's
// own code) and the table is left part-way, but its journal keeps the
// update, so the next lock, once the disk works again, puts it back.
TEST(RefusedUpdates, AnUndoThatFailsTooSaysSoAndTheNextLockPutsTheTableBack) {
  TempDir d;
  TableMaker t = filled(d.dir(), 20);
  const Files before = snapshot(t);
  OpenTable o(t.data_path());
  uint32_t r = 0;
  int16_t err;
  {
    FaultIo io(FaultIo::kWrite, 4, FaultIo::kFail); // journal, slot, header, then key 1 fails
    io.sticky(true);
    err = cla_put(&o.pd, order(t, 900, "late", 900).data(), &r);
  }
  EXPECT_EQ(ERR_UNDO_FAIL, err);
  OpenTable b(t.data_path());
  EXPECT_NE("", table_problem(&b.pd));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(&b.pd, 1));
  EXPECT_EQ(ERR_NONE, cla_lockfamily(&b.pd, 0));
  EXPECT_EQ("", table_problem(&b.pd));
  EXPECT_TRUE(before == snapshot(t));
}

// A failed add of a new slot at the end, failing at each of its writes in
// turn: the bytes written go back, the file that grew is cut to its old
// length, and the header in memory is the file's again (a descriptor still
// counting the lost slot would hand its number to the next add and read
// past the end). When the cut itself fails the table keeps bytes it does
// not count: the result says so.
TEST(RefusedUpdates, AFailedAddIsTakenBackOnDiskAndInTheDescriptor) {
  for (bool cut_fails : {false, true}) {
    bool reported = false;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(cut_fails ? "the cut fails" : "the cut succeeds") + ", write " + std::to_string(k) +
                   " fails");
      TempDir d;
      TableMaker t = filled(d.dir(), 20);
      const Files before = snapshot(t);
      OpenTable o(t.data_path());
      uint32_t r = 0;
      int16_t err;
      {
        FaultIo io(FaultIo::kWrite, k, FaultIo::kFail);
        io.set_size_fails(cut_fails);
        err = cla_put(&o.pd, order(t, 900, "late", 900).data(), &r);
        if (!io.hit()) {
          EXPECT_EQ(ERR_NONE, err);
          break;
        }
      }
      ASSERT_NE(ERR_NONE, err);
      if (err == ERR_UNDO_FAIL) {
        EXPECT_TRUE(cut_fails) << "only the failed cut keeps the add from being taken back";
        reported = true;
        continue;
      }
      EXPECT_TRUE(before == snapshot(t)) << "the failed add left something behind";
      const std::string head = read_file(t.data_path()).substr(0, CLA_HDR_LEN);
      EXPECT_EQ(0, std::memcmp(head.data(), o.pd.hdr, CLA_HDR_LEN)) << "header in memory differs from the file's";
      EXPECT_EQ(20u, +o.pd.hdr->numrecs);
      r = 0;
      ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(t, 901, "next", 901).data(), &r));
      EXPECT_EQ(21u, r);
    }
    EXPECT_EQ(cut_fails, reported);
  }
}

// A program that opened a table by a relative name and then changed its
// working folder goes on updating the table it opened: the name is not
// looked up again from the new folder, where another table of the same
// name (or nothing) may stand.
TEST(ReplacedFiles, AChangeOfWorkingFolderKeepsTheTableThatWasOpened) {
  TempDir d;
  ASSERT_EQ(0, mkdir(d.path("a").c_str(), 0700));
  ASSERT_EQ(0, mkdir(d.path("b").c_str(), 0700));
  TableMaker ta = filled(d.path("a"), 3);
  TableMaker tb = filled(d.path("b"), 3);
  const Files b_before = snapshot(tb);
  const std::string base = ta.data_path().substr(ta.data_path().rfind('/') + 1);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  const int fds = open_fd_count();
  ASSERT_EQ(0, chdir(d.path("a").c_str()));
  {
    OpenTable a(base);
    ASSERT_EQ(ERR_NONE, a.err);
    ASSERT_EQ(0, chdir(d.path("b").c_str()));
    uint32_t r = 0;
    EXPECT_EQ(ERR_NONE, cla_put(&a.pd, order(ta, 900, "late", 900).data(), &r));
    EXPECT_EQ(4u, r);
    ASSERT_EQ(0, chdir(d.dir().c_str()));
    r = 0;
    EXPECT_EQ(ERR_NONE, cla_put(&a.pd, order(ta, 901, "later", 901).data(), &r))
        << "nothing of that name here";
    EXPECT_EQ(ERR_NONE, cla_delete(&a.pd, 1));
  }
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_EQ(fds, open_fd_count()) << "the working folder is let go with the table";
  EXPECT_TRUE(b_before == snapshot(tb)) << "the other folder's table is untouched";
  OpenTable a(ta.data_path());
  EXPECT_EQ("", table_problem(&a.pd));
  EXPECT_EQ(4u, live_records(&a.pd)) << "3 added, two more, one deleted";
}

// Another program holds a lease on the data file (file servers and sync
// tools take them): the system asks it to let go when the table is opened
// for writing. The open waits for that, as a blocking open would, instead
// of failing because it was refused while the holder was asked.
TEST(HostilePaths, AFileUnderAnotherProgramsLeaseOpensOnceTheHolderLetsGo) {
#ifdef _WIN32
  GTEST_SKIP() << "file leases and fork are Linux";
#else
  TempDir d;
  TableMaker t = filled(d.dir(), 2);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) { // asked to let go (SIGIO), it ends, and the lease goes
    int fd = open(t.data_path().c_str(), O_RDONLY);
    int r = fd >= 0 ? fcntl(fd, F_SETLEASE, F_RDLCK) : -1;
    if (write(ready[1], &r, sizeof r) != sizeof r) _exit(1);
    for (;;) pause();
  }
  struct Reaper { // the holder goes whichever way the test ends
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{holder};
  close(ready[1]);
  int r = -1;
  ASSERT_EQ(ssize_t(sizeof r), read(ready[0], &r, sizeof r));
  close(ready[0]);
  if (r != 0) GTEST_SKIP() << "leases are not allowed here";
  OpenTable a(t.data_path());
  ASSERT_EQ(ERR_NONE, a.err);
  EXPECT_EQ(2u, live_records(&a.pd));
#endif
}

#ifdef __linux__
namespace {

// One way another program puts a new file where a table file was. `before`
// runs before the table is opened, `act` between two of its updates; both
// get the table and the folder above the one that holds it.
struct PutInPlace {
  const char *what;
  std::function<void(const TableMaker &, const std::string &)> before, act;
};

// Moves a folder aside and puts a copy of it under its name.
void swap_folder(const std::string &path) {
  namespace fs = std::filesystem;
  ASSERT_EQ(0, std::rename(path.c_str(), (path + ".old").c_str()));
  fs::copy(path + ".old", path, fs::copy_options::recursive);
}

// Fills the event queue of a folder watch past the system's limit, with
// files that have nothing to do with the table.
void flood(const std::string &dir) {
  long limit = 0;
  FILE *f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r");
  if (f) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  ASSERT_GT(limit, 0);
  ASSERT_LT(limit, 1L << 21) << "too large a queue to fill";
  const std::string name = dir + "/flood";
  for (long i = 0; i <= limit / 2 + 64; ++i) {
    int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(0, unlink(name.c_str()));
  }
}

} // namespace

// Where the host follows a table's names by watching their folders, every
// way of putting another file in a table file's place between two updates
// of an open descriptor is seen by its next update: it lands in the new
// files, and a fresh open finds every record through every key. A symbolic
// link on the way is followed by name, as before.
TEST(ReplacedFiles, WatchedNamesSeeEveryWayAFileIsPutInPlace) {
  auto none = [](const TableMaker &, const std::string &) {};
  const std::vector<PutInPlace> cases = {
      {"a key file renamed over", none, [](const TableMaker &t, const std::string &) { replace_by_rename(t.key_path(1)); }},
      {"the data file renamed over from another folder", none,
       [](const TableMaker &t, const std::string &up) {
         write_file(up + "/elsewhere.dat", read_file(t.data_path()));
         ASSERT_EQ(0, std::rename((up + "/elsewhere.dat").c_str(), t.data_path().c_str()));
       }},
      {"a key file removed and written anew", none,
       [](const TableMaker &t, const std::string &) {
         const std::string bytes = read_file(t.key_path(2));
         ASSERT_EQ(0, unlink(t.key_path(2).c_str()));
         write_file(t.key_path(2), bytes);
       }},
      {"the table's folder moved aside and a copy put in its place", none,
       [](const TableMaker &, const std::string &up) { swap_folder(up + "/tbl"); }},
      {"a folder above the table's swapped", none,
       [](const TableMaker &, const std::string &up) { swap_folder(up.substr(0, up.rfind('/'))); }},
      {"another process renamed a key file, then the update", none,
       [](const TableMaker &t, const std::string &) {
         const pid_t child = fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           const std::string tmp = t.key_path(3) + ".new";
           write_file(tmp, read_file(t.key_path(3)));
           _exit(std::rename(tmp.c_str(), t.key_path(3).c_str()) == 0 ? 0 : 1);
         }
         int status = -1;
         ASSERT_EQ(child, waitpid(child, &status, 0));
         ASSERT_EQ(0, status);
       }},
      {"the event queue overflowed before the rename", none,
       [](const TableMaker &t, const std::string &up) {
         flood(up + "/tbl");
         replace_by_rename(t.key_path(1));
       }},
      {"a key file that is a symbolic link, its target renamed over",
       [](const TableMaker &t, const std::string &up) {
         ASSERT_EQ(0, std::rename(t.key_path(2).c_str(), (up + "/k2.real").c_str()));
         ASSERT_EQ(0, symlink((up + "/k2.real").c_str(), t.key_path(2).c_str()));
       },
       [](const TableMaker &, const std::string &up) { replace_by_rename(up + "/k2.real"); }},
  };
  for (const PutInPlace &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string up = d.path("p/q");
    std::filesystem::create_directories(up + "/tbl");
    TableMaker t = filled(up + "/tbl", 6);
    c.before(t, up);
    OpenTable a(t.data_path());
    ASSERT_EQ(ERR_NONE, a.err);
    if (!io_host_watched(a.pd.hfile)) GTEST_SKIP() << "the host does not watch folders on this file system";
    EXPECT_EQ(std::string(c.what).find("symbolic") == std::string::npos, io_host_watched(a.pd.keys[1].hf) == 1);
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 700, "before", 700).data(), &r));
    c.act(t, up);
    r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 800, "after", 800).data(), &r));
    EXPECT_EQ(8u, r);
    EXPECT_EQ(ERR_NONE, cla_delete(&a.pd, 2));
    OpenTable b(t.data_path());
    ASSERT_EQ(ERR_NONE, b.err);
    EXPECT_EQ("", table_problem(&b.pd));
    EXPECT_EQ(8u, uint32_t{b.pd.hdr->numrecs});
    EXPECT_EQ(7u, live_records(&b.pd)) << "6, two added, one deleted";
  }
}

// The kernel queues a rename's event before the rename returns: another
// process renames a fresh copy of a key file over it, says so, and the very
// next update sees it, 200 times in a row. An update that went into a file
// already replaced would be missing from the next copy, and so from the end.
TEST(ReplacedFiles, EveryRenameByAnotherProcessIsSeenByTheNextUpdate) {
  TempDir d;
  TableMaker t = filled(d.dir(), 4);
  OpenTable a(t.data_path());
  ASSERT_EQ(ERR_NONE, a.err);
  const bool watched = io_host_watched(a.pd.keys[0].hf) == 1;
  constexpr int kRounds = 200;
  int go[2], done[2];
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(done));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (read(go[0], &c, 1) != 1) _exit(1);
      replace_by_rename(t.key_path(1));
      if (write(done[1], &c, 1) != 1) _exit(1);
    }
    _exit(0);
  }
  char c = 0;
  for (int i = 0; i < kRounds; ++i) {
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 1000 + i, "round", int16_t(i)).data(), &r));
    ASSERT_EQ(1, write(go[1], &c, 1));
    ASSERT_EQ(1, read(done[0], &c, 1));
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(0, status);
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 5000, "last", 5000).data(), &r));
  OpenTable b(t.data_path());
  EXPECT_EQ("", table_problem(&b.pd));
  EXPECT_EQ(4u + kRounds + 1, live_records(&b.pd));
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  if (!watched) GTEST_SKIP() << "the host does not watch folders on this file system";
}

// A child made by fork inherits the open table and, with it, the queue the
// host reads folder events from. What the child reads there its parent
// would never see: the child must watch with a queue of its own, and the
// parent still sees the rename the child made.
TEST(ReplacedFiles, AChildThatInheritsTheTableLeavesItsParentsEventsAlone) {
  TempDir d;
  TableMaker t = filled(d.dir(), 6);
  OpenTable a(t.data_path());
  ASSERT_EQ(ERR_NONE, a.err);
  if (!io_host_watched(a.pd.hfile)) GTEST_SKIP() << "the host does not watch folders on this file system";
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 700, "parent", 700).data(), &r));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string tmp = t.key_path(1) + ".new";
    write_file(tmp, read_file(t.key_path(1)));
    uint32_t n = 0;
    const bool ok = std::rename(tmp.c_str(), t.key_path(1).c_str()) == 0 &&
                    cla_put(&a.pd, order(t, 701, "child", 701).data(), &n) == ERR_NONE && n == 8;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_EQ(0, status);
  r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 702, "parent again", 702).data(), &r));
  EXPECT_EQ(9u, r);
  OpenTable b(t.data_path());
  EXPECT_EQ("", table_problem(&b.pd));
  EXPECT_EQ(9u, live_records(&b.pd));
}
#endif

#ifdef __linux__
// A relative name is watched from the folder it was taken from, which the
// host holds: after the program changed its working folder, a rename over a
// key file of its table is still seen by the next update.
TEST(ReplacedFiles, ARelativeNameIsWatchedFromTheFolderItWasTakenFrom) {
  TempDir d;
  ASSERT_EQ(0, mkdir(d.path("a").c_str(), 0700));
  TableMaker t = filled(d.path("a"), 3);
  const std::string base = t.data_path().substr(t.data_path().rfind('/') + 1);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(d.path("a").c_str()));
  OpenTable a(base);
  ASSERT_EQ(0, chdir(d.dir().c_str()));
  ASSERT_EQ(ERR_NONE, a.err);
  const bool watched = io_host_watched(a.pd.keys[0].hf) == 1;
  uint32_t r = 0;
  EXPECT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 900, "first", 900).data(), &r));
  replace_by_rename(t.key_path(1));
  r = 0;
  EXPECT_EQ(ERR_NONE, cla_put(&a.pd, order(t, 901, "second", 901).data(), &r));
  ASSERT_EQ(0, chdir(cwd));
  OpenTable b(t.data_path());
  EXPECT_EQ("", table_problem(&b.pd));
  EXPECT_EQ(5u, live_records(&b.pd));
  if (!watched) GTEST_SKIP() << "the host does not watch folders on this file system";
}
#endif

// The scratch file a rebuild builds in: no other open reaches it while it
// is there, and once closed nothing of it is left in the folder. file_id
// tells two scratch files apart and knows one file under two handles.
TEST(ScratchFiles, NoOtherOpenReachesOneAndNoneIsLeftOnceClosed) {
  namespace fs = std::filesystem;
  TempDir d;
  const io_methods *io = io_host();
  int a = 0, b = 0;
  ASSERT_EQ(IO_OK, io->create_scratch(d.path("t.k01").c_str(), &a));
  ASSERT_EQ(IO_OK, io->create_scratch(d.path("t.k01").c_str(), &b));
  EXPECT_LE(3, a);
  const std::string block(1024, 'x');
  unsigned put = 0, got = 0;
  ASSERT_EQ(IO_OK, io->write_at(a, 512, block.data(), 1024, &put));
  std::string back(1024, '\0');
  ASSERT_EQ(IO_OK, io->read_at(a, 512, back.data(), 1024, &got));
  EXPECT_EQ(block, back);
  uint32_t len = 0;
  ASSERT_EQ(IO_OK, io->get_size(a, &len));
  EXPECT_EQ(1536u, len);
  uint64_t dev_a, ino_a, dev_b, ino_b;
  ASSERT_EQ(IO_OK, io->file_id(a, &dev_a, &ino_a));
  ASSERT_EQ(IO_OK, io->file_id(b, &dev_b, &ino_b));
  EXPECT_FALSE(dev_a == dev_b && ino_a == ino_b);
  for (const auto &e : fs::directory_iterator(d.dir())) { // none on Linux; Windows shows the names
    int h = 0;
    EXPECT_NE(IO_OK, io->open(e.path().generic_string().c_str(), 1, &h)) << e.path();
  }
  EXPECT_EQ(IO_OK, io->close(a));
  EXPECT_EQ(IO_OK, io->close(b));
  EXPECT_TRUE(fs::is_empty(d.dir()));

  write_file(d.path("plain"), "x");
  int p = 0, q = 0;
  ASSERT_EQ(IO_OK, io->open(d.path("plain").c_str(), 1, &p));
  ASSERT_EQ(IO_OK, io->open(d.path("plain").c_str(), 0, &q));
  ASSERT_EQ(IO_OK, io->file_id(p, &dev_a, &ino_a));
  ASSERT_EQ(IO_OK, io->file_id(q, &dev_b, &ino_b));
  EXPECT_TRUE(dev_a == dev_b && ino_a == ino_b);
  io->close(p);
  io->close(q);
  EXPECT_NE(IO_OK, io->create_scratch(d.path("no such folder/t.k01").c_str(), &a));
}
