// Pages of a table's files kept from one lock to the next. A long-lived
// descriptor keeps what it read and wrote while the file's watch reports no
// write by anyone else; the old programs that share these tables do not use
// this library, they open the files, lock, write with plain system calls and
// unlock. Whatever call they write with and whatever name they reach the file
// by, the descriptor's next update must work on the bytes on disk. Each
// scenario ends with the outcome check: every key holds exactly the live
// records' (value, record number) pairs, a fresh open agrees on the counters,
// and every record either side added (and nothing either side deleted) is
// there.
#ifdef __linux__
#include "cla_int.h"
#include "cla_io_sys.h"
#include "orders_table.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>; // file name -> bytes


// The orders table with a descriptor held open across every scenario, made
// in `dir` (a temporary folder, or a mount inside one).
struct Family {
  explicit Family(const std::string &folder, const std::function<bool(const std::string &)> &placed = nullptr)
      : dir(folder), t(orders_table(folder)) {
    t.write();
    if (placed && !placed(folder)) throw std::runtime_error("the table files could not be put in place");
    o = std::make_unique<OpenTable>(t.data_path());
  }
  std::string rec(int i) const { return order(t, 100 + i, "n" + std::to_string(i % 5), int16_t(i % 7)); }
  str_cla_filedescr *pd() { return &o->pd; }
  int16_t add(int i) {
    uint32_t r = 0;
    return cla_put(pd(), rec(i).data(), &r);
  }
  // Record number -> i of every live record, through a fresh open.
  std::set<int> live() const {
    OpenTable fresh(t.data_path());
    std::set<int> s;
    for (const auto &e : live_nums(&fresh.pd)) s.insert(e.second - 100);
    return s;
  }
  std::string data_name() const { return fs::path(t.data_path()).filename().string(); }

  std::string dir;
  TableMaker t;
  std::unique_ptr<OpenTable> o;
};

// The bytes every table file holds once another program added the records
// `adds` and deleted record number `del`: worked out on a copy in a folder
// of its own, so that the writer below only puts bytes in place with plain
// calls.
Files other_update(const Family &f, std::initializer_list<int> adds, uint32_t del) {
  TempDir scratch;
  for (const auto &e : table_files(f.dir)) write_file(scratch.path(e.first), e.second);
  {
    OpenTable o(scratch.path(f.data_name()));
    cla_txn_journal(&o.pd, false);
    for (int add : adds) {
      uint32_t r = 0;
      EXPECT_EQ(ERR_NONE, cla_put(&o.pd, f.rec(add).data(), &r));
    }
    EXPECT_EQ(ERR_NONE, cla_delete(&o.pd, del));
  }
  return table_files(scratch.dir());
}

// How the other program puts its bytes in place.
enum class Way { Pwrite, Writev, CutAndRegrow, OpenTruncating, HardLink, Symlink, BoundFolder, Mmap, Rename, Recreate, Overflow, MountOver };

const char *way_name(Way w) {
  static const char *const names[] = {"pwrite", "writev", "ftruncate to 0 and regrow", "open with O_TRUNC", "a second hard link",
                                      "a symbolic link", "a bind of the folder", "mmap MAP_SHARED + msync", "rename of a new file",
                                      "unlink and create anew", "an overflowed queue",
                                      "a file system mounted over the folder"};
  return names[static_cast<int>(w)];
}

// Enters a user and mount namespace of this process's own, where it may
// mount in its temporary folder without touching the system's mounts.
bool private_mounts() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto put = [](const char *p, const std::string &s) {
    std::ofstream o(p);
    o << s;
    return static_cast<bool>(o.flush());
  };
  put("/proc/self/setgroups", "deny");
  return put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool put_all(int fd, const std::string &b, off_t at) {
  return ::pwrite(fd, b.data(), b.size(), at) == static_cast<ssize_t>(b.size());
}

