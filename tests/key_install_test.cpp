// A rebuilt key copied into the key file in place: afterwards the file holds
// exactly the new tree whether it grew or shrank, a handle opened before
// sees it, an unsound source is refused untouched, and any failed write
// leaves the old file exactly as it was.
#include "empty_key.h"
#include "fault_io.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint16_t kKl = 8;

// A key file of n entries, values 1..n, records 1..n, made by insertion.
void make_key(const std::string &path, uint32_t n) {
  write_empty_key(path, kKl, 0);
  OpenKey k(path);
  for (uint32_t v = 1; v <= n; ++v) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), kKl, v, v));
}

} // namespace

TEST(KeyInstall, TheFileHoldsTheNewTreeWhetherItGrowsOrShrinks) {
  for (const auto &sizes : {std::pair<uint32_t, uint32_t>{10, 3000}, {3000, 10}, {500, 500}}) {
    SCOPED_TRACE(std::to_string(sizes.first) + " -> " + std::to_string(sizes.second));
    TempDir d;
    make_key(d.path("old"), sizes.first);
    make_key(d.path("new"), sizes.second);
    const std::string want = read_file(d.path("new"));
    OpenKey target(d.path("old")), other(d.path("old")), src(d.path("new"));
    char why[120] = "x";
    ASSERT_EQ(ERR_NONE, key_install(target.hf(), src.hf(), why, sizeof why));
    EXPECT_STREQ("", why);
    EXPECT_EQ(want, read_file(d.path("old"))); // bytes and length
    // A handle opened before walks the new tree.
    EXPECT_EQ(ERR_NONE, verify_key(other.hf()));
    auto leaves = read_leaves(other.hf());
    ASSERT_EQ(sizes.second, leaves.size());
    EXPECT_EQ(key_value(sizes.second, kKl), leaves.back().first);
  }
}

TEST(KeyInstall, AnUnsoundSourceOrABadHandleChangesNothing) {
  TempDir d;
  make_key(d.path("old"), 100);
  make_key(d.path("new"), 200);
  std::string bad = read_file(d.path("new"));
  bad[KEY_BLOCK + KEY_NODE_HEAD + 4] = '\x7f'; // first leaf out of order
  write_file(d.path("new"), bad);
  const std::string old = read_file(d.path("old"));
  OpenKey target(d.path("old")), src(d.path("new"));
  char why[120] = "";
  EXPECT_EQ(ERR_FILE_CORRUPTED, key_install(target.hf(), src.hf(), why, sizeof why));
  EXPECT_NE("", std::string(why));
  EXPECT_EQ(ERR_INVALID_POINTER, key_install(target.hf(), target.hf(), nullptr, 0));
  EXPECT_EQ(ERR_INVALID_POINTER, key_install(0, src.hf(), nullptr, 0));
  EXPECT_EQ(old, read_file(d.path("old")));
}

