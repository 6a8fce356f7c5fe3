// Fault injection sweep: for every read and every write that a record
// operation (add into a reused slot, rewrite, delete) or a key operation
// (insert with splits up to the root, delete with merges) makes, one run in
// which exactly that transfer fails, in each of the ways the platform can
// fail it (short, failed, access denied). The operation must report an
// error, leave the family unlocked, keep the data file's header and free
// chain sound, and leave each key file either sound or with its header
// untouched (a failed key operation never writes the header, so the header
// still describes the tree before the operation).
#include "clalib.h"
#include "fault_io.h"
#include "key_maker.h"
#include "family_check.h"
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
  for (const auto &e : std::filesystem::directory_iterator(dir))
    f[e.path().filename().string()] = read_file(e.path().string());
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
// levels). Records 1..18, slot 5 deleted on the free chain; the key files
// are built by the engine's own rebuild.
Files record_table() {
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
  m.chain_free({5});
  m.write();
  str_cla_filedescr d{};
  EXPECT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), CLA_REPAIR_KEYS));
  EXPECT_EQ(ERR_NONE, key_create(&d, 1));
  EXPECT_EQ(ERR_NONE, key_create(&d, 2));
  cla_close(&d);
  return snapshot(t.dir());
}

std::string name_rec(const TableMaker &m, int32_t num, const char *name) {
  std::string rec = m.blank();
  m.set_long(rec, 1, num);
  m.set_text(rec, 2, name);
  return rec;
}

struct Tally {
  int transfers = 0, runs = 0, wrong = 0;
};

// One operation on a freshly restored family; returns its result.
using TableOp = std::function<int16_t(str_cla_filedescr *, const TableMaker &)>;

// Runs op once cleanly (counting its transfers and checking that it does
// what the scenario needs), then once per transfer and failure kind. A
// record operation is several key operations in a row, each complete in
// itself: `mid`, when given, runs the first of them (a rewrite's removal of
// the old entries) on a clean copy, and the key headers it leaves are legal
// too for a key file that a later step left unsound.
void sweep_table(const char *what, const Files &files, const TableOp &op,
                 const std::function<void(const TempDir &)> &clean_check, Tally &tally,
                 const TableOp &mid = nullptr) {
  int reads = 0, writes = 0;
  str_key_hdr middle[2];
  {
    TempDir t;
    restore(t, files);
    TableMaker m(t.dir(), "t.dat");
    m.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 120);
    str_cla_filedescr d{};
    ASSERT_EQ(ERR_NONE, cla_open(&d, t.path("t.dat").c_str(), 0));
    if (mid) {
      ASSERT_EQ(ERR_NONE, mid(&d, m)) << what;
    }
    cla_close(&d);
    middle[0] = key_header(t.path("t.k01"));
    middle[1] = key_header(t.path("t.k02"));
  }
  {
    TempDir t;
    restore(t, files);
    TableMaker m(t.dir(), "t.dat");
    m.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 120);
    str_cla_filedescr d{};
    ASSERT_EQ(ERR_NONE, cla_open(&d, t.path("t.dat").c_str(), 0));
    {
      FaultIo count;
      ASSERT_EQ(ERR_NONE, op(&d, m)) << what;
      reads = count.reads();
      writes = count.writes();
    }
    cla_close(&d);
    clean_check(t);
  }
  for (FaultIo::Kind kind : {FaultIo::kRead, FaultIo::kWrite}) {
    const int n = kind == FaultIo::kRead ? reads : writes;
    for (int k = 1; k <= n; ++k) {
      tally.transfers++;
      for (FaultIo::How how : {FaultIo::kShort, FaultIo::kFail, FaultIo::kDenied}) {
        tally.runs++;
        TempDir t;
        restore(t, files);
        TableMaker m(t.dir(), "t.dat");
        m.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 120);
        const std::string where = std::string(what) + (kind == FaultIo::kRead ? " read " : " write ") +
                                  std::to_string(k) + " how " + std::to_string(how);
        str_key_hdr before[2] = {key_header(t.path("t.k01")), key_header(t.path("t.k02"))};
        str_cla_filedescr d{};
        ASSERT_EQ(ERR_NONE, cla_open(&d, t.path("t.dat").c_str(), 0));
        int16_t err;
        bool hit;
        {
          FaultIo fault(kind, k, how);
          err = op(&d, m);
          hit = fault.hit();
        }
        bool bad = false;
        if (!hit || err == ERR_NONE) {
          bad = true;
          ADD_FAILURE() << where << ": result " << err << (hit ? "" : " (transfer not reached)");
        }
        cla_close(&d);

        // Another descriptor gets the family lock at its first attempt.
        str_cla_filedescr o{};
        EXPECT_EQ(ERR_NONE, cla_open(&o, t.path("t.dat").c_str(), 0)) << where;
        const unsigned attempts = io_lock_attempts(), wait = io_lock_wait_ms();
        io_set_lock_policy(1, 0);
        int16_t lk = cla_lockfamily(&o, 1);
        io_set_lock_policy(attempts, wait);
        if (lk != ERR_NONE) {
          bad = true;
          ADD_FAILURE() << where << ": family left locked";
        } else {
          cla_lockfamily(&o, 0);
        }
        std::string why;
        if (check_data_file(&o, &why) != ERR_NONE) {
          bad = true;
          ADD_FAILURE() << where << ": data file " << why;
        }
        for (int key = 0; key < 2; ++key) {
          char kwhy[160] = "";
          if (key_verify(o.keys[key].hf, kwhy, sizeof kwhy) == ERR_NONE) continue;
          str_key_hdr after = key_header(t.path(key ? "t.k02" : "t.k01"));
          if (std::memcmp(&after, &before[key], sizeof after) != 0 &&
              (!mid || std::memcmp(&after, &middle[key], sizeof after) != 0)) {
            bad = true;
            ADD_FAILURE() << where << ": key " << key + 1 << " unsound (" << kwhy << ") and its header changed";
          }
        }
        cla_close(&o);
        if (bad) tally.wrong++;
      }
    }
  }
}

