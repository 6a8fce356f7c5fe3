// The key cursor against the search from the root: random trees of 2, 3, 20
// and 62 entries per node, unique and duplicate values, another handle
// adding, rewriting and deleting between the steps, both directions and
// turns. Every step's answer must be key_find's at that same moment, and
// both must be what an ordered model says. Then trees caught half-way
// through another program's split, which no step may read past.
#include "cla_cursor.h"
#include "empty_key.h"
#include "fault_io.h"
#include "tempdir.h"
#include "test_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pair = std::pair<std::string, uint32_t>; // (key value, record number)

struct PosSpec {
  uint16_t keylen; // 249: 2 entries per node, 166: 3, 24: 20, 8: 62
  bool dups;
  int entries;     // the tree grows to about this many before the pass
  unsigned seed;
};

class PassRun {
public:
  PassRun(const PosSpec &s, int16_t writer, int16_t reader)
      : s_(s), hw_(writer), hr_(reader), rng_(s.seed) {}

  std::string value_of(uint32_t v) const { return key_value(v, s_.keylen); }

  uint32_t pick_value() {
    const uint32_t range = s_.dups ? static_cast<uint32_t>(s_.entries / 8 + 2)
                                   : static_cast<uint32_t>(s_.entries * 4);
    return std::uniform_int_distribution<uint32_t>(0, range)(rng_);
  }

  bool has_value(const std::string &key) const {
    auto it = set_.lower_bound({key, 0});
    return it != set_.end() && it->first == key;
  }

  void add() {
    const std::string key = value_of(pick_value());
    if (!s_.dups && has_value(key)) return;
    const uint32_t rec = next_rec_++;
    std::string b = key;
    ASSERT_EQ(ERR_NONE, key_insert(hw_, &b[0], rec));
    set_.insert({key, rec});
    value_[rec] = key;
  }

  // A record, sometimes the pass's own, leaves the key or changes its value.
  void change(bool rewrite) {
    if (set_.empty()) return;
    uint32_t rec = cur_rec_ != 0 && value_.count(cur_rec_) && rng_() % 4 == 0
                       ? cur_rec_
                       : std::next(set_.begin(), static_cast<long>(rng_() % set_.size()))->second;
    const std::string old = value_[rec];
    ASSERT_EQ(ERR_NONE, key_delete(hw_, old.data(), rec));
    set_.erase({old, rec});
    value_.erase(rec);
    if (!rewrite) return;
    const std::string key = value_of(pick_value());
    if (!s_.dups && has_value(key)) return;
    std::string b = key;
    ASSERT_EQ(ERR_NONE, key_insert(hw_, &b[0], rec));
    set_.insert({key, rec});
    value_[rec] = key;
  }

  void grow() {
    while (static_cast<int>(set_.size()) < s_.entries) ASSERT_NO_FATAL_FAILURE(add());
  }

  // The model's answer for the pair (key, rec) and a step's action.
  int16_t expect(const std::string &key, uint32_t rec, int16_t action, uint32_t *out) const {
    const Pair p{key, rec};
    std::set<Pair>::const_iterator it;
    switch (action) {
    case KEY_FIND_GREATER: it = set_.upper_bound(p); break;
    case KEY_FIND_GREATER | KEY_FIND_EQUAL: it = set_.lower_bound(p); break;
    case KEY_FIND_LESS:
    case KEY_FIND_LESS | KEY_FIND_EQUAL:
      it = action == KEY_FIND_LESS ? set_.lower_bound(p) : set_.upper_bound(p);
      if (it == set_.begin()) return ERR_NOT_FOUND;
      *out = std::prev(it)->second;
      return ERR_NONE;
    default: return ERR_UNDEFINED;
    }
    if (it == set_.end()) return ERR_NOT_FOUND;
    *out = it->second;
    return ERR_NONE;
  }

