// Searching for a (value, record number) pair inside a long run of equal
// values. The search must end on exactly the position that walking the run
// along the leaf chain ends on (the reference below), for record numbers
// below, inside, between and above the run, in trees made by the key maker
// and by the engine itself, sound or damaged; and it must cost a number of
// node reads that grows with the depth of the tree, not with the run.
#include "cla_int.h"
#include "empty_key.h"
#include "fault_io.h"
#include "key_maker.h"
#include "tempdir.h"
#include "test_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Pos {
  int16_t err = 0;
  uint32_t n = 0;
  int16_t i = 0, cmp = 0;
  std::string node;  // the node buffer on success
  bool operator==(const Pos &o) const {
    return err == o.err && (err != ERR_NONE || (n == o.n && i == o.i && cmp == o.cmp && node == o.node));
  }
};
std::ostream &operator<<(std::ostream &os, const Pos &p) {
  return os << "{err " << p.err << ", node " << p.n << ", i " << p.i << ", cmp " << p.cmp << "}";
}

Pos engine_find(int16_t hf, const std::string &v, uint32_t rec) {
  Pos p;
  std::string buf(KEY_BLOCK, '\0');
  auto *node = reinterpret_cast<str_key_node *>(&buf[0]);
  p.err = key_findnode(hf, v.data(), rec, node, &p.n, &p.i, &p.cmp);
  if (p.err == ERR_NONE) p.node = buf;
  return p;
}

// The reference: descend by value alone, then walk forward among the
// entries of that value, leaf by leaf, to the first one not smaller than
// (v, rec); with the same checks on every node the walk reads.
Pos failed(int16_t err) {
  Pos p;
  p.err = err;
  return p;
}

Pos reference_find(int16_t hf, const std::string &v, uint32_t rec) {
  Pos p = engine_find(hf, v, 0);
  if (p.err != ERR_NONE || rec == 0 || p.cmp != 0) return p;
  const str_key_hdr h = disk_hdr(hf);
  const unsigned kl = h.keylen;
  auto *node = reinterpret_cast<str_key_node *>(&p.node[0]);
  uint32_t hops = 0;
  int i = p.i, cmp = 0;
  for (;;) {
    const uint8_t *e = key_entry_at(node, i, kl);
    cmp = std::memcmp(v.data(), e + 4, kl - 4);
    if (cmp == 0) cmp = rec > get_u32(e) ? 1 : (rec == get_u32(e) ? 0 : -1);
    if (cmp <= 0) break;
    if (++i < node->keycnt) continue;
    uint32_t next = node->flink;
    if (next == 0) {
      i = node->keycnt - 1;
      break;
    }
    if (++hops > h.numnode || next > h.numnode) return failed(ERR_FILE_CORRUPTED);
    if (key_getnode(hf, next, node) != ERR_NONE) return failed(ERR_READ);
    if (node->keycnt == 0 || node->keycnt > h.keynode) return failed(ERR_FILE_CORRUPTED);
    p.n = next;
    i = 0;
  }
  p.i = static_cast<int16_t>(i);
  p.cmp = static_cast<int16_t>(cmp > 0 ? 1 : (cmp < 0 ? -1 : 0));
  return p;
}

// 4-byte big-endian value, zero-padded to keylen - 4 bytes.
std::string val(uint32_t v, uint16_t kl) { return key_value(v, kl); }

// Leaf entries: `before` of value 5, a run of value 7 with record numbers
// 2, 4, ..., 2 * run (so odd numbers fall between them), `after` of value 9
// from 200000. A record has one entry in a key: the numbers are distinct.
std::vector<KeyEntry> run_entries(uint16_t kl, int before, int run, int after) {
  std::vector<KeyEntry> e;
  for (int k = 0; k < before; ++k) e.push_back({static_cast<uint32_t>(100000 + k), val(5, kl)});
  for (int k = 1; k <= run; ++k) e.push_back({static_cast<uint32_t>(2 * k), val(7, kl)});
  for (int k = 0; k < after; ++k) e.push_back({static_cast<uint32_t>(200000 + k), val(9, kl)});
  return e;
}

