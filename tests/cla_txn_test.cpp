// Transactions and the journal: several updates as one unit, all or nothing;
// reads inside see the unit's own changes; a failed operation inside is taken
// back alone; a stopped unit is taken back by the next lock, and only when
// the table still holds exactly what the unit wrote or what it overwrote.
#include "cla_int.h"
#include "cla_io_sys.h"
#include "claobj.h"
#include "fault_io.h"
#include "orders_table.h"
#include "per_handle_io.h"
#include "run_tool.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Files = std::map<std::string, std::string>;

// Every file of the folder but a journal marked done (its first 8 bytes
// zero: nothing pending).
Files snapshot(const std::string &dir) {
  Files f;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    std::string b = read_file(e.path().string());
    if (e.path().extension() == ".jnl" && (b.empty() || (b.size() >= 8 && b[7] == '\0'))) continue;
    f[e.path().filename().string()] = b;
  }
  return f;
}

struct Table {
  explicit Table(int n) : t(orders_table(dir.dir())) {
    t.write();
    o = std::make_unique<OpenTable>(t.data_path());
    for (int i = 1; i <= n; ++i) {
      uint32_t r = 0;
      EXPECT_EQ(ERR_NONE, cla_put(pd(), rec(i).data(), &r));
    }
  }
  std::string rec(int i, int grp = 0) const { return order(t, 100 + i, "n" + std::to_string(i % 5), int16_t(grp ? grp : i)); }
  str_cla_filedescr *pd() { return &o->pd; }
  std::string jnl() const { return dir.path("tst.jnl"); }
  // Whether key 1 finds NUM 100 + i through the descriptor.
  bool found(str_cla_filedescr *d, int i) {
    std::string r = rec(i), kv(300, '\0');
    if (key_fill(d, 1, r.data(), kv.data()) != ERR_NONE) return false;
    uint32_t n = 0;
    return key_find(d->keys[0].hf, kv.data(), &n, KEY_FIND_EQUAL) == ERR_NONE;
  }

  TempDir dir;
  TableMaker t;
  std::unique_ptr<OpenTable> o;
};

// A journal left by an update whose table writes failed part-way on a disk
// that then failed for good: the table holds part of the update.
void leave_pending(Table &tb) {
  uint32_t r = 0;
  FaultIo io(FaultIo::kWrite, 3, FaultIo::kFail); // journal, slot, then the header fails
  io.sticky(true);
  ASSERT_EQ(ERR_UNDO_FAIL, cla_put(tb.pd(), tb.rec(500).data(), &r));
}

// The journal's checksum (head and trailer) made anew after a test changed
// its bytes, so that only the change itself can be refused.
void reseal(std::string &j) {
  uint64_t sum = cla_journal_sum(reinterpret_cast<const uint8_t *>(j.data()), j.size());
  std::memcpy(&j[40], &sum, 8);
  std::memcpy(&j[j.size() - 8], &sum, 8);
}

} // namespace

TEST(Transactions, CommitWritesEverythingAndReadsInsideSeeTheirOwnChanges) {
  Table tb(20);
  ASSERT_EQ(ERR_NONE, cla_begin(tb.pd()));
  EXPECT_EQ(1, cla_in_txn(tb.pd()));
  EXPECT_EQ(ERR_TXN, cla_begin(tb.pd()));
  for (int i = 21; i <= 120; ++i) {
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(i).data(), &r));
  }
  uint32_t r = 3;
  ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(3, 999).data(), &r));
  ASSERT_EQ(ERR_NONE, cla_delete(tb.pd(), 5));
  EXPECT_EQ(ERR_KEYVIOL, cla_put(tb.pd(), tb.rec(50).data(), &(r = 0))); // seen inside
  EXPECT_TRUE(tb.found(tb.pd(), 120));
  EXPECT_FALSE(tb.found(tb.pd(), 5));
  EXPECT_EQ("", table_problem(tb.pd())); // every read inside sees the unit's view

  // Nobody else gets the lock meanwhile, and the files have not changed.
  OpenTable other(tb.t.data_path());
  io_set_lock_policy(1, 0);
  EXPECT_EQ(ERR_LOCK_FAIL, cla_lockfamily(&other.pd, 1));
  io_set_lock_patience(IO_LOCK_PATIENCE_MS);
  EXPECT_FALSE(tb.found(&other.pd, 120));

  int writes = 0;
  {
    FaultIo io;
    ASSERT_EQ(ERR_NONE, cla_commit(tb.pd()));
    writes = io.writes();
  }
  // The journal, then each changed run once: the slots added one after
  // another go out in one write.
  EXPECT_LT(writes, 40);
  EXPECT_EQ(0, cla_in_txn(tb.pd()));
  EXPECT_EQ(ERR_TXN, cla_commit(tb.pd()));
  int16_t state = -1;
  ASSERT_EQ(ERR_NONE, cla_journal_state(tb.pd(), &state));
  EXPECT_EQ(CLA_JOURNAL_NONE, state);
  ASSERT_EQ(ERR_NONE, cla_refresh(&other.pd, 0));
  EXPECT_TRUE(tb.found(&other.pd, 120));
  EXPECT_FALSE(tb.found(&other.pd, 5));
  EXPECT_EQ("", table_problem(&other.pd));
  EXPECT_EQ(119u, other.pd.hdr->numrecs - other.pd.hdr->numdels);
}

