// The family lock: order of locking, the undo after a refusal, the retry
// while another holder has a file, and unlocking everything even after a
// failure.
#include "fault_io.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Data file, memo file and four key files.
struct Family {
  TempDir d;
  TableMaker t{d.dir()};
  str_cla_filedescr pd{};
  Family() {
    t.field("A", CLA_TYPE_LONG, 4).attr(CLA_FILE_MEMO);
    for (int k = 1; k <= 4; ++k) t.key("K" + std::to_string(k), {1});
    t.write();
    EXPECT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_NONE);
  }
  ~Family() { cla_close(&pd); }
  std::string L(int h) const { return "L" + std::to_string(h); }
  std::string U(int h) const { return "U" + std::to_string(h); }
  int key(int k) const { return pd.keys[k - 1].hf; }
};

} // namespace

TEST(ClaLock, LocksInFamilyOrderAndUnlocksAll) {
  Family f;
  FaultIo io;
  EXPECT_EQ(cla_lockfamily(&f.pd, 1), ERR_NONE);
  EXPECT_EQ(cla_lockfamily(&f.pd, 0), ERR_NONE);
  std::vector<std::string> want = {f.L(f.pd.hfile), f.L(f.pd.hmemo), f.L(f.key(1)), f.L(f.key(2)),
                                   f.L(f.key(3)),   f.L(f.key(4)),  f.U(f.pd.hfile), f.U(f.pd.hmemo),
                                   f.U(f.key(1)),   f.U(f.key(2)),  f.U(f.key(3)), f.U(f.key(4))};
  EXPECT_EQ(io.lock_log(), want);
  EXPECT_EQ(cla_lockfamily(nullptr, 1), ERR_INVALID_POINTER);
}

TEST(ClaLock, FailureOnThirdKeyUndoesInReverseAndLeavesItAlone) {
  Family f;
  FaultIo io;
  io.lock_result(f.key(3), IO_FAIL);
  EXPECT_EQ(cla_lockfamily(&f.pd, 1), ERR_LOCK_FAIL);
  std::vector<std::string> want = {f.L(f.pd.hfile), f.L(f.pd.hmemo), f.L(f.key(1)),
                                   f.L(f.key(2)),   f.L(f.key(3)),   f.U(f.key(2)),
                                   f.U(f.key(1)),   f.U(f.pd.hmemo), f.U(f.pd.hfile)};
  EXPECT_EQ(io.lock_log(), want);
  EXPECT_EQ(io.sleeps(), 0); // not busy: no retry
}

TEST(ClaLock, FailureOnTheDataFileUndoesNothing) {
  Family f;
  FaultIo io;
  io.lock_result(f.pd.hfile, IO_FAIL);
  io.unlock_result(f.pd.hmemo, IO_FAIL); // an undo would show up in the log
  EXPECT_EQ(cla_lock_all(&f.pd), ERR_LOCK_FAIL);
  EXPECT_EQ(io.lock_log(), std::vector<std::string>{f.L(f.pd.hfile)});
}

// The default policy: a file busy three times and then free is taken after
// three short waits that grow, milliseconds in all rather than seconds.
TEST(ClaLock, BusyThenFreeIsTakenAfterShortGrowingWaits) {
  Family f;
  FaultIo io;
  io.lock_busy_times(f.pd.hmemo, 3);
  EXPECT_EQ(cla_lockfamily(&f.pd, 1), ERR_NONE);
  EXPECT_EQ(io.locks(), 1 + 4 + 4); // data, memo four times, four keys
  ASSERT_EQ(io.waits_us().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(io.waits_us()[i], 10u << i); // the upper half of 20, 40, 80 us
    EXPECT_LE(io.waits_us()[i], 20u << i);
  }
  EXPECT_LT(io.clock_us(), 1000u);
  EXPECT_EQ(cla_lockfamily(&f.pd, 0), ERR_NONE);
}

