// Key deletion: header ends and counters, refill and merge with a neighbour,
// freeing onto the free-node chain, root collapse, separators, and the three
// places where a literal reading goes wrong: the separator update after a
// merge that moved the right node, the last leaf emptying with two or three
// entries per node, and a collapse that leaves a root with a single child.
#include "empty_key.h"
#include "fault_io.h"
#include "key_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

namespace {

// Values 10, 20, ... for records 1, 2, ..., in leaves of per_leaf entries.
KeyFileMaker tree_of(uint16_t kl, uint32_t count, int per_leaf, int per_inner) {
  std::vector<KeyEntry> e;
  for (uint32_t i = 1; i <= count; ++i) e.push_back({i, be32(10 * i)});
  return KeyFileMaker::tree(kl, KEY_DUPSW, e, per_leaf, per_inner);
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

void expect_sound(int16_t hf) {
  std::string why;
  EXPECT_EQ(ERR_NONE, verify_key(hf, &why)) << why;
}

TEST(KeyDelete, OnlyEntryLeavesAnEmptyRootLeaf) {
  TempDir d;
  write_empty_key(d.path("t.k01"), 8, 0);
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, 5, 7));
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 8, 5, 7));
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(0u, +h.numkent);
  EXPECT_EQ(0u, +h.keybof);
  EXPECT_EQ(0u, +h.keyeof);
  EXPECT_EQ(0u, read_node(k.hf(), 1).keycnt);
  expect_sound(k.hf());
}

TEST(KeyDelete, AbsentPairsChangeNothing) {
  TempDir d;
  tree_of(8, 100, 50, 2).write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  const std::string before = read_file(d.path("t.k01"));
  EXPECT_EQ(ERR_NOT_FOUND, delete_value(k.hf(), 8, 20, 3));   // value present, other record
  EXPECT_EQ(ERR_NOT_FOUND, delete_value(k.hf(), 8, 25, 2));   // value absent
  EXPECT_EQ(ERR_NOT_FOUND, delete_value(k.hf(), 8, 5000, 1)); // beyond every value
  EXPECT_EQ(ERR_NOT_FOUND, delete_value(k.hf(), 8, 20, 0));
  EXPECT_EQ(ERR_INVALID_POINTER, key_delete(k.hf(), nullptr, 2));
  EXPECT_EQ(before, read_file(d.path("t.k01")));
}

// With K = 62 a leaf must keep 31 entries.
TEST(KeyDelete, LeafOf30BesideFortyIsRefilledTo35And35) {
  TempDir d;
  tree_of(8, 71, 40, 2).write(d.path("t.k01"));  // leaf 1: 1..40, leaf 2: 41..71, root 3
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 8, 500, 50));
  std::vector<uint32_t> right = range(36, 71);
  right.erase(right.begin() + (50 - 36));
  EXPECT_EQ(range(1, 35), read_node(k.hf(), 1).recs);
  EXPECT_EQ(right, read_node(k.hf(), 2).recs);
  EXPECT_EQ(key_value(350, 8), read_node(k.hf(), 3).keys[0]);
  expect_sound(k.hf());
}

TEST(KeyDelete, LeafOf30BesideThirtyOneTakesItAllAndTheNeighbourIsFreed) {
  TempDir d;
  tree_of(8, 93, 31, 3).write(d.path("t.k01"));  // leaves 1, 2, 3 of 31, root 4
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 8, 400, 40));
  std::vector<uint32_t> merged = range(1, 62);
  merged.erase(merged.begin() + 39);
  EXPECT_EQ(merged, read_node(k.hf(), 2).recs);
  EXPECT_EQ((std::vector<uint32_t>{2, 3}), read_node(k.hf(), 4).recs);
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(1u, +h.unused);
  EXPECT_EQ(0u, read_node(k.hf(), 2).blink);
  expect_sound(k.hf());
}

TEST(KeyDelete, FirstLeafWithoutLeftNeighbourMergesIntoItsRight) {
  TempDir d;
  tree_of(8, 93, 31, 3).write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 8, 10, 1));
  EXPECT_EQ(range(2, 62), read_node(k.hf(), 2).recs);
  EXPECT_EQ(1u, +disk_hdr(k.hf()).unused);  // the leaf itself was freed
  EXPECT_EQ(2u, +disk_hdr(k.hf()).keybof);
  expect_sound(k.hf());
}

// Two leaves of 31: a merge leaves the root with one child, which takes
// over; the nodes freed (leaf 1, then the old root 3) come back in reverse.
TEST(KeyDelete, RootCollapsesAndFreedNodesAreReusedInReverse) {
  TempDir d;
  tree_of(8, 62, 31, 2).write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 8, 100, 10));
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(2u, +h.root);
  EXPECT_EQ(1u, +h.numlvls);
  EXPECT_EQ(3u, +h.unused);
  EXPECT_EQ(1u, read_node(k.hf(), 3).flink);
  EXPECT_EQ(0u, read_node(k.hf(), 2).ulink);
  expect_sound(k.hf());
  // The key still works as any root leaf: fill it and split it again.
  ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, 5, 100));
  ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, 6, 101));
  h = disk_hdr(k.hf());
  EXPECT_EQ(1u, +h.root);     // the new root took node 1, freed first
  EXPECT_EQ(32u, read_node(k.hf(), 3).keycnt);  // the new left leaf took node 3
  EXPECT_EQ(0u, +h.unused);
  EXPECT_EQ(3u, +h.numnode);
  expect_sound(k.hf());
}

