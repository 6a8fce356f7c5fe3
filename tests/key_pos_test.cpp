// The checked leaf position of a pass (key_pos_find, key_pos_step) against
// the search from the root: random trees of 2, 3, 20 and 62 entries per node,
// unique and duplicate values, another handle adding, rewriting and deleting
// between the steps, both directions and turns. Every step's answer must be
// key_find's at that same moment, and both must be what an ordered model says.
#include "empty_key.h"
#include "fault_io.h"
#include "tempdir.h"
#include "test_scale.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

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
    const int16_t gerr = key_pos_step(hr_, &pos_, cur_key_.data(), &got, action);
    ASSERT_EQ(werr, ferr) << "key_find, step " << n;
    ASSERT_EQ(ferr, gerr) << "key_pos_step, step " << n << " action " << action;
    if (gerr != ERR_NONE) return;
    ASSERT_EQ(want, found) << "key_find, step " << n;
    ASSERT_EQ(found, got) << "key_pos_step, step " << n << " action " << action;
    cur_rec_ = got;
    cur_key_ = value_[got];
  }

  // Starts the pass at a random entry, by its own pair.
  void start() {
    auto it = std::next(set_.begin(), static_cast<long>(rng_() % set_.size()));
    cur_key_ = it->first;
    cur_rec_ = it->second;
    uint32_t r = cur_rec_;
    ASSERT_EQ(ERR_NONE, key_pos_find(hr_, &pos_, cur_key_.data(), &r, KEY_FIND_EQUAL));
    ASSERT_EQ(cur_rec_, r);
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

  str_key_pos pos_{};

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

class KeyPos : public ::testing::TestWithParam<PosSpec> {};

TEST_P(KeyPos, EveryStepIsTheSearchFromTheRootAtThatMoment) {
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

INSTANTIATE_TEST_SUITE_P(Trees, KeyPos,
                         ::testing::Values(PosSpec{249, false, 120, 1}, PosSpec{249, true, 120, 2},
                                           PosSpec{166, false, 200, 3}, PosSpec{166, true, 200, 4},
                                           PosSpec{24, false, 900, 5}, PosSpec{24, true, 900, 6},
                                           PosSpec{8, false, 3000, 7}, PosSpec{8, true, 3000, 8}));

// On a key nobody changes, a step reads the one leaf, and one more where it
// crosses into the neighbour: never the header, never a level above.
TEST(KeyPosReads, AStepReadsItsLeafAndAtAnEndItsNeighbour) {
  TempDir dir;
  const std::string path = dir.path("t.k01");
  const uint16_t kl = 24; // 20 entries per node
  write_empty_key(path, kl, 0);
  OpenKey key(path);
  const uint32_t n = 2000;
  for (uint32_t v = 1; v <= n; ++v) ASSERT_EQ(ERR_NONE, insert_value(key.hf(), kl, v, v));
  ASSERT_GE(+disk_hdr(key.hf()).numlvls, 3);

  str_key_pos pos{};
  std::string value = key_value(1, kl);
  uint32_t rec = 1;
  ASSERT_EQ(ERR_NONE, key_pos_find(key.hf(), &pos, value.data(), &rec, KEY_FIND_EQUAL));
  FaultIo io;
  for (uint32_t v = 2; v <= n; ++v) {
    ASSERT_EQ(ERR_NONE, key_pos_step(key.hf(), &pos, value.data(), &rec, KEY_FIND_GREATER));
    ASSERT_EQ(v, rec);
    value = key_value(v, kl);
  }
  const uint32_t leaves = disk_hdr(key.hf()).numnode; // at least the leaves crossed
  EXPECT_LE(io.reads(), static_cast<int>(n - 1 + leaves));
  EXPECT_GE(io.reads(), static_cast<int>(n - 1));
  EXPECT_EQ(ERR_NOT_FOUND, key_pos_step(key.hf(), &pos, value.data(), &rec, KEY_FIND_GREATER));
  // and back, from the last entry to the first
  for (uint32_t v = n - 1; v >= 1; --v) {
    ASSERT_EQ(ERR_NONE, key_pos_step(key.hf(), &pos, value.data(), &rec, KEY_FIND_LESS));
    ASSERT_EQ(v, rec);
    value = key_value(v, kl);
  }
}

// A leaf that changed, or a pair no longer at its index, is never trusted.
TEST(KeyPosReads, AChangedLeafFallsBackToTheSearch) {
  TempDir dir;
  const std::string path = dir.path("t.k01");
  const uint16_t kl = 24;
  write_empty_key(path, kl, KEY_DUPSW);
  OpenKey key(path), other(path);
  for (uint32_t v = 1; v <= 100; ++v) ASSERT_EQ(ERR_NONE, insert_value(key.hf(), kl, v * 10, v));

  str_key_pos pos{};
  std::string value = key_value(500, kl);
  uint32_t rec = 50;
  ASSERT_EQ(ERR_NONE, key_pos_find(key.hf(), &pos, value.data(), &rec, KEY_FIND_EQUAL));
  // another handle puts an entry right after the current one
  ASSERT_EQ(ERR_NONE, insert_value(other.hf(), kl, 505, 777));
  ASSERT_EQ(ERR_NONE, key_pos_step(key.hf(), &pos, value.data(), &rec, KEY_FIND_GREATER));
  EXPECT_EQ(777u, rec);
  // the current entry is deleted: the step gives the entry after where it was
  value = key_value(505, kl);
  ASSERT_EQ(ERR_NONE, delete_value(other.hf(), kl, 505, 777));
  ASSERT_EQ(ERR_NONE, key_pos_step(key.hf(), &pos, value.data(), &rec, KEY_FIND_GREATER));
  EXPECT_EQ(51u, rec);
  // a pair that is not the remembered one is searched for
  value = key_value(100, kl);
  rec = 10;
  ASSERT_EQ(ERR_NONE, key_pos_step(key.hf(), &pos, value.data(), &rec, KEY_FIND_LESS));
  EXPECT_EQ(9u, rec);
  // a missing position is refused
  key_pos_clear(&pos);
  EXPECT_EQ(ERR_INVALID_POINTER, key_pos_step(key.hf(), nullptr, value.data(), &rec, KEY_FIND_LESS));
}

} // namespace
