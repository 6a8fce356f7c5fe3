// Adding, rewriting and deleting records with every open key kept in step.
// After each scenario the whole table is checked: counters, free chain,
// key_verify, and key entries against the records.
#include "cla_io.h"
#include "fault_io.h"
#include "orders_table.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The bytes of the data file and of every key file, to show that a refused
// operation changed nothing at all.
std::map<std::string, std::string> snapshot(const TableMaker &t, int keys) {
  std::map<std::string, std::string> s{{t.data_path(), read_file(t.data_path())}};
  for (int k = 1; k <= keys; ++k)
    if (file_exists(t.key_path(k))) s[t.key_path(k)] = read_file(t.key_path(k));
  return s;
}

uint8_t stat_of(const str_cla_filedescr *pd, uint32_t r) {
  std::string b(pd->hdr->reclen, '\0');
  dat_recget_phys(pd, r, b.data());
  return static_cast<uint8_t>(b[0]);
}

uint32_t nextfree_of(const str_cla_filedescr *pd, uint32_t r) {
  std::string b(pd->hdr->reclen, '\0');
  dat_recget_phys(pd, r, b.data());
  uint32_t v;
  std::memcpy(&v, b.data() + 1, 4);
  return v;
}

// A table of `n` records added through cla_put: NUM 100 + i, NAME by i % 3,
// GRP i.
struct Filled {
  explicit Filled(int n, uint16_t sfatr = CLA_FILE_RECLAIM, uint8_t grp = KEY_DUPSW)
      : t(orders_table(dir.dir(), sfatr, grp)) {
    t.write();
    open = std::make_unique<OpenTable>(t.data_path());
    for (int i = 1; i <= n; ++i) {
      uint32_t r = 0;
      EXPECT_EQ(ERR_NONE, cla_put(pd(), rec(i).data(), &r));
      EXPECT_EQ(static_cast<uint32_t>(i), r);
    }
  }
  std::string rec(int i) const {
    static const char *const names[] = {"alpha", "Beta", "ALPHA"};
    return order(t, 100 + i, names[i % 3], static_cast<int16_t>(i));
  }
  str_cla_filedescr *pd() { return &open->pd; }

  TempDir dir;
  TableMaker t;
  std::unique_ptr<OpenTable> open;
};

} // namespace

TEST(ClaPut, AddToATableWithoutKeysWritesSlotAndHeaderOnly) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("N", CLA_TYPE_LONG, 4).attr(CLA_FILE_RECLAIM);
  std::string r1 = t.blank(), r2 = t.blank(), r3 = t.blank();
  t.set_long(r1, 1, 1);
  t.set_long(r2, 1, 2);
  t.record(r1).record(r2).chain_free({2});
  t.write();
  OpenTable o(t.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  t.set_long(r3, 1, 3);
  uint32_t rec = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&o.pd, r3.data(), &rec));
  EXPECT_EQ(2u, rec); // the head of the free chain, the table reclaims
  rec = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&o.pd, r3.data(), &rec));
  EXPECT_EQ(3u, rec); // chain empty: numrecs + 1
  EXPECT_EQ(r1 + r3 + r3, read_file(t.data_path()).substr(t.hdr().offset));
  EXPECT_EQ(3u, +o.pd.hdr->numrecs);
  EXPECT_EQ(0u, +o.pd.hdr->numdels);
  EXPECT_EQ(0u, +o.pd.hdr->freerec);
}

TEST(ClaPut, AddsRewritesAndDeletesKeepEveryKeyInStep) {
  Filled f(40);
  ASSERT_EQ("", table_problem(f.pd()));
  // A rewrite that changes every key value moves each entry.
  uint32_t r = 5;
  ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 9999, "zulu", 77).data(), &r));
  EXPECT_EQ(5u, r);
  ASSERT_EQ("", table_problem(f.pd()));
  KeyPairs k1 = key_file_entries(f.pd()->keys[0].hf);
  EXPECT_EQ(5u, k1.back().second); // 9999 is now the last number in key order
  // A rewrite with all values unchanged leaves every key with the same entries.
  std::vector<KeyPairs> before;
  for (int k = 0; k < 3; ++k) before.push_back(key_file_entries(f.pd()->keys[k].hf));
  r = 6;
  ASSERT_EQ(ERR_NONE, cla_put(f.pd(), f.rec(6).data(), &r));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(before[k], key_file_entries(f.pd()->keys[k].hf));
  // Deletion, and the keys once more.
  ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), 12));
  ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), 1));
  ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), 40));
  EXPECT_EQ("", table_problem(f.pd()));
}