  // One step of the pass: forward or backward, with the turn's action when
  // the direction changes, as the object layer steps.
  void step(int n, int16_t dir) {
    const int16_t action = static_cast<int16_t>((dir == 0 ? KEY_FIND_GREATER : KEY_FIND_LESS) +
                                                (dir != dir_ ? KEY_FIND_EQUAL : 0));
    dir_ = dir;
    uint32_t want = 0, found = cur_rec_, got = cur_rec_;
    const int16_t werr = expect(cur_key_, cur_rec_, action, &want);
    const int16_t ferr = key_find(hr_, cur_key_.data(), &found, action);
    // a step in the same direction goes on from the cursor's own entry; a
    // turn names the pair, as the object layer does
    const int16_t gerr = (action & KEY_FIND_EQUAL) ? key_cur_move(&cur_, cur_key_.data(), cur_rec_, action)
                         : dir == 0                 ? key_cur_next(&cur_)
                                                    : key_cur_prev(&cur_);
    ASSERT_EQ(werr, ferr) << "key_find, step " << n;
    ASSERT_EQ(ferr, gerr) << "cursor, step " << n << " action " << action;
    if (gerr != ERR_NONE) {
      // the cursor still names the pass's pair for the next step
      ASSERT_EQ(cur_rec_, key_cur_record(&cur_));
      return;
    }
    got = key_cur_record(&cur_);
    ASSERT_EQ(want, found) << "key_find, step " << n;
    ASSERT_EQ(found, got) << "cursor, step " << n << " action " << action;
    ASSERT_EQ(value_[got], std::string(reinterpret_cast<const char *>(key_cur_value(&cur_)), s_.keylen - 4u));
    cur_rec_ = got;
    cur_key_ = value_[got];
  }

  // Starts the pass at a random entry, by its own pair.
  void start() {
    auto it = std::next(set_.begin(), static_cast<long>(rng_() % set_.size()));
    cur_key_ = it->first;
    cur_rec_ = it->second;
    ASSERT_EQ(ERR_NONE, key_cur_open_file(&cur_, hr_));
    ASSERT_EQ(ERR_NONE, key_cur_find(&cur_, cur_key_.data(), cur_rec_, KEY_FIND_EQUAL));
    ASSERT_EQ(cur_rec_, key_cur_record(&cur_));
  }

  // Steps in runs of one direction, the other handle's updates between some
  // of them; the runs reach both ends of the key now and then.
  void run(int steps) {
    for (int n = 0; n < steps;) {
      const int16_t dir = static_cast<int16_t>(rng_() % 2);
      const int len = 1 + static_cast<int>(rng_() % 40);
      for (int k = 0; k < len && n < steps; ++k, ++n) {
        switch (rng_() % 8) {
        case 0: ASSERT_NO_FATAL_FAILURE(add()); break;
        case 1: ASSERT_NO_FATAL_FAILURE(change(false)); break;
        case 2: ASSERT_NO_FATAL_FAILURE(change(true)); break;
        default: break; // most steps see no update
        }
        if (set_.size() < 4) {
          ASSERT_NO_FATAL_FAILURE(grow());
        }
        ASSERT_NO_FATAL_FAILURE(step(n, dir));
      }
    }
  }

  str_key_cursor cur_{};

private:
  PosSpec s_;
  int16_t hw_, hr_;
  std::mt19937 rng_;
  std::set<Pair> set_;
  std::map<uint32_t, std::string> value_;
  uint32_t next_rec_ = 1;
  std::string cur_key_;
  uint32_t cur_rec_ = 0;
  int16_t dir_ = 0;
};

class KeyCursor : public ::testing::TestWithParam<PosSpec> {};

TEST_P(KeyCursor, EveryStepIsTheSearchFromTheRootAtThatMoment) {
  const PosSpec s = GetParam();
  TempDir dir;
  const std::string path = dir.path("t.k01");
  write_empty_key(path, s.keylen, s.dups ? KEY_DUPSW : 0);
  OpenKey writer(path), reader(path);
  PassRun r(s, writer.hf(), reader.hf());
  ASSERT_NO_FATAL_FAILURE(r.grow());
  ASSERT_NO_FATAL_FAILURE(r.start());
  // A lighter run (CLA_TEST_SCALE) takes fewer steps over the same tree.
  ASSERT_NO_FATAL_FAILURE(r.run(scaled(3000, 750)));
  ASSERT_EQ(ERR_NONE, verify_key(writer.hf()));
}

INSTANTIATE_TEST_SUITE_P(Trees, KeyCursor,
                         ::testing::Values(PosSpec{249, false, 120, 1}, PosSpec{249, true, 120, 2},
                                           PosSpec{166, false, 200, 3}, PosSpec{166, true, 200, 4},
                                           PosSpec{24, false, 900, 5}, PosSpec{24, true, 900, 6},
                                           PosSpec{8, false, 3000, 7}, PosSpec{8, true, 3000, 8}));

