// Updates and key file creation on a real file system that fills up: a
// small tmpfs mounted in a private mount namespace (`unshare -m`), filled so
// that only a given room is left, swept over that room. After the disk is
// full, every record acknowledged before is still found through every key
// by its own value and record number, the refused add left nothing behind,
// every key passes key_verify, and a failed key file creation leaves no file
// (the next keycheck offers to create it again). Where mounting is not
// allowed (no root, no user namespaces) the tests skip with a message.
//
// Also, in the same way, a table on a file system whose changes the host
// does not trust its folder watches to see, and mounts made over an open
// table's folder, a folder above it, or one of its files.
//
// Each test runs itself again inside the namespace: the outer run mounts
// and re-executes this program with CLA_SMALL_DISK naming the mount.
#include "cla_io_sys.h"
#include "clalib.h"
#include "family_check.h"
#include "orders_table.h"
#include "per_handle_io.h"
#include "run_tool.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char *const kEnv = "CLA_SMALL_DISK";

// Mounts: a 2 MiB tmpfs, and a ramfs (no size, but a file system the host
// does not watch folders on).
const char *const kSmallDisk = "-t tmpfs -o size=2m tmpfs";
const char *const kRamfs = "-t ramfs ramfs";

// Runs the current test again in a private mount namespace over a fresh
// mount. false (with *why) when that is not allowed here.
bool run_inside(const char *mount, std::string *why) {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    *why = "cannot find this program";
    return false;
  }
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  TempDir mnt;
  const std::string script = std::string("mount ") + mount + " '" + mnt.dir() + "' || exit 77\n" +
                             kEnv + "='" + mnt.dir() + "' exec '" + exe + "' --gtest_filter=" + filter;
  ToolResult r = run_tool("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script});
  if (r.status == 77 || r.out.find("[==========]") == std::string::npos) {
    *why = r.err.empty() ? "status " + std::to_string(r.status) : r.err;
    return false;
  }
  EXPECT_EQ(0, r.status) << r.out << r.err;
  // The figures of the inner run.
  for (size_t at = r.out.find("[ disk ]"); at != std::string::npos; at = r.out.find("[ disk ]", at + 1))
    std::printf("%s\n", r.out.substr(at, r.out.find('\n', at) - at).c_str());
  return true;
}

// Outside the namespace: runs the test inside, or skips it where that is
// not allowed.
void run_inside_or_skip(const char *mount = kSmallDisk) {
  std::string why;
  if (!run_inside(mount, &why)) GTEST_SKIP() << "cannot mount a file system here: " << why;
}

// Fills the file system of dir so that about `room` bytes stay free.
void fill_leaving(const std::string &dir, long room) {
  const std::string f = dir + "/filler";
  int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(65536, 'x');
  long total = 0;
  for (size_t chunk : {block.size(), size_t{512}})
    for (ssize_t w; (w = ::write(fd, block.data(), chunk)) > 0;) total += w;
  ASSERT_EQ(0, ftruncate(fd, total > room ? total - room : 0));
  ::close(fd);
}

void empty_dir(const std::string &dir) {
  for (const auto &e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
}

// NUM unique; NAME with duplicates and 120-byte values (four entries a
// node), so adds split nodes and make the key files grow quickly.
TableMaker wide_table(const std::string &dir) {
  TableMaker m(dir, "t.dat");
  m.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 120);
  m.key("BYNUM", {1}, 0).key("BYNAME", {2}, KEY_DUPSW);
  m.write();
  return m;
}

std::string wide_rec(const TableMaker &m, int i) {
  std::string r = m.blank();
  m.set_long(r, 1, i);
  m.set_text(r, 2, "name " + std::to_string((i * 7919) % 1000));
  return r;
}

// Record number -> slot bytes of the live records.
std::map<uint32_t, std::string> live(const str_cla_filedescr *pd) {
  std::map<uint32_t, std::string> out;
  std::string b(pd->hdr->reclen, '\0');
  for (uint32_t r = 1; r <= pd->hdr->numrecs; ++r)
    if (dat_recget_phys(pd, r, b.data()) == ERR_NONE) out[r] = b;
  return out;
}

} // namespace