TEST(ClaPut, ARewriteLeavesTheKeysWhoseValueItKeepsUntouched) {
  // Only the keys whose value changes are maintained: a rewrite of GRP
  // alone writes the journal, the slot, key 3's leaf (its old entry out, the
  // new one in: the leaf goes out once, and the header, whose counts end as
  // they were, not at all) and the journal's done mark; keys 1 and 2 are not
  // written at all. A rewrite that keeps every key value writes the journal,
  // the slot and the done mark.
  Filled f(40);
  auto before = snapshot(f.t, 3);
  uint32_t r = 6;
  int writes;
  {
    FaultIo io;
    ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 106, "alpha", 77).data(), &r));
    writes = io.writes();
  }
  EXPECT_EQ(4, writes);
  auto after = snapshot(f.t, 3);
  EXPECT_TRUE(before[f.t.key_path(1)] == after[f.t.key_path(1)]);
  EXPECT_TRUE(before[f.t.key_path(2)] == after[f.t.key_path(2)]);
  EXPECT_EQ("", table_problem(f.pd()));
  KeyPairs k3 = key_file_entries(f.pd()->keys[2].hf);
  EXPECT_EQ(6u, k3.back().second); // 77 is the largest group now
  {
    FaultIo io;
    r = 6;
    ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 106, "ALPHA", 77).data(), &r)); // BYNAME ignores case
    writes = io.writes();
  }
  EXPECT_EQ(3, writes);
  EXPECT_EQ("", table_problem(f.pd()));
}

// A rewrite reads what it changes and no more: one that keeps every key's
// value reads the journal's head, the header and the slot, and no key file;
// one that changes a unique key's value checks that value (and is refused
// when another record holds it, with nothing written).
TEST(ClaPut, ARewriteReadsOnlyTheKeysWhoseValueChanges) {
  Filled f(40);
  uint32_t r = 6;
  int reads;
  {
    FaultIo io;
    ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 106, "ALPHA", 6).data(), &r)); // BYNAME ignores case
    reads = io.reads();
  }
  EXPECT_EQ(3, reads);
  const auto before = snapshot(f.t, 3);
  EXPECT_EQ(ERR_KEYVIOL, cla_put(f.pd(), order(f.t, 107, "alpha", 6).data(), &r)); // NUM 107 is record 7's
  EXPECT_EQ(before, snapshot(f.t, 3));
  EXPECT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 1006, "alpha", 6).data(), &r));
  EXPECT_EQ("", table_problem(f.pd()));
}

TEST(ClaPut, UniqueViolationChangesNothing) {
  Filled f(10);
  auto before = snapshot(f.t, 3);
  uint32_t r = 0;
  EXPECT_EQ(ERR_KEYVIOL, cla_put(f.pd(), order(f.t, 104, "new", 0).data(), &r)); // NUM of record 4
  EXPECT_EQ(0u, r);
  r = 5; // rewriting record 5 to the number of record 8
  EXPECT_EQ(ERR_KEYVIOL, cla_put(f.pd(), order(f.t, 108, "x", 5).data(), &r));
  EXPECT_EQ(5u, r);
  EXPECT_EQ(before, snapshot(f.t, 3));
  EXPECT_EQ(10u, +f.pd()->hdr->numrecs);
  // The record's own value is no violation.
  r = 5;
  EXPECT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 105, "other", 5).data(), &r));
  EXPECT_EQ("", table_problem(f.pd()));
}

// Refused adds, whether the first key refuses them or the last one after
// the slot and the keys before it took their change, alone or inside a
// transaction, leave every file byte for byte as a twin table that only
// ever saw the accepted operations.
TEST(ClaPut, RefusedAddsLeaveTheFilesAsATableThatNeverSawThem) {
  Filled a(0, CLA_FILE_RECLAIM, 0), b(0, CLA_FILE_RECLAIM, 0); // NUM and GRP unique
  std::mt19937 rng(11);
  std::vector<std::pair<uint32_t, int>> live; // record, NUM
  int refused_first = 0, refused_last = 0;
  for (int step = 0; step < 900; ++step) {
    const bool in_txn = step >= 450;
    if (in_txn && step % 15 == 0) {
      ASSERT_EQ(ERR_NONE, cla_begin(a.pd()));
    }
    if (live.empty() || rng() % 4 != 0) {
      const int num = static_cast<int>(rng() % 300), grp = static_cast<int>(rng() % 300);
      const std::string r1 = order(a.t, num, "n" + std::to_string(rng() % 40), static_cast<int16_t>(grp));
      uint32_t ra = 0;
      bool num_taken = false; // the first key refuses it, before any change
      for (const auto &l : live) num_taken = num_taken || l.second == num;
      const int16_t err = cla_put(a.pd(), r1.data(), &ra);
      if (err == ERR_KEYVIOL) {
        ASSERT_EQ(0u, ra);
        ++(num_taken ? refused_first : refused_last);
      } else {
        ASSERT_EQ(ERR_NONE, err);
        uint32_t rb = 0;
        ASSERT_EQ(ERR_NONE, cla_put(b.pd(), r1.data(), &rb));
        ASSERT_EQ(ra, rb);
        live.emplace_back(ra, num);
      }
    } else {
      const size_t at = rng() % live.size();
      ASSERT_EQ(ERR_NONE, cla_delete(a.pd(), live[at].first));
      ASSERT_EQ(ERR_NONE, cla_delete(b.pd(), live[at].first));
      live.erase(live.begin() + static_cast<long>(at));
    }
    if (in_txn && step % 15 == 14) {
      ASSERT_EQ(ERR_NONE, cla_commit(a.pd()));
    }
  }
  EXPECT_GT(refused_first, 50);
  EXPECT_GT(refused_last, 50);
  EXPECT_EQ("", table_problem(a.pd()));
  auto sa = snapshot(a.t, 3), sb = snapshot(b.t, 3);
  ASSERT_EQ(sa.size(), sb.size());
  for (auto ia = sa.begin(), ib = sb.begin(); ia != sa.end(); ++ia, ++ib)
    EXPECT_TRUE(ia->second == ib->second) << ia->first << " differs from its twin";
}