TEST(Transactions, RollbackLeavesEveryFileAsItWas) {
  Table tb(30);
  const Files before = snapshot(tb.dir.dir());
  const str_cla_hdr_file hdr = *tb.pd()->hdr;
  ASSERT_EQ(ERR_NONE, cla_begin(tb.pd()));
  for (int i = 31; i <= 200; ++i) { // splits in every key
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(i).data(), &r));
  }
  for (uint32_t r = 1; r <= 10; ++r) ASSERT_EQ(ERR_NONE, cla_delete(tb.pd(), r));
  ASSERT_EQ(ERR_NONE, cla_rollback(tb.pd()));
  EXPECT_TRUE(before == snapshot(tb.dir.dir()));
  EXPECT_EQ(0, std::memcmp(&hdr, tb.pd()->hdr, CLA_HDR_LEN));
  EXPECT_EQ(ERR_TXN, cla_rollback(tb.pd()));
  uint32_t r = 0; // and the descriptor goes on working
  EXPECT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(31).data(), &r));
  EXPECT_EQ("", table_problem(tb.pd()));
}

// Inside a transaction the key code reads a node where the write set holds
// it whole. A node the unit wrote only part of, or cut, is not whole: its
// read must show those bytes over the file's, or fail past the cut, never
// give the node as the file had it.
TEST(Transactions, KeyNodesReadInsideShowEveryPartWriteAndCutOfTheUnit) {
  Table tb(200);
  const Files before = snapshot(tb.dir.dir());
  const int16_t hf = tb.pd()->keys[0].hf;
  str_key_hdr h{};
  ASSERT_EQ(ERR_NONE, key_gethdr(hf, &h));
  ASSERT_GE(h.numnode, 3u);
  const uint32_t first = 1, last = h.numnode;
  std::string on_disk(KEY_BLOCK, '\0'), node(KEY_BLOCK, '\0');
  auto *nb = reinterpret_cast<str_key_node *>(node.data());
  ASSERT_EQ(ERR_NONE, key_getnode(hf, first, reinterpret_cast<str_key_node *>(on_disk.data())));

  ASSERT_EQ(ERR_NONE, cla_begin(tb.pd()));
  for (uint32_t n : {last, first}) ASSERT_EQ(ERR_NONE, key_getnode(hf, n, nb)); // both kept whole
  ASSERT_EQ(on_disk, node);
  // Four bytes inside the first node: the rest of it stays the file's.
  ASSERT_EQ(IO_OK, io_write_exact(hf, first * KEY_BLOCK + 40, "WXYZ", 4));
  ASSERT_EQ(ERR_NONE, key_getnode(hf, first, nb));
  std::string want = on_disk;
  want.replace(40, 4, "WXYZ");
  EXPECT_EQ(want, node);
  // A whole node written replaces what was read.
  want[100] = 'Q';
  ASSERT_EQ(ERR_NONE, key_putnode(hf, first, reinterpret_cast<const str_key_node *>(want.data())));
  ASSERT_EQ(ERR_NONE, key_getnode(hf, first, nb));
  EXPECT_EQ(want, node);
  // The file cut inside the last node, which the unit read whole before.
  ASSERT_EQ(IO_OK, io_get()->set_size(hf, last * KEY_BLOCK + 100));
  EXPECT_EQ(ERR_READ, key_getnode(hf, last, nb));

  ASSERT_EQ(ERR_NONE, cla_rollback(tb.pd()));
  EXPECT_TRUE(before == snapshot(tb.dir.dir()));
  EXPECT_EQ("", table_problem(tb.pd()));
}

// The write set's budget holds: a transaction that outgrows it gets ERR_MEM
// for the add that would pass it, that add alone is taken back, and the
// adds before it commit whole. What reads kept goes first, so the budget
// bounds the writes and the transaction still finds its own records.
TEST(Transactions, AnAddPastTheMemoryBudgetIsRefusedAloneAndTheRestCommits) {
  Table tb(30);
  ASSERT_EQ(ERR_NONE, cla_set_txn_memory(tb.pd(), 64u * 1024u));
  ASSERT_EQ(ERR_NONE, cla_begin(tb.pd()));
  int i = 31, refused = 0;
  for (; i < 5000 && !refused; ++i) {
    uint32_t r = 0;
    const int16_t err = cla_put(tb.pd(), tb.rec(i).data(), &r);
    if (err == ERR_MEM) refused = i;
    else ASSERT_EQ(ERR_NONE, err) << i;
  }
  ASSERT_GT(refused, 60) << "the budget took too little";
  EXPECT_TRUE(tb.found(tb.pd(), refused - 1));
  EXPECT_FALSE(tb.found(tb.pd(), refused));
  ASSERT_EQ(ERR_NONE, cla_commit(tb.pd()));
  EXPECT_EQ("", table_problem(tb.pd()));
  EXPECT_EQ(uint32_t(refused - 1), tb.pd()->hdr->numrecs - tb.pd()->hdr->numdels);
  for (int k : {1, 31, refused / 2, refused - 1}) EXPECT_TRUE(tb.found(tb.pd(), k)) << k;
  EXPECT_FALSE(tb.found(tb.pd(), refused));
}

