// Key insertion: placement, splits and their proportions, root growth, the
// right edge, header ends and counters, duplicate rules, free-node reuse,
// and what a failed transfer in the middle of a split leaves behind.
#include "empty_key.h"
#include "fault_io.h"
#include "key_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

TEST(KeyInsert, FirstEntryGoesIntoTheRootLeaf) {
  TempDir d;
  write_empty_key(d.path("t.k01"), 8, KEY_DUPSW);
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, 5, 7));
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(1u, +h.root);
  EXPECT_EQ(1u, +h.numkent);
  EXPECT_EQ(7u, +h.keybof);
  EXPECT_EQ(7u, +h.keyeof);
  NodeView n = read_node(k.hf(), 1);
  EXPECT_EQ(std::vector<uint32_t>{7}, n.recs);
  EXPECT_EQ(key_value(5, 8), n.keys[0]);
  EXPECT_EQ(ERR_NONE, verify_key(k.hf()));
}

TEST(KeyInsert, SixtyThirdAscendingValueSplitsTheRootLeaf) {
  TempDir d;
  write_empty_key(d.path("t.k01"), 8, 0);
  OpenKey k(d.path("t.k01"));
  for (uint32_t v = 1; v <= 62; ++v) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, v, v));
  EXPECT_EQ(1u, +disk_hdr(k.hf()).numnode);
  ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, 63, 63));

  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(3u, +h.root);
  EXPECT_EQ(2u, +h.numlvls);
  EXPECT_EQ(3u, +h.numnode);
  EXPECT_EQ(1u, +h.lastnod);
  EXPECT_EQ(63u, +h.numkent);
  EXPECT_EQ(1u, +h.keybof);
  EXPECT_EQ(63u, +h.keyeof);
  NodeView left = read_node(k.hf(), 2), full = read_node(k.hf(), 1), root = read_node(k.hf(), 3);
  EXPECT_EQ(32u, left.keycnt);
  EXPECT_EQ(1u, left.recs.front());
  EXPECT_EQ(32u, left.recs.back());
  EXPECT_EQ(31u, full.keycnt);
  EXPECT_EQ(33u, full.recs.front());
  EXPECT_EQ(63u, full.recs.back());
  EXPECT_EQ((std::vector<uint32_t>{2, 1}), root.recs);
  EXPECT_EQ(key_value(32, 8), root.keys[0]);
  EXPECT_EQ(key_value(63, 8), root.keys[1]);
  EXPECT_EQ(1u, left.flink);
  EXPECT_EQ(2u, full.blink);
  EXPECT_EQ(3u, left.ulink);
  EXPECT_EQ(3u, full.ulink);
  EXPECT_EQ(ERR_NONE, verify_key(k.hf()));
}

// A node made new (not taken from the free chain) starts zeroed: what the
// heap held before never reaches the file (the engine's blocks are
// poisoned here, so such bytes would show as a run of 0xA5).
void *poisoned(size_t n, const char *, int) {
  void *p = std::malloc(n);
  if (p) std::memset(p, 0xA5, n);
  return p;
}
void *resized(void *p, size_t n, const char *, int) { return std::realloc(p, n); }
void released(void *p, const char *, int) { std::free(p); }

TEST(KeyInsert, NewNodesCarryNoStaleBytes) {
  TempDir d;
  write_empty_key(d.path("t.k01"), 8, 0);
  const cla_alloc_hooks poison{poisoned, resized, released};
  cla_set_alloc_hooks(&poison);
  {
    OpenKey k(d.path("t.k01"));
    for (uint32_t v = 1; v <= 400; ++v) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, v * 7 % 401, v));
    const str_key_hdr h = disk_hdr(k.hf());
    ASSERT_GT(+h.numnode, 3u);
    for (uint32_t n = 1; n <= h.numnode; ++n) {
      EXPECT_EQ(std::string::npos, disk_node(k.hf(), n).find(std::string(8, '\xA5'))) << "node " << n;
    }
  }
  cla_set_alloc_hooks(nullptr);
}

