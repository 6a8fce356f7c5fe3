// Randomised runs of insertions and deletions against an in-memory ordered
// model: every result code, the header's ends and counters, every search
// action and the checker's verdict must agree with the model, for short keys
// (62 entries per node) down to long ones (2 per node), with and without
// duplicates, in ascending, descending and random orders. A lighter run
// (CLA_TEST_SCALE) makes fewer operations, never too few to grow the tree
// to its cap and turn to shrinking, and must still reach the depth of tree
// given for the run.
#include "empty_key.h"
#include "tempdir.h"
#include "test_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>

namespace {

using Pair = std::pair<std::string, uint32_t>;  // (key value, record number)

// The key value of number v: high bits first, the low three bits in the last
// byte, so that the comparison has to look at the whole value.
std::string key_of(uint32_t v, uint16_t kl) {
  std::string s(kl - 4u, '\0');
  if (s.size() < 5) return key_value(v, kl);
  uint32_t hi = v >> 3;
  for (int k = 0; k < 4; ++k) s[static_cast<size_t>(k)] = static_cast<char>(hi >> (24 - 8 * k));
  s.back() = static_cast<char>(v & 7);
  return s;
}

enum class Order { kRandom, kAscending, kDescending };

struct RunSpec {
  const char *name;
  uint16_t keylen;
  bool dups;
  Order order;
  int ops;           // insertions and deletions in all
  int cap;           // the tree grows to about this many entries, then shrinks
  int verify_every;  // key_verify and a search sweep after this many operations
  unsigned seed;
  int levels;        // the tree has this many levels at least when it is largest
};

class Model {
public:
  Model(int16_t hf, const RunSpec &r, int ops) : hf_(hf), r_(r), ops_(ops), rng_(r.seed) {}

  uint32_t pick_value() {
    uint32_t range = r_.dups ? static_cast<uint32_t>(r_.cap / 3 + 2) : static_cast<uint32_t>(r_.cap * 4);
    switch (r_.order) {
    case Order::kAscending: return next_++;
    case Order::kDescending: return 0x7FFFFFFu - next_++;
    default: return std::uniform_int_distribution<uint32_t>(0, range)(rng_);
    }
  }

  void insert() {
    uint32_t v = pick_value();
    uint32_t rec = std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFF0u)(rng_);
    if (!set_.empty() && rng_() % 20 == 0) {  // an entry that is there already
      auto it = std::next(set_.begin(), static_cast<long>(rng_() % set_.size()));
      do_insert(it->first, it->second);
      return;
    }
    do_insert(key_of(v, r_.keylen), rec);
  }

  void do_insert(const std::string &key, uint32_t rec) {
    int16_t want = ERR_NONE;
    if (set_.count({key, rec})) want = ERR_UNDEFINED;
    else if (!r_.dups && has_value(key)) want = ERR_KEYVIOL;
    std::string b = key;
    ASSERT_EQ(want, key_insert(hf_, &b[0], rec)) << "insert #" << step_;
    if (want == ERR_NONE) set_.insert({key, rec});
  }

  void erase() {
    if (set_.empty() || rng_() % 25 == 0) {  // a pair that is not there
      std::string key = key_of(pick_value(), r_.keylen);
      uint32_t rec = static_cast<uint32_t>(rng_() | 1);
      if (set_.count({key, rec})) return;
      ASSERT_EQ(ERR_NOT_FOUND, key_delete(hf_, key.data(), rec)) << "delete #" << step_;
      return;
    }
    auto it = set_.begin();
    if (r_.order == Order::kRandom) it = std::next(set_.begin(), static_cast<long>(rng_() % set_.size()));
    else if (r_.order == Order::kAscending && rng_() % 2) it = std::prev(set_.end());
    ASSERT_EQ(ERR_NONE, key_delete(hf_, it->first.data(), it->second)) << "delete #" << step_;
    set_.erase(it);
  }

  bool has_value(const std::string &key) const {
    auto it = set_.lower_bound({key, 0});
    return it != set_.end() && it->first == key;
  }

  // What key_find must answer for (key, rec) and action.
  int16_t expect_find(const std::string &key, uint32_t rec, int16_t action, uint32_t *out) const {
    if (set_.empty()) return ERR_NOT_FOUND;
    auto pos = set_.lower_bound({key, rec});
    int cmp;
    if (pos == set_.end()) cmp = 1;
    else cmp = (pos->first == key && (rec == 0 || pos->second == rec)) ? 0 : -1;
    auto last = std::prev(set_.end());
    if ((cmp == 0 && (action & 1)) || (cmp < 0 && (action & 2))) *out = pos->second;
    else if (cmp > 0 && (action & 4)) *out = last->second;
    else if (cmp == 0 && action == 2) {
      auto n = std::next(pos);
      if (n == set_.end()) return ERR_NOT_FOUND;
      *out = n->second;
    } else if (cmp <= 0 && (action & 4)) {
      if (pos == set_.begin()) return ERR_NOT_FOUND;
      *out = std::prev(pos)->second;
    } else {
      return ERR_NOT_FOUND;
    }
    return ERR_NONE;
  }

  void check_searches(int probes) {
    for (int p = 0; p < probes; ++p) {
      std::string key;
      uint32_t rec = 0;
      if (!set_.empty() && p % 2 == 0) {
        auto it = std::next(set_.begin(), static_cast<long>(rng_() % set_.size()));
        key = it->first;
        if (rng_() % 2) rec = it->second + (rng_() % 3) - 1;
      } else {
        key = key_of(pick_value(), r_.keylen);
      }
      for (int16_t action = 0; action <= 7; ++action) {
        uint32_t want = 0, got = rec;
        int16_t werr = expect_find(key, rec, action, &want);
        int16_t gerr = key_find(hf_, key.data(), &got, action);
        ASSERT_EQ(werr, gerr) << "find action " << action << " rec " << rec << " step " << step_;
        if (werr == ERR_NONE) {
          ASSERT_EQ(want, got) << "find action " << action << " step " << step_;
        }
      }
    }
  }