// Every read of an operation inside a transaction failing in turn: the
// operation is taken back alone, the ones before and after it stay, and the
// committed table is whole. A transaction reads the key nodes near each one
// it needs, so in a small table an add finds every node read already; a
// delete still reads its record's slot. As the transaction's first
// operation (which sets aside nothing: going back is dropping every change)
// the same holds, and the transaction's view of each file, its length too,
// is what it was before the operation.
TEST(Transactions, AFailedOperationInsideIsTakenBackAloneAndTheTransactionGoesOn) {
  int reached = 0;
  auto lengths = [](str_cla_filedescr *pd) {
    std::vector<uint32_t> lens;
    std::vector<int16_t> hs{pd->hfile, pd->hmemo};
    for (int k = 0; k < pd->hdr->numbkeys; ++k) hs.push_back(pd->keys[k].hf);
    for (int16_t h : hs) {
      uint32_t n = 0;
      EXPECT_EQ(IO_OK, h > 0 ? io_get()->get_size(h, &n) : IO_OK);
      lens.push_back(n);
    }
    return lens;
  };
  for (bool first : {false, true})
    for (bool del : {false, true}) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(first ? "first " : "") + (del ? "delete" : "add") + ", read " + std::to_string(k));
        Table tb(40);
        ASSERT_EQ(ERR_NONE, cla_begin(tb.pd()));
        uint32_t r = 0;
        if (!first) {
          ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(41).data(), &r));
        }
        const std::vector<uint32_t> before = lengths(tb.pd());
        int16_t err;
        bool hit;
        {
          FaultIo io(FaultIo::kRead, k, FaultIo::kFail);
          r = 0;
          err = del ? cla_delete(tb.pd(), 7) : cla_put(tb.pd(), tb.rec(42).data(), &r);
          hit = io.hit();
        }
        if (!hit) break;
        ++reached;
        EXPECT_NE(ERR_NONE, err);
        EXPECT_EQ(before, lengths(tb.pd()));
        ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(43).data(), &(r = 0)));
        ASSERT_EQ(ERR_NONE, cla_commit(tb.pd()));
        EXPECT_EQ("", table_problem(tb.pd()));
        EXPECT_EQ(!first, tb.found(tb.pd(), 41));
        EXPECT_FALSE(tb.found(tb.pd(), 42));
        EXPECT_TRUE(tb.found(tb.pd(), 7));
        EXPECT_TRUE(tb.found(tb.pd(), 43));
      }
    }
  EXPECT_GT(reached, 0);
}

// Savepoints: going back to one takes back exactly the changes made since
// (splits, deletions, a new last slot), keeps the ones before, and leaves the
// savepoint set; the committed table is byte for byte the table made by the
// operations that were kept. Set before the transaction's first change, the
// first one takes back everything.
TEST(Transactions, ASavepointTakesBackOnlyWhatCameAfterIt) {
  auto add = [](Table &t, int from, int to) {
    for (int i = from; i <= to; ++i) {
      uint32_t r = 0;
      ASSERT_EQ(ERR_NONE, cla_put(t.pd(), t.rec(i).data(), &r));
    }
  };
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "first savepoint at the start" : "first savepoint after changes");
    Table tb(20), same(20);
    uint16_t first = 99, second = 99;
    ASSERT_EQ(ERR_NONE, cla_begin(tb.pd()));
    if (at_start) {
      ASSERT_EQ(ERR_NONE, cla_savepoint(tb.pd(), &first));
    }
    add(tb, 21, 40);
    ASSERT_EQ(ERR_NONE, cla_delete(tb.pd(), 3));
    if (!at_start) {
      ASSERT_EQ(ERR_NONE, cla_savepoint(tb.pd(), &first));
    }
    EXPECT_EQ(0, first);
    add(tb, 41, 200); // splits in every key
    ASSERT_EQ(ERR_NONE, cla_delete(tb.pd(), 5));
    ASSERT_EQ(ERR_NONE, cla_savepoint(tb.pd(), &second));
    EXPECT_EQ(1, second);
    add(tb, 201, 230);
    ASSERT_EQ(ERR_NONE, cla_rollback_to(tb.pd(), first));
    EXPECT_FALSE(tb.found(tb.pd(), 150));
    EXPECT_TRUE(tb.found(tb.pd(), 5));
    EXPECT_EQ(!at_start, tb.found(tb.pd(), 30));
    EXPECT_EQ(at_start, tb.found(tb.pd(), 3));
    EXPECT_EQ(ERR_TXN, cla_release(tb.pd(), second)); // went with the rollback to the first
    add(tb, 41, 45);                                   // the first stays set
    ASSERT_EQ(ERR_NONE, cla_rollback_to(tb.pd(), first));
    ASSERT_EQ(ERR_NONE, cla_release(tb.pd(), first));
    add(tb, 41, 50);
    ASSERT_EQ(ERR_NONE, cla_commit(tb.pd()));
    EXPECT_EQ("", table_problem(tb.pd()));

    ASSERT_EQ(ERR_NONE, cla_begin(same.pd()));
    if (!at_start) {
      add(same, 21, 40);
      ASSERT_EQ(ERR_NONE, cla_delete(same.pd(), 3));
    }
    add(same, 41, 50);
    ASSERT_EQ(ERR_NONE, cla_commit(same.pd()));
    for (const char *f : {"tst.dat", "tst.k01", "tst.k02", "tst.k03"})
      EXPECT_TRUE(read_file(tb.dir.path(f)) == read_file(same.dir.path(f))) << f;
    EXPECT_EQ(ERR_TXN, cla_savepoint(tb.pd(), &first)); // none outside a transaction
  }
}