// On a key nobody changes, a step reads the one leaf, and one more where it
// crosses into the neighbour: never the header, never a level above.
TEST(KeyCursorReads, AStepReadsItsLeafAndAtAnEndItsNeighbour) {
  TempDir dir;
  const std::string path = dir.path("t.k01");
  const uint16_t kl = 24; // 20 entries per node
  write_empty_key(path, kl, 0);
  OpenKey key(path);
  const uint32_t n = 2000;
  for (uint32_t v = 1; v <= n; ++v) ASSERT_EQ(ERR_NONE, insert_value(key.hf(), kl, v, v));
  ASSERT_GE(+disk_hdr(key.hf()).numlvls, 3);

  str_key_cursor cur{};
  ASSERT_EQ(ERR_NONE, key_cur_open_file(&cur, key.hf()));
  ASSERT_EQ(ERR_NONE, key_cur_find(&cur, key_value(1, kl).data(), 1, KEY_FIND_EQUAL));
  FaultIo io;
  for (uint32_t v = 2; v <= n; ++v) {
    ASSERT_EQ(ERR_NONE, key_cur_next(&cur));
    ASSERT_EQ(v, key_cur_record(&cur));
  }
  const uint32_t leaves = disk_hdr(key.hf()).numnode; // at least the leaves crossed
  EXPECT_LE(io.reads(), static_cast<int>(n - 1 + leaves));
  EXPECT_GE(io.reads(), static_cast<int>(n - 1));
  EXPECT_EQ(ERR_NOT_FOUND, key_cur_next(&cur));
  // and back, from the last entry to the first
  ASSERT_EQ(ERR_NONE, key_cur_find(&cur, key_value(n, kl).data(), n, KEY_FIND_EQUAL));
  for (uint32_t v = n - 1; v >= 1; --v) {
    ASSERT_EQ(ERR_NONE, key_cur_prev(&cur));
    ASSERT_EQ(v, key_cur_record(&cur));
  }
  EXPECT_EQ(ERR_NOT_FOUND, key_cur_prev(&cur));
}

// A leaf that changed, or a pair no longer at its index, is never trusted.
TEST(KeyCursorReads, AChangedLeafFallsBackToTheSearch) {
  TempDir dir;
  const std::string path = dir.path("t.k01");
  const uint16_t kl = 24;
  write_empty_key(path, kl, KEY_DUPSW);
  OpenKey key(path), other(path);
  for (uint32_t v = 1; v <= 100; ++v) ASSERT_EQ(ERR_NONE, insert_value(key.hf(), kl, v * 10, v));

  str_key_cursor cur{};
  ASSERT_EQ(ERR_NONE, key_cur_open_file(&cur, key.hf()));
  ASSERT_EQ(ERR_NONE, key_cur_find(&cur, key_value(500, kl).data(), 50, KEY_FIND_EQUAL));
  // another handle puts an entry right after the current one
  ASSERT_EQ(ERR_NONE, insert_value(other.hf(), kl, 505, 777));
  ASSERT_EQ(ERR_NONE, key_cur_next(&cur));
  EXPECT_EQ(777u, key_cur_record(&cur));
  // the current entry is deleted: the step gives the entry after where it was
  ASSERT_EQ(ERR_NONE, delete_value(other.hf(), kl, 505, 777));
  ASSERT_EQ(ERR_NONE, key_cur_next(&cur));
  EXPECT_EQ(51u, key_cur_record(&cur));
  // a pair that is not the remembered one gives what key_find gives
  struct From {
    uint32_t v, rec;
    int16_t action;
  } const from[] = {{100, 10, KEY_FIND_LESS}, {100, 10, KEY_FIND_GREATER}, {520, 52, KEY_FIND_LESS},
                    {515, 1, KEY_FIND_GREATER | KEY_FIND_EQUAL}, {520, 0, KEY_FIND_EQUAL}};
  for (const From &f : from) {
    ASSERT_EQ(ERR_NONE, key_cur_find(&cur, key_value(510, kl).data(), 51, KEY_FIND_EQUAL));
    uint32_t want = f.rec;
    ASSERT_EQ(ERR_NONE, key_find(key.hf(), key_value(f.v, kl).data(), &want, f.action));
    ASSERT_EQ(ERR_NONE, key_cur_move(&cur, key_value(f.v, kl).data(), f.rec, f.action));
    EXPECT_EQ(want, key_cur_record(&cur)) << f.v << " " << f.rec << " " << f.action;
  }
  EXPECT_EQ(ERR_INVALID_POINTER, key_cur_next(nullptr));
}