TEST(KeyInsert, EqualValuesOrderByRecordNumber) {
  TempDir d;
  write_empty_key(d.path("t.k01"), 8, KEY_DUPSW);
  OpenKey k(d.path("t.k01"));
  for (uint32_t r : {9u, 4u, 7u}) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, 20, r));
  EXPECT_EQ((std::vector<uint32_t>{4, 7, 9}), read_node(k.hf(), 1).recs);
  EXPECT_EQ(4u, +disk_hdr(k.hf()).keybof);
  EXPECT_EQ(9u, +disk_hdr(k.hf()).keyeof);
}

// keylen 100: four entries per node, so a dozen values span several leaves
// and every value has neighbours in the same leaf or across a boundary.
TEST(KeyInsert, DuplicateRulesLeaveTheFileUnchanged) {
  for (uint8_t typ : {uint8_t{0}, uint8_t{KEY_DUPSW}}) {
    SCOPED_TRACE(int{typ});
    TempDir d;
    write_empty_key(d.path("t.k01"), 100, typ);
    OpenKey k(d.path("t.k01"));
    for (uint32_t v = 1; v <= 12; ++v) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 100, 10 * v, 10 * v));
    const std::string before = read_file(d.path("t.k01"));
    for (uint32_t v = 1; v <= 12; ++v) {
      SCOPED_TRACE(v);
      EXPECT_EQ(ERR_UNDEFINED, insert_value(k.hf(), 100, 10 * v, 10 * v));
      if (typ == 0) {
        EXPECT_EQ(ERR_KEYVIOL, insert_value(k.hf(), 100, 10 * v, 10 * v - 5));
        EXPECT_EQ(ERR_KEYVIOL, insert_value(k.hf(), 100, 10 * v, 10 * v + 5));
      }
      EXPECT_EQ(before, read_file(d.path("t.k01")));
    }
  }
}

TEST(KeyInsert, RefusesBadArguments) {
  TempDir d;
  write_empty_key(d.path("t.k01"), 8, 0);
  OpenKey k(d.path("t.k01"));
  std::string v = key_value(1, 8);
  EXPECT_EQ(ERR_INVALID_POINTER, key_insert(k.hf(), nullptr, 1));
  EXPECT_EQ(ERR_INVALID_POINTER, key_insert(k.hf(), &v[0], 0));
  EXPECT_EQ(ERR_INVALID_POINTER, key_insert(0, &v[0], 1));
  EXPECT_EQ(0u, +disk_hdr(k.hf()).numkent);
}

TEST(KeyInsert, SplitTakesTheNodeOnTheFreeChain) {
  TempDir d;
  std::vector<KeyEntry> e;
  for (uint32_t v = 1; v <= 4; ++v) e.push_back({v, be32(10 * v)});
  KeyFileMaker m = KeyFileMaker::tree(100, 0, e, 4, 4);
  m.node({});  // node 2, free
  m.hdr().unused = 2;
  m.write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 100, 25, 9));
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(0u, +h.unused);
  EXPECT_EQ(3u, +h.numnode);  // only the new root was appended
  EXPECT_EQ(3u, +h.root);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 9}), read_node(k.hf(), 2).recs);
  EXPECT_EQ((std::vector<uint32_t>{3, 4}), read_node(k.hf(), 1).recs);
  EXPECT_EQ(ERR_NONE, verify_key(k.hf()));
}

// A sound tree over values 10, 20, ... for records 1, 2, ...
KeyFileMaker three_levels(int per_leaf, int per_inner, uint32_t count) {
  std::vector<KeyEntry> e;
  for (uint32_t i = 1; i <= count; ++i) e.push_back({i, be32(10 * i)});
  return KeyFileMaker::tree(100, KEY_DUPSW, e, per_leaf, per_inner);
}

// 27 entries: leaves of 3 (nodes 1..9), inner nodes of 3 (10..12), root 13.
TEST(KeyInsert, ValueAboveAllRewritesTheRightEdgeBeforeTheLeaf) {
  TempDir d;
  three_levels(3, 3, 27).write(d.path("t.k01"));
  {
    // Writes go root, inner node, leaf: failing the third takes the two
    // raised separators back, and the file is as it was.
    const std::string bytes = read_file(d.path("t.k01"));
    OpenKey k(d.path("t.k01"));
    FaultIo io(FaultIo::kWrite, 3);
    EXPECT_EQ(ERR_WRITE, insert_value(k.hf(), 100, 1000, 99));
    EXPECT_EQ(6, io.writes()) << "three more put back the leaf and the separators";
    EXPECT_EQ(bytes, read_file(d.path("t.k01")));
  }
  three_levels(3, 3, 27).write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 100, 1000, 99));
  EXPECT_EQ(99u, read_node(k.hf(), 9).recs.back());
  EXPECT_EQ(99u, +disk_hdr(k.hf()).keyeof);
  EXPECT_EQ(ERR_NONE, verify_key(k.hf()));
}

