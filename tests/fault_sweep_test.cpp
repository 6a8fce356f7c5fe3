// Fault injection sweep: for every read and every write that a record
// operation (add into a reused slot, add at the end, rewrite, delete) or a
// key operation (insert with splits up to the root, delete with merges)
// makes, one run in which exactly that transfer fails, in each of the ways
// the platform can fail it (short, failed, access denied), and one run per
// write in which the disk fills up at that write (every later write that
// would make a file grow fails with no space). The outcome oracle: a failed
// operation reports its error and leaves every file byte for byte as it was
// (so every record stored before is still found through every key by its
// own value and record number, and the refused record is nowhere); an
// operation that the failure did not reach gives exactly the clean result;
// the family is unlocked; every key passes key_verify.
#include "clalib.h"
#include "fault_io.h"
#include "key_maker.h"
#include "family_check.h"
#include "table_check.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Files = std::map<std::string, std::string>; // file name -> bytes

Files snapshot(const std::string &dir) {
  Files f;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    std::string bytes = read_file(e.path().string());
    // A journal marked done (the last byte of its magic 0) holds nothing pending.
    if (e.path().extension() == ".jnl" && (bytes.empty() || (bytes.size() >= 8 && bytes[7] == '\0'))) continue;
    f[e.path().filename().string()] = std::move(bytes);
  }
  return f;
}

void restore(const TempDir &t, const Files &f) {
  for (const auto &[name, bytes] : f) write_file(t.path(name), bytes);
}

str_key_hdr key_header(const std::string &path) {
  str_key_hdr h{};
  std::string b = read_file(path);
  if (b.size() >= sizeof h) std::memcpy(&h, b.data(), sizeof h);
  return h;
}

// NUM (unique, short key values) and NAME (duplicates allowed, 120-byte key
// values: four entries a node, so a few records make a tree of several
// levels). Records 1..18, slot 5 deleted on the free chain (or none, for an
// add at the end); the key files are built by the engine's own rebuild.
Files record_table(bool free_slot = true) {
  TempDir t;
  TableMaker m(t.dir(), "t.dat");
  m.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 120);
  m.key("BYNUM", {1}, 0).key("BYNAME", {2}, KEY_DUPSW).attr(CLA_FILE_RECLAIM);
  m.skip_keyfile(1).skip_keyfile(2);
  for (int r = 1; r <= 18; ++r) {
    std::string rec = m.blank();
    m.set_long(rec, 1, r * 10);
    char name[16];
    std::snprintf(name, sizeof name, "n%03d", r * 10);
    m.set_text(rec, 2, name);
    m.record(rec);
  }
  if (free_slot) m.chain_free({5});
  m.write();
  str_cla_filedescr d{};
  EXPECT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), CLA_REPAIR_KEYS));
  EXPECT_EQ(ERR_NONE, key_create(&d, 1));
  EXPECT_EQ(ERR_NONE, key_create(&d, 2));
  if (!free_slot) {
    // Fills the first leaf of key 2 (n010 n020 n030), so that the next
    // name between them splits it.
    std::string rec = m.blank();
    m.set_long(rec, 1, 11);
    m.set_text(rec, 2, "n011");
    uint32_t r = 0;
    EXPECT_EQ(ERR_NONE, cla_put(&d, rec.data(), &r));
  }
  cla_close(&d);
  return snapshot(t.dir());
}

std::string name_rec(const TableMaker &m, int32_t num, const char *name) {
  std::string rec = m.blank();
  m.set_long(rec, 1, num);
  m.set_text(rec, 2, name);
  return rec;
}

const FaultIo::How kHows[] = {FaultIo::kShort, FaultIo::kFail, FaultIo::kDenied, FaultIo::kNoSpace};
const char *const kHowNames[] = {"short", "failed", "denied", "no space"};

struct Tally {
  int transfers = 0, wrong = 0, failed = 0;
  int runs[4] = {}; // per failure kind, in kHows order

  void print(const char *what) const {
    std::printf("[ sweep ] %s: %d transfers; runs: %d short, %d failed, %d denied, %d no space; "
                "%d operations failed and were taken back; %d wrong results\n",
                what, transfers, runs[0], runs[1], runs[2], runs[3], failed, wrong);
  }
};

// One operation on a freshly restored family; returns its result.
using TableOp = std::function<int16_t(str_cla_filedescr *, const TableMaker &)>;

// The whole-table part of the oracle: another descriptor gets the family
// lock at its first attempt, the free chain and counters agree with the
// slots, and every key file passes key_verify and holds exactly one entry
// (value, record number) per live record.
std::string table_outcome(const TempDir &t) {
  str_cla_filedescr o{};
  if (cla_open(&o, t.path("t.dat").c_str(), 0) != ERR_NONE) return "cannot open the table";
  const unsigned attempts = io_lock_attempts(), wait = io_lock_wait_ms();
  io_set_lock_policy(1, 0);
  int16_t lk = cla_lockfamily(&o, 1);
  io_set_lock_policy(attempts, wait);
  std::string why = lk != ERR_NONE ? "family left locked" : "";
  if (lk == ERR_NONE) cla_lockfamily(&o, 0);
  if (why.empty()) why = table_problem(&o);
  cla_close(&o);
  return why;
}