// The targets worth asking for in a key built by run_entries: the ends of
// each value, and 150 points across the run (fewer in a lighter run,
// CLA_TEST_SCALE, since the reference walks the run leaf by leaf).
struct Probe {
  uint32_t value, rec;
};
std::vector<Probe> probes(int run) {
  std::vector<Probe> p;
  const uint32_t top = 2u * static_cast<uint32_t>(run);
  for (uint32_t r : {1u, 2u, 3u, top - 1, top, top + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) p.push_back({7, r});
  const uint32_t step = std::max<uint32_t>(1, top / static_cast<uint32_t>(scaled(150, 30)));
  for (uint32_t r = 1; r <= top + 1; r += step) p.push_back({7, r});
  for (uint32_t r : {1u, 100000u, 100001u, 0xFFFFFFFFu}) p.push_back({5, r});
  for (uint32_t r : {1u, 2u, 200000u, 200001u, 0xFFFFFFFFu}) {
    p.push_back({9, r});
    p.push_back({6, r});
    p.push_back({8, r});
    p.push_back({10, r});
    p.push_back({0, r});
  }
  return p;
}

// With max_reads > 0 (a sound tree) every search must also cost at most
// that many reads: a descent that gave up and walked would end right too.
void expect_same_positions(int16_t hf, uint16_t kl, const std::vector<Probe> &ps, int max_reads = 0) {
  for (const Probe &p : ps) {
    std::string v = val(p.value, kl);
    Pos want = reference_find(hf, v, p.rec);
    FaultIo count;
    Pos got = engine_find(hf, v, p.rec);
    ASSERT_EQ(want, got) << "value " << p.value << " rec " << p.rec;
    if (max_reads > 0) {
      ASSERT_LE(count.reads(), max_reads) << "value " << p.value << " rec " << p.rec;
    }
  }
}

// An upper bound on the reads of one search in a tree of L levels whose
// nodes hold at most K entries: the header, the descent by value, L + 1
// further leaves, the descent by pairs with a binary search over at most K
// children at each inner level (each probe reads down to a leaf), and the
// left neighbour of the leaf found. It does not grow with the run.
int read_bound(unsigned levels, unsigned k) {
  int log2k = 0;
  while ((1u << log2k) < k + 1) ++log2k;
  return static_cast<int>(1 + levels + (levels + 1) + levels + log2k * levels * (levels - 1) / 2 + 1);
}

struct KeyOnDisk {
  explicit KeyOnDisk(const KeyFileMaker &m) {
    m.write(dir.path("t.k01"));
    key = std::make_unique<OpenKey>(dir.path("t.k01"));
  }
  int16_t hf() const { return key->hf(); }
  TempDir dir;
  std::unique_ptr<OpenKey> key;
};

struct Shape {
  const char *name;
  uint16_t keylen;  // 8: 62 entries a node; 125: 3; 200: 2
  int per_leaf, per_inner;
  int before, run, after;
};

// Sound trees of many shapes: full and sparse nodes, runs spanning several
// inner nodes, separators of value 7 on many leaves, and two or three
// entries a node, where the last inner node of a level holds one entry.
const Shape kShapes[] = {
    {"K62 full", 8, 62, 62, 40, 5000, 40},
    {"K62 half", 8, 31, 31, 0, 5000, 0},
    {"K62 run only at the end", 8, 50, 40, 3000, 2000, 0},
    {"K62 deep narrow", 8, 5, 3, 7, 3000, 11},
    {"K62 leaves of one", 8, 1, 2, 3, 700, 2},
    {"K3", 125, 3, 3, 4, 800, 4},
    {"K3 single-entry inners", 125, 2, 2, 1, 601, 0},
    {"K2", 200, 2, 2, 3, 500, 1},
    {"K2 one after", 200, 1, 2, 0, 257, 1},
};

TEST(KeyDupsSearch, PairDescentEndsWhereTheWalkEnds) {
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(s.name);
    KeyFileMaker m = KeyFileMaker::tree(s.keylen, KEY_DUPSW,
                                        run_entries(s.keylen, s.before, s.run, s.after), s.per_leaf,
                                        s.per_inner);
    const int bound = read_bound(m.hdr().numlvls, static_cast<unsigned>(std::max(s.per_leaf, s.per_inner)));
    KeyOnDisk k(m);
    expect_same_positions(k.hf(), s.keylen, probes(s.run), bound);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(KeyDupsSearch, ReadsStayLogarithmicInTheRun) {
  struct Case {
    uint16_t keylen;
    int per_leaf, per_inner, run;
  };
  for (const Case &c : {Case{8, 62, 62, 20000}, Case{8, 31, 31, 20000}, Case{8, 4, 3, 5000},
                        Case{200, 2, 2, 2000}}) {
    KeyFileMaker m = KeyFileMaker::tree(c.keylen, KEY_DUPSW, run_entries(c.keylen, 10, c.run, 10),
                                        c.per_leaf, c.per_inner);
    const str_key_hdr h = m.hdr();
    KeyOnDisk k(m);
    const int bound = read_bound(h.numlvls, h.keynode < c.per_inner ? h.keynode : c.per_inner);
    SCOPED_TRACE("keylen " + std::to_string(c.keylen) + " levels " + std::to_string(h.numlvls) +
                 " bound " + std::to_string(bound));
    int worst = 0;
    for (uint32_t rec : {1u, 2u, 1001u, static_cast<uint32_t>(c.run), static_cast<uint32_t>(c.run) + 1,
                         2u * static_cast<uint32_t>(c.run) - 1, 2u * static_cast<uint32_t>(c.run),
                         2u * static_cast<uint32_t>(c.run) + 1}) {
      std::string v = val(7, c.keylen);
      FaultIo f;
      Pos got = engine_find(k.hf(), v, rec);
      ASSERT_EQ(ERR_NONE, got.err);
      EXPECT_LE(f.reads(), bound) << "rec " << rec;
      worst = std::max(worst, f.reads());
    }
    // The walk would read a leaf for every per_leaf entries before the
    // target; the middle of the run is far beyond the bound.
    EXPECT_LT(worst * 4, c.run / c.per_leaf);
  }
}

// Damage that lies off the walk but on the way of the descent by pairs
// (and damage on both): the search must then end where the walk ends, or
// fail as it fails, never read outside a buffer or loop.
TEST(KeyDupsSearch, DamageOnTheDescentFallsBackToTheWalk) {
  const uint16_t kl = 8;
  const int run = 3000;
  // 62 a leaf, 8 an inner node: three levels, root of 7 entries.
  auto make = [&] { return KeyFileMaker::tree(kl, KEY_DUPSW, run_entries(kl, 0, run, 5), 62, 8); };
  KeyFileMaker base = make();
  const uint32_t root = base.hdr().root;
  const uint32_t leaves = (run + 5 + 61) / 62;
  auto set_u32 = [](uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); };
  auto entry = [&](KeyFileMaker &m, uint32_t n, int i) { return m.block(n) + KEY_NODE_HEAD + i * kl; };

  struct Damage {
    const char *name;
    std::function<void(KeyFileMaker &)> apply;
  };
  const Damage damages[] = {
      {"root child link beyond the file", [&](KeyFileMaker &m) { set_u32(entry(m, root, 3), m.nodes() + 9); }},
      {"root child link back to the root", [&](KeyFileMaker &m) { set_u32(entry(m, root, 2), root); }},
      {"inner link skipping its last leaf", [&](KeyFileMaker &m) {
         // The first node above the leaves holds leaves 1..8; its last
         // entry now names leaf 9, and leaf 8 is reached only by the chain.
         set_u32(entry(m, leaves + 1, 7), 9);
       }},
      {"inner node with more entries than fit",
       [&](KeyFileMaker &m) { m.block(get_u32(entry(m, root, 4)))[0] = 200; }},
      {"empty inner node", [&](KeyFileMaker &m) { m.block(get_u32(entry(m, root, 3)))[0] = 0; }},
      {"left links cut", [&](KeyFileMaker &m) {
         for (uint32_t n = 2; n <= leaves; ++n) set_u32(m.block(n) + 5, 0);
       }},
      {"left links wrong", [&](KeyFileMaker &m) {
         for (uint32_t n = 2; n <= leaves; ++n) set_u32(m.block(n) + 5, 1);
       }},
      {"separator above its leaf", [&](KeyFileMaker &m) {
         // The leaf after the run's last one now ends below (7, top).
         uint8_t *e = m.block(leaves) + KEY_NODE_HEAD;
         for (int i = 0; i < m.block(leaves)[0]; ++i) std::memcpy(e + i * kl + 4, val(7, kl).data(), 4);
       }},
      {"last leaf chained on", [&](KeyFileMaker &m) { set_u32(m.block(leaves) + 1, 1); }},
      {"one level more than the tree has", [&](KeyFileMaker &m) { ++m.hdr().numlvls; }},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.name);
    KeyFileMaker m = make();
    d.apply(m);
    KeyOnDisk k(m);
    expect_same_positions(k.hf(), kl, probes(run));
    if (testing::Test::HasFatalFailure()) return;
  }
}

