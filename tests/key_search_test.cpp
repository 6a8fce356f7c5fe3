/*
 * Checks key searches over trees of (value, record number) pairs that KeyFileMaker lays out node
 * by node. A test builds a maker, may alter its header or blocks, and passes it to KeyFile, which
 * writes and opens it; alterations must come first, because the searches read the file and not the
 * maker. key_findnode gives the position of a pair, key_find picks an entry relative to such a
 * pair, key_order takes an ordinal, and confirm_entry moves a position over a leaf border. Sound
 * trees must give the same answers in several shapes, damaged ones must end in ERR_FILE_CORRUPTED,
 * and the last test counts transfers.
 */
#include "cla_int.h"
#include "cla_io.h"
#include "clalib.h"
#include "fault_io.h"
#include "key_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A key file written from a maker and opened read-write for one test.
struct KeyFile {
  // The ASSERT macros return from the enclosing function and cannot be used in a constructor, so a
  // failed open is recorded with EXPECT and the test carries on.
  explicit KeyFile(const KeyFileMaker &m) {
    m.write(dir.path("t.k01"));
    int h = 0;
    EXPECT_EQ(IO_OK, io_get()->open(dir.path("t.k01").c_str(), 0, &h));
    hf = static_cast<int16_t>(h);
  }
  // The body runs before the members are destroyed, so the file is closed while dir still exists.
  ~KeyFile() { io_get()->close(hf); }
  TempDir dir;
  int16_t hf = 0;
};

// An entry is a 4-byte link followed by the value. After the 13-byte node head, 62 such entries
// fit a 512-byte block (13 + 62 * 8 = 509), while a 63rd would need 517.
constexpr uint16_t kKeylen = 8; // 4-byte key values

// Result of key_find: the error and, on success, the record number.
struct Found {
  int16_t err;
  uint32_t rec;
  // Two failures with the same error are equal whatever rec holds. find returns the caller's own
  // record number on failure, so a miss that started from record 8 still equals kNF, whose rec is
  // 0.
  bool operator==(const Found &o) const { return err == o.err && (err != ERR_NONE || rec == o.rec); }
};
// gtest finds this operator through the namespace of Found and uses it to print both sides of a
// failed comparison.
std::ostream &operator<<(std::ostream &os, const Found &f) {
  return os << "{err " << f.err << ", rec " << f.rec << "}";
}
// Runs key_find once. n carries the wanted record number in and the found one out, which is why a
// copy of rec is kept to prove that a failed search leaves it alone; every search made through
// this helper gets that check.
Found find(int16_t hf, uint32_t value, uint32_t rec, int16_t action) {
  std::string v = be32(value);
  uint32_t n = rec;
  int16_t err = key_find(hf, v.data(), &n, action);
  if (err != ERR_NONE) {
    EXPECT_EQ(rec, n) << "pn must stay unchanged on failure";
  }
  return {err, n};
}
const Found kNF = {ERR_NOT_FOUND, 0};
Found R(uint32_t rec) { return {ERR_NONE, rec}; }

// The same entries in trees of several shapes: one leaf, one entry per leaf
// under binary inner nodes (three or more levels), and two per leaf.
struct Shape {
  // Entries per leaf and entries per inner node, as passed to KeyFileMaker::tree. Ten entries in
  // shape 2/3 give leaves 1 to 5, inner nodes 6 and 7, and root 8.
  int per_leaf, per_inner;
};
const Shape kShapes[] = {{62, 62}, {1, 2}, {2, 2}, {2, 3}};

// The tests list pairs as value, record, whereas KeyEntry takes the record number first; the swap
// happens here. The pairs keep the order given, so the caller must list them in key order.
std::vector<KeyEntry> entries(std::initializer_list<std::pair<uint32_t, uint32_t>> vr) {
  std::vector<KeyEntry> out;
  for (auto [v, r] : vr) out.push_back({r, be32(v)});
  return out;
}

} // namespace