// An equal value added at the end, and taken away again, leaves the
// separators above the last leaf as they are: they hold that value already,
// so only the leaf and the header are written.
TEST(KeyInsert, EqualValueAtTheEndWritesNoSeparator) {
  TempDir d;
  three_levels(3, 3, 27).write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  const std::string inner = disk_node(k.hf(), 12), root = disk_node(k.hf(), 13);
  {
    FaultIo io;
    ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 100, 270, 99));
    EXPECT_EQ(2, io.writes());
  }
  EXPECT_EQ(99u, read_node(k.hf(), 9).recs.back());
  {
    FaultIo io;
    ASSERT_EQ(ERR_NONE, delete_value(k.hf(), 100, 270, 99));
    EXPECT_EQ(2, io.writes());
  }
  EXPECT_EQ(inner, disk_node(k.hf(), 12));
  EXPECT_EQ(root, disk_node(k.hf(), 13));
  EXPECT_EQ(ERR_NONE, verify_key(k.hf()));
}

// 64 entries in full nodes of 4 on three levels: one insertion in the middle
// splits a leaf (with a left neighbour), an inner node (whose moved children
// get a new parent) and the root.
TEST(KeyInsert, SplitClimbsToTheRootAndRelinksMovedChildren) {
  TempDir d;
  three_levels(4, 4, 64).write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 100, 205, 100));
  // Leaves 1..16, inner nodes 17..20, root 21. Value 205 goes first into
  // leaf 6; the new nodes 22 (leaf), 23 (inner) and 24 take the lower parts,
  // and 25 becomes the root.
  str_key_hdr h = disk_hdr(k.hf());
  EXPECT_EQ(4u, +h.numlvls);
  EXPECT_EQ(25u, +h.numnode);
  EXPECT_EQ(25u, +h.root);
  EXPECT_EQ(16u, +h.lastnod);
  EXPECT_EQ((std::vector<uint32_t>{100, 21, 22}), read_node(k.hf(), 22).recs);
  EXPECT_EQ((std::vector<uint32_t>{23, 24}), read_node(k.hf(), 6).recs);
  EXPECT_EQ((std::vector<uint32_t>{5, 22, 6}), read_node(k.hf(), 23).recs);
  EXPECT_EQ((std::vector<uint32_t>{7, 8}), read_node(k.hf(), 18).recs);
  EXPECT_EQ((std::vector<uint32_t>{17, 23, 18}), read_node(k.hf(), 24).recs);
  EXPECT_EQ((std::vector<uint32_t>{24, 21}), read_node(k.hf(), 25).recs);
  for (uint32_t c : {5u, 22u, 6u}) EXPECT_EQ(23u, read_node(k.hf(), c).ulink) << c;
  for (uint32_t c : {17u, 23u, 18u}) EXPECT_EQ(24u, read_node(k.hf(), c).ulink) << c;
  std::string why;
  EXPECT_EQ(ERR_NONE, verify_key(k.hf(), &why)) << why;
}

// The offsets of the writes one call makes, in order.
std::vector<uint32_t> g_write_offsets;
int recording_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  g_write_offsets.push_back(off);
  return io_host()->write_at(h, off, buf, n, pput);
}

