// Several processes updating one table at once, with real locks: every
// update holds the family lock, so no add is lost, counters and the free
// chain agree with the slots, and every key file with the records.
#include "cla_io.h"
#include "orders_table.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One child's work: `adds` adds, and with `mixed` rewrites and deletes of its
// own records in a random mix with them. Writes "record number" lines for the
// records it holds at the end to `report`; exit status 0 when every operation
// succeeded, 7 when one failed to lock the family.
int child_work(const TableMaker &t, int c, int adds_wanted, bool mixed, const std::string &report) {
  // the default lock policy, as every program gets it: contention must
  // never fail an update
  OpenTable o(t.data_path());
  if (o.err != ERR_NONE) return 2;
  std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
  std::map<uint32_t, int32_t> mine; // record -> NUM
  int32_t serial = 0;
  int adds = 0;
  while (adds < adds_wanted) {
    unsigned op = rng() % 10;
    int32_t num = c * 1000000 + serial++;
    std::string rec = order(t, num, "c" + std::to_string(c) + "-" + std::to_string(rng() % 40),
                            static_cast<int16_t>(rng() % 100));
    if (!mixed || op < 5 || mine.size() < 5) {
      uint32_t r = 0;
      const int16_t err = cla_put(&o.pd, rec.data(), &r);
      if (err == ERR_LOCK_FAIL) return 7;
      if (err != ERR_NONE || mine.count(r)) return 3;
      mine[r] = num;
      ++adds;
    } else {
      auto it = mine.begin();
      std::advance(it, static_cast<long>(rng() % mine.size()));
      if (op < 8) {
        uint32_t r = it->first;
        if (cla_put(&o.pd, rec.data(), &r) != ERR_NONE) return 4;
        it->second = num;
      } else {
        if (cla_delete(&o.pd, it->first) != ERR_NONE) return 5;
        mine.erase(it);
      }
    }
  }
  std::ofstream out(report);
  for (const auto &m : mine) out << m.first << " " << m.second << "\n";
  return out ? 0 : 6;
}

// `children` processes run child_work at once on one table; afterwards the
// records they acknowledged are exactly those the table holds, and every key
// file holds exactly their entries and is sound.
void share_table(int children, int adds, bool mixed) {
  TempDir d;
  TableMaker t = orders_table(d.dir(), CLA_FILE_RECLAIM);
  t.write();
  // The children start together: each waits until the parent closes the
  // start pipe, so their updates overlap.
  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> kids;
  for (int c = 1; c <= children; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char b;
      while (read(start[0], &b, 1) > 0) {
      }
      _exit(child_work(t, c, adds, mixed, d.path("child" + std::to_string(c))));
    }
    kids.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "child " << pid;
  }

  // What the children acknowledged is exactly what the table holds.
  std::map<uint32_t, int32_t> acked;
  for (int c = 1; c <= children; ++c) {
    std::ifstream in(d.path("child" + std::to_string(c)));
    uint32_t r;
    int32_t num;
    while (in >> r >> num) EXPECT_TRUE(acked.emplace(r, num).second) << "record " << r << " twice";
  }
  OpenTable o(t.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  ASSERT_EQ("", table_problem(&o.pd));
  const std::map<uint32_t, int32_t> held = live_nums(&o.pd);
  EXPECT_EQ(acked, held);
  EXPECT_EQ(held.size(), o.pd.hdr->numrecs - o.pd.hdr->numdels);
  EXPECT_LE(+o.pd.hdr->numrecs, static_cast<uint32_t>(children * adds));
}

} // namespace

TEST(Concurrency, ProcessesSharingATableLoseNothing) { share_table(4, 150, true); }

// Sixteen processes adding as fast as they can, with the default patience:
// no writer is kept out long enough to fail.
TEST(Concurrency, SixteenWritersAddingAtOnceAllGetTheirTurn) { share_table(16, 2000, false); }

// A program killed while it holds the family lock: its locks go with it, and
// an update waiting with the default patience goes on.
TEST(Concurrency, AWaiterGoesOnWhenTheHolderIsKilled) {
  TempDir d;
  TableMaker t = orders_table(d.dir(), CLA_FILE_RECLAIM);
  t.write();
  int locked[2];
  ASSERT_EQ(0, pipe(locked));
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    alarm(30); // never outlives a test that went wrong
    OpenTable o(t.data_path());
    if (o.err != ERR_NONE || cla_lockfamily(&o.pd, 1) != ERR_NONE) _exit(2);
    if (write(locked[1], "L", 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(locked[1]);
  char b = 0;
  ASSERT_EQ(1, read(locked[0], &b, 1));
  close(locked[0]);
  // The killer gives the waiter time to be refused a few times first.
  pid_t killer = fork();
  ASSERT_GE(killer, 0);
  if (killer == 0) {
    usleep(100000);
    kill(holder, SIGKILL);
    _exit(0);
  }
  OpenTable o(t.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  uint32_t r = 0;
  EXPECT_EQ(ERR_NONE, cla_put(&o.pd, order(t, 1, "after", 1).data(), &r));
  EXPECT_EQ(1u, r);
  int st = 0;
  ASSERT_EQ(killer, waitpid(killer, &st, 0));
  ASSERT_EQ(holder, waitpid(holder, &st, 0));
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ("", table_problem(&o.pd));
}