// An empty key still has node 1 as its leaf. The index -1 with a positive cmp says that the target
// lies after everything, although there is no entry to compare it with.
TEST(KeySearch, EmptyKeyReportsLastLeafAndFindsNothing) {
  KeyFile f(KeyFileMaker::tree(kKeylen, KEY_DUPSW, {}, 62, 62));
  unsigned char node[KEY_BLOCK];
  uint32_t n = 0;
  int16_t i = 0, cmp = 0;
  std::string v = be32(7);
  ASSERT_EQ(ERR_NONE, key_findnode(f.hf, v.data(), 0, reinterpret_cast<str_key_node *>(node), &n, &i, &cmp));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(-1, i);
  EXPECT_GT(cmp, 0);
  // Actions 0 to 7 are all the combinations of the three action bits.
  for (int16_t action = 0; action <= 7; ++action) EXPECT_EQ(kNF, find(f.hf, 7, 0, action)) << action;
  uint32_t rec = 0;
  // Ordinals start at 1 and end at the entry count, so with no entries even 1 is out of range.
  EXPECT_EQ(ERR_INVALID_POINTER, key_order(f.hf, 1, &rec));
}

// Values 10, 20, 30 for records 1, 2, 3, searched without a record number.
TEST(KeySearch, ActionsOnDistinctValues) {
  // The action is a set of bits: 1 accepts an equal entry, 2 the next one above, 4 the next one
  // below. Action 0 accepts nothing, even for value 20, which is present. An equal entry wins when
  // bit 1 is set. Action 6 shows the order of the other two: from 20, which is present, it goes
  // down to record 1, but from 25, which is absent, it goes up to record 3.
  const struct {
    uint32_t value;
    int16_t action;
    Found want;
  } cases[] = {
      {20, 0, kNF},   {20, 1, R(2)},  {20, 2, R(3)},  {20, 3, R(2)},  {20, 4, R(1)},
      {20, 5, R(2)},  {20, 6, R(1)},  {20, 7, R(2)},  {25, 1, kNF},   {25, 2, R(3)},
      {25, 3, R(3)},  {25, 4, R(2)},  {25, 5, R(2)},  {25, 6, R(3)},  {35, 3, kNF},
      {35, 4, R(3)},  {35, 5, R(3)},  {35, 2, kNF},   {5, 4, kNF},    {5, 2, R(1)},
      {5, 5, kNF},    {10, 4, kNF},   {30, 2, kNF},   {30, 1, R(3)},  {10, 1, R(1)},
  };
  for (const Shape &s : kShapes) {
    // The answers may not depend on how the entries are spread over nodes, so one table of cases
    // serves every shape.
    KeyFile f(KeyFileMaker::tree(kKeylen, KEY_DUPSW, entries({{10, 1}, {20, 2}, {30, 3}}), s.per_leaf,
                                 s.per_inner));
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "shape " << s.per_leaf << "/" << s.per_inner << " value "
                                      << c.value << " action " << c.action);
      EXPECT_EQ(c.want, find(f.hf, c.value, 0, c.action));
    }
  }
}

// Entries (20,4), (20,7), (20,9) between (10,1) and (30,2): the record number
// orders the target among equal values, also when they span leaves.
TEST(KeySearch, RecordNumberOrdersAmongEqualValues) {
  // Record 0 stands before every pair of its value: with action 1 it finds (20,4), the first of
  // the run, and with action 2 the one after that, (20,7). Any other number must match exactly, so
  // record 8 misses with action 1, while action 3 goes up to 9 and action 5 goes down to 7.
  // Leaving the run leads to the neighbouring values, as from 9 to record 2.
  const struct {
    uint32_t rec;
    int16_t action;
    Found want;
  } cases[] = {
      {7, 1, R(7)}, {7, 2, R(9)}, {7, 4, R(4)}, {8, 1, kNF},  {8, 3, R(9)}, {8, 5, R(7)},
      {0, 1, R(4)}, {0, 2, R(7)}, {0, 4, R(1)}, {4, 4, R(1)}, {9, 2, R(2)}, {10, 1, kNF},
      {10, 2, R(2)}, {10, 5, R(9)}, {4, 2, R(7)}, {9, 4, R(7)},
  };
  for (const Shape &s : kShapes) {
    KeyFile f(KeyFileMaker::tree(kKeylen, KEY_DUPSW, entries({{10, 1}, {20, 4}, {20, 7}, {20, 9}, {30, 2}}),
                                 s.per_leaf, s.per_inner));
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "shape " << s.per_leaf << "/" << s.per_inner << " rec "
                                      << c.rec << " action " << c.action);
      EXPECT_EQ(c.want, find(f.hf, 20, c.rec, c.action));
    }
  }
}