// The table's key section says whether a key admits duplicates; a key
// file whose own type byte says otherwise does not open the door to them.
TEST(ClaPut, TheTablesUniqueKeyRefusesATakenValueWhateverItsKeyFileSays) {
  TempDir d;
  TableMaker t = orders_table(d.dir(), CLA_FILE_RECLAIM, 0);
  t.write();
  std::string k3 = read_file(t.key_path(3));
  k3[28] = static_cast<char>(k3[28] | KEY_DUPSW); // keytyp
  write_file(t.key_path(3), k3);
  OpenTable o(t.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(t, 1, "a", 7).data(), &r));
  r = 0;
  EXPECT_EQ(ERR_KEYVIOL, cla_put(&o.pd, order(t, 2, "b", 7).data(), &r));
  EXPECT_EQ(0u, r);
  EXPECT_EQ(1u, +o.pd.hdr->numrecs);
}

TEST(ClaPut, KeyWithDuplicatesAcceptsAnyNumberOfEqualValues) {
  Filled f(0);
  for (int i = 1; i <= 80; ++i) {
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, i, i % 2 ? "same" : "SAME", 7).data(), &r));
  }
  EXPECT_EQ("", table_problem(f.pd()));
  EXPECT_EQ(80u, key_file_entries(f.pd()->keys[1].hf).size());
}

TEST(ClaDelete, ChainsTheSlotAndDropsItsEntries) {
  Filled f(8);
  ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), 4));
  ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), 3));
  str_cla_hdr_file h = *f.pd()->hdr;
  EXPECT_EQ(3u, +h.freerec);
  EXPECT_EQ(2u, +h.numdels);
  EXPECT_EQ(8u, +h.numrecs);
  EXPECT_EQ(REC_DELETED, stat_of(f.pd(), 3));
  EXPECT_EQ(4u, nextfree_of(f.pd(), 3));
  EXPECT_EQ(0u, nextfree_of(f.pd(), 4));
  std::string b(f.pd()->hdr->reclen, '\0');
  EXPECT_EQ(ERR_DELETED, dat_recget_phys(f.pd(), 3, b.data()));
  EXPECT_EQ(f.rec(3).substr(REC_PREFIX), b.substr(REC_PREFIX)); // field bytes stay
  EXPECT_EQ("", table_problem(f.pd()));
  // The table reclaims: the next two records take slots 3 and then 4.
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 500, "a", 0).data(), &r));
  EXPECT_EQ(3u, r);
  r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 501, "a", 0).data(), &r));
  EXPECT_EQ(4u, r);
  EXPECT_EQ(0u, +f.pd()->hdr->numdels);
  EXPECT_EQ("", table_problem(f.pd()));
}

TEST(ClaDelete, WithoutReclaimTheChainOnlyGrows) {
  Filled f(5, 0);
  ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), 2));
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 900, "n", 0).data(), &r));
  EXPECT_EQ(6u, r);
  EXPECT_EQ(2u, +f.pd()->hdr->freerec);
  EXPECT_EQ("", table_problem(f.pd()));
}

TEST(ClaDelete, RefusedRecordsChangeNothing) {
  Filled f(6);
  ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), 2));
  // Record 5 is held by someone: its status byte carries 0x40.
  std::string held = f.rec(5);
  held[0] = static_cast<char>(REC_HELD);
  ASSERT_EQ(ERR_NONE, dat_recput_phys(f.pd(), 5, held.data()));
  auto before = snapshot(f.t, 3);
  const struct {
    uint32_t rec;
    int16_t del, put;
  } cases[] = {{2, ERR_DELETED, ERR_DELETED},
               {5, ERR_LOCKED, ERR_LOCKED},
               {7, ERR_NOT_FOUND, ERR_NOT_FOUND}, // beyond numrecs
               {0, ERR_NOT_FOUND, ERR_NONE}};     // put: 0 asks for a new record
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rec);
    EXPECT_EQ(c.del, cla_delete(f.pd(), c.rec));
    EXPECT_EQ(before, snapshot(f.t, 3));
    if (c.put == ERR_NONE) continue;
    uint32_t r = c.rec;
    EXPECT_EQ(c.put, cla_put(f.pd(), order(f.t, 777, "q", 0).data(), &r));
    EXPECT_EQ(before, snapshot(f.t, 3));
  }
  EXPECT_EQ(ERR_INVALID_POINTER, cla_delete(nullptr, 1));
  uint32_t r = 0;
  EXPECT_EQ(ERR_INVALID_POINTER, cla_put(f.pd(), nullptr, &r));
  EXPECT_EQ(ERR_INVALID_POINTER, cla_put(f.pd(), f.rec(1).data(), nullptr));
}