TEST(SmallDisk, AddsOnAFillingDiskKeepEveryAcknowledgedRecord) {
  const char *dir = std::getenv(kEnv); // the small disk, inside the namespace
  if (!dir) return run_inside_or_skip();
  int runs = 0, refused = 0, acked = 0, wrong = 0;
  for (int prefill : {0, 45, 130}) {
    for (long room = 0; room <= 40 * 1024; room += 4096) {
      SCOPED_TRACE("prefill " + std::to_string(prefill) + " room " + std::to_string(room));
      ++runs;
      empty_dir(dir);
      TableMaker m = wide_table(dir);
      std::map<uint32_t, std::string> want;
      {
        OpenTable o(m.data_path());
        for (int i = 1; i <= prefill; ++i) {
          uint32_t r = 0;
          ASSERT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, i).data(), &r));
          want[r] = wide_rec(m, i);
        }
        fill_leaving(dir, room);
        int16_t err = ERR_NONE;
        for (int i = prefill + 1; i <= prefill + 3000 && err == ERR_NONE; ++i) {
          uint32_t r = 0;
          err = cla_put(&o.pd, wide_rec(m, i).data(), &r);
          if (err == ERR_NONE) {
            want[r] = wide_rec(m, i);
            ++acked;
          }
        }
        EXPECT_TRUE(err == ERR_WRITE || err == ERR_READ) << "the disk filled up: " << err;
        refused += err != ERR_NONE;
      }
      OpenTable o(m.data_path());
      const std::string problem = table_problem(&o.pd);
      const bool same = live(&o.pd) == want;
      EXPECT_EQ("", problem);
      EXPECT_TRUE(same) << "the live records are not exactly the acknowledged ones";
      // With room again, the table takes the add it refused.
      std::remove((std::string(dir) + "/filler").c_str());
      uint32_t r = 0;
      EXPECT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, 99999).data(), &r));
      EXPECT_EQ("", table_problem(&o.pd));
      if (!problem.empty() || !same) ++wrong;
    }
  }
  std::printf("[ disk ] %d runs (room 0 to 40 KiB, 3 table sizes): %d adds acknowledged, %d refused "
              "for lack of room; %d wrong results\n",
              runs, acked, refused, wrong);
  EXPECT_EQ(0, wrong);
}

#ifdef CLA_TOOL_KEYCHECK
TEST(SmallDisk, KeycheckCreatingAKeyFileOnAFullDiskLeavesNoFile) {
  const char *dir = std::getenv(kEnv); // the small disk, inside the namespace
  if (!dir) return run_inside_or_skip();
  TempDir cwd; // keycheck's alloc.log goes here, off the small disk
  for (long room : {0L, 4096L, 8192L}) {
    SCOPED_TRACE("room " + std::to_string(room));
    empty_dir(dir);
    TableMaker m = wide_table(dir);
    {
      OpenTable o(m.data_path());
      for (int i = 1; i <= 300; ++i) {
        uint32_t r = 0;
        ASSERT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, i).data(), &r));
      }
    }
    ASSERT_GT(file_size(m.key_path(2)), 16 * 1024) << "the key file must not fit the room";
    std::remove(m.key_path(2).c_str());
    const std::string data = read_file(m.data_path());
    fill_leaving(dir, room);
    ToolResult r = run_tool(CLA_TOOL_KEYCHECK, {m.data_path()}, "y", cwd.dir());
    EXPECT_NE(0, r.status) << r.out;
    EXPECT_FALSE(file_exists(m.key_path(2))) << "a failed creation removes its file";
    EXPECT_EQ(data, read_file(m.data_path()));
    std::remove((std::string(dir) + "/filler").c_str());
    // The next run offers to create it again, and with room it succeeds.
    r = run_tool(CLA_TOOL_KEYCHECK, {m.data_path()}, "y", cwd.dir());
    EXPECT_NE(std::string::npos, r.out.find("Can't open file for key 2")) << r.out;
    EXPECT_EQ(0, r.status) << r.out;
    r = run_tool(CLA_TOOL_KEYCHECK, {m.data_path()}, "", cwd.dir());
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("not match")) << r.out;
  }
}
#endif