// Stepping with action 2 / 4 and the current record number walks the whole
// key in order, across leaves, and stops at both ends.
TEST(KeySearch, StepsThroughEveryEntryAndStopsAtTheEnds) {
  std::vector<KeyEntry> sorted;
  // With two entries per leaf the runs straddle leaf borders: the first two leaves hold values 0,
  // 0 and 0, 1. A step that looked at the value alone could not tell the entries of a run apart.
  for (uint32_t k = 0; k < 40; ++k) sorted.push_back({100 + k, be32(k / 3)}); // runs of 3 equal values
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(testing::Message() << "shape " << s.per_leaf << "/" << s.per_inner);
    KeyFile f(KeyFileMaker::tree(kKeylen, KEY_DUPSW, sorted, s.per_leaf, s.per_inner));
    for (size_t k = 0; k < sorted.size(); ++k) {
      uint32_t v = static_cast<uint32_t>(k / 3), r = sorted[k].relrec;
      EXPECT_EQ(R(r), find(f.hf, v, r, 1));
      // Record numbers rise by one along the key, so the neighbours of r are r + 1 and r - 1. The
      // last entry, record 139, has no successor, and the first, record 100, has no predecessor.
      EXPECT_EQ(k + 1 < sorted.size() ? R(r + 1) : kNF, find(f.hf, v, r, 2)) << k;
      EXPECT_EQ(k > 0 ? R(r - 1) : kNF, find(f.hf, v, r, 4)) << k;
    }
  }
}

TEST(KeySearch, FindnodeReportsThePositionOfAPair) {
  // Leaves: node 1 (10,1)(20,4), node 2 (20,7)(20,9), node 3 (30,2).
  KeyFile f(KeyFileMaker::tree(kKeylen, KEY_DUPSW, entries({{10, 1}, {20, 4}, {20, 7}, {20, 9}, {30, 2}}), 2, 3));
  // A negative cmp means that the target sorts before the entry at n, i. The pair (20,5) lies past
  // the end of node 1, so it is reported as just before (20,7), the first entry of node 2. A
  // target beyond the whole key, such as (30,3), is given as the last entry of the last leaf with
  // a positive cmp.
  const struct {
    uint32_t value, rec, n;
    int16_t i, cmp;
  } cases[] = {
      {20, 0, 1, 1, 0},  {20, 4, 1, 1, 0},  {20, 5, 2, 0, -1}, {20, 9, 2, 1, 0},
      {20, 10, 3, 0, -1}, {5, 0, 1, 0, -1}, {30, 3, 3, 0, 1},  {99, 0, 3, 0, 1},
  };
  unsigned char node[KEY_BLOCK];
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << "/" << c.rec);
    uint32_t n = 0;
    int16_t i = 0, cmp = 0;
    std::string v = be32(c.value);
    ASSERT_EQ(ERR_NONE, key_findnode(f.hf, v.data(), c.rec, reinterpret_cast<str_key_node *>(node), &n, &i, &cmp));
    EXPECT_EQ(c.n, n);
    EXPECT_EQ(c.i, i);
    // Only the sign of cmp is compared, so its size is left open.
    EXPECT_EQ(c.cmp, cmp < 0 ? -1 : (cmp > 0 ? 1 : 0));
  }
}

TEST(KeySearch, OrderMatchesKeyOrderAndHeaderEnds) {
  std::vector<KeyEntry> sorted;
  // 7 and 25 have no common factor, so each record from 1 to 25 occurs once but out of key order:
  // the key begins with records 1, 8, 15. An ordinal returned in place of a record number would
  // therefore show up.
  for (uint32_t k = 0; k < 25; ++k) sorted.push_back({(k * 7) % 25 + 1, be32(k)});
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(testing::Message() << "shape " << s.per_leaf << "/" << s.per_inner);
    KeyFileMaker m = KeyFileMaker::tree(kKeylen, KEY_DUPSW, sorted, s.per_leaf, s.per_inner);
    KeyFile f(m);
    uint32_t rec = 0;
    for (uint32_t ord = 1; ord <= sorted.size(); ++ord) {
      ASSERT_EQ(ERR_NONE, key_order(f.hf, ord, &rec));
      EXPECT_EQ(sorted[ord - 1].relrec, rec);
    }
    // The header keeps the first and last record numbers of the key in keybof and keyeof; ordinals
    // 1 and numkent must lead to the same records.
    ASSERT_EQ(ERR_NONE, key_order(f.hf, 1, &rec));
    EXPECT_EQ(uint32_t{m.hdr().keybof}, rec);
    ASSERT_EQ(ERR_NONE, key_order(f.hf, m.hdr().numkent, &rec));
    EXPECT_EQ(uint32_t{m.hdr().keyeof}, rec);
    // 77 is not a record of this key, so it shows that a refused ordinal leaves the output
    // untouched.
    rec = 77;
    EXPECT_EQ(ERR_INVALID_POINTER, key_order(f.hf, 0, &rec));
    EXPECT_EQ(ERR_INVALID_POINTER, key_order(f.hf, m.hdr().numkent + 1, &rec));
    EXPECT_EQ(77u, rec);
  }
}