TEST(ClaPut, AMissingKeyFileIsNeitherMaintainedNorChecked) {
  TempDir d;
  TableMaker t = orders_table(d.dir(), CLA_FILE_RECLAIM, 0); // GRP unique
  t.write();
  {
    OpenTable o(t.data_path());
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(t, 1, "a", 5).data(), &r));
  }
  std::remove(t.key_path(3).c_str());
  OpenTable o(t.data_path(), CLA_REPAIR_KEYS);
  ASSERT_EQ(ERR_NONE, o.err);
  ASSERT_LT(o.pd.keys[2].hf, 0);
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(t, 2, "b", 5).data(), &r)); // GRP 5 again
  EXPECT_EQ(2u, r);
  EXPECT_EQ("", table_problem(&o.pd)); // keys 1 and 2 hold both records
  EXPECT_FALSE(file_exists(t.key_path(3)));
}

TEST(ClaPut, RandomWorkloadMatchesTheRecords) {
  // Long names make small nodes (keylen 24: 20 entries), so splits and
  // merges happen on every level of the name key.
  Filled f(0, CLA_FILE_RECLAIM, 0);
  std::mt19937 rng(7);
  std::map<uint32_t, int> live; // record -> its NUM
  int next = 1;
  for (int step = 0; step < 600; ++step) {
    int op = static_cast<int>(rng() % 10);
    if (op < 5 || live.empty()) {
      uint32_t r = 0;
      int num = next++;
      ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, num, "n" + std::to_string(rng() % 50), static_cast<int16_t>(num)).data(), &r));
      ASSERT_EQ(0u, live.count(r));
      live[r] = num;
    } else {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      if (op < 7) {
        uint32_t r = it->first;
        int num = next++;
        ASSERT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, num, "m" + std::to_string(rng() % 50), static_cast<int16_t>(num)).data(), &r));
        it->second = num;
      } else {
        ASSERT_EQ(ERR_NONE, cla_delete(f.pd(), it->first));
        live.erase(it);
      }
    }
  }
  ASSERT_EQ("", table_problem(f.pd()));
  str_cla_hdr_file h = *f.pd()->hdr;
  EXPECT_EQ(live.size(), h.numrecs - h.numdels);
  EXPECT_EQ(live.size(), key_file_entries(f.pd()->keys[0].hf).size());
}

TEST(ClaPut, LockedFamilyFailsAfterItsAttemptsAndChangesNothing) {
  Filled f(3);
  auto before = snapshot(f.t, 3);
  {
    FaultIo io;
    io.lock_busy(true);
    uint32_t r = 0;
    EXPECT_EQ(ERR_LOCK_FAIL, cla_put(f.pd(), f.rec(4).data(), &r));
    EXPECT_EQ(uint64_t{IO_LOCK_PATIENCE_MS} * 1000u, io.clock_us()); // waited the patience out
    EXPECT_EQ(io.locks(), io.sleeps() + 1); // the data file alone, tried again after each wait
    EXPECT_EQ(ERR_LOCK_FAIL, cla_delete(f.pd(), 1));
  }
  // Another handle holds the family for real.
  OpenTable other(f.t.data_path());
  ASSERT_EQ(ERR_NONE, cla_lockfamily(&other.pd, 1));
  io_set_lock_policy(3, 0);
  uint32_t r = 1;
  EXPECT_EQ(ERR_LOCK_FAIL, cla_put(f.pd(), f.rec(9).data(), &r));
  EXPECT_EQ(ERR_LOCK_FAIL, cla_delete(f.pd(), 2));
  EXPECT_EQ(before, snapshot(f.t, 3));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(&other.pd, 0));
  r = 0;
  EXPECT_EQ(ERR_NONE, cla_put(f.pd(), f.rec(4).data(), &r)); // nothing was left locked
  io_set_lock_patience(IO_LOCK_PATIENCE_MS);
}