// A unit whose only change so far is a file's new length holds a change: a
// savepoint set then must not take that length back with what follows it.
TEST(Transactions, ASavepointAfterALengthAloneKeepsTheLength) {
  Table tb(20);
  const auto before = std::filesystem::file_size(tb.t.data_path());
  ASSERT_EQ(ERR_NONE, cla_begin(tb.pd()));
  uint32_t len = 0;
  ASSERT_EQ(IO_OK, io_get()->get_size(tb.pd()->hfile, &len));
  ASSERT_EQ(IO_OK, io_get()->set_size(tb.pd()->hfile, len + 4096)); // no byte written
  uint16_t level = 99;
  ASSERT_EQ(ERR_NONE, cla_savepoint(tb.pd(), &level));
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(21).data(), &r));
  ASSERT_EQ(ERR_NONE, cla_rollback_to(tb.pd(), level));
  ASSERT_EQ(ERR_NONE, cla_commit(tb.pd()));
  EXPECT_EQ(before + 4096, std::filesystem::file_size(tb.t.data_path()));
}

TEST(Transactions, TheObjectLayerRollsBackUnlessCommitted) {
  Table tb(10);
  const Files before = snapshot(tb.dir.dir());
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.t.data_path().c_str()));
  {
    TClaTransaction tx(f);
    ASSERT_TRUE(tx.Started());
    std::string r = tb.rec(11);
    ASSERT_TRUE(f.Add(r.data()));
  } // not committed
  EXPECT_TRUE(before == snapshot(tb.dir.dir()));
  {
    TClaTransaction tx(f);
    std::string r = tb.rec(12);
    ASSERT_TRUE(f.Add(r.data()));
    EXPECT_TRUE(tx.Commit());
  }
  f.Close();
  OpenTable o(tb.t.data_path());
  EXPECT_TRUE(tb.found(&o.pd, 12));
  EXPECT_FALSE(tb.found(&o.pd, 11));
  EXPECT_EQ("", table_problem(&o.pd));
}

// A program that knows nothing of journals changes the table between the
// stop and the recovery: the journal's blocks no longer hold its old or new
// bytes, so the recovery changes nothing, keeps the journal and says so.
TEST(Journal, AChangeByAProgramThatIgnoresJournalsIsLeftAloneAndReported) {
  Table tb(20);
  leave_pending(tb);
  OpenTable old(tb.t.data_path());
  cla_txn_journal(&old.pd, false);
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&old.pd, tb.rec(600).data(), &r)); // writes the header again
  const Files changed = snapshot(tb.dir.dir());
  int16_t state = -1;
  ASSERT_EQ(ERR_NONE, cla_journal_state(&old.pd, &state));
  EXPECT_EQ(CLA_JOURNAL_PENDING, state);
  OpenTable ours(tb.t.data_path());
  EXPECT_EQ(ERR_JOURNAL, cla_lockfamily(&ours.pd, 1));
  EXPECT_EQ(ERR_JOURNAL, cla_put(&ours.pd, tb.rec(601).data(), &(r = 0)));
  EXPECT_TRUE(changed == snapshot(tb.dir.dir())) << "the recovery changed the table";
  // Unlocked again: the other program goes on.
  EXPECT_EQ(ERR_NONE, cla_put(&old.pd, tb.rec(602).data(), &(r = 0)));
}