// Runs op once cleanly (counting its transfers; clean_check says that it
// does what the scenario needs), then once per transfer and failure kind.
void sweep_table(const char *what, const Files &files, const TableOp &op,
                 const std::function<void(const TempDir &)> &clean_check, Tally &tally) {
  auto run = [&](FaultIo::Kind kind, int k, FaultIo::How how, Files *after, int *reads,
                 int *writes, bool *hit) {
    TempDir t;
    restore(t, files);
    TableMaker m(t.dir(), "t.dat");
    m.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 120);
    str_cla_filedescr d{};
    EXPECT_EQ(ERR_NONE, cla_open(&d, t.path("t.dat").c_str(), 0));
    int16_t err;
    {
      FaultIo fault(kind, k, how);
      err = op(&d, m);
      if (reads) *reads = fault.reads();
      if (writes) *writes = fault.writes();
      if (hit) *hit = fault.hit();
    }
    cla_close(&d);
    *after = snapshot(t.dir());
    if (!reads) return std::make_pair(err, table_outcome(t));
    clean_check(t);
    return std::make_pair(err, table_outcome(t));
  };
  int reads = 0, writes = 0;
  Files clean;
  auto [err0, why0] = run(FaultIo::kNone, 0, FaultIo::kFail, &clean, &reads, &writes, nullptr);
  ASSERT_EQ(ERR_NONE, err0) << what;
  ASSERT_EQ("", why0) << what;
  for (FaultIo::Kind kind : {FaultIo::kRead, FaultIo::kWrite}) {
    const int n = kind == FaultIo::kRead ? reads : writes;
    for (int k = 1; k <= n; ++k) {
      tally.transfers++;
      for (int hw = 0; hw < 4; ++hw) {
        if (kHows[hw] == FaultIo::kNoSpace && kind == FaultIo::kRead) continue;
        tally.runs[hw]++;
        const std::string where = std::string(what) + (kind == FaultIo::kRead ? " read " : " write ") +
                                  std::to_string(k) + " " + kHowNames[hw];
        Files after;
        bool hit = false;
        auto [err, why] = run(kind, k, kHows[hw], &after, nullptr, nullptr, &hit);
        bool bad = false;
        if (hit && err == ERR_NONE) {
          bad = true;
          ADD_FAILURE() << where << ": the failure was not reported";
        } else if (hit && after != files) {
          bad = true;
          ADD_FAILURE() << where << ": result " << err << ", and the table is not as it was";
        } else if (!hit && (err != ERR_NONE || after != clean)) {
          bad = true;
          ADD_FAILURE() << where << ": not reached, yet result " << err << " or another outcome";
        }
        if (!why.empty()) {
          bad = true;
          ADD_FAILURE() << where << ": " << why;
        }
        tally.failed += hit;
        if (bad) tally.wrong++;
      }
    }
  }
}

// The same for one key operation on a bare key file, whose entries before
// the operation are `before` (in key order).
using KeyOp = std::function<int16_t(int16_t hf)>;

void sweep_key(const char *what, const KeyFileMaker &km, const KeyOp &op,
               const std::function<void(const str_key_hdr &before, const str_key_hdr &after)> &clean_check,
               Tally &tally) {
  TempDir base;
  km.write(base.path("k.k01"));
  const std::string bytes = read_file(base.path("k.k01"));
  auto run = [&](FaultIo::Kind kind, int k, FaultIo::How how, int *reads, int *writes, bool *hit) {
    TempDir t;
    write_file(t.path("k.k01"), bytes);
    int h = 0;
    EXPECT_EQ(IO_OK, io_get()->open(t.path("k.k01").c_str(), 0, &h));
    int16_t err;
    {
      FaultIo fault(kind, k, how);
      err = op(static_cast<int16_t>(h));
      if (reads) *reads = fault.reads();
      if (writes) *writes = fault.writes();
      if (hit) *hit = fault.hit();
    }
    char why[160] = "";
    int16_t v = key_verify(static_cast<int16_t>(h), why, sizeof why);
    io_get()->close(h);
    return std::make_tuple(err, v, std::string(why), read_file(t.path("k.k01")));
  };
  int reads = 0, writes = 0;
  auto [err0, v0, why0, clean] = run(FaultIo::kNone, 0, FaultIo::kFail, &reads, &writes, nullptr);
  ASSERT_EQ(ERR_NONE, err0) << what;
  ASSERT_EQ(ERR_NONE, v0) << what << ": " << why0;
  str_key_hdr b{}, a{};
  std::memcpy(&b, bytes.data(), sizeof b);
  std::memcpy(&a, clean.data(), sizeof a);
  clean_check(b, a);
  for (FaultIo::Kind kind : {FaultIo::kRead, FaultIo::kWrite}) {
    const int n = kind == FaultIo::kRead ? reads : writes;
    for (int k = 1; k <= n; ++k) {
      tally.transfers++;
      for (int hw = 0; hw < 4; ++hw) {
        if (kHows[hw] == FaultIo::kNoSpace && kind == FaultIo::kRead) continue;
        tally.runs[hw]++;
        bool hit = false;
        auto [err, v, why, after] = run(kind, k, kHows[hw], nullptr, nullptr, &hit);
        const std::string where = std::string(what) + (kind == FaultIo::kRead ? " read " : " write ") +
                                  std::to_string(k) + " " + kHowNames[hw];
        bool bad = false;
        if (hit && (err == ERR_NONE || after != bytes)) {
          bad = true;
          ADD_FAILURE() << where << ": result " << err << (err ? ", and the file is not as it was" : "");
        } else if (!hit && (err != ERR_NONE || after != clean)) {
          bad = true;
          ADD_FAILURE() << where << ": not reached, yet result " << err << " or another outcome";
        }
        if (v != ERR_NONE) {
          bad = true;
          ADD_FAILURE() << where << ": unsound (" << why << ")";
        }
        tally.failed += hit;
        if (bad) tally.wrong++;
      }
    }
  }
}