  void check_all() {
    std::string why;
    ASSERT_EQ(ERR_NONE, verify_key(hf_, &why)) << why << " after step " << step_;
    str_key_hdr h = disk_hdr(hf_);
    ASSERT_EQ(set_.size(), +h.numkent);
    ASSERT_EQ(set_.empty() ? 0u : set_.begin()->second, +h.keybof);
    ASSERT_EQ(set_.empty() ? 0u : std::prev(set_.end())->second, +h.keyeof);
    ASSERT_EQ(1u, +h.lastnod);
    if (!set_.empty()) {
      uint32_t ord = static_cast<uint32_t>(rng_() % set_.size());
      uint32_t got = 0;
      ASSERT_EQ(ERR_NONE, key_order(hf_, ord + 1, &got));
      ASSERT_EQ(std::next(set_.begin(), static_cast<long>(ord))->second, got);
    }
    check_searches(r_.verify_every == 1 ? 1 : 8);
  }

  // Where the tree turns from growing to shrinking it is at its largest.
  void turn() {
    ++turns_;
    levels_ = std::max(levels_, static_cast<int>(disk_hdr(hf_).numlvls));
  }

  void run() {
    bool growing = true;
    for (step_ = 1; step_ <= ops_; ++step_) {
      if (growing && set_.size() >= static_cast<size_t>(r_.cap)) {
        growing = false;
        turn();
      }
      if (!growing && set_.size() <= static_cast<size_t>(r_.cap / 10)) growing = true;
      bool ins = (rng_() % 100) < (growing ? 75u : 25u);
      if (r_.order != Order::kRandom) ins = growing;
      if (ins) insert();
      else erase();
      if (testing::Test::HasFatalFailure()) return;
      if (step_ % r_.verify_every == 0) check_all();
      if (testing::Test::HasFatalFailure()) return;
    }
    check_all();
    if (testing::Test::HasFatalFailure()) return;
    // The run covered what it was written for: splits up to its depth, and
    // merges on the way down from the cap, not only in the emptying below.
    EXPECT_GE(turns_, 1) << "the tree never reached its cap of " << r_.cap << " in " << ops_ << " operations";
    EXPECT_GE(levels_, r_.levels) << "in " << ops_ << " operations";
    // Empty it and the tree is one empty root leaf again, node 1.
    while (!set_.empty()) {
      erase();
      if (testing::Test::HasFatalFailure()) return;
    }
    check_all();
    str_key_hdr h = disk_hdr(hf_);
    EXPECT_EQ(1u, +h.root);
    EXPECT_EQ(1u, +h.numlvls);
  }

private:
  int16_t hf_;
  RunSpec r_;
  int ops_;
  std::mt19937 rng_;
  std::set<Pair> set_;
  uint32_t next_ = 1;
  int step_ = 0;
  int turns_ = 0;
  int levels_ = 0;
};

// keylen 8: 62 per node; 24: 20; 100: 4; 125: 3; 200 and 249: 2. The
// levels are what a run reaches at a quarter of its operations, too.
const RunSpec kRuns[] = {
    {"K62 dups random", 8, true, Order::kRandom, 60000, 6000, 3000, 1, 3},
    {"K62 unique random", 8, false, Order::kRandom, 40000, 4000, 2000, 2, 3},
    {"K62 ascending", 8, false, Order::kAscending, 30000, 8000, 4000, 3, 3},
    {"K62 descending", 8, true, Order::kDescending, 30000, 8000, 4000, 4, 3},
    {"K20 dups random", 24, true, Order::kRandom, 30000, 1500, 1000, 5, 3},
    {"K4 dups random", 100, true, Order::kRandom, 8000, 60, 1, 6, 4},
    {"K4 unique random", 100, false, Order::kRandom, 6000, 60, 1, 7, 4},
    {"K4 ascending", 100, false, Order::kAscending, 4000, 80, 1, 8, 4},
    {"K3 dups random", 125, true, Order::kRandom, 6000, 40, 1, 9, 5},
    {"K3 descending", 125, false, Order::kDescending, 3000, 50, 1, 10, 5},
    {"K2 dups random", 200, true, Order::kRandom, 4000, 30, 1, 11, 10},
    {"K2 unique random", 249, false, Order::kRandom, 4000, 30, 1, 12, 8},
    {"K2 ascending", 249, true, Order::kAscending, 3000, 40, 1, 13, 7},
    {"K2 large", 200, true, Order::kRandom, 20000, 2000, 2500, 14, 30},
};

class KeyModel : public testing::TestWithParam<RunSpec> {};

TEST_P(KeyModel, RandomisedRunAgreesWithTheModel) {
  const RunSpec &r = GetParam();
  TempDir d;
  write_empty_key(d.path("t.k01"), r.keylen, r.dups ? KEY_DUPSW : 0);
  OpenKey k(d.path("t.k01"));
  // Enough to reach the cap and turn: in order, one insertion an operation;
  // in a random run fewer than one net insertion every second operation (some
  // are refused), so three operations an entry.
  const int to_turn = r.order == Order::kRandom ? 3 * r.cap : r.cap * 5 / 4;
  Model m(k.hf(), r, scaled(r.ops, to_turn));
  m.run();
}

INSTANTIATE_TEST_SUITE_P(Runs, KeyModel, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<RunSpec> &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

} // namespace