// A journal is untrusted: damaged, foreign or garbage journals are refused
// and never applied; one cut short of its own length was being written when
// its program stopped (the table files come after it) and is dropped.
TEST(Journal, DamagedForeignAndGarbageJournalsAreRefusedNeverApplied) {
  Table src(20);
  leave_pending(src);
  const std::string good = read_file(src.jnl());
  ASSERT_GT(good.size(), 48u);
  std::string foreign = good, outside = good, body = good, form = good, unsealed = good;
  foreign[28] ^= 0x20; // another table's record name
  reseal(foreign);
  form[27] = 2; // a checksum form nobody writes
  reseal(form);
  unsealed[27] = 0; // the other form, its sum left as it was
  uint32_t nf;
  std::memcpy(&nf, &good[12], 4);
  const size_t block = 48 + 12 * size_t{nf};
  const uint32_t far = 0x7FFFFF00u; // a block far past its file's lengths
  std::memcpy(&outside[block + 4], &far, 4);
  reseal(outside);
  body[block + 20] ^= 1;
  // Journals that name the data file alone, with no block, and lengths
  // that are not its own: one says it was 4096 bytes longer before (taking
  // it back would make up those bytes), one that it grew by its last 64
  // bytes (taking it back would cut records no block names).
  uint32_t len0 = 0;
  for (uint32_t k = 0; k < nf; ++k)
    if (good[48 + 12 * k] == 0 && good[49 + 12 * k] == 0) std::memcpy(&len0, &good[48 + 12 * k + 4], 4);
  ASSERT_GT(len0, 64u);
  auto lone = [&](uint32_t was, uint32_t now) {
    std::string j = good.substr(0, 48);
    const uint32_t one = 1, none = 0;
    std::memcpy(&j[12], &one, 4);
    std::memcpy(&j[16], &none, 4);
    j += std::string("\0\0\1\0", 4) + std::string(reinterpret_cast<const char *>(&was), 4) +
         std::string(reinterpret_cast<const char *>(&now), 4) + good.substr(0, 16);
    const uint32_t total = static_cast<uint32_t>(j.size());
    std::memcpy(&j[8], &total, 4);
    reseal(j);
    return j;
  };
  struct Case {
    const char *what;
    std::string bytes;
    int16_t lock, state;
  } cases[] = {
      {"a body byte changed", body, ERR_JOURNAL, CLA_JOURNAL_DAMAGED},
      {"another table's", foreign, ERR_JOURNAL, CLA_JOURNAL_DAMAGED},
      {"an unknown checksum form", form, ERR_JOURNAL, CLA_JOURNAL_DAMAGED},
      {"the other checksum form, not summed in it", unsealed, ERR_JOURNAL, CLA_JOURNAL_DAMAGED},
      {"a block outside its file", outside, ERR_JOURNAL, CLA_JOURNAL_DAMAGED},
      {"an old length past every old byte", lone(len0 + 4096, len0), ERR_JOURNAL, CLA_JOURNAL_DAMAGED},
      {"a growth over records no block names", lone(len0 - 64, len0), ERR_JOURNAL, CLA_JOURNAL_PENDING},
      {"garbage", std::string(300, 'x'), ERR_JOURNAL, CLA_JOURNAL_DAMAGED},
      {"a head alone", good.substr(0, 20), ERR_NONE, CLA_JOURNAL_TORN},
      {"cut short", good.substr(0, good.size() - 7), ERR_NONE, CLA_JOURNAL_TORN},
      {"without its trailer, an older journal's bytes after it", good.substr(0, good.size() - 16) + std::string(40, 'y'),
       ERR_NONE, CLA_JOURNAL_TORN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Table tb(20);
    write_file(tb.jnl(), c.bytes);
    const Files before = snapshot(tb.dir.dir());
    int16_t state = -1;
    ASSERT_EQ(ERR_NONE, cla_journal_state(tb.pd(), &state));
    EXPECT_EQ(c.state, state);
    OpenTable o(tb.t.data_path());
    EXPECT_EQ(c.lock, cla_lockfamily(&o.pd, 1));
    if (c.lock == ERR_NONE) {
      cla_lockfamily(&o.pd, 0);
      ASSERT_EQ(ERR_NONE, cla_journal_state(tb.pd(), &state));
      EXPECT_EQ(CLA_JOURNAL_NONE, state);
    } else {
      EXPECT_TRUE(before == snapshot(tb.dir.dir()));
    }
    EXPECT_EQ("", table_problem(&o.pd));
  }
}

// Journals left by programs that wrote the first checksum form must keep
// their sum: the value for a fixed journal-sized run of bytes.
TEST(Journal, TheFirstChecksumFormSumsAsItAlwaysDid) {
  uint8_t j[100];
  for (unsigned i = 0; i < sizeof j; ++i) j[i] = static_cast<uint8_t>(i * 37 + 11);
  j[27] = 0;
  EXPECT_EQ(0x9c048df9238af3caull, cla_journal_sum(j, sizeof j));
}

// Journals sum their bytes in one of two forms (byte 27): this program
// writes the second, and one left by a program that wrote the first is
// taken back just the same.
TEST(Journal, TheNextLockTakesBackAStoppedUpdate) {
  for (const bool first_form : {false, true}) {
    SCOPED_TRACE(first_form ? "first checksum form" : "as written");
    Table tb(20);
    const Files before = snapshot(tb.dir.dir());
    leave_pending(tb);
    if (first_form) {
      std::string j = read_file(tb.jnl());
      ASSERT_EQ(1, j[27]);
      j[27] = 0;
      reseal(j);
      write_file(tb.jnl(), j);
    }
    OpenTable o(tb.t.data_path());
    ASSERT_EQ(ERR_NONE, cla_lockfamily(&o.pd, 1));
    ASSERT_EQ(ERR_NONE, cla_lockfamily(&o.pd, 0));
    EXPECT_TRUE(before == snapshot(tb.dir.dir()));
    // Taken back once only: the journal is done.
    ASSERT_EQ(ERR_NONE, cla_lockfamily(&o.pd, 1));
    ASSERT_EQ(ERR_NONE, cla_lockfamily(&o.pd, 0));
    EXPECT_TRUE(before == snapshot(tb.dir.dir()));
  }
}

#ifndef _WIN32
// Where the folder watches follow the table, a lock finds out whether an
// update is under way without reading the journal: an update writes the
// journal and its done mark and nothing else of it, and a lock without one
// reads nothing of it. A write by another descriptor is seen, and read once.
TEST(Journal, TheWatchFindsTheJournalWithoutReadingItAtEveryLock) {
  Table tb(5);
  if (!io_host_watched(tb.pd()->hfile)) GTEST_SKIP() << "the host does not watch folders on this file system";
  ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 1)); // the first look reads it
  ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 0));
  const int jh = per_handle_io::fd_of(tb.jnl());
  ASSERT_GT(jh, 0);
  per_handle_io::Installed io;
  for (int i = 1; i <= 10; ++i) {
    uint32_t r = static_cast<uint32_t>(i % 5 + 1);
    ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(i % 5 + 1, 40 + i).data(), &r));
    ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 1));
    ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 0));
  }
  EXPECT_EQ(0, per_handle_io::reads[jh]);
  EXPECT_EQ(20, per_handle_io::writes[jh]);
  OpenTable other(tb.t.data_path());
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&other.pd, tb.rec(77).data(), &r));
  per_handle_io::reads.clear();
  ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 1));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 0));
  EXPECT_EQ(1, per_handle_io::reads[jh]); // its head: marked done
  EXPECT_TRUE(tb.found(tb.pd(), 77));
  EXPECT_EQ("", table_problem(tb.pd()));
}