// An insertion that makes the file grow does that with its first write, up
// to the file's final length, before any entry leaves a full node: a full
// disk refuses it while the tree is still as it was.
TEST(KeyInsert, TheWriteThatGrowsTheFileComesFirst) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
    uint16_t keylen;
    uint32_t value;
    uint32_t new_nodes;
  };
  const Case cases[] = {
      {"a leaf splits", [](const std::string &p) { three_levels(4, 3, 24).write(p); }, 100, 15, 1},
      {"every level splits", [](const std::string &p) { three_levels(4, 4, 64).write(p); }, 100, 205, 4},
      {"the root leaf splits",
       [](const std::string &p) {
         write_empty_key(p, 8, 0);
         OpenKey k(p);
         for (uint32_t v = 1; v <= 62; ++v) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), 8, v, v));
       },
       8, 63, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    c.make(d.path("t.k01"));
    const long before = file_size(d.path("t.k01"));
    OpenKey k(d.path("t.k01"));
    io_methods m = *io_host();
    m.write_at = recording_write;
    g_write_offsets.clear();
    const io_methods *prev = io_set(&m);
    EXPECT_EQ(ERR_NONE, insert_value(k.hf(), c.keylen, c.value, 999));
    io_set(prev);
    const long after = file_size(d.path("t.k01"));
    EXPECT_EQ(before + 512L * c.new_nodes, after);
    ASSERT_FALSE(g_write_offsets.empty());
    EXPECT_EQ(after - 512, long(g_write_offsets[0])) << "the first write is the last new node";
    EXPECT_EQ(ERR_NONE, verify_key(k.hf()));
  }
}

FaultIo::How how(FaultIo::Kind kind, int step) {
  if (step % 3 == 0) return FaultIo::kDenied;
  return kind == FaultIo::kRead && step % 2 ? FaultIo::kShort : FaultIo::kFail;
}
int16_t expected_error(FaultIo::Kind kind, int step) {
  if (how(kind, step) == FaultIo::kDenied) return ERR_ACCESS;
  return kind == FaultIo::kWrite ? ERR_WRITE : ERR_READ;
}

TEST(KeyInsert, FailedTransferInASplitLeavesTheFileAsItWas) {
  for (FaultIo::Kind kind : {FaultIo::kWrite, FaultIo::kRead}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(testing::Message() << (kind == FaultIo::kWrite ? "write " : "read ") << step);
      TempDir d;
      three_levels(4, 4, 64).write(d.path("t.k01"));
      OpenKey k(d.path("t.k01"));
      const std::string before = read_file(d.path("t.k01"));
      int16_t err;
      bool hit;
      {
        // Writes fail outright or as denied (a short write of the header
        // itself would leave a torn header); reads also come back short.
        FaultIo io(kind, step, how(kind, step));
        err = insert_value(k.hf(), 100, 205, 100);
        hit = io.hit();
      }
      if (!hit) {
        EXPECT_EQ(ERR_NONE, err);
        EXPECT_EQ(ERR_NONE, verify_key(k.hf()));
        EXPECT_GT(step, 5);
        break;
      }
      EXPECT_EQ(expected_error(kind, step), err);
      // Every entry stored before is where it was, the failed one nowhere.
      EXPECT_TRUE(before == read_file(d.path("t.k01"))) << "the file is not as it was";
    }
  }
}

// The same split with the file's length unchangeable: a write that fails
// once the file may have grown leaves bytes past the old end that cannot be
// cut off, and the insertion says the file is not as it was (ERR_UNDO_FAIL,
// the old bytes back inside the old length); every other failure still
// leaves it byte for byte.
TEST(KeyInsert, AGrownFileThatCannotBeCutBackIsReported) {
  bool reported = false;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(testing::Message() << "write " << step);
    TempDir d;
    three_levels(4, 4, 64).write(d.path("t.k01"));
    OpenKey k(d.path("t.k01"));
    const std::string before = read_file(d.path("t.k01"));
    int16_t err;
    {
      FaultIo io(FaultIo::kWrite, step, FaultIo::kFail);
      io.set_size_fails(true);
      err = insert_value(k.hf(), 100, 205, 100);
      if (!io.hit()) {
        EXPECT_EQ(ERR_NONE, err);
        break;
      }
    }
    if (err == ERR_UNDO_FAIL) {
      reported = true;
      EXPECT_TRUE(before == read_file(d.path("t.k01")).substr(0, before.size()));
      continue;
    }
    EXPECT_EQ(ERR_WRITE, err);
    EXPECT_TRUE(before == read_file(d.path("t.k01"))) << "the file is not as it was";
  }
  EXPECT_TRUE(reported);
}

} // namespace