TEST(KeySearch, RefusesBadArguments) {
  KeyFile f(KeyFileMaker::tree(kKeylen, KEY_DUPSW, entries({{10, 1}}), 62, 62));
  unsigned char node[KEY_BLOCK];
  auto *pn = reinterpret_cast<str_key_node *>(node);
  std::string v = be32(10);
  uint32_t n = 0;
  int16_t i = 0, cmp = 0;
  // Each call spoils one argument and keeps the others valid, so the refusal can only come from
  // that one. The handles 0 and -1 are both refused.
  EXPECT_EQ(ERR_INVALID_POINTER, key_findnode(0, v.data(), 0, pn, &n, &i, &cmp));
  EXPECT_EQ(ERR_INVALID_POINTER, key_findnode(f.hf, nullptr, 0, pn, &n, &i, &cmp));
  EXPECT_EQ(ERR_INVALID_POINTER, key_findnode(f.hf, v.data(), 0, nullptr, &n, &i, &cmp));
  EXPECT_EQ(ERR_INVALID_POINTER, key_findnode(f.hf, v.data(), 0, pn, &n, &i, nullptr));
  EXPECT_EQ(ERR_INVALID_POINTER, key_find(-1, v.data(), &n, 1));
  EXPECT_EQ(ERR_INVALID_POINTER, key_find(f.hf, v.data(), nullptr, 1));
  EXPECT_EQ(ERR_INVALID_POINTER, key_order(f.hf, 1, nullptr));
  EXPECT_EQ(ERR_INVALID_POINTER, confirm_entry(f.hf, pn, nullptr));
}

TEST(KeySearch, ConfirmEntryCrossesToNeighbours) {
  // Leaf 1 holds values 10 and 20, leaf 2 holds 30 and 40.
  KeyFile f(KeyFileMaker::tree(kKeylen, KEY_DUPSW, entries({{10, 1}, {20, 2}, {30, 3}, {40, 4}}), 2, 2));
  unsigned char node[KEY_BLOCK];
  auto *pn = reinterpret_cast<str_key_node *>(node);
  ASSERT_EQ(ERR_NONE, key_getnode(f.hf, 1, pn));
  int16_t i = 1;
  EXPECT_EQ(ERR_NONE, confirm_entry(f.hf, pn, &i)); // inside: nothing moves
  EXPECT_EQ(1, i);
  i = -1;
  EXPECT_EQ(ERR_NOT_FOUND, confirm_entry(f.hf, pn, &i)); // first leaf
  EXPECT_EQ(-1, i);
  // Index 2 is one past the last entry of leaf 1. confirm_entry loads the next leaf into the
  // caller's node buffer and sets the index to 0; an index of -1 leads to the last entry of the
  // leaf before. Node and index change together, so both have to be used afterwards. At the outer
  // end of the chain the index stays as it was.
  i = 2;
  ASSERT_EQ(ERR_NONE, confirm_entry(f.hf, pn, &i));
  EXPECT_EQ(0, i);
  EXPECT_EQ(1u, uint32_t{pn->blink}); // now on node 2
  i = -1;
  ASSERT_EQ(ERR_NONE, confirm_entry(f.hf, pn, &i));
  EXPECT_EQ(1, i);
  EXPECT_EQ(0u, uint32_t{pn->blink});
}