// Runs `work` in another process on tb's table through a descriptor that
// writes no journal, as an old program would; true when it succeeded.
template <class F> bool in_old_program(Table &tb, F work) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    OpenTable old(tb.t.data_path());
    cla_txn_journal(&old.pd, false);
    _exit(work(&old.pd) ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Between two updates of this descriptor (whose next lock answers reads of
// what it last read or wrote without the files), other programs change the
// table: one that writes no journal (standing in for the old programs)
// adds and deletes. The next update of this descriptor sees each change,
// not what it kept.
TEST(Journal, WhatALockKeepsGoesWhenAnotherProgramWritesTheTable) {
  Table tb(20);
  if (!io_host_watched(tb.pd()->hfile)) GTEST_SKIP() << "the host does not watch folders on this file system";
  uint32_t r = 0;
  for (int i = 21; i <= 24; ++i) ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(i).data(), &(r = 0)));
  // A change to a key this descriptor's next update does not touch (the
  // other program moves record 7 in key 3; this one then rewrites record 8's
  // name in another case, which keeps every key value) is still seen by the
  // update after, which takes record 7 out of key 3.
  ASSERT_TRUE(in_old_program(tb, [&](str_cla_filedescr *old) {
    uint32_t q = 7;
    return cla_put(old, tb.rec(7, 99).data(), &q) == ERR_NONE;
  }));
  std::string upper = tb.rec(8);
  for (char &c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), upper.data(), &(r = 8)));
  ASSERT_EQ(ERR_NONE, cla_delete(tb.pd(), 7));
  EXPECT_EQ("", table_problem(tb.pd()));
  // Adds and deletes by the other program between two of this one's.
  ASSERT_TRUE(in_old_program(tb, [&](str_cla_filedescr *old) {
    uint32_t q = 0;
    return cla_put(old, tb.rec(600).data(), &q) == ERR_NONE && cla_delete(old, 3) == ERR_NONE &&
           cla_put(old, tb.rec(601).data(), &(q = 0)) == ERR_NONE;
  }));
  ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(25).data(), &(r = 0)));
  ASSERT_EQ(ERR_NONE, cla_delete(tb.pd(), 5));
  for (int i : {600, 601, 25, 24}) EXPECT_TRUE(tb.found(tb.pd(), i)) << i;
  EXPECT_FALSE(tb.found(tb.pd(), 3));
  EXPECT_FALSE(tb.found(tb.pd(), 5));
  EXPECT_EQ("", table_problem(tb.pd()));
  OpenTable fresh(tb.t.data_path());
  EXPECT_EQ(+tb.pd()->hdr->numrecs, +fresh.pd.hdr->numrecs);
  EXPECT_EQ(+tb.pd()->hdr->numdels, +fresh.pd.hdr->numdels);
  EXPECT_EQ("", table_problem(&fresh.pd));
}