// Ranges: every bound included or not, both directions, over runs of equal
// values that cross leaves; each pass gives exactly the model's entries.
TEST(KeyCursorRange, EveryBoundAndDirectionGivesTheModelsEntries) {
  TempDir dir;
  const std::string path = dir.path("t.k01");
  const uint16_t kl = 24;
  write_empty_key(path, kl, KEY_DUPSW);
  OpenKey key(path);
  std::set<Pair> model;
  uint32_t rec = 1;
  for (uint32_t v = 0; v < 60; ++v)
    for (uint32_t k = 0; k < 1 + v % 7 * 5; ++k, ++rec) { // runs up to 31 entries long
      ASSERT_EQ(ERR_NONE, insert_value(key.hf(), kl, v * 2, rec));
      model.insert({key_value(v * 2, kl), rec});
    }
  str_key_cursor cur{};
  ASSERT_EQ(ERR_NONE, key_cur_open_file(&cur, key.hf()));
  struct Bounds {
    int lo, hi; // -1: none; odd values lie between the stored ones
  } const bounds[] = {{-1, -1}, {10, 40}, {11, 39}, {0, 0}, {40, 40}, {41, 41}, {-1, 30}, {30, -1}, {118, 500}, {200, 300}};
  for (const Bounds &b : bounds)
    for (int lo_open = 0; lo_open < 2; ++lo_open)
      for (int hi_open = 0; hi_open < 2; ++hi_open)
        for (int desc = 0; desc < 2; ++desc) {
          const std::string lo = key_value(static_cast<uint32_t>(b.lo), kl), hi = key_value(static_cast<uint32_t>(b.hi), kl);
          std::vector<uint32_t> want, got;
          for (const Pair &p : model) {
            if (b.lo >= 0 && (p.first < lo || (lo_open && p.first == lo))) continue;
            if (b.hi >= 0 && (p.first > hi || (hi_open && p.first == hi))) continue;
            want.push_back(p.second);
          }
          if (desc) std::reverse(want.begin(), want.end());
          key_cur_range(&cur, b.lo >= 0 ? lo.data() : nullptr, lo_open, b.hi >= 0 ? hi.data() : nullptr, hi_open, desc);
          int16_t err = key_cur_first(&cur);
          for (; err == ERR_NONE; err = key_cur_step(&cur)) got.push_back(key_cur_record(&cur));
          EXPECT_EQ(ERR_NOT_FOUND, err);
          EXPECT_EQ(want, got) << b.lo << (lo_open ? " open" : "") << " .. " << b.hi << (hi_open ? " open" : "")
                               << (desc ? " desc" : "");
        }
}