// Runs in the forked child, with nothing but POSIX calls: takes a whole-file
// write lock on every table file (as the old programs do, with the classic
// process locks, which exclude the library's), writes the 512-byte pages that
// differ between `before` and `after` the chosen way, and lets go. Returns
// the exit status: 0 when every call did what it was asked. With
// `data_lock_only` it locks the data file alone, which is all a writer needs
// to keep every other writer out (each takes that lock first).
int write_as_old_program(Way way, const std::string &dir, const Files &before, const Files &after,
                         bool data_lock_only = false) {
  std::string via = dir;
  if (way == Way::BoundFolder) {
    if (!private_mounts()) return 77;
    via = dir + "/bound";
    if (mkdir(via.c_str(), 0700) != 0 || mount(dir.c_str(), via.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
  }
  std::map<std::string, int> locked;
  for (const auto &e : after) {
    const int fd = ::open((dir + "/" + e.first).c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0xFFFFFFFFu;
    const bool data = fs::path(e.first).extension() == ".dat";
    if (fd < 0 || ((data || !data_lock_only) && fcntl(fd, F_SETLKW, &fl) != 0)) return 2;
    locked[e.first] = fd;
  }
  if (way == Way::Overflow) {
    // Rewrites of one byte, each with its own value, alternating between two
    // files so that no event merges with the one before it: more than the
    // queue holds. The update's own events are then lost with the rest.
    long most = 16384;
    if (FILE *q = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
      if (std::fscanf(q, "%ld", &most) != 1) most = 16384;
      std::fclose(q);
    }
    auto a = locked.begin(), b = std::next(a);
    for (long i = 0; i <= most; ++i)
      for (auto it : {a, b}) {
        const std::string &bytes = before.at(it->first);
        if (!put_all(it->second, bytes.substr(0, 1), 0)) return 3;
      }
    way = Way::Pwrite;
  }
  for (const auto &e : after) {
    const std::string &old = before.at(e.first), &now = e.second;
    if (old == now) continue;
    const std::string name = via + "/" + e.first;
    int fd = locked[e.first];
    switch (way) {
    case Way::CutAndRegrow:
      if (ftruncate(fd, 0) != 0 || !put_all(fd, now, 0)) return 3;
      continue;
    case Way::OpenTruncating: {
      const int t = ::open(name.c_str(), O_WRONLY | O_TRUNC);
      if (t < 0 || !put_all(t, now, 0)) return 3;
      ::close(t); // a close of any of the process's descriptors of the file ends its lock: the last write is done
      continue;
    }
    case Way::Rename: {
      const std::string tmp = dir + "/new.tmp";
      write_file(tmp, now);
      if (::rename(tmp.c_str(), name.c_str()) != 0) return 3;
      continue;
    }
    case Way::Recreate:
      if (::unlink(name.c_str()) != 0) return 3;
      write_file(name, now);
      continue;
    case Way::HardLink:
    case Way::Symlink: {
      const std::string other = dir + "/other-name";
      ::unlink(other.c_str());
      if ((way == Way::HardLink ? ::link(name.c_str(), other.c_str()) : ::symlink(name.c_str(), other.c_str())) != 0) return 3;
      fd = ::open(other.c_str(), O_RDWR);
      break;
    }
    case Way::BoundFolder:
      fd = ::open(name.c_str(), O_RDWR);
      break;
    default:
      break;
    }
    if (fd < 0) return 3;
    if (now.size() > old.size() && way == Way::Mmap && ftruncate(fd, static_cast<off_t>(now.size())) != 0) return 3;
    uint8_t *map = nullptr;
    if (way == Way::Mmap) {
      void *m = mmap(nullptr, now.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m == MAP_FAILED) return 3;
      map = static_cast<uint8_t *>(m);
    }
    for (size_t at = 0; at < now.size(); at += 512) {
      const std::string page = now.substr(at, 512);
      if (at < old.size() && old.compare(at, page.size(), page) == 0) continue;
      if (way == Way::Mmap) {
        std::memcpy(map + at, page.data(), page.size());
      } else if (way == Way::Writev) {
        // the page in two pieces, from the descriptor's own offset
        struct iovec iov[2] = {{const_cast<char *>(page.data()), page.size() / 2},
                               {const_cast<char *>(page.data()) + page.size() / 2, page.size() - page.size() / 2}};
        if (lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0 || writev(fd, iov, 2) != static_cast<ssize_t>(page.size())) return 3;
      } else if (!put_all(fd, page, static_cast<off_t>(at))) {
        return 3;
      }
    }
    if (map && (msync(map, now.size(), MS_SYNC) != 0 || munmap(map, now.size()) != 0)) return 3;
    if (way == Way::HardLink || way == Way::Symlink) ::unlink((dir + "/other-name").c_str());
  }
  return 0;
}

// A child process that runs f and exits with its result.
template <class F> int in_child(F f) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(f());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The whole scenario on a table in `folder`: a warm descriptor, another
// program's update written `way`, then the descriptor's own update. "" when
// the outcome holds, "skip: ..." when the system cannot stage it.
std::string scenario(const std::string &folder, Way way, bool need_watch,
                     const std::function<bool(const std::string &)> &placed = nullptr, bool data_lock_only = false) {
  Family f(folder, placed);
  for (int i = 1; i <= 12; ++i)
    if (f.add(i) != ERR_NONE) return "setup add failed";
  if (cla_delete(f.pd(), 2) != ERR_NONE || f.add(13) != ERR_NONE) return "setup failed"; // pages now kept, one slot free
  if (need_watch && !io_host_watched(f.pd()->hfile)) return "skip: this file system is not watched";
  // Through a mapping nothing grows (a file grown is cut to length, which
  // the watch sees); otherwise the second record added lengthens the data file.
  const Files before = table_files(folder),
              after = way == Way::Mmap ? other_update(f, {600}, 5) : other_update(f, {600, 601}, 5);
  // A mount is made by this process (in its private mount namespace): the
  // folder's names then lead to the other program's copies on a new mount.
  const int rc = way == Way::MountOver ? mount("none", folder.c_str(), "tmpfs", 0, nullptr) != 0 ? 77 : [&] {
    for (const auto &e : after) write_file(folder + "/" + e.first, e.second);
    return 0;
  }()
                                       : in_child([&] { return write_as_old_program(way, folder, before, after, data_lock_only); });
  if (rc == 77) return "skip: no private mount namespace here";
  if (rc != 0) return "the other program's writes failed: " + std::to_string(rc);
  if (table_files(folder) != after) return "the other program's bytes are not on disk";
  // This descriptor's next update, on what the other program left.
  const int16_t e1 = f.add(14), e2 = cla_delete(f.pd(), 7);
  std::string problem;
  if (way != Way::Rename && way != Way::Recreate && way != Way::MountOver && (e1 != ERR_NONE || e2 != ERR_NONE))
    problem += "update refused: " + std::to_string(e1) + "/" + std::to_string(e2) + "; ";
  if (std::string p = table_problem(f.pd()); !p.empty()) problem += "descriptor: " + p + "; ";
  OpenTable fresh(f.t.data_path());
  if (std::string p = table_problem(&fresh.pd); !p.empty()) problem += "fresh open: " + p + "; ";
  std::set<int> want = {1, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 600};
  if (way != Way::Mmap) want.insert(601);
  if (e1 == ERR_NONE) want.insert(14);
  if (e2 == ERR_NONE) want.erase(7);
  const std::set<int> got = f.live();
  if (got != want) {
    problem += "live records:";
    for (int i : got) problem += " " + std::to_string(i);
  }
  return problem;
}

} // namespace

// Every way a plain program can change the bytes of a file the descriptor
// keeps: the change is seen by the descriptor's next update.
TEST(KeptPages, AnotherProgramsWritesAreSeenWhateverCallOrNameTheyGoThrough) {
  for (Way w : {Way::Pwrite, Way::Writev, Way::CutAndRegrow, Way::OpenTruncating, Way::HardLink, Way::Symlink,
                Way::BoundFolder, Way::Rename, Way::Recreate, Way::Overflow}) {
    TempDir d;
    const std::string p = scenario(d.dir(), w, true);
    if (p.rfind("skip:", 0) == 0) {
      std::printf("%s: %s\n", way_name(w), p.c_str());
      continue;
    }
    EXPECT_EQ("", p) << way_name(w);
  }
}

// An update reads the queue of events once, right after the data file's
// lock is granted, whatever it then locks and looks at (the names of every
// file, the journal, the pages kept of the key files it locks after). The
// read still answers for the whole family: another program that locks the
// data file alone, and then writes the key files or puts new ones in their
// place, is seen by the next update.
TEST(KeptPages, AnUpdateReadsTheQueueOnceAndStillSeesWritesMadeUnderTheDataFilesLock) {
  {
    TempDir d;
    Family f(d.dir());
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(ERR_NONE, f.add(i));
    if (!io_host_watched(f.pd()->hfile)) GTEST_SKIP() << "the host does not watch folders on this file system";
    const uint64_t before = io_host_queue_reads();
    ASSERT_EQ(ERR_NONE, f.add(20));
    ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), 3));
    uint32_t r = 5;
    ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 105, "renamed", 5).data(), &r)); // a rewrite
    ASSERT_EQ(ERR_NONE, f.add(21));
    EXPECT_EQ(before + 4, io_host_queue_reads());
    EXPECT_EQ("", table_problem(f.pd()));
  }
  for (Way w : {Way::Pwrite, Way::Rename, Way::Recreate}) {
    TempDir d;
    const std::string p = scenario(d.dir(), w, true, nullptr, true);
    if (p.rfind("skip:", 0) == 0) GTEST_SKIP() << p;
    EXPECT_EQ("", p) << way_name(w);
  }
}