// Another process, killed at a write of its update, leaves its journal under
// way; this one's lock, which has not read the journal since its own last
// update, takes the update back because the watch saw the journal written.
int g_kill_at = 0, g_killer_writes = 0;
int killing_write(int h, uint32_t off, const void *b, unsigned n, unsigned *put) {
  if (++g_killer_writes == g_kill_at) raise(SIGKILL);
  return io_host()->write_at(h, off, b, n, put);
}
TEST(Journal, AWriterKilledMidUpdateIsTakenBackByALockWhoseWatchSawIt) {
  Table tb(20);
  if (!io_host_watched(tb.pd()->hfile)) GTEST_SKIP() << "the host does not watch folders on this file system";
  ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 1));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 0));
  const Files before = snapshot(tb.dir.dir());
  // each write after the journal's own, up to the done mark
  for (int k = 2;; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OpenTable o(tb.t.data_path());
      io_methods m = *io_host();
      m.write_at = killing_write;
      g_kill_at = k;
      io_set(&m);
      uint32_t r = 0;
      cla_put(&o.pd, tb.rec(500).data(), &r);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (!WIFSIGNALED(status)) { // no write k: the update was whole
      EXPECT_GT(k, 5);
      break;
    }
    ASSERT_FALSE(before == snapshot(tb.dir.dir()));
    ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 1));
    ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 0));
    EXPECT_TRUE(before == snapshot(tb.dir.dir()));
    EXPECT_EQ("", table_problem(tb.pd()));
  }
  // Killed just after its update returned, through the system's own table
  // (the done mark set without a write call): the update stays.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OpenTable o(tb.t.data_path());
    uint32_t r = 0;
    if (cla_put(&o.pd, tb.rec(501).data(), &r) == ERR_NONE) raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 1));
  ASSERT_EQ(ERR_NONE, cla_lockfamily(tb.pd(), 0));
  EXPECT_TRUE(tb.found(tb.pd(), 501));
  EXPECT_EQ("", table_problem(tb.pd()));
  int16_t state = -1;
  ASSERT_EQ(ERR_NONE, cla_journal_state(tb.pd(), &state));
  EXPECT_EQ(CLA_JOURNAL_NONE, state);
}
#endif

// Faults at every transfer of a commit: it fails and leaves the table as
// it was at cla_begin (or, the take-back failing too, a journal that the
// next lock applies), never a mix.
TEST(Journal, EveryFailedTransferOfACommitLeavesTheOldTable) {
  const FaultIo::How hows[] = {FaultIo::kShort, FaultIo::kFail, FaultIo::kDenied, FaultIo::kNoSpace};
  for (FaultIo::How how : hows)
    for (int k = 1;; ++k) {
      SCOPED_TRACE("write " + std::to_string(k) + " how " + std::to_string(how));
      Table tb(30);
      const Files before = snapshot(tb.dir.dir());
      ASSERT_EQ(ERR_NONE, cla_begin(tb.pd()));
      uint32_t r = 0;
      for (int i = 31; i <= 90; ++i) ASSERT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(i).data(), &(r = 0)));
      ASSERT_EQ(ERR_NONE, cla_delete(tb.pd(), 4));
      int16_t err;
      bool hit;
      {
        FaultIo io(FaultIo::kWrite, k, how);
        err = cla_commit(tb.pd());
        hit = io.hit();
      }
      if (!hit) {
        EXPECT_EQ(ERR_NONE, err);
        break;
      }
      EXPECT_NE(ERR_NONE, err);
      OpenTable o(tb.t.data_path());
      ASSERT_EQ(ERR_NONE, cla_lockfamily(&o.pd, 1));
      cla_lockfamily(&o.pd, 0);
      EXPECT_TRUE(before == snapshot(tb.dir.dir()));
      EXPECT_EQ("", table_problem(&o.pd));
    }
}