// A tree caught half-way through another program's split of the leaf R to
// the right of L (a split makes a new node N on the left of R with R's
// lower part; R and N are written first, then L's forward link, then the
// parent). Until it is done, no step or search may hand out R's entries
// where N's belong: it answers N's entry, or reports the tree it cannot
// follow (under the family lock, which a split holds, that does not last).
class HalfSplit : public ::testing::Test {
protected:
  static constexpr uint16_t kl = 24; // 20 entries per node
  void SetUp() override {
    path_ = dir_.path("t.k01");
    write_empty_key(path_, kl, 0);
    key_ = std::make_unique<OpenKey>(path_);
    for (uint32_t v = 1; v <= 400; ++v) ASSERT_EQ(ERR_NONE, insert_value(hf(), kl, v * 10, v));
    ASSERT_EQ(ERR_NONE, key_gethdr(hf(), &h_));
    ASSERT_GE(+h_.numlvls, 2);
    // L: the first leaf, R: its right neighbour
    uint32_t n = h_.root;
    for (unsigned lvl = 1; lvl < h_.numlvls; ++lvl) n = read_node(hf(), n).recs[0];
    l_ = n;
    r_ = read_node(hf(), l_).flink;
    ASSERT_NE(0u, r_);
  }
  int16_t hf() const { return key_->hf(); }
  void get(uint32_t n, uint8_t *b) { ASSERT_EQ(ERR_NONE, key_getnode(hf(), n, reinterpret_cast<str_key_node *>(b))); }
  void put(uint32_t n, const uint8_t *b) {
    ASSERT_EQ(ERR_NONE, key_putnode(hf(), n, reinterpret_cast<const str_key_node *>(b)));
  }
  static str_key_node *node(uint8_t *b) { return reinterpret_cast<str_key_node *>(b); }
  // R's lower half into a new node N; R and N written, the header counts N.
  // relink_r false: R still links back to L (its new back link not written)
  void write_r_and_n(bool relink_r = true) {
    uint8_t r[KEY_BLOCK], nn[KEY_BLOCK] = {};
    get(r_, r);
    n_ = h_.numnode + 1;
    const int k = node(r)->keycnt, half = k / 2;
    std::memcpy(nn + KEY_NODE_HEAD, r + KEY_NODE_HEAD, static_cast<size_t>(half) * kl);
    node(nn)->keycnt = static_cast<uint8_t>(half);
    node(nn)->blink = l_;
    node(nn)->flink = r_;
    node(nn)->ulink = node(r)->ulink;
    std::memmove(r + KEY_NODE_HEAD, r + KEY_NODE_HEAD + half * kl, static_cast<size_t>(k - half) * kl);
    node(r)->keycnt = static_cast<uint8_t>(k - half);
    if (relink_r) node(r)->blink = n_;
    n_first_ = read_node(hf(), r_).recs[0];
    n_mid_ = read_node(hf(), r_).recs[static_cast<size_t>(half / 2)];
    n_last_ = read_node(hf(), r_).recs[static_cast<size_t>(half - 1)];
    r_first_ = read_node(hf(), r_).recs[static_cast<size_t>(half)];
    put(n_, nn);
    put(r_, r);
    h_.numnode = n_;
    ASSERT_EQ(ERR_NONE, key_puthdr(hf(), &h_));
  }
  void write_l() {
    uint8_t l[KEY_BLOCK];
    get(l_, l);
    node(l)->flink = n_;
    put(l_, l);
  }
  std::string value(uint32_t rec) const { return key_value(rec * 10, kl); }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<OpenKey> key_;
  str_key_hdr h_{};
  uint32_t l_ = 0, r_ = 0, n_ = 0;
  uint32_t n_first_ = 0, n_mid_ = 0, n_last_ = 0, r_first_ = 0; // records: N's first and middle, R's first after the split
};

// L reads back unchanged while its old neighbour R no longer links back.
TEST_F(HalfSplit, AStepAcrossALeafEndNeverTrustsANeighbourThatDoesNotLinkBack) {
  str_key_cursor cur{};
  ASSERT_EQ(ERR_NONE, key_cur_open_file(&cur, hf()));
  const uint32_t l_last = read_node(hf(), l_).recs.back();
  ASSERT_EQ(ERR_NONE, key_cur_find(&cur, value(l_last).data(), l_last, KEY_FIND_EQUAL));
  ASSERT_NO_FATAL_FAILURE(write_r_and_n());
  // the step from the kept leaf, and the same step searched from the root
  for (bool from_leaf : {true, false}) {
    if (!from_leaf) key_cur_forget(&cur);
    const int16_t err = key_cur_move(&cur, value(l_last).data(), l_last, KEY_FIND_GREATER);
    if (err == ERR_NONE) EXPECT_EQ(n_first_, key_cur_record(&cur)) << from_leaf;
    else EXPECT_EQ(ERR_FILE_CORRUPTED, err) << from_leaf;
    ASSERT_NE(r_first_, key_cur_record(&cur)) << "skipped N's entries, from_leaf " << from_leaf;
  }
  // and back from R's first entry: not into L over N
  {
    const int16_t err = key_cur_find(&cur, value(r_first_).data(), r_first_, KEY_FIND_LESS);
    if (err == ERR_NONE) EXPECT_EQ(n_last_, key_cur_record(&cur));
    else EXPECT_EQ(ERR_FILE_CORRUPTED, err);
  }
  // once L links to N the pass goes through N
  ASSERT_NO_FATAL_FAILURE(write_l());
  ASSERT_EQ(ERR_NONE, key_cur_find(&cur, value(l_last).data(), l_last, KEY_FIND_EQUAL));
  ASSERT_EQ(ERR_NONE, key_cur_next(&cur));
  EXPECT_EQ(n_first_, key_cur_record(&cur));
}

// L links to N, but the parent still sends N's values to R: a descent lands
// on R's first entry, and only the left neighbour shows the place is in N.
// With R's back link still naming L, L's last entry lies below the target
// too: only L's forward link, which names N, shows that L is not R's left
// neighbour any more.
class HalfSplitLanding : public HalfSplit, public ::testing::WithParamInterface<bool> {};