// On a file system the host does not trust its folder watches to see every
// change of (ramfs stands here for network and FUSE file systems), names are
// looked up at every family lock: a key file renamed over between two adds
// is followed, and a fresh open finds both records through every key.
TEST(UnwatchedFileSystem, ARenameOverAKeyFileIsFollowedByName) {
  const char *dir = std::getenv(kEnv); // the ramfs, inside the namespace
  if (!dir) return run_inside_or_skip(kRamfs);
  TableMaker m = wide_table(dir);
  OpenTable o(m.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  EXPECT_EQ(0, io_host_watched(o.pd.hfile));
  EXPECT_EQ(0, io_host_watched(o.pd.keys[0].hf));
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, 1).data(), &r));
  const std::string tmp = m.key_path(1) + ".new";
  write_file(tmp, read_file(m.key_path(1)));
  ASSERT_EQ(0, std::rename(tmp.c_str(), m.key_path(1).c_str()));
  r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, 2).data(), &r));
  OpenTable b(m.data_path());
  EXPECT_EQ("", table_problem(&b.pd));
  EXPECT_EQ(2u, live(&b.pd).size());
}

// Where the watches are not trusted, every lock reads the journal's head
// once to learn whether an update is under way, and the done mark is a
// write like the journal itself.
TEST(UnwatchedFileSystem, EveryLockReadsTheJournalOnce) {
  const char *dir = std::getenv(kEnv);
  if (!dir) return run_inside_or_skip(kRamfs);
  TableMaker m = wide_table(dir);
  OpenTable o(m.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, 1).data(), &r)); // makes the journal
  const int jh = per_handle_io::fd_of(std::string(dir) + "/" + std::filesystem::path(m.data_path()).stem().string() + ".jnl");
  ASSERT_GT(jh, 0);
  per_handle_io::Installed io;
  for (int i = 2; i <= 6; ++i) {
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, i).data(), &(r = 0)));
    ASSERT_EQ(ERR_NONE, cla_lockfamily(&o.pd, 1));
    ASSERT_EQ(ERR_NONE, cla_lockfamily(&o.pd, 0));
  }
  EXPECT_EQ(10, per_handle_io::reads[jh]);
  EXPECT_EQ(10, per_handle_io::writes[jh]);
}

// A mount makes no event in any folder's queue: a copy of the table bind
// mounted over its folder, over the folder above, or over one key file
// after a program opened it must still be seen by that program's next add,
// which lands in the files a fresh open finds under those names. Otherwise
// the add is acknowledged into files nobody can reach any more.
TEST(MountsOverATable, AnAddAfterAMountLandsInTheFilesTheNamesLeadTo) {
  const char *dir = std::getenv(kEnv); // a tmpfs, whose folders the host watches
  if (!dir) return run_inside_or_skip();
  struct Case {
    const char *what;
    const char *over; // the mount point, under dir
    const char *copy; // what is mounted there, under dir
  };
  const Case cases[] = {
      {"the table's folder", "up/tbl", "copy/up/tbl"},
      {"the folder above it", "up", "copy/up"},
      {"a key file", "up/tbl/t.k01", "copy/up/tbl/t.k01"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    empty_dir(dir);
    const std::string top(dir);
    std::filesystem::create_directories(top + "/up/tbl");
    TableMaker m(top + "/up/tbl", "t.dat");
    m.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 120);
    m.key("BYNUM", {1}, 0).key("BYNAME", {2}, KEY_DUPSW);
    m.write();
    OpenTable o(m.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    ASSERT_EQ(1, io_host_watched(o.pd.keys[0].hf));
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, 1).data(), &r));
    std::filesystem::create_directories(top + "/copy");
    std::filesystem::copy(top + "/up", top + "/copy/up", std::filesystem::copy_options::recursive);
    const std::string over = top + "/" + c.over;
    ASSERT_EQ(0, ::mount((top + "/" + c.copy).c_str(), over.c_str(), nullptr, MS_BIND, nullptr))
        << std::strerror(errno);
    r = 0;
    EXPECT_EQ(ERR_NONE, cla_put(&o.pd, wide_rec(m, 2).data(), &r));
    {
      OpenTable b(m.data_path());
      ASSERT_EQ(ERR_NONE, b.err);
      EXPECT_EQ("", table_problem(&b.pd));
      EXPECT_EQ(2u, live(&b.pd).size()) << "the add went under the mount";
    }
    cla_close(&o.pd);
    ASSERT_EQ(0, ::umount(over.c_str()));
  }
}