#ifdef CLA_TOOL_CLA
// The tools tell of a journal: info of a pending update, check that its lock
// took the update back, and of a journal that cannot be applied.
TEST(Journal, InfoAndCheckReportAPendingOrRefusedJournal) {
  Table tb(20);
  leave_pending(tb);
  const std::string path = tb.t.data_path();
  ToolResult info = run_tool(CLA_TOOL_CLA, {"info", path});
  EXPECT_EQ(0, info.status) << info.err;
  EXPECT_NE(std::string::npos, info.out.find("Journal   an update stopped part-way is pending; the next program to "
                                             "lock the table takes it back\n"))
      << info.out;
  ToolResult check = run_tool(CLA_TOOL_CLA, {"check", path});
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("journal: an update stopped part-way was taken back\n")) << check.out;
  check = run_tool(CLA_TOOL_CLA, {"check", path});
  EXPECT_EQ(0, check.status);
  EXPECT_EQ(std::string::npos, check.out.find("journal")) << check.out;

  write_file(tb.jnl(), std::string(100, 'x'));
  check = run_tool(CLA_TOOL_CLA, {"check", path});
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos, check.out.find("journal: the journal is damaged or not this table's and is not applied; "
                                              "our programs do not update the table while it is there: 'cla "
                                              "recover " + path + " --discard' sets it aside, then check the table\n"))
      << check.out;
}

// A refused journal blocks our programs' updates until someone acts: cla
// recover shows it and changes nothing; --discard keeps a copy, empties the
// journal and leaves the table's files as they were, after which updates
// work again. A journal recovery can apply is taken back, never discarded.
TEST(Journal, RecoverShowsARefusedJournalAndDiscardSetsItAside) {
  auto names = [](const std::string &dir) {
    std::vector<std::string> n;
    for (const auto &e : std::filesystem::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  };
  {
    Table tb(20);
    leave_pending(tb);
    const std::string path = tb.t.data_path();
    const Files before = snapshot(tb.dir.dir());
    ToolResult r = run_tool(CLA_TOOL_CLA, {"recover", path, "--discard"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Nothing was set aside: the update can be taken back")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("as the update wrote")) << r.out;
    EXPECT_TRUE(before == snapshot(tb.dir.dir()));
    r = run_tool(CLA_TOOL_CLA, {"recover", path});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The stopped update was taken back")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(tb.jnl() + ".bak"));
    OpenTable o(path);
    EXPECT_FALSE(tb.found(&o.pd, 500));
    EXPECT_EQ("", table_problem(&o.pd));
  }
  // Refused: overtaken by a program that ignores journals, and garbage.
  for (const bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "garbage" : "overtaken");
    Table tb(20);
    const std::string path = tb.t.data_path();
    if (garbage) {
      write_file(tb.jnl(), std::string(100, 'x'));
    } else {
      leave_pending(tb);
      OpenTable old(path);
      cla_txn_journal(&old.pd, false);
      uint32_t n = 0;
      ASSERT_EQ(ERR_NONE, cla_put(&old.pd, tb.rec(600).data(), &n));
    }
    const std::string journal = read_file(tb.jnl());
    const Files before = snapshot(tb.dir.dir());
    ToolResult r = run_tool(CLA_TOOL_CLA, {"recover", path});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The journal is refused")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(garbage ? "damaged, or not this table's" : "changed by another program"))
        << r.out;
    EXPECT_TRUE(before == snapshot(tb.dir.dir()));
    ToolResult check = run_tool(CLA_TOOL_CLA, {"check", path});
    EXPECT_NE(std::string::npos, check.out.find("'cla recover " + path + " --discard' sets it aside")) << check.out;
    // A copy already there is never overwritten.
    write_file(tb.jnl() + ".bak", "mine");
    r = run_tool(CLA_TOOL_CLA, {"recover", path, "--discard"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot make tst.jnl.bak")) << r.err;
    EXPECT_EQ("mine", read_file(tb.jnl() + ".bak"));
    EXPECT_EQ(journal, read_file(tb.jnl()));
    std::filesystem::remove(tb.jnl() + ".bak");

    const std::vector<std::string> files = names(tb.dir.dir());
    r = run_tool(CLA_TOOL_CLA, {"recover", path, "--discard"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("tst.jnl was set aside: its copy is tst.jnl.bak")) << r.out;
    EXPECT_EQ(journal, read_file(tb.jnl() + ".bak"));
    EXPECT_EQ("", read_file(tb.jnl()));
    Files after = snapshot(tb.dir.dir());
    after.erase("tst.jnl.bak");
    EXPECT_TRUE(before.size() == after.size() + 1 && after.count("tst.jnl") == 0); // only the journal went
    for (const auto &[name, bytes] : after) EXPECT_EQ(before.at(name), bytes) << name;
    std::vector<std::string> now = names(tb.dir.dir()), want = files;
    want.push_back("tst.jnl.bak");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, now);
    // Our programs update again, through a descriptor opened before too.
    uint32_t n = 0;
    EXPECT_EQ(ERR_NONE, cla_put(tb.pd(), tb.rec(700).data(), &n));
    OpenTable o(path);
    EXPECT_TRUE(tb.found(&o.pd, 700));
    r = run_tool(CLA_TOOL_CLA, {"recover", path});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("nothing to recover")) << r.out;
  }
}
#endif