TEST_P(HalfSplitLanding, ALandingOnAFirstEntryIsCheckedAgainstTheLeftNeighbour) {
  ASSERT_NO_FATAL_FAILURE(write_r_and_n(GetParam()));
  ASSERT_NO_FATAL_FAILURE(write_l());
  str_key_cursor cur{};
  ASSERT_EQ(ERR_NONE, key_cur_open_file(&cur, hf()));
  // a value inside N, not stored: the first entry at or after it is in N
  const std::string v = key_value(n_mid_ * 10 - 5, kl);
  for (int16_t action : {KEY_FIND_GREATER | KEY_FIND_EQUAL, KEY_FIND_GREATER}) {
    const int16_t err = key_cur_find(&cur, v.data(), 0, action);
    if (err == ERR_NONE) EXPECT_EQ(n_mid_, key_cur_record(&cur));
    else EXPECT_EQ(ERR_FILE_CORRUPTED, err);
    EXPECT_NE(r_first_, key_cur_record(&cur)) << "landed right of the place";
  }
  // a range from there
  key_cur_range(&cur, v.data(), 0, nullptr, 0, 0);
  const int16_t err = key_cur_first(&cur);
  if (err == ERR_NONE) EXPECT_EQ(n_mid_, key_cur_record(&cur));
  else EXPECT_EQ(ERR_FILE_CORRUPTED, err);
}

INSTANTIATE_TEST_SUITE_P(BackLink, HalfSplitLanding, ::testing::Bool());

// A damaged leaf holding one pair twice: a pass never hands an entry out
// twice or stands still, whichever way it goes; it ends, or reports the
// damage where the pair repeats.
TEST(KeyCursorDamage, APairHeldTwiceNeverMakesAPassRepeat) {
  TempDir dir;
  const std::string path = dir.path("t.k01");
  const uint16_t kl = 24;
  write_empty_key(path, kl, KEY_DUPSW);
  OpenKey key(path);
  for (uint32_t v = 1; v <= 100; ++v) ASSERT_EQ(ERR_NONE, insert_value(key.hf(), kl, v, v));
  // the first leaf's second entry becomes a copy of its first
  str_key_hdr h{};
  ASSERT_EQ(ERR_NONE, key_gethdr(key.hf(), &h));
  uint32_t n = h.root;
  for (unsigned lvl = 1; lvl < h.numlvls; ++lvl) n = read_node(key.hf(), n).recs[0];
  uint8_t b[KEY_BLOCK];
  ASSERT_EQ(ERR_NONE, key_getnode(key.hf(), n, reinterpret_cast<str_key_node *>(b)));
  std::memcpy(b + KEY_NODE_HEAD + kl, b + KEY_NODE_HEAD, kl);
  ASSERT_EQ(ERR_NONE, key_putnode(key.hf(), n, reinterpret_cast<str_key_node *>(b)));

  str_key_cursor cur{};
  ASSERT_EQ(ERR_NONE, key_cur_open_file(&cur, key.hf()));
  for (int desc = 0; desc < 2; ++desc) {
    key_cur_range(&cur, nullptr, 0, nullptr, 0, desc);
    std::set<uint32_t> seen;
    int16_t err = key_cur_first(&cur);
    for (int steps = 0; err == ERR_NONE && steps < 300; ++steps, err = key_cur_step(&cur))
      ASSERT_TRUE(seen.insert(key_cur_record(&cur)).second) << "record " << key_cur_record(&cur) << " twice";
    EXPECT_TRUE(err == ERR_NOT_FOUND || err == ERR_FILE_CORRUPTED) << err;
    // a turn at the repeated pair takes it once, then moves on
    ASSERT_EQ(ERR_NONE, key_cur_find(&cur, key_value(1, kl).data(), 1, KEY_FIND_EQUAL));
    err = key_cur_move(&cur, key_value(1, kl).data(), 1, KEY_FIND_GREATER | KEY_FIND_EQUAL);
    if (err == ERR_NONE) {
      EXPECT_EQ(1u, key_cur_record(&cur));
    }
    err = key_cur_next(&cur);
    if (err == ERR_NONE) {
      EXPECT_NE(1u, key_cur_record(&cur));
    }
  }
}

} // namespace