TEST(KeyInstall, AFailedTransferLeavesTheOldTreeAsItWas) {
  // Growing from 10 entries to 3000, and shrinking back: every write of the
  // copy fails in turn, in each way a write fails (a full disk refuses only
  // what grows the file), and each time the old file is there again byte
  // for byte, at its old length.
  for (const auto &sizes : {std::pair<uint32_t, uint32_t>{10, 3000}, {3000, 10}}) {
    // Each case starts from copies of the same two files, made once.
    std::string old, fresh;
    {
      TempDir d;
      make_key(d.path("old"), sizes.first);
      make_key(d.path("new"), sizes.second);
      old = read_file(d.path("old"));
      fresh = read_file(d.path("new"));
    }
    for (FaultIo::How how : {FaultIo::kFail, FaultIo::kShort, FaultIo::kDenied, FaultIo::kNoSpace})
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::to_string(sizes.first) + " -> " + std::to_string(sizes.second) + ", write " +
                     std::to_string(k) + " fails as " + std::to_string(how));
        TempDir d;
        write_file(d.path("old"), old);
        write_file(d.path("new"), fresh);
        OpenKey target(d.path("old")), src(d.path("new"));
        int16_t err;
        {
          FaultIo f(FaultIo::kWrite, k, how);
          err = key_install(target.hf(), src.hf(), nullptr, 0);
          if (!f.hit()) {
            EXPECT_EQ(ERR_NONE, err);
            EXPECT_TRUE(how == FaultIo::kNoSpace || k > 1); // at least the old part and the header
            break;
          }
        }
        if (how == FaultIo::kNoSpace && err == ERR_NONE) { // a full disk stops only growth
          EXPECT_EQ(read_file(d.path("new")), read_file(d.path("old")));
          continue;
        }
        EXPECT_EQ(how == FaultIo::kDenied ? ERR_ACCESS : ERR_WRITE, err);
        EXPECT_EQ(old, read_file(d.path("old")));
        // Installing again, with nothing failing, gives the new tree.
        EXPECT_EQ(ERR_NONE, key_install(target.hf(), src.hf(), nullptr, 0));
        EXPECT_EQ(read_file(d.path("new")), read_file(d.path("old")));
      }
  }
}

namespace {

// The writes that reach the system, in order: handle, offset, length.
struct Write {
  int h;
  uint32_t off;
  unsigned n;
};
std::vector<Write> g_writes;
const io_methods *g_below = nullptr;
int logged_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  g_writes.push_back({h, off, n});
  return g_below->write_at(h, off, buf, n, pput);
}

} // namespace

// A copy that makes the file grow writes everything at or past the old end
// before it touches a byte of the old tree: a disk that fills up then stops
// it while the old tree is still whole.
TEST(KeyInstall, WhatGrowsTheFileIsWrittenBeforeTheOldTree) {
  TempDir d;
  make_key(d.path("old"), 500);
  make_key(d.path("new"), 5000);
  const uint32_t old_len = static_cast<uint32_t>(read_file(d.path("old")).size());
  OpenKey target(d.path("old")), src(d.path("new"));
  g_writes.clear();
  g_below = io_get();
  io_methods m = *g_below;
  m.write_at = logged_write;
  io_set(&m);
  const int16_t err = key_install(target.hf(), src.hf(), nullptr, 0);
  io_set(g_below);
  ASSERT_EQ(ERR_NONE, err);
  EXPECT_EQ(read_file(d.path("new")), read_file(d.path("old")));
  bool inside_seen = false, past_seen = false;
  for (const Write &w : g_writes) {
    if (w.h != target.hf()) continue;
    if (w.off < old_len) {
      inside_seen = true;
    } else {
      past_seen = true;
      EXPECT_FALSE(inside_seen) << "a write at " << w.off << " past the old end " << old_len
                                << " came after a write inside it";
    }
  }
  EXPECT_TRUE(inside_seen && past_seen);
}

// A key file that already holds the new tree (a rebuild of a sound key) is
// not written at all; one that differs gets the new tree whole.
TEST(KeyInstall, AFileThatHoldsTheTreeAlreadyIsNotWritten) {
  TempDir d;
  make_key(d.path("old"), 3000);
  make_key(d.path("same"), 3000);
  make_key(d.path("new"), 2999);
  OpenKey target(d.path("old")), same(d.path("same")), fresh(d.path("new"));
  g_writes.clear();
  g_below = io_get();
  io_methods m = *g_below;
  m.write_at = logged_write;
  io_set(&m);
  const int16_t err = key_install(target.hf(), same.hf(), nullptr, 0);
  const size_t writes = g_writes.size();
  const int16_t err2 = key_install(target.hf(), fresh.hf(), nullptr, 0);
  io_set(g_below);
  ASSERT_EQ(ERR_NONE, err);
  EXPECT_EQ(0u, writes);
  ASSERT_EQ(ERR_NONE, err2);
  EXPECT_GT(g_writes.size(), writes);
  EXPECT_EQ(read_file(d.path("new")), read_file(d.path("old")));
}
