// Creating a key file empty and rebuilding a missing key from the records.
#include "cla_io.h"
#include "fault_io.h"
#include "orders_table.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string name_of(const char *fname, int16_t k) {
  char *s = key_fname(fname, k);
  std::string out = s ? s : "(null)";
  cla_mem_free(s);
  return out;
}

// A key section of one component with a key value of complen bytes.
str_cla_keysect section(uint8_t complen, uint8_t comptype = KEY_DUPSW | 0x03) {
  str_cla_keysect ks{};
  ks.numcomps = 1;
  ks.comptype = comptype;
  ks.complen = complen;
  return ks;
}

} // namespace

TEST(KeyFname, ReplacesTheExtensionOfTheFileName) {
  const struct {
    const char *data;
    int16_t k;
    const char *key;
  } cases[] = {{"ORDERS.DAT", 10, "ORDERS.k0a"},   {"ORDERS.DAT", 2, "ORDERS.k02"},
               {"ORDERS", 10, "ORDERS.k0a"},       {"a.longext", 255, "a.kff"},
               {"v1.2/orders", 16, "v1.2/orders.k10"}, {"x.", 1, "x.k01"}};
  for (const auto &c : cases) EXPECT_EQ(c.key, name_of(c.data, c.k)) << c.data;
  EXPECT_EQ("(null)", name_of(nullptr, 1));
  EXPECT_EQ("(null)", name_of("a.dat", 0));
  EXPECT_EQ("(null)", name_of("a.dat", 256));
}

TEST(KeyCreateEmpty, HeaderAndEmptyLeafFromTheKeySection) {
  const struct {
    uint8_t complen;
    uint16_t keylen;
    uint8_t keynode;
  } cases[] = {{4, 8, 62}, {20, 24, 20}, {245, 249, 2}, {1, 5, 99}};
  for (const auto &c : cases) {
    SCOPED_TRACE(+c.complen);
    TempDir d;
    str_cla_keysect ks = section(c.complen);
    str_cla_keydescr kd{&ks, 0};
    ASSERT_EQ(ERR_NONE, key_createempty(&kd, d.path("t.k01").c_str()));
    std::string f = read_file(d.path("t.k01"));
    ASSERT_EQ(1024u, f.size());
    str_key_hdr h;
    std::memcpy(&h, f.data(), sizeof h);
    str_key_hdr want{};
    want.root = want.numnode = want.lastnod = 1;
    want.numlvls = 1;
    want.keytyp = ks.comptype;
    want.keynode = c.keynode;
    want.numcmps = 1;
    want.keylen = c.keylen;
    EXPECT_EQ(0, std::memcmp(&want, &h, sizeof h));
    EXPECT_EQ(std::string(512, '\0'), f.substr(512));
  }
}

TEST(KeyCreateEmpty, RefusesExistingFilesAndImpossibleKeys) {
  TempDir d;
  str_cla_keysect ks = section(4);
  str_cla_keydescr kd{&ks, 0};
  write_file(d.path("t.k01"), "precious");
  EXPECT_EQ(ERR_OPEN, key_createempty(&kd, d.path("t.k01").c_str()));
  EXPECT_EQ("precious", read_file(d.path("t.k01")));
  EXPECT_EQ(ERR_OPEN, key_createempty(&kd, d.path("no/such/dir.k01").c_str()));
  for (uint8_t complen : {uint8_t{0}, uint8_t{246}, uint8_t{255}}) {
    str_cla_keysect bad = section(complen);
    str_cla_keydescr bkd{&bad, 0};
    EXPECT_EQ(ERR_FILE_CORRUPTED, key_createempty(&bkd, d.path("t.k02").c_str())) << +complen;
    EXPECT_FALSE(file_exists(d.path("t.k02")));
  }
  EXPECT_EQ(ERR_INVALID_POINTER, key_createempty(nullptr, "x"));
  EXPECT_EQ(ERR_INVALID_POINTER, key_createempty(&kd, nullptr));
  // A failing write (a full disk among them) gives the write's error and
  // removes the file again, so the key still counts as missing.
  for (FaultIo::How how : {FaultIo::kShort, FaultIo::kDenied, FaultIo::kNoSpace}) {
    for (int k : {1, 2}) {
      FaultIo io(FaultIo::kWrite, k, how);
      EXPECT_EQ(how == FaultIo::kDenied ? ERR_ACCESS : ERR_WRITE,
                key_createempty(&kd, d.path("t.k03").c_str()));
      EXPECT_FALSE(file_exists(d.path("t.k03"))) << how << " " << k;
    }
  }
}

namespace {

// The orders table with `n` records written straight into the data file
// (key files absent), slots in `deleted` marked deleted.
struct Unkeyed {
  Unkeyed(int n, std::vector<uint32_t> deleted, uint8_t grp = KEY_DUPSW) : t(orders_table(dir.dir(), CLA_FILE_RECLAIM, grp)) {
    for (int i = 1; i <= n; ++i)
      t.record(order(t, 1000 - i, i % 2 ? "odd" : "even", static_cast<int16_t>(i % 7)));
    t.chain_free(std::move(deleted));
    for (int k = 1; k <= 3; ++k) t.skip_keyfile(k);
    t.write();
  }
  TempDir dir;
  TableMaker t;
};

} // namespace

