/*
 * Checks the calls that read, write and step between single nodes of a key file, using files whose
 * bytes the tests lay out by hand instead of building them by insertion. Each test writes such a
 * file, opens it through the current io table and passes the handle on as int16_t. What lands in
 * the caller's buffer, or the result code, then shows which block was reached.
 */
#include "clalib.h"
#include "cla_io.h"
#include "fault_io.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A key file of `nodes` nodes, block n filled with the byte n.
std::string blocks(int nodes) {
  // Block 0 is the header, so the loop runs to `nodes` inclusive: blocks(2) is three blocks, 1536
  // bytes.
  std::string s;
  for (int n = 0; n <= nodes; ++n) s += std::string(KEY_BLOCK, static_cast<char>(n));
  return s;
}

struct OpenFile {
  // EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit OpenFile(const std::string &p) { EXPECT_EQ(IO_OK, io_get()->open(p.c_str(), 0, &h)); }
  ~OpenFile() { io_get()->close(h); }
  int h = 0;
};

} // namespace

TEST(KeyIo, NodeNLiesAtNTimes512) {
  TempDir t;
  write_file(t.path("a.k01"), blocks(3));
  OpenFile f(t.path("a.k01"));
  unsigned char buf[KEY_BLOCK];
  for (uint32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(ERR_NONE, key_getnode(static_cast<int16_t>(f.h), n, reinterpret_cast<str_key_node *>(buf)));
    EXPECT_EQ(n, buf[0]);
    // The first and last byte together show that the read began on the block boundary and filled
    // the whole block.
    EXPECT_EQ(n, buf[511]);
  }
  str_key_hdr hdr;
  ASSERT_EQ(ERR_NONE, key_gethdr(static_cast<int16_t>(f.h), &hdr));
  EXPECT_EQ(0u, hdr.root);
}

TEST(KeyIo, RefusesBadArgumentsAndReadsPastTheEndAsReadError) {
  TempDir t;
  write_file(t.path("a.k01"), blocks(2));
  OpenFile f(t.path("a.k01"));
  int16_t h = static_cast<int16_t>(f.h);
  unsigned char buf[KEY_BLOCK];
  auto *node = reinterpret_cast<str_key_node *>(buf);
  // Node 0 would be the header's block, so it is refused as a node number.
  EXPECT_EQ(ERR_INVALID_POINTER, key_getnode(h, 0, node));
  EXPECT_EQ(ERR_INVALID_POINTER, key_getnode(0, 1, node));
  EXPECT_EQ(ERR_INVALID_POINTER, key_getnode(h, 1, nullptr));
  // Node 3 would start at 3 * 512 = 1536, exactly the file's length.
  EXPECT_EQ(ERR_READ, key_getnode(h, 3, node));
  EXPECT_EQ(ERR_READ, key_getnode(h, KEY_MAX_NODE + 1, node));
}

TEST(KeyIo, NeighbourMovesAndStopsAtChainEnds) {
  TempDir t;
  std::string file = blocks(2);
  // node 1: flink 2; node 2: blink 1
  uint32_t two = 2, one = 1;
  // Clears the fill byte, which would otherwise read as a link of 0x01010101; a zero link ends the
  // chain.
  std::memset(&file[512], 0, 512);
  // The links sit at the odd offsets 1 and 5, hence memcpy and no uint32_t store.
  std::memcpy(&file[512 + 1], &two, 4);
  std::memset(&file[1024], 0, 512);
  std::memcpy(&file[1024 + 5], &one, 4);
  file[1024 + 20] = 'x';
  write_file(t.path("a.k01"), file);
  OpenFile f(t.path("a.k01"));
  int16_t h = static_cast<int16_t>(f.h);
  unsigned char buf[KEY_BLOCK];
  auto *node = reinterpret_cast<str_key_node *>(buf);
  ASSERT_EQ(ERR_NONE, key_getnode(h, 1, node));
  ASSERT_EQ(ERR_NONE, key_next_node(h, node));
  EXPECT_EQ('x', buf[20]);
  EXPECT_EQ(ERR_NOT_FOUND, key_next_node(h, node));
  EXPECT_EQ('x', buf[20]); // unchanged
  // Works only because the refused move left node 2, with its blink of 1, in the buffer.
  ASSERT_EQ(ERR_NONE, key_prev_node(h, node));
  EXPECT_EQ(ERR_NOT_FOUND, key_prev_node(h, node));
}

TEST(KeyIo, FailedTransfersMapToAccessReadAndWrite) {
  TempDir t;
  write_file(t.path("a.k01"), blocks(1));
  OpenFile f(t.path("a.k01"));
  int16_t h = static_cast<int16_t>(f.h);
  // Zeroed because key_putnode is handed this buffer without a successful read having filled it.
  unsigned char buf[KEY_BLOCK] = {};
  auto *node = reinterpret_cast<str_key_node *>(buf);
  struct Case { FaultIo::Kind kind; FaultIo::How how; bool write; int16_t want; } cases[] = {
      {FaultIo::kRead, FaultIo::kShort, false, ERR_READ},
      {FaultIo::kRead, FaultIo::kDenied, false, ERR_ACCESS},
      {FaultIo::kWrite, FaultIo::kShort, true, ERR_WRITE},
      {FaultIo::kWrite, FaultIo::kFail, true, ERR_WRITE},
      {FaultIo::kWrite, FaultIo::kDenied, true, ERR_ACCESS},
  };
  for (const auto &c : cases) {
    // Made anew for each case, so the count starts again and the first transfer of that kind
    // fails.
    FaultIo io(c.kind, 1, c.how);
    int16_t err = c.write ? key_putnode(h, 1, node) : key_getnode(h, 1, node);
    EXPECT_EQ(c.want, err);
    // Proves that the fault was reached, so the error did not come from an earlier argument check.
    EXPECT_TRUE(io.hit());
  }
}
