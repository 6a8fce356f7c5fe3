// cla rebuild and cla check while other programs have the table open and
// write to it: the rebuilt key reaches every open handle (it is written
// into the key file itself), nothing acknowledged is lost, and a link
// swapped in while the tool runs never turns it onto another file (a link
// that stays put is in cla_tool_test.cpp, which Windows runs too).
#ifdef CLA_TOOL_CLA
#include "cla_io.h"
#include "orders_table.h"
#include "run_tool.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

ToolResult cla(const std::vector<std::string> &args, const std::string &cwd) {
  return run_tool(CLA_TOOL_CLA, args, "", cwd);
}

struct stat stat_of(const std::string &p, bool follow = true) {
  struct stat st {};
  EXPECT_EQ(0, follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) << p;
  return st;
}

// The records of a table as (record number -> NUM), read from the slots.
std::map<uint32_t, int32_t> live_nums(const std::string &data) {
  OpenTable o(data);
  EXPECT_EQ(ERR_NONE, o.err);
  return o.err != ERR_NONE ? std::map<uint32_t, int32_t>{} : live_nums(&o.pd);
}

// What a fresh open of the table finds wrong ("" when nothing).
std::string fresh_problem(const std::string &data) {
  OpenTable o(data);
  if (o.err != ERR_NONE) return "cannot open: " + std::to_string(o.err);
  return table_problem(&o.pd);
}

} // namespace