// A write through a shared mapping makes no event on the file's watch, so
// the pages kept answer the next lock with what the file held before: the
// descriptor's next update puts its key entries into a stale copy of a node
// and leaves key 1 out of step with the records. Disabled until pages are
// no longer trusted on a watch alone.
TEST(KeptPages, DISABLED_AnotherProgramsWritesThroughASharedMappingAreSeen) {
  TempDir d;
  const std::string p = scenario(d.dir(), Way::Mmap, true);
  if (p.rfind("skip:", 0) == 0) GTEST_SKIP() << p;
  EXPECT_EQ("", p);
}

// With the keeping turned off (as a user whose tools write the tables
// through mappings does), the same writes are seen by the next update.
TEST(KeptPages, WithoutKeptPagesAnotherProgramsWritesThroughASharedMappingAreSeen) {
  TempDir d;
  cla_set_keep_pages(0);
  const std::string p = scenario(d.dir(), Way::Mmap, true);
  cla_set_keep_pages(1);
  if (p.rfind("skip:", 0) == 0) GTEST_SKIP() << p;
  EXPECT_EQ("", p);
}

// f() in a child in a private mount namespace (where it may mount inside
// the test's temporary folder); what it returns ("" when all held).
std::string with_mounts(const std::function<std::string()> &f) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const int rc = in_child([&] {
    ::close(fds[0]);
    const std::string p = private_mounts() ? f() : "skip: no private mount namespace here";
    return ::write(fds[1], p.data(), p.size()) == static_cast<ssize_t>(p.size()) ? 0 : 2;
  });
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return rc == 0 ? out : "the child failed: " + std::to_string(rc) + " " + out;
}