TEST(ClaPut, AnUpdateSeesWhatAnotherHandleChanged) {
  Filled f(3);
  OpenTable other(f.t.data_path());
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&other.pd, f.rec(4).data(), &r));
  ASSERT_EQ(ERR_NONE, cla_delete(&other.pd, 2));
  // The first descriptor's header is stale; the update re-reads it under the lock.
  EXPECT_EQ(3u, +f.pd()->hdr->numrecs);
  r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(f.pd(), f.rec(5).data(), &r));
  EXPECT_EQ(2u, r);
  EXPECT_EQ(4u, +f.pd()->hdr->numrecs);
  EXPECT_EQ("", table_problem(f.pd()));
}

// A failing write anywhere in an operation: the error comes back, the family
// is unlocked, and whatever was written before is taken back.
TEST(ClaPut, FailedWritesReturnTheirErrorAndUnlock) {
  enum Op { kAdd, kRewrite, kDelete };
  for (Op op : {kAdd, kRewrite, kDelete}) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE("op " + std::to_string(op) + " write " + std::to_string(k));
      Filled f(12, CLA_FILE_RECLAIM, 0);
      const auto before = snapshot(f.t, 3);
      int16_t err;
      uint32_t r = op == kAdd ? 0 : 6;
      bool hit;
      {
        FaultIo io(FaultIo::kWrite, k, FaultIo::kShort);
        if (op == kDelete) err = cla_delete(f.pd(), 6);
        else err = cla_put(f.pd(), order(f.t, 5000, "fault", 5000).data(), &r);
        hit = io.hit();
      }
      if (!hit) {
        EXPECT_EQ(ERR_NONE, err);
        EXPECT_GT(k, 3);
        break;
      }
      EXPECT_NE(ERR_NONE, err);
      if (op == kAdd) {
        EXPECT_EQ(13u, r); // the add failed; the chosen number stays
      }
      EXPECT_TRUE(before == snapshot(f.t, 3)) << "the table is not as it was";
      EXPECT_EQ("", table_problem(f.pd()));
      OpenTable other(f.t.data_path());
      io_set_lock_policy(1, 0);
      EXPECT_EQ(ERR_NONE, cla_lockfamily(&other.pd, 1));
      EXPECT_EQ(ERR_NONE, cla_lockfamily(&other.pd, 0));
      io_set_lock_patience(IO_LOCK_PATIENCE_MS);
    }
  }
}

TEST(ClaPut, ALostFileSystemFailsTheUpdateWhereverItStrikesAndTheTableServesARetry) {
  // A client cut off from a network file system: from some point on every
  // call fails (EBADFD, EIO, ENOTCONN and ESTALE all reach the engine as a
  // failed call), the unlock included. Wherever that happens, the update
  // reports an error, never success. The lost descriptors still close, and
  // the table opened again takes back whatever an update that did not finish
  // left (its journal says what) and serves the next update at once: the
  // retry gives the very bytes an undisturbed update gives.
  enum Op { kAdd, kRewrite, kDelete };
  auto run = [](Op op, Filled &f) {
    uint32_t r = op == kAdd ? 0 : 6;
    return op == kDelete ? cla_delete(f.pd(), 6) : cla_put(f.pd(), order(f.t, 5000, "lost", 5000).data(), &r);
  };
  // The family's bytes by file name, so that two tables can be compared.
  auto files = [](const TableMaker &t) {
    std::map<std::string, std::string> named;
    for (const auto &[path, bytes] : snapshot(t, 3)) named[path.substr(path.rfind('/') + 1)] = bytes;
    return named;
  };
  for (Op op : {kAdd, kRewrite, kDelete}) {
    std::string trace;
    std::map<std::string, std::string> clean;
    {
      Filled f(12);
      FaultIo io;
      ASSERT_EQ(ERR_NONE, run(op, f));
      trace = io.trace();
      clean = files(f.t);
    }
    const size_t first_write = trace.find('w');
    ASSERT_NE(std::string::npos, first_write);
    for (size_t n = 0; n <= trace.size(); ++n) {
      SCOPED_TRACE("op " + std::to_string(op) + ", lost after " + std::to_string(n) + " of " + trace);
      Filled f(12);
      const auto before = files(f.t);
      int16_t err;
      {
        FaultIo io;
        io.lose_after(static_cast<int>(n));
        err = run(op, f);
        EXPECT_EQ(ERR_CLOSE, cla_close(f.pd()));
      }
      EXPECT_NE(ERR_NONE, err);
      if (n == 0) {
        EXPECT_EQ(ERR_LOCK_FAIL, err);
      }
      if (n == trace.size()) { // everything written, the journal's done mark too; only the unlock was lost
        EXPECT_EQ(ERR_UNLOCK_FAIL, err);
        EXPECT_TRUE(clean == files(f.t));
      }
      if (n <= first_write) {
        EXPECT_TRUE(before == files(f.t));
      }
      EXPECT_EQ(nullptr, f.pd()->hdr);

      OpenTable again(f.t.data_path());
      ASSERT_EQ(ERR_NONE, again.err);
      io_set_lock_policy(1, 0);
      EXPECT_EQ(ERR_NONE, cla_lockfamily(&again.pd, 1));
      EXPECT_EQ(ERR_NONE, cla_lockfamily(&again.pd, 0));
      io_set_lock_patience(IO_LOCK_PATIENCE_MS);
      if (n < trace.size()) {
        EXPECT_TRUE(before == files(f.t)) << "the next lock did not take the update back";
        f.open = std::make_unique<OpenTable>(f.t.data_path());
        EXPECT_EQ(ERR_NONE, run(op, f));
        EXPECT_TRUE(clean == files(f.t));
      }
    }
  }
}