// A failed read anywhere in a search of a long run is its error, and the
// outputs keep what they held.
TEST(KeyDupsSearch, ReadFailureAnywhereIsReturned) {
  const uint16_t kl = 8;
  KeyOnDisk k(KeyFileMaker::tree(kl, KEY_DUPSW, run_entries(kl, 0, 4000, 0), 40, 6));
  const std::string v = val(7, kl);
  int reads = 0;
  {
    FaultIo count;
    ASSERT_EQ(ERR_NONE, engine_find(k.hf(), v, 4001).err);
    reads = count.reads();
  }
  ASSERT_GT(reads, 6);
  for (int r = 1; r <= reads; ++r) {
    for (FaultIo::How how : {FaultIo::kFail, FaultIo::kDenied}) {
      FaultIo f(FaultIo::kRead, r, how);
      std::string buf(KEY_BLOCK, '\0');
      uint32_t n = 77;
      int16_t i = 55, cmp = 33;
      int16_t err = key_findnode(k.hf(), v.data(), 4001, reinterpret_cast<str_key_node *>(&buf[0]), &n, &i, &cmp);
      ASSERT_TRUE(f.hit());
      EXPECT_EQ(how == FaultIo::kDenied ? ERR_ACCESS : ERR_READ, err) << "read " << r;
      EXPECT_EQ(77u, n);
      EXPECT_EQ(55, i);
      EXPECT_EQ(33, cmp);
    }
  }
}