std::vector<KeyEntry> entries(int n) {
  std::vector<KeyEntry> out;
  for (int r = 1; r <= n; ++r) out.push_back({static_cast<uint32_t>(r), be32(static_cast<uint32_t>(r * 10))});
  return out;
}

} // namespace

TEST(FaultSweep, EveryFailedTransferOfARecordOperationIsReportedAndTakenBack) {
  const Files files = record_table(), full = record_table(false);
  Tally tally;
  auto grew = [](const TempDir &t) {
    EXPECT_GT(+key_header(t.path("t.k02")).numlvls, 1) << "the scenario needs a tree of several levels";
  };
  sweep_table("add", files, [](str_cla_filedescr *d, const TableMaker &m) {
    uint32_t rec = 0;
    int16_t e = cla_put(d, name_rec(m, 25, "n025").data(), &rec);
    EXPECT_TRUE(e != ERR_NONE || rec == 5) << "the add reuses the free slot";
    return e;
  }, grew, tally);
  sweep_table("add at the end", full, [](str_cla_filedescr *d, const TableMaker &m) {
    uint32_t rec = 0;
    int16_t e = cla_put(d, name_rec(m, 12, "n012").data(), &rec);
    EXPECT_TRUE(e != ERR_NONE || rec == 20) << "the add makes the data file grow";
    return e;
  }, [&full](const TempDir &t) {
    str_key_hdr before{};
    std::memcpy(&before, full.at("t.k02").data(), sizeof before);
    EXPECT_GT(key_header(t.path("t.k02")).numnode, before.numnode) << "the add splits key 2";
  }, tally);
  sweep_table("rewrite", files, [](str_cla_filedescr *d, const TableMaker &m) {
    uint32_t rec = 3;
    return cla_put(d, name_rec(m, 35, "n175").data(), &rec);
  }, grew, tally);
  sweep_table("delete", files, [](str_cla_filedescr *d, const TableMaker &) { return cla_delete(d, 9); },
              [](const TempDir &t) {
                str_cla_filedescr d{};
                ASSERT_EQ(ERR_NONE, cla_open(&d, t.path("t.dat").c_str(), 0));
                EXPECT_EQ(9u, +d.hdr->freerec);
                cla_close(&d);
              }, tally);
  tally.print("record operations");
  EXPECT_EQ(0, tally.wrong);
}

TEST(FaultSweep, EveryFailedTransferOfAKeyOperationIsReportedAndTakenBack) {
  Tally tally;
  // Full nodes of four entries, three levels: one insert splits a leaf, its
  // parent and the root.
  KeyFileMaker full = KeyFileMaker::tree(124, 0, entries(16), 4, 4);
  auto insert = [](uint32_t value) {
    return [value](int16_t hf) {
      uint8_t v[256] = {};
      std::memcpy(v, be32(value).data(), 4);
      return key_insert(hf, v, 40);
    };
  };
  auto rose = [](const str_key_hdr &b, const str_key_hdr &a) {
    EXPECT_GT(+a.numlvls, +b.numlvls) << "the insert must split up to the root";
  };
  sweep_key("insert", full, insert(15), rose, tally);
  // The same with a value above all: the right edge's separators change first.
  sweep_key("insert at the end", full, insert(1000), rose, tally);
  // Nodes at their least fill (two entries): one delete merges leaves and
  // inner nodes and shrinks the tree.
  KeyFileMaker thin = KeyFileMaker::tree(124, 0, entries(16), 2, 2);
  sweep_key("delete", thin, [](int16_t hf) {
    std::string k = be32(30);
    uint8_t v[256] = {};
    std::memcpy(v, k.data(), 4);
    return key_delete(hf, v, 3);
  }, [](const str_key_hdr &b, const str_key_hdr &a) {
    EXPECT_NE(0u, +a.unused) << "the delete must free a node";
    EXPECT_LE(+a.numlvls, +b.numlvls);
  }, tally);
  tally.print("key operations");
  EXPECT_EQ(0, tally.wrong);
}