TEST(ClaPut, DamagedFreeChainsGiveErrorsNotHangs) {
  TempDir d;
  TableMaker t = orders_table(d.dir());
  for (int i = 1; i <= 4; ++i) t.record(order(t, i, "r", static_cast<int16_t>(i)));
  struct Case {
    const char *what;
    std::function<void(TableMaker &)> damage;
    int16_t add;
  };
  const Case cases[] = {
      {"head is live", [](TableMaker &m) { m.header([](str_cla_hdr_file &h) { h.freerec = 2; h.numdels = 1; }); },
       ERR_NOT_FOUND},
      {"head beyond numrecs", [](TableMaker &m) { m.header([](str_cla_hdr_file &h) { h.freerec = 9; }); },
       ERR_FILE_CORRUPTED},
      {"head beyond the end of the file",
       [](TableMaker &m) { m.header([](str_cla_hdr_file &h) { h.numrecs = 9; h.freerec = 8; }); }, ERR_READ},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TableMaker m = t;
    c.damage(m);
    m.write();
    OpenTable o(m.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    auto before = snapshot(m, 3);
    uint32_t r = 0;
    EXPECT_EQ(c.add, cla_put(&o.pd, order(m, 50, "x", 50).data(), &r));
    EXPECT_EQ(before, snapshot(m, 3));
  }
  // A chain that runs into itself: slot 3 links to 3. The first add takes
  // slot 3; the chain head is then a live record and the next add says so.
  TableMaker m = t;
  m.chain_free({3});
  m.write();
  std::string s3 = read_file(m.data_path());
  uint32_t three = 3;
  s3.replace(m.hdr().offset + 2u * m.reclen() + 1, 4, reinterpret_cast<const char *>(&three), 4);
  write_file(m.data_path(), s3);
  OpenTable o(m.data_path());
  uint32_t r = 0;
  EXPECT_EQ(ERR_NONE, cla_put(&o.pd, order(m, 60, "x", 60).data(), &r));
  EXPECT_EQ(3u, r);
  r = 0;
  EXPECT_EQ(ERR_NOT_FOUND, cla_put(&o.pd, order(m, 61, "x", 61).data(), &r));
  EXPECT_EQ(ERR_FILE_CORRUPTED, cla_delete(&o.pd, 3)); // live, yet the chain's head
  // Rewriting or deleting a slot the file does not hold reads short.
  TableMaker::truncate(m.data_path(), static_cast<long>(m.hdr().offset + 2u * m.reclen()));
  r = 4;
  EXPECT_EQ(ERR_READ, cla_put(&o.pd, order(m, 62, "x", 62).data(), &r));
  EXPECT_EQ(ERR_READ, cla_delete(&o.pd, 4));
}

// A key file whose entries are longer than its key value (here key 3: a
// 2-byte value in 36-byte entries) compares the tail of the value buffer
// too. That tail must be zero for every key of every record, though one
// buffer serves all keys (an earlier key's longer value, or the separator
// its split passed up, would be left there): else the entry carries another
// key's bytes and a lookup by the record's value misses it.
TEST(ClaPut, LongerKeyEntriesNeverCarryAnotherKeysBytes) {
  TempDir d;
  TableMaker t = orders_table(d.dir());
  t.write();
  {
    std::string k3 = read_file(t.key_path(3));
    str_key_hdr h;
    std::memcpy(&h, k3.data(), sizeof h);
    h.keylen = 40;
    h.keynode = static_cast<uint8_t>((KEY_BLOCK - KEY_NODE_HEAD) / 40);
    k3.replace(0, sizeof h, reinterpret_cast<const char *>(&h), sizeof h);
    write_file(t.key_path(3), k3);
  }
  OpenTable o(t.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  for (int i = 1; i <= 60; ++i) { // key 2 (20 entries a node) splits twice
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(t, i, "name" + std::to_string(i), 7).data(), &r));
  }
  for (uint32_t r = 1; r <= 60; ++r) {
    SCOPED_TRACE(r);
    std::string rec(o.pd.hdr->reclen, '\0');
    ASSERT_EQ(ERR_NONE, dat_recget_phys(&o.pd, r, rec.data()));
    std::string kv(259, '\0');
    ASSERT_EQ(ERR_NONE, key_fill(&o.pd, 3, rec.data(), kv.data()));
    uint32_t n = r; // exact pair lookup
    EXPECT_EQ(ERR_NONE, key_find(o.pd.keys[2].hf, kv.data(), &n, KEY_FIND_EQUAL)) << "record lost";
  }
}