TEST(ClaLive, AnApplicationHoldingTheTableOpenWritesIntoTheRebuiltKeys) {
  TempDir d;
  TableMaker t = filled_orders(d.dir(), 300);
  OpenTable app(t.data_path()); // opened before the rebuild, used after it
  ASSERT_EQ(ERR_NONE, app.err);
  const struct stat before = stat_of(t.key_path(1));
  ToolResult r = cla({"rebuild", "tst.dat"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  const struct stat after = stat_of(t.key_path(1));
  EXPECT_EQ(before.st_ino, after.st_ino); // the same file, not a new one
  EXPECT_EQ(before.st_mode, after.st_mode);

  // The application adds, rewrites and deletes through its old handles.
  uint32_t added = 0;
  std::string rec = order(t, 5000, "added after", 3);
  ASSERT_EQ(ERR_NONE, cla_put(&app.pd, rec.data(), &added));
  uint32_t moved = 10;
  rec = order(t, 6000, "moved after", 4);
  ASSERT_EQ(ERR_NONE, cla_put(&app.pd, rec.data(), &moved));
  ASSERT_EQ(ERR_NONE, cla_delete(&app.pd, 20));
  // Every key of a fresh open holds exactly the live records, by their own
  // (value, record number) pairs, the added one among them.
  EXPECT_EQ("", fresh_problem(t.data_path()));
  ToolResult c = cla({"check", "tst.dat"}, d.dir());
  EXPECT_EQ(0, c.status) << c.out;
}

TEST(ClaLive, EightWritersAndRebuildsLoseNothing) {
  constexpr int kWriters = 8, kAdds = 120;
  TempDir d;
  TableMaker t = filled_orders(d.dir(), 50);
  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> kids;
  for (int c = 1; c <= kWriters; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char b;
      while (read(start[0], &b, 1) > 0) {
      }
      // The default lock policy, as applications have it.
      OpenTable o(t.data_path());
      if (o.err != ERR_NONE) _exit(2);
      std::ofstream out(d.path("acked" + std::to_string(c)));
      for (int i = 0; i < kAdds; ++i) {
        int32_t num = c * 100000 + i;
        std::string rec = order(t, num, "w" + std::to_string(c), static_cast<int16_t>(i % 9));
        uint32_t r = 0;
        if (cla_put(&o.pd, rec.data(), &r) != ERR_NONE) _exit(3);
        out << r << " " << num << std::endl;
        if (i % 10 == 9) {
          std::string back(o.pd.hdr->reclen, '\0');
          if (dat_recget_phys(&o.pd, r, back.data()) != ERR_NONE) _exit(4);
        }
      }
      _exit(out ? 0 : 5);
    }
    kids.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  std::string errs;
  for (int i = 0; i < 4; ++i) {
    ToolResult r = cla({"rebuild", "tst.dat"}, d.dir());
    if (r.status != 0) errs += r.err;
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "writer " << pid;
  }
  EXPECT_EQ("", errs);
  std::map<uint32_t, int32_t> acked;
  for (uint32_t r = 1; r <= 50; ++r) acked[r] = static_cast<int32_t>(r);
  for (int c = 1; c <= kWriters; ++c) {
    std::ifstream in(d.path("acked" + std::to_string(c)));
    uint32_t r;
    int32_t num;
    while (in >> r >> num) EXPECT_TRUE(acked.emplace(r, num).second) << "record " << r << " twice";
  }
  EXPECT_EQ(acked, live_nums(t.data_path()));
  EXPECT_EQ("", fresh_problem(t.data_path()));
  EXPECT_EQ(0, cla({"check", "tst.dat"}, d.dir()).status);
}

TEST(ClaLive, ACleanTableChecksCleanWhileOtherProgramsWrite) {
  // Writers add, rewrite and delete all through the checks; a pass without
  // the lock sees their changes half made, and only what holds under the
  // lock may be reported.
  constexpr int kWriters = 4, kChecks = 20;
  TempDir d;
  TableMaker t = filled_orders(d.dir(), 400);
  const std::string stop = d.path("stop");
  std::vector<pid_t> kids;
  for (int c = 1; c <= kWriters; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OpenTable o(t.data_path());
      if (o.err != ERR_NONE) _exit(2);
      std::vector<uint32_t> mine;
      // An application does other work between its updates: a short pause.
      for (int i = 0; ::access(stop.c_str(), F_OK) != 0; ++i, usleep(500)) {
        std::string rec = order(t, c * 1000000 + i, "w" + std::to_string(i % 13), static_cast<int16_t>(i % 7));
        uint32_t r = 0;
        if (mine.size() < 20 || i % 3 == 0) {
          if (cla_put(&o.pd, rec.data(), &r) != ERR_NONE) _exit(3);
          mine.push_back(r);
        } else if (i % 3 == 1) {
          r = mine[static_cast<size_t>(i) % mine.size()];
          if (cla_put(&o.pd, rec.data(), &r) != ERR_NONE) _exit(4);
        } else {
          const size_t at = static_cast<size_t>(i) % mine.size();
          if (cla_delete(&o.pd, mine[at]) != ERR_NONE) _exit(5);
          mine.erase(mine.begin() + static_cast<long>(at));
        }
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  int clean = 0;
  std::string first_bad;
  for (int i = 0; i < kChecks; ++i) {
    ToolResult r = cla({"check", "tst.dat"}, d.dir());
    if (r.status == 0)
      ++clean;
    else if (first_bad.empty())
      first_bad = r.out + r.err;
  }
  write_file(stop, "");
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "writer " << pid;
  }
  EXPECT_EQ(kChecks, clean) << first_bad;
  EXPECT_EQ("", fresh_problem(t.data_path()));
}

TEST(ClaLive, ASymlinkSwappedInNeverTurnsTheRebuildOntoAnotherFile) {
  // Someone who may write the folder keeps putting a link to a file of
  // theirs (here a stand-in for one the rebuilder must never change) in
  // place of the key file and back. Every rebuild either writes the real
  // key file or refuses; the other file stays as it was.
  TempDir d;
  TableMaker t = filled_orders(d.dir(), 200);
  const std::string key = t.key_path(1), keep = d.path("keep.k01"), link = d.path("swap.lnk");
  const std::string victim = d.path("victim");
  write_file(victim, std::string(4096, 'v'));
  ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
  ASSERT_EQ(0, ::link(key.c_str(), keep.c_str())); // the real key file's second name
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string back = d.path("back.tmp");
    while (!stop) {
      ::unlink(link.c_str());
      if (::symlink("victim", link.c_str()) == 0) ::rename(link.c_str(), key.c_str());
      std::this_thread::yield();
      ::unlink(back.c_str());
      if (::link(keep.c_str(), back.c_str()) == 0) ::rename(back.c_str(), key.c_str());
      std::this_thread::yield();
    }
  });
  int ok = 0, refused = 0;
  for (int i = 0; i < 60; ++i) {
    ToolResult r = cla({"rebuild", "tst.dat", "--key", "1"}, d.dir());
    (r.status == 0 ? ok : refused)++;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(std::string(4096, 'v'), read_file(victim));
  EXPECT_EQ(0600u, stat_of(victim).st_mode & 07777);
  // The real key file is sound and complete whatever happened.
  ASSERT_EQ(0, std::rename(keep.c_str(), key.c_str()));
  EXPECT_EQ("", fresh_problem(t.data_path()));
  std::printf("rebuilds: %d written, %d refused\n", ok, refused);
}

#endif // CLA_TOOL_CLA