// The same for one key operation on a bare key file.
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
    str_key_hdr before = key_header(base.path("k.k01")), after = key_header(t.path("k.k01"));
    return std::make_tuple(err, v, std::string(why), before, after);
  };
  int reads = 0, writes = 0;
  auto [err0, v0, why0, b0, a0] = run(FaultIo::kNone, 0, FaultIo::kFail, &reads, &writes, nullptr);
  ASSERT_EQ(ERR_NONE, err0) << what;
  ASSERT_EQ(ERR_NONE, v0) << what << ": " << why0;
  clean_check(b0, a0);
  for (FaultIo::Kind kind : {FaultIo::kRead, FaultIo::kWrite}) {
    const int n = kind == FaultIo::kRead ? reads : writes;
    for (int k = 1; k <= n; ++k) {
      tally.transfers++;
      for (FaultIo::How how : {FaultIo::kShort, FaultIo::kFail, FaultIo::kDenied}) {
        tally.runs++;
        bool hit = false;
        auto [err, v, why, before, after] = run(kind, k, how, nullptr, nullptr, &hit);
        const std::string where = std::string(what) + (kind == FaultIo::kRead ? " read " : " write ") +
                                  std::to_string(k) + " how " + std::to_string(how);
        bool bad = false;
        if (!hit || err == ERR_NONE) {
          bad = true;
          ADD_FAILURE() << where << ": result " << err;
        }
        if (v != ERR_NONE && std::memcmp(&before, &after, sizeof after) != 0) {
          bad = true;
          ADD_FAILURE() << where << ": unsound (" << why << ") and the header changed";
        }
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

TEST(FaultSweep, EveryFailedTransferOfARecordOperationIsReportedAndContained) {
  const Files files = record_table();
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
  sweep_table("rewrite", files, [](str_cla_filedescr *d, const TableMaker &m) {
    uint32_t rec = 3;
    return cla_put(d, name_rec(m, 35, "n175").data(), &rec);
  }, grew, tally, [](str_cla_filedescr *d, const TableMaker &m) {
    return cla_allkeys(d, name_rec(m, 30, "n030").data(), 3, 1);
  });
  sweep_table("delete", files, [](str_cla_filedescr *d, const TableMaker &) { return cla_delete(d, 9); },
              [](const TempDir &t) {
                str_cla_filedescr d{};
                ASSERT_EQ(ERR_NONE, cla_open(&d, t.path("t.dat").c_str(), 0));
                EXPECT_EQ(9u, +d.hdr->freerec);
                cla_close(&d);
              }, tally);
  std::printf("[ sweep ] record operations: %d transfers, %d runs, %d wrong results\n",
              tally.transfers, tally.runs, tally.wrong);
  EXPECT_EQ(0, tally.wrong);
}

TEST(FaultSweep, EveryFailedTransferOfAKeyOperationIsReportedAndContained) {
  Tally tally;
  // Full nodes of four entries, three levels: one insert splits a leaf, its
  // parent and the root.
  KeyFileMaker full = KeyFileMaker::tree(124, 0, entries(16), 4, 4);
  sweep_key("insert", full, [](int16_t hf) {
    uint8_t v[256] = {};
    std::string k = be32(15);
    std::memcpy(v, k.data(), 4);
    return key_insert(hf, v, 40);
  }, [](const str_key_hdr &b, const str_key_hdr &a) {
    EXPECT_GT(+a.numlvls, +b.numlvls) << "the insert must split up to the root";
  }, tally);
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
  std::printf("[ sweep ] key operations: %d transfers, %d runs, %d wrong results\n", tally.transfers,
              tally.runs, tally.wrong);
  EXPECT_EQ(0, tally.wrong);
}