// The engine's own trees: thousands of records of one value added in random
// order (and a few of other values), then checked position by position,
// then all deleted again in another order, checked along the way. Both
// operations stand on the search, so the key must stay sound and ordered.
TEST(KeyDupsSearch, EngineBuiltRunsInsertAndDeleteInOrder) {
  // A lighter run (CLA_TEST_SCALE) has shorter runs, of the same depth.
  struct Case {
    uint16_t keylen;
    int run, least;
    unsigned levels;
  };
  for (const Case &c : {Case{8, 4000, 3000, 3}, Case{125, 500, 150, 6}, Case{200, 300, 100, 15}}) {
    SCOPED_TRACE("keylen " + std::to_string(c.keylen));
    TempDir d;
    write_empty_key(d.path("t.k01"), c.keylen, KEY_DUPSW);
    OpenKey k(d.path("t.k01"));
    std::mt19937 rng(c.keylen);
    std::vector<uint32_t> recs;
    const int run = scaled(c.run, c.least);
    for (int r = 1; r <= run; ++r) recs.push_back(2u * static_cast<uint32_t>(r));
    std::shuffle(recs.begin(), recs.end(), rng);
    for (uint32_t r : {100000u, 100001u, 100002u}) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), c.keylen, 5, r));
    for (uint32_t r : recs) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), c.keylen, 7, r));
    for (uint32_t r : {200000u, 200001u}) ASSERT_EQ(ERR_NONE, insert_value(k.hf(), c.keylen, 9, r));
    // Present pairs are refused, absent ones not found.
    EXPECT_EQ(ERR_UNDEFINED, insert_value(k.hf(), c.keylen, 7, recs[7]));
    EXPECT_EQ(ERR_NOT_FOUND, delete_value(k.hf(), c.keylen, 7, recs[7] + 1));

    std::string why;
    ASSERT_EQ(ERR_NONE, verify_key(k.hf(), &why)) << why;
    auto leaves = read_leaves(k.hf());
    ASSERT_EQ(static_cast<size_t>(run) + 5, leaves.size());
    ASSERT_TRUE(std::is_sorted(leaves.begin(), leaves.end()));
    const str_key_hdr h = disk_hdr(k.hf());
    EXPECT_GE(+h.numlvls, c.levels);
    expect_same_positions(k.hf(), c.keylen, probes(run), read_bound(h.numlvls, h.keynode));
    if (testing::Test::HasFatalFailure()) return;

    std::shuffle(recs.begin(), recs.end(), rng);
    for (size_t j = 0; j < recs.size(); ++j) {
      ASSERT_EQ(ERR_NONE, delete_value(k.hf(), c.keylen, 7, recs[j])) << "delete " << j;
      if (j % 997 == 0) {
        ASSERT_EQ(ERR_NONE, verify_key(k.hf(), &why)) << why;
      }
    }
    ASSERT_EQ(ERR_NONE, verify_key(k.hf(), &why)) << why;
    EXPECT_EQ(5u, read_leaves(k.hf()).size());
  }
}

} // namespace