// Damaged files: each probe must end with an error, never crash or hang.
TEST(KeySearch, DamagedHeadersAreRefused) {
  // Each change breaks one limit of the header. keylen 250 with keynode 2 needs 13 + 2 * 250 = 513
  // bytes, one more than a block. For 33 levels numnode is raised to 40 as well, so that the level
  // limit is tested and not the rule that numlvls may not exceed numnode.
  const struct {
    const char *what;
    std::function<void(str_key_hdr &)> poke;
  } cases[] = {
      {"keylen 4", [](str_key_hdr &h) { h.keylen = 4; }},
      {"keylen 250", [](str_key_hdr &h) { h.keylen = 250; h.keynode = 2; }},
      {"keylen 0", [](str_key_hdr &h) { h.keylen = 0; }},
      {"keynode 1", [](str_key_hdr &h) { h.keynode = 1; }},
      {"keynode too large", [](str_key_hdr &h) { h.keynode = 63; }},
      {"keynode 255", [](str_key_hdr &h) { h.keynode = 255; }},
      {"numlvls 0", [](str_key_hdr &h) { h.numlvls = 0; }},
      {"numlvls 33", [](str_key_hdr &h) { h.numlvls = 33; h.numnode = 40; }},
      {"numlvls above numnode", [](str_key_hdr &h) { h.numlvls = static_cast<uint16_t>(h.numnode + 1); }},
      {"root 0", [](str_key_hdr &h) { h.root = 0; }},
      {"root beyond numnode", [](str_key_hdr &h) { h.root = h.numnode + 1; }},
      {"lastnod 0", [](str_key_hdr &h) { h.lastnod = 0; }},
      {"lastnod beyond numnode", [](str_key_hdr &h) { h.lastnod = h.numnode + 1; }},
      {"numnode 0", [](str_key_hdr &h) { h.numnode = 0; }},
      {"numnode 2^23", [](str_key_hdr &h) { h.numnode = KEY_MAX_NODE + 1; }},
      {"unused beyond numnode", [](str_key_hdr &h) { h.unused = h.numnode + 1; }},
  };
  std::vector<KeyEntry> sorted;
  for (uint32_t k = 0; k < 10; ++k) sorted.push_back({k + 1, be32(k)});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KeyFileMaker m = KeyFileMaker::tree(kKeylen, KEY_DUPSW, sorted, 2, 2);
    c.poke(m.hdr());
    KeyFile f(m);
    str_key_hdr h;
    // key_gethdr only reads and returns success even here; the refusal comes from key_checkhdr,
    // and both searches must report the same error.
    ASSERT_EQ(ERR_NONE, key_gethdr(f.hf, &h));
    EXPECT_EQ(ERR_FILE_CORRUPTED, key_checkhdr(&h));
    EXPECT_EQ(ERR_FILE_CORRUPTED, find(f.hf, 5, 0, 7).err);
    uint32_t rec = 0;
    EXPECT_EQ(ERR_FILE_CORRUPTED, key_order(f.hf, 1, &rec));
  }
}

TEST(KeySearch, DamagedNodesAndLinksEndWithAnError) {
  // Two levels: leaves 1..5 of two entries (values 0..9, records 1..10),
  // inner nodes 6 (leaves 1-3) and 7 (leaves 4-5), root 8.
  std::vector<KeyEntry> sorted;
  for (uint32_t k = 0; k < 10; ++k) sorted.push_back({k + 1, be32(k)});
  // Within a block, byte 0 is keycnt, flink starts at byte 1, blink at 5 and ulink at 9. Entries
  // start at byte 13, and in an inner node the first 4 bytes of an entry are the child link.
  auto set32 = [](uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); };
  // The probe must pass through the damaged spot. Value 1 with record 2 is the last entry of leaf
  // 1, so action 2 follows its flink; value 2 with record 3 is the first of leaf 2, so action 4
  // follows its blink; value 99 lies beyond all entries and leads to lastnod, node 5. Ordinals are
  // chosen alike: 3 is the first entry of leaf 2.
  const struct {
    const char *what;
    std::function<void(KeyFileMaker &)> poke;
    uint32_t value, rec; // probe of key_find
    int16_t action;
    uint32_t ord;        // probe of key_order (0: none)
  } cases[] = {
      {"root keycnt above keynode", [](KeyFileMaker &m) { m.block(8)[0] = 63; }, 5, 0, 7, 1},
      {"leaf keycnt above keynode", [](KeyFileMaker &m) { m.block(1)[0] = 200; }, 0, 0, 7, 1},
      {"lastnod keycnt above keynode", [](KeyFileMaker &m) { m.block(5)[0] = 255; }, 99, 0, 7, 10},
      {"child link 0", [&](KeyFileMaker &m) { set32(m.block(8) + 13, 0); }, 1, 0, 7, 1},
      {"child link beyond numnode", [&](KeyFileMaker &m) { set32(m.block(6) + 13, 9); }, 0, 0, 7, 1},
      {"child link 2^23", [&](KeyFileMaker &m) { set32(m.block(6) + 13, KEY_MAX_NODE + 1); }, 0, 0, 7, 1},
      {"child link cycle", [&](KeyFileMaker &m) { set32(m.block(6) + 13, 8); }, 0, 0, 7, 0},
      {"child link to itself", [&](KeyFileMaker &m) { set32(m.block(6) + 13, 6); }, 0, 0, 7, 0},
      {"empty inner child", [](KeyFileMaker &m) { m.block(6)[0] = 0; }, 0, 0, 7, 1},
      {"flink beyond numnode", [&](KeyFileMaker &m) { set32(m.block(1) + 1, 99); }, 1, 2, 2, 3},
      {"blink beyond numnode", [&](KeyFileMaker &m) { set32(m.block(2) + 5, 99); }, 2, 3, 4, 0},
      {"flink to an empty leaf", [&](KeyFileMaker &m) { m.block(2)[0] = 0; }, 1, 2, 2, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KeyFileMaker m = KeyFileMaker::tree(kKeylen, KEY_DUPSW, sorted, 2, 3);
    // The changes address nodes by fixed number, so a different layout has to stop the test here.
    ASSERT_EQ(8u, uint32_t{m.hdr().root});
    c.poke(m);
    KeyFile f(m);
    // Action 4 from the first entry of a leaf crosses blink, action 2 from
    // its last crosses flink; 7 accepts what the descent finds.
    EXPECT_EQ(ERR_FILE_CORRUPTED, find(f.hf, c.value, c.rec, c.action).err);
    if (c.ord) {
      uint32_t rec = 0;
      EXPECT_EQ(ERR_FILE_CORRUPTED, key_order(f.hf, c.ord, &rec));
    }
  }
}