// A file system whose every change this kernel does not vouch for (here
// ramfs, which is not on the list of local ones) keeps no pages: a write the
// watch cannot see, through a shared mapping, is seen by the next update.
// The same holds when only the files lie there, each mounted over its name in
// a folder on a local disk.
TEST(KeptPages, FilesOnAMountWhoseWatchIsNotTrustedKeepNoPages) {
  TempDir d;
  const std::string p = with_mounts([&] {
    const std::string ram = d.path("ram");
    if (mkdir(ram.c_str(), 0700) != 0 || mount("none", ram.c_str(), "ramfs", 0, nullptr) != 0)
      return std::string("skip: ramfs cannot be mounted here");
    return scenario(ram, Way::Mmap, false);
  });
  if (p.rfind("skip:", 0) == 0) GTEST_SKIP() << p;
  EXPECT_EQ("", p);
}

// A file system mounted over the table's folder between two updates puts
// other files under the same names: the next update works on those.
TEST(KeptPages, AFileSystemMountedOverTheFolderIsSeen) {
  TempDir d;
  const std::string p = with_mounts([&] {
    const std::string folder = d.path("t");
    if (mkdir(folder.c_str(), 0700) != 0) return std::string("no folder");
    return scenario(folder, Way::MountOver, true);
  });
  if (p.rfind("skip:", 0) == 0) GTEST_SKIP() << p;
  EXPECT_EQ("", p);
}