// Threads each updating through their own descriptor, two of one table and
// two of another, at once: every update's recording and block cache belong
// to its own thread, so none of them sees another's writes as its own.
TEST(ClaPut, ThreadsWithTheirOwnDescriptorsUpdateAtOnce) {
  TempDir d1, d2;
  TableMaker a = orders_table(d1.dir()), b = orders_table(d2.dir());
  a.write();
  b.write();
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::unique_ptr<OpenTable>> open;
  for (int i = 0; i < kThreads; ++i) {
    open.push_back(std::make_unique<OpenTable>(i % 2 ? b.data_path() : a.data_path()));
    ASSERT_EQ(ERR_NONE, open.back()->err);
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      str_cla_filedescr *pd = &open[i]->pd;
      const TableMaker &t = i % 2 ? b : a;
      for (int j = 0; j < kEach; ++j) {
        const int num = i * 10000 + j;
        uint32_t r = 0;
        if (cla_put(pd, order(t, num, "n" + std::to_string(j % 7), static_cast<int16_t>(j)).data(), &r) != ERR_NONE) {
          ++failures[i];
          continue;
        }
        if (j % 3 == 1 && cla_put(pd, order(t, num, "renamed", 1).data(), &r) != ERR_NONE) ++failures[i];
        if (j % 5 == 2 && cla_delete(pd, r) != ERR_NONE) ++failures[i];
      }
    });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(0, failures[i]) << "thread " << i;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ("", table_problem(&open[i]->pd));
    EXPECT_EQ(uint32_t{2 * (kEach - kEach / 5)}, open[i]->pd.hdr->numrecs - open[i]->pd.hdr->numdels);
  }
}

namespace {

// The family's handles locked and unlocked in a FaultIo's log, those of its
// table files written, in order, and those read or written unlocked.
struct LockTrace {
  std::vector<int> locked, unlocked, written, unlocked_transfers;
  LockTrace(const FaultIo &io, const str_cla_filedescr *pd) {
    std::set<int> family{pd->hfile};
    for (int k = 0; k < pd->hdr->numbkeys; ++k) family.insert(pd->keys[k].hf);
    for (const std::string &e : io.lock_log()) (e[0] == 'L' ? locked : unlocked).push_back(std::stoi(e.substr(1)));
    for (int h : io.written())
      if (family.count(h) && (written.empty() || written.back() != h)) written.push_back(h);
    for (int h : io.unlocked_transfers())
      if (family.count(h)) unlocked_transfers.push_back(h);
  }
};

} // namespace