// Equal values across a leaf chain that loops: the scan for a record number
// must stop after numnode nodes.
TEST(KeySearch, PairScanAlongALoopingLeafChainEnds) {
  // Node 1 links on to node 2, and node 2 links back to node 1. Both separators in the root are
  // 20, so the descent cannot tell which leaf would hold record 99, and the search has to go along
  // the chain.
  KeyFileMaker m(kKeylen);
  m.node(entries({{20, 1}, {20, 2}}), 2, 0, 3);
  m.node(entries({{20, 3}, {20, 4}}), 1, 1, 3);
  uint32_t root = m.node({{1, be32(20)}, {2, be32(20)}});
  m.hdr().root = root;
  m.hdr().lastnod = 2;
  m.hdr().numlvls = 2;
  m.hdr().numkent = 4;
  KeyFile f(m);
  EXPECT_EQ(ERR_FILE_CORRUPTED, find(f.hf, 20, 99, 1).err);
  uint32_t rec = 0;
  // f was written earlier and does not see this change. The chain holds 4 entries, but numkent
  // 1000 makes ordinal 1000 pass the range check, so the count runs round the loop until it is
  // stopped.
  m.hdr().numkent = 1000;
  KeyFile g(m);
  EXPECT_EQ(ERR_FILE_CORRUPTED, key_order(g.hf, 1000, &rec));
}

// A search reads the header and one node per level, plus one node when the
// chosen entry lies in a neighbouring leaf: one transfer each.
TEST(KeySearch, ReadsHeaderAndOneNodePerLevel) {
  std::vector<KeyEntry> sorted;
  for (uint32_t k = 0; k < 27; ++k) sorted.push_back({k + 1, be32(k)});
  KeyFile f(KeyFileMaker::tree(kKeylen, KEY_DUPSW, sorted, 3, 3)); // 3 levels, 9 leaves
  // A normal search costs the header and three nodes, 4 reads. Value 5 is the last entry of its
  // leaf and value 3 the first, so their steps to a neighbour cost a fifth. For 99 the root
  // already shows that the target is beyond everything: header, root and lastnod make 3.
  const struct {
    uint32_t value, rec;
    int16_t action;
    int reads;
  } cases[] = {{4, 0, 1, 4}, {4, 5, 1, 4}, {5, 6, 2, 5}, {3, 4, 4, 5}, {99, 0, 4, 3}}; // beyond all: root, then lastnod
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << "/" << c.rec << "/" << c.action);
    // A new FaultIo for each case starts its counts at zero; the key file was written and opened
    // before the loop, so that work is not counted.
    FaultIo io;
    EXPECT_EQ(ERR_NONE, find(f.hf, c.value, c.rec, c.action).err);
    EXPECT_EQ(c.reads, io.reads());
    EXPECT_EQ(0, io.writes());
  }
}