TEST(KeptPages, FilesMountedOneByOneFromAnUntrustedMountKeepNoPages) {
  TempDir d;
  const std::string p = with_mounts([&] {
    const std::string ram = d.path("ram"), local = d.path("local");
    if (mkdir(ram.c_str(), 0700) != 0 || mkdir(local.c_str(), 0700) != 0 ||
        mount("none", ram.c_str(), "ramfs", 0, nullptr) != 0)
      return std::string("skip: ramfs cannot be mounted here");
    // each table file moved to the mount and mounted back over its own name
    auto placed = [&](const std::string &dir) {
      for (const auto &e : table_files(dir)) {
        const std::string there = ram + "/" + e.first, here = dir + "/" + e.first;
        write_file(there, e.second);
        if (mount(there.c_str(), here.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
      }
      return true;
    };
    return scenario(local, Way::Mmap, false, placed);
  });
  if (p.rfind("skip:", 0) == 0) GTEST_SKIP() << p;
  EXPECT_EQ("", p);
}

// Two programs of this library take turns on the table, each from a
// descriptor held open throughout: each adds a record and deletes the one the
// other added last, so every update works on pages the other just wrote.
TEST(KeptPages, TwoProgramsOfThisLibraryTakingTurnsSeeEachOthersUpdates) {
  TempDir d;
  Family f(d.dir());
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(ERR_NONE, f.add(i));
  int to_child[2], to_parent[2];
  ASSERT_EQ(0, pipe(to_child));
  ASSERT_EQ(0, pipe(to_parent));
  constexpr int kRounds = 12;
  struct Turn {
    int added;     // the i of the record this side added, 0: none
    uint32_t rec;  // its record number
  };
  // One side's turn: add record `i` (into the slot the other freed last),
  // then delete the record the other added last.
  auto turn = [&](str_cla_filedescr *pd, const Turn &theirs, int i, Turn *mine) {
    mine->added = i;
    mine->rec = 0;
    if (cla_put(pd, f.rec(i).data(), &mine->rec) != ERR_NONE) return false;
    return (!theirs.added || cla_delete(pd, theirs.rec) == ERR_NONE) && table_problem(pd).empty();
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    OpenTable other(f.t.data_path());
    Turn theirs{}, mine{};
    for (int k = 0; k < kRounds; ++k) {
      if (::read(to_child[0], &theirs, sizeof theirs) != sizeof theirs) _exit(2);
      if (!turn(&other.pd, theirs, 400 + k, &mine)) _exit(3);
      if (::write(to_parent[1], &mine, sizeof mine) != sizeof mine) _exit(2);
    }
    _exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  std::set<int> want;
  for (int i = 1; i <= 10; ++i) want.insert(i);
  Turn theirs{}, mine{};
  bool ok = true;
  for (int k = 0; ok && k < kRounds; ++k) {
    ok = turn(f.pd(), theirs, 200 + k, &mine);
    if (theirs.added) want.erase(theirs.added);
    want.insert(mine.added);
    ok = ok && ::write(to_child[1], &mine, sizeof mine) == sizeof mine &&
         ::read(to_parent[0], &theirs, sizeof theirs) == sizeof theirs;
    want.erase(mine.added);
    want.insert(theirs.added);
  }
  ::close(to_child[1]);
  ::close(to_parent[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("", table_problem(f.pd()));
  EXPECT_EQ(want, f.live());
  OpenTable fresh(f.t.data_path());
  EXPECT_EQ("", table_problem(&fresh.pd));
  EXPECT_EQ(uint32_t{f.pd()->hdr->numrecs}, uint32_t{fresh.pd.hdr->numrecs}); // values: the header is packed
  EXPECT_EQ(uint32_t{f.pd()->hdr->numdels}, uint32_t{fresh.pd.hdr->numdels});
}

// A file found written by another program goes unwatched for a while and is
// watched and kept again after enough of this program's updates alone; the
// pages kept from then on go just the same at the next other writer.
TEST(KeptPages, PagesKeptAgainAfterAQuietSpellGoAtTheNextOtherWriter) {
  TempDir d;
  Family f(d.dir());
  std::set<int> want;
  int next = 1;
  for (; next <= 12; ++next) {
    ASSERT_EQ(ERR_NONE, f.add(next));
    want.insert(next);
  }
  for (int round = 0; round < 2; ++round) {
    // the other program adds a record and deletes the one in the lowest slot
    std::map<uint32_t, int32_t> nums;
    {
      OpenTable fresh(f.t.data_path());
      nums = live_nums(&fresh.pd);
    }
    ASSERT_FALSE(nums.empty());
    const Files before = table_files(d.dir()), after = other_update(f, {next}, nums.begin()->first);
    ASSERT_EQ(0, in_child([&] { return write_as_old_program(Way::Pwrite, d.dir(), before, after); })) << round;
    want.insert(next++);
    want.erase(nums.begin()->second - 100);
    // then this program alone, long enough for its files to be watched again
    for (int k = 0; k < 300; ++k, ++next) {
      ASSERT_EQ(ERR_NONE, f.add(next)) << round << " " << k;
      want.insert(next);
    }
    ASSERT_EQ("", table_problem(f.pd())) << round;
  }
  EXPECT_EQ(want, f.live());
}

// Two descriptors of one program on the same files share one watch of each
// file: what one writes must still drop what the other kept.
TEST(KeptPages, TwoDescriptorsOfOneProgramTakingTurnsSeeEachOthersUpdates) {
  TempDir d;
  Family f(d.dir());
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(ERR_NONE, f.add(i));
  OpenTable second(f.t.data_path());
  str_cla_filedescr *side[2] = {f.pd(), &second.pd};
  std::set<int> want;
  for (int i = 1; i <= 10; ++i) want.insert(i);
  int last = 0;
  uint32_t last_rec = 0;
  for (int k = 0; k < 12; ++k) {
    // add into the slot the other freed, then delete what the other added
    str_cla_filedescr *pd = side[k % 2];
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(pd, f.rec(200 + k).data(), &r)) << k;
    if (last) {
      ASSERT_EQ(ERR_NONE, cla_delete(pd, last_rec)) << k;
    }
    want.erase(last);
    want.insert(last = 200 + k);
    last_rec = r;
  }
  for (str_cla_filedescr *pd : side) EXPECT_EQ("", table_problem(pd));
  EXPECT_EQ(want, f.live());
}
// Inside a transaction a key node is read with the nodes around it, and the
// host keeps that whole run too, to answer the next lock's reads from
// memory. Another program's writes between two transactions must still be
// seen by the second, whichever of those runs they fall in.
TEST(KeptPages, TransactionsReadingNodesInRunsSeeAnotherProgramsWrites) {
  TempDir d;
  Family f(d.dir());
  std::set<int> want;
  auto transaction = [&](int from, int to, uint32_t del) {
    if (cla_begin(f.pd()) != ERR_NONE) return false;
    for (int i = from; i <= to; ++i) {
      if (f.add(i) != ERR_NONE) return false;
      want.insert(i);
    }
    if (del && cla_delete(f.pd(), del) != ERR_NONE) return false;
    return cla_commit(f.pd()) == ERR_NONE;
  };
  for (int i = 1; i <= 600; i += 100) ASSERT_TRUE(transaction(i, i + 99, 0)) << i; // keys of several runs each
  ASSERT_TRUE(io_host_watched(f.pd()->hfile));
  std::map<uint32_t, int32_t> nums;
  {
    OpenTable fresh(f.t.data_path());
    nums = live_nums(&fresh.pd);
  }
  const auto low = *nums.begin(), mid = *std::next(nums.begin(), 300);
  const Files before = table_files(d.dir()), after = other_update(f, {900, 901, 902}, low.first);
  ASSERT_EQ(0, in_child([&] { return write_as_old_program(Way::Pwrite, d.dir(), before, after); }));
  want.insert({900, 901, 902});
  want.erase(low.second - 100);
  ASSERT_TRUE(transaction(700, 799, mid.first));
  want.erase(mid.second - 100);
  EXPECT_EQ("", table_problem(f.pd()));
  OpenTable fresh(f.t.data_path());
  EXPECT_EQ("", table_problem(&fresh.pd));
  EXPECT_EQ(want, f.live());
}
#endif