// A file that stays busy: the default patience (9 s on the fake clock, in
// waits of at most 2 ms) runs out, and every file locked before it is
// unlocked in reverse order.
TEST(ClaLock, AlwaysBusyFailsAfterThePatienceAndUndoesInOrder) {
  Family f;
  FaultIo io;
  io.lock_result(f.key(3), IO_BUSY);
  EXPECT_EQ(cla_lockfamily(&f.pd, 1), ERR_LOCK_FAIL);
  EXPECT_EQ(io.clock_us(), uint64_t{IO_LOCK_PATIENCE_MS} * 1000u);
  uint64_t longest = 0;
  for (uint64_t w : io.waits_us()) longest = std::max(longest, w);
  EXPECT_LE(longest, 2000u);
  EXPECT_GE(io.waits_us().size(), 4500u);
  std::vector<std::string> log = io.lock_log();
  std::vector<std::string> head(log.begin(), log.begin() + 5), tail(log.end() - 4, log.end());
  EXPECT_EQ(head, (std::vector<std::string>{f.L(f.pd.hfile), f.L(f.pd.hmemo), f.L(f.key(1)),
                                            f.L(f.key(2)), f.L(f.key(3))}));
  EXPECT_EQ(tail, (std::vector<std::string>{f.U(f.key(2)), f.U(f.key(1)), f.U(f.pd.hmemo),
                                            f.U(f.pd.hfile)}));
  EXPECT_EQ(log.size(), 4 + io.waits_us().size() + 1 + 4); // key 3 once more after each wait
}

// A waiter that has waited a millisecond looks again every few tens of
// microseconds (others that keep taking the lock in a loop leave it free only
// for moments), up to 20 ms; a holder that keeps it longer gets the growing
// waits again.
TEST(ClaLock, ALongWaiterLooksOftenForAWhileThenLessOften) {
  Family f;
  FaultIo io;
  io.lock_result(f.pd.hfile, IO_BUSY);
  EXPECT_EQ(cla_lock(f.pd.hfile), -1);
  uint64_t at = 0, longest_in = 0, longest_after = 0;
  for (uint64_t w : io.waits_us()) {
    if (at >= 1000 && at < 20000) longest_in = std::max(longest_in, w);
    if (at >= 40000) longest_after = std::max(longest_after, w);
    at += w;
  }
  EXPECT_LE(longest_in, 20u);
  EXPECT_GE(longest_after, 1000u);
  EXPECT_EQ(at, uint64_t{IO_LOCK_PATIENCE_MS} * 1000u);
}

// The patience set directly, the fixed schedule of attempts and waits, and
// putting back whichever policy was in use.
TEST(ClaLock, PatienceAndFixedSchedule) {
  Family f;
  FaultIo io;
  io.lock_result(f.pd.hmemo, IO_BUSY);
  io_set_lock_patience(50);
  EXPECT_EQ(io_lock_attempts(), 0u);
  EXPECT_EQ(io_lock_wait_ms(), 50u);
  EXPECT_EQ(cla_lockfamily(&f.pd, 1), ERR_LOCK_FAIL);
  EXPECT_EQ(io.clock_us(), 50000u);

  const int before = io.locks();
  io_set_lock_patience(0); // one attempt
  EXPECT_EQ(cla_lock(f.pd.hmemo), -1);
  EXPECT_EQ(io.locks(), before + 1);
  EXPECT_EQ(io.clock_us(), 50000u);

  io_set_lock_policy(4, 7); // four attempts, 7 ms after each refused one
  io_set_lock_policy(io_lock_attempts(), io_lock_wait_ms());
  EXPECT_EQ(cla_lock(f.pd.hmemo), -1);
  EXPECT_EQ(io.locks(), before + 1 + 4);
  EXPECT_EQ(io.clock_us(), 50000u + 3 * 7000u); // no wait after the last attempt

  EXPECT_EQ(cla_lock(-1), -1);
  EXPECT_EQ(cla_unlock(0), -1);
  EXPECT_EQ(io.locks(), before + 5); // closed handles never reach the system
}