// The largest value of a two-leaf tree whose leaves then merge: the right
// leaf becomes the root while its separator is still to be brought up to
// date; its parent link must be read afresh (the old root is free by then).
TEST(KeyDelete, LargestValueOfTwoMergingLeaves) {
  TempDir d;
  tree_of(8, 62, 31, 2).write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 8, 620, 62));
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(2u, +h.root);
  EXPECT_EQ(61u, +h.keyeof);
  EXPECT_EQ(range(1, 61), read_node(k.hf(), 2).recs);
  expect_sound(k.hf());
}

TEST(KeyDelete, LastEntryOfALeafRewritesSeparatorsUpTheTree) {
  TempDir d;
  tree_of(100, 27, 3, 3).write(d.path("t.k01"));  // leaves 1..9, inner 10..12, root 13
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 100, 90, 9));  // last of leaf 3, last under 10
  EXPECT_EQ((std::vector<uint32_t>{7, 8}), read_node(k.hf(), 3).recs);
  EXPECT_EQ(key_value(80, 100), read_node(k.hf(), 10).keys[2]);
  EXPECT_EQ(key_value(80, 100), read_node(k.hf(), 13).keys[0]);
  expect_sound(k.hf());
}

// keylen 200: two entries per node, one is enough below the root. Leaves of
// one entry: 1..4, inner 5, 6, root 7.
TEST(KeyDelete, EndsMoveAcrossLeavesAndTheLastLeafKeepsItsNumber) {
  TempDir d;
  tree_of(200, 4, 1, 2).write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  expect_sound(k.hf());
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 200, 10, 1));
  EXPECT_EQ(2u, +disk_hdr(k.hf()).keybof);
  expect_sound(k.hf());
  // The last leaf empties: its left neighbour is merged into it instead of
  // freeing it, so lastnod still names a leaf of the tree.
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 200, 40, 4));
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(3u, +h.keyeof);
  EXPECT_EQ(4u, +h.lastnod);
  EXPECT_EQ((std::vector<uint32_t>{3}), read_node(k.hf(), 4).recs);
  expect_sound(k.hf());
  for (uint32_t r : {2u, 3u}) ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 200, 10 * r, r));
  h = disk_hdr(k.hf());
  EXPECT_EQ(4u, +h.root);
  EXPECT_EQ(1u, +h.numlvls);
  EXPECT_EQ(0u, +h.numkent);
  expect_sound(k.hf());
}

// Two entries per node: root 5 over inner nodes 3 and 4 of one entry each,
// over leaves 1 and 2. Emptying leaf 1 frees it and node 3; the root is left
// with node 4, itself an inner node of one entry, so the collapse repeats
// down to leaf 2.
TEST(KeyDelete, CollapseRepeatsWhileTheRootHasASingleChild) {
  TempDir d;
  KeyFileMaker m(200, KEY_DUPSW);
  m.node({{1, be32(10)}}, 2, 0, 3);
  m.node({{2, be32(20)}, {3, be32(30)}}, 0, 1, 4);
  m.node({{1, be32(10)}}, 4, 0, 5);
  m.node({{2, be32(30)}}, 0, 3, 5);
  m.node({{3, be32(10)}, {4, be32(30)}});
  m.hdr().root = 5;
  m.hdr().numlvls = 3;
  m.hdr().lastnod = 2;
  m.hdr().numkent = 3;
  m.hdr().keybof = 1;
  m.hdr().keyeof = 3;
  m.write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  expect_sound(k.hf());
  ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 200, 10, 1));
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(2u, +h.root);
  EXPECT_EQ(1u, +h.numlvls);
  EXPECT_EQ(2u, +h.keybof);
  EXPECT_EQ(4u, +h.unused);  // freed in the order 1, 3, 5, 4
  EXPECT_EQ(5u, read_node(k.hf(), 4).flink);
  EXPECT_EQ(3u, read_node(k.hf(), 5).flink);
  EXPECT_EQ(1u, read_node(k.hf(), 3).flink);
  expect_sound(k.hf());
}

FaultIo::How how(FaultIo::Kind kind, int step) {
  if (step % 3 == 0) return FaultIo::kDenied;
  return kind == FaultIo::kRead && step % 2 ? FaultIo::kShort : FaultIo::kFail;
}

// A deletion that merges leaves, merges inner nodes and collapses the root
// (27 entries in leaves and inner nodes of 2 with keynode 4): every transfer
// in turn fails; the error comes back and the file is as it was.
TEST(KeyDelete, FailedTransferInAMergeLeavesTheFileAsItWas) {
  for (FaultIo::Kind kind : {FaultIo::kWrite, FaultIo::kRead}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(testing::Message() << (kind == FaultIo::kWrite ? "write " : "read ") << step);
      TempDir d;
      tree_of(100, 8, 2, 2).write(d.path("t.k01"));
      OpenKey k(d.path("t.k01"));
      const std::string before = read_file(d.path("t.k01"));
      int16_t err;
      bool hit;
      {
        FaultIo io(kind, step, how(kind, step));
        err = delete_value(k.hf(), 100, 10, 1);
        hit = io.hit();
      }
      if (!hit) {
        ASSERT_EQ(ERR_NONE, err);
        EXPECT_EQ(2u, +disk_hdr(k.hf()).numlvls);  // three levels became two
        expect_sound(k.hf());
        EXPECT_GT(step, 8);
        break;
      }
      int16_t want = how(kind, step) == FaultIo::kDenied ? ERR_ACCESS
                                                         : (kind == FaultIo::kWrite ? ERR_WRITE : ERR_READ);
      EXPECT_EQ(want, err);
      // Every entry stored before is where it was, the failed one nowhere.
      EXPECT_TRUE(before == read_file(d.path("t.k01"))) << "the file is not as it was";
    }
  }
}

} // namespace