// An update takes the data file's lock first and then only the locks of the
// key files it writes, in key order; every table file it reads or writes is
// locked while it does (a reader that honours locks is kept only from what
// changes), and what it locks it unlocks. A rewrite that keeps every
// key's value locks and writes no key file at all.
TEST(WriterLocks, AnUpdateLocksTheDataFileAndOnlyTheKeysItWrites) {
  Filled f(12);
  str_cla_filedescr *pd = f.pd();
  const int d = pd->hfile, k1 = pd->keys[0].hf, k2 = pd->keys[1].hf, k3 = pd->keys[2].hf;
  auto put = [&](uint32_t r, int32_t num, const char *name, int16_t grp) {
    return [&, r, num, name, grp] {
      uint32_t n = r;
      return cla_put(pd, order(f.t, num, name, grp).data(), &n);
    };
  };
  const struct {
    const char *what;
    std::function<int16_t()> op;
    int16_t err;
    std::vector<int> locked;
  } cases[] = {
      {"no key changes (BYNAME ignores case)", put(6, 106, "ALPHA", 6), ERR_NONE, {d}},
      {"GRP only", put(6, 106, "ALPHA", 9), ERR_NONE, {d, k3}},
      {"NUM and GRP", put(7, 1007, "Beta", 1), ERR_NONE, {d, k1, k3}},
      {"NUM taken by record 9", put(8, 109, "ALPHA", 8), ERR_KEYVIOL, {d, k1}},
      {"an add", put(0, 500, "new", 2), ERR_NONE, {d, k1, k2, k3}},
      {"a delete", [&] { return cla_delete(pd, 3); }, ERR_NONE, {d, k1, k2, k3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(f.t, 3);
    FaultIo io;
    EXPECT_EQ(c.err, c.op());
    LockTrace tr(io, pd);
    EXPECT_EQ(c.locked, tr.locked);
    EXPECT_EQ(c.locked, tr.unlocked);
    EXPECT_EQ(std::vector<int>{}, tr.unlocked_transfers);
    if (c.err == ERR_NONE)
      EXPECT_EQ(c.locked, tr.written);
    else
      EXPECT_EQ(before, snapshot(f.t, 3));
  }
  EXPECT_EQ("", table_problem(pd));
}

// Inside a transaction the locks gather as its operations need them, and a
// key file below one already held is never waited for while that one is
// held: the higher one goes and is taken again after it. A hold of the
// whole family inside takes the rest the same way.
TEST(WriterLocks, ALowerKeyIsTakenOnlyAfterTheHigherOnesAreLetGo) {
  Filled f(12);
  str_cla_filedescr *pd = f.pd();
  const int d = pd->hfile, k1 = pd->keys[0].hf, k2 = pd->keys[1].hf, k3 = pd->keys[2].hf;
  FaultIo io;
  ASSERT_EQ(ERR_NONE, cla_begin(pd));
  uint32_t r = 5;
  ASSERT_EQ(ERR_NONE, cla_put(pd, order(f.t, 105, "alpha", 9).data(), &r)); // GRP
  ASSERT_EQ(ERR_NONE, cla_put(pd, order(f.t, 1005, "alpha", 9).data(), &r)); // NUM
  ASSERT_EQ(ERR_NONE, cla_lockfamily(pd, 1));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(pd, 0));
  ASSERT_EQ(ERR_NONE, cla_commit(pd));
  const std::vector<std::string> want = {"L" + std::to_string(d),  "L" + std::to_string(k3),
                                         "U" + std::to_string(k3), "L" + std::to_string(k1),
                                         "L" + std::to_string(k3), "U" + std::to_string(k3),
                                         "L" + std::to_string(k2), "L" + std::to_string(k3),
                                         "U" + std::to_string(d),  "U" + std::to_string(k1),
                                         "U" + std::to_string(k2), "U" + std::to_string(k3)};
  EXPECT_EQ(want, io.lock_log());
  EXPECT_EQ(std::vector<int>{}, LockTrace(io, pd).unlocked_transfers);
  EXPECT_EQ("", table_problem(pd));
}

// A journal left behind may name any file of the family: the next update,
// which starts with the data file's lock alone, takes every other lock in
// order before it puts the old bytes back, and then goes on as usual.
TEST(WriterLocks, TakingBackAJournalLocksTheWholeFamilyFirst) {
  Filled f(6);
  str_cla_filedescr *pd = f.pd();
  const int d = pd->hfile, k1 = pd->keys[0].hf, k2 = pd->keys[1].hf, k3 = pd->keys[2].hf;
  {
    uint32_t r = 0;
    FaultIo io(FaultIo::kWrite, 3, FaultIo::kFail); // journal, slot, then the header fails
    io.sticky(true);
    ASSERT_EQ(ERR_UNDO_FAIL, cla_put(pd, order(f.t, 500, "new", 1).data(), &r));
  }
  FaultIo io;
  uint32_t r = 2;
  ASSERT_EQ(ERR_NONE, cla_put(pd, order(f.t, 102, "ALPHA", 2).data(), &r)); // no key changes
  LockTrace tr(io, pd);
  EXPECT_EQ((std::vector<int>{d, k1, k2, k3}), tr.locked);
  EXPECT_EQ(std::vector<int>{}, tr.unlocked_transfers);
  EXPECT_EQ(1, cla_journal_taken_back(pd));
  EXPECT_EQ(6u, +pd->hdr->numrecs);
  EXPECT_EQ("", table_problem(pd));
}

// Another program that holds the lock of key 2 (a reader that honours
// locks) keeps out exactly the updates that write key 2: a rewrite of GRP
// alone goes ahead at once, an add is refused, with nothing written, when
// it cannot have key 2.
TEST(WriterLocks, AHeldKeyFileStopsOnlyTheUpdatesThatWriteIt) {
  Filled f(8);
  OpenTable other(f.t.data_path());
  ASSERT_EQ(ERR_NONE, other.err);
  ASSERT_EQ(0, cla_lock(other.pd.keys[1].hf));
  const unsigned attempts = io_lock_attempts(), wait = io_lock_wait_ms();
  io_set_lock_patience(0); // one attempt: a wait would be a refusal
  uint32_t r = 4;
  EXPECT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 104, "beta", 9).data(), &r)); // GRP only
  const auto before = snapshot(f.t, 3);
  r = 0;
  EXPECT_EQ(ERR_LOCK_FAIL, cla_put(f.pd(), order(f.t, 900, "new", 1).data(), &r));
  EXPECT_EQ(before, snapshot(f.t, 3));
  io_set_lock_policy(attempts, wait);
  EXPECT_EQ(0, cla_unlock(other.pd.keys[1].hf));
  r = 0;
  EXPECT_EQ(ERR_NONE, cla_put(f.pd(), order(f.t, 900, "new", 1).data(), &r));
  EXPECT_EQ("", table_problem(f.pd()));
}