TEST(ClaLock, UnlockGoesOnAfterAFailure) {
  Family f;
  ASSERT_EQ(cla_lockfamily(&f.pd, 1), ERR_NONE);
  FaultIo io;
  io.unlock_result(f.pd.hfile, IO_FAIL);
  EXPECT_EQ(cla_lockfamily(&f.pd, 0), ERR_UNLOCK_FAIL);
  EXPECT_EQ(io.lock_log().size(), 6u);
}

// Another descriptor of the same table (another program, to the lock)
// holds key file 2: the family lock fails after its attempts and leaves
// nothing of the family locked.
TEST(ClaLock, HeldByAnotherDescriptorFailsWithNothingLeftLocked) {
  Family f;
  str_cla_filedescr other{};
  ASSERT_EQ(cla_open(&other, f.t.data_path().c_str(), 0), ERR_NONE);
  io_set_lock_patience(20); // a real wait, kept short
  ASSERT_EQ(cla_lock(other.keys[1].hf), 0);
  EXPECT_EQ(cla_lockfamily(&f.pd, 1), ERR_LOCK_FAIL);
  // every file the failed attempt touched is free again for the other one
  EXPECT_EQ(cla_lock(other.hfile), 0);
  EXPECT_EQ(cla_lock(other.hmemo), 0);
  EXPECT_EQ(cla_lock(other.keys[0].hf), 0);
  EXPECT_EQ(cla_lockfamily(&other, 0), ERR_NONE);
  EXPECT_EQ(cla_lockfamily(&f.pd, 1), ERR_NONE);
  EXPECT_EQ(cla_lock(other.hfile), -1);
  EXPECT_EQ(cla_lockfamily(&f.pd, 0), ERR_NONE);
  io_set_lock_patience(IO_LOCK_PATIENCE_MS);
  cla_close(&other);
}

namespace {

// A platform table over the one in use whose same_file always says the
// name now names another file: every file of the family looks replaced at
// every look, as when other programs keep renaming new files over them.
const io_methods *g_below = nullptr;
int always_replaced(int, const char *) { return IO_FAIL; }

} // namespace

// Files that keep being replaced: the lock follows them for three rounds
// (lock, look, reopen, unlock) and then gives up with nothing left locked.
TEST(ClaLock, FilesThatKeepBeingReplacedFailAfterThreeRounds) {
  Family f;
  FaultIo io;
  g_below = io_get();
  io_methods m = *g_below;
  m.same_file = always_replaced;
  io_set(&m);
  EXPECT_EQ(cla_lockfamily(&f.pd, 1), ERR_LOCK_FAIL);
  io_set(g_below);
  const auto &log = io.lock_log();
  const long locks = std::count_if(log.begin(), log.end(), [](const std::string &e) { return e[0] == 'L'; });
  EXPECT_EQ(locks, 3 * 6) << "three rounds over data, memo and four keys";
  EXPECT_EQ(log.size(), 2u * 3 * 6) << "every lock taken was let go";
}

// Another program renamed a copy over the data file: the family lock taken
// after that holds the new file, so a program that opened the table since
// (and so has the new file) cannot lock it.
TEST(ClaLock, TheFileFollowedAfterARenameIsLockedToo) {
#ifdef _WIN32
  GTEST_SKIP() << "open table files cannot be replaced on Windows";
#else
  Family f;
  const std::string path = f.t.data_path();
  write_file(path + ".new", read_file(path));
  ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
  ASSERT_EQ(cla_lockfamily(&f.pd, 1), ERR_NONE);
  str_cla_filedescr other{};
  ASSERT_EQ(cla_open(&other, path.c_str(), 0), ERR_NONE);
  io_set_lock_patience(20); // a real wait, kept short
  EXPECT_EQ(cla_lock(other.hfile), -1) << "the renamed-in data file is not locked";
  io_set_lock_patience(IO_LOCK_PATIENCE_MS);
  EXPECT_EQ(cla_lockfamily(&f.pd, 0), ERR_NONE);
  EXPECT_EQ(cla_lock(other.hfile), 0);
  cla_close(&other);
#endif
}