TEST(KeyCreate, RebuildsFromTheLiveRecordsAndStaysOpen) {
  Unkeyed u(5, {2, 4});
  OpenTable o(u.t.data_path(), CLA_REPAIR_KEYS);
  ASSERT_EQ(ERR_NONE, o.err);
  for (int16_t k = 1; k <= 3; ++k) {
    ASSERT_EQ(ERR_NONE, key_create(&o.pd, k));
    ASSERT_GT(o.pd.keys[k - 1].hf, 0);
  }
  str_key_hdr h = disk_hdr_of(o.pd.keys[0].hf);
  EXPECT_EQ(3u, +h.numkent);
  // NUM is 1000 - slot, so key order runs 5, 3, 1.
  EXPECT_EQ(5u, +h.keybof);
  EXPECT_EQ(1u, +h.keyeof);
  EXPECT_EQ("", table_problem(&o.pd));
  // From now on the key is maintained like every other.
  uint32_t r = 0;
  ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(u.t, 1, "new", 1).data(), &r));
  EXPECT_EQ(2u, r); // the head of the free chain
  EXPECT_EQ("", table_problem(&o.pd));
}

TEST(KeyCreate, ManyRecordsGiveAMultiLevelTree) {
  Unkeyed u(700, {3, 99, 650});
  OpenTable o(u.t.data_path(), CLA_REPAIR_KEYS);
  for (int16_t k = 1; k <= 3; ++k) ASSERT_EQ(ERR_NONE, key_create(&o.pd, k));
  EXPECT_GT(+disk_hdr_of(o.pd.keys[1].hf).numlvls, 2);
  EXPECT_EQ("", table_problem(&o.pd));
}

TEST(KeyCreate, TableWithoutLiveRecordsGivesTheEmptyFile) {
  Unkeyed u(2, {1, 2});
  OpenTable o(u.t.data_path(), CLA_REPAIR_KEYS);
  ASSERT_EQ(ERR_NONE, key_create(&o.pd, 1));
  std::string f = read_file(u.t.key_path(1));
  ASSERT_EQ(1024u, f.size());
  EXPECT_EQ(std::string(512, '\0'), f.substr(512));
}

TEST(KeyCreate, AnExistingFileIsLeftAsItWas) {
  Unkeyed u(3, {});
  write_file(u.t.key_path(2), "not a key file");
  OpenTable o(u.t.data_path(), CLA_REPAIR_KEYS);
  ASSERT_EQ(ERR_NONE, o.err);
  int16_t hf2 = o.pd.keys[1].hf; // opened, although it is no key file
  EXPECT_EQ(ERR_OPEN, key_create(&o.pd, 2));
  EXPECT_EQ(hf2, o.pd.keys[1].hf);
  EXPECT_EQ("not a key file", read_file(u.t.key_path(2)));
  // Key 1's file is missing on disk and was never opened: it can be made,
  // and then not again.
  ASSERT_EQ(ERR_NONE, key_create(&o.pd, 1));
  int16_t hf1 = o.pd.keys[0].hf;
  EXPECT_EQ(ERR_OPEN, key_create(&o.pd, 1));
  EXPECT_EQ(hf1, o.pd.keys[0].hf);
  EXPECT_EQ(ERR_INVALID_POINTER, key_create(&o.pd, 0));
  EXPECT_EQ(ERR_INVALID_POINTER, key_create(&o.pd, 4));
  EXPECT_EQ(ERR_INVALID_POINTER, key_create(nullptr, 1));
}

TEST(KeyCreate, RebuildStopsAtTheFirstBadRecord) {
  // Slots 2 and 5 share GRP 2 on a unique key; slot 3 is held; the file
  // ends inside slot 4 for the third case.
  struct Case {
    const char *what;
    int16_t k;
    int16_t err;
    uint32_t entries;
  };
  const Case cases[] = {{"unique key, equal values", 3, ERR_KEYVIOL, 4},
                        {"held record", 1, ERR_LOCKED, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    TableMaker t = orders_table(d.dir(), CLA_FILE_RECLAIM, 0);
    for (int i = 1; i <= 6; ++i) {
      std::string r = order(t, i, "n", static_cast<int16_t>(i == 5 ? 2 : i));
      if (c.k == 1 && i == 3) r[0] = static_cast<char>(REC_HELD);
      t.record(r);
    }
    for (int k = 1; k <= 3; ++k) t.skip_keyfile(k);
    t.write();
    OpenTable o(t.data_path(), CLA_REPAIR_KEYS);
    EXPECT_EQ(c.err, key_create(&o.pd, c.k));
    // A key file lacking entries would pass for a sound one: it is removed
    // and the key counts as missing again.
    EXPECT_LT(o.pd.keys[c.k - 1].hf, 0);
    EXPECT_FALSE(file_exists(t.key_path(c.k)));
  }
  Unkeyed u(4, {});
  TableMaker::truncate(u.t.data_path(), static_cast<long>(u.t.hdr().offset + 3u * u.t.reclen() + 2));
  OpenTable o(u.t.data_path(), CLA_REPAIR_KEYS);
  EXPECT_EQ(ERR_READ, key_create(&o.pd, 1));
  EXPECT_LT(o.pd.keys[0].hf, 0);
  EXPECT_FALSE(file_exists(u.t.key_path(1)));
}
