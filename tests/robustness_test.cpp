// Regression tests for faults found by the fuzz targets, the kill test and
// the fault sweep, each from its (shrunk) reproducer.
#include "clalib.h"
#include "fault_io.h"
#include "key_maker.h"
#include "family_check.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

// An add that reuses a deleted slot and stops after its first write to the
// data file (a writer killed there; here the second write fails) must not
// leave the free chain headed by the now live slot: every later add would
// fail with ERR_NOT_FOUND, and nothing repairs the chain.
TEST(Robustness, AddIntoAReusedSlotStoppedAfterOneWriteKeepsTheFreeChainSound) {
  TempDir t;
  TableMaker m(t.dir());
  m.field("N", CLA_TYPE_LONG, 4).attr(CLA_FILE_RECLAIM);
  for (int r = 1; r <= 3; ++r) {
    std::string rec = m.blank();
    m.set_long(rec, 1, r);
    m.record(rec);
  }
  m.chain_free({2});
  m.write();

  str_cla_filedescr d{};
  ASSERT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), 0));
  std::string rec = m.blank();
  m.set_long(rec, 1, 7);
  uint32_t no = 0;
  {
    FaultIo stop(FaultIo::kWrite, 2, FaultIo::kFail);
    EXPECT_NE(ERR_NONE, cla_put(&d, rec.data(), &no));
    EXPECT_TRUE(stop.hit());
  }
  cla_close(&d);

  ASSERT_EQ(ERR_NONE, cla_open(&d, m.data_path().c_str(), 0));
  std::string why;
  EXPECT_EQ(ERR_NONE, check_data_file(&d, &why)) << why;
  no = 0;
  EXPECT_EQ(ERR_NONE, cla_put(&d, rec.data(), &no));
  cla_close(&d);
}

namespace {

// A leaf whose level link points back at itself, in a file whose header
// claims the most nodes a key file can have.
std::string looping_leaf(const TempDir &t) {
  KeyFileMaker m(8);
  m.node({{1, be32(7)}, {2, be32(7)}}, 1, 0, 0);
  m.hdr().numnode = KEY_MAX_NODE;
  m.hdr().numkent = 0xFFFFFFFFu;
  std::string p = t.path("loop.k01");
  m.write(p);
  return p;
}

} // namespace

// Walks along a level stop at the first node that does not follow the one
// before in key order; bounding them by numnode alone let a looping chain
// cost millions of reads (fuzz_keyops found the lookup hanging).
TEST(Robustness, LevelWalksStopAtAChainThatLoopsBack) {
  TempDir t;
  std::string p = looping_leaf(t);
  int h = 0;
  ASSERT_EQ(IO_OK, io_get()->open(p.c_str(), 0, &h));
  const int16_t hf = static_cast<int16_t>(h);
  std::string v = be32(7);
  struct Case {
    const char *what;
    std::function<int16_t()> run;
  } cases[] = {
      {"lookup of a pair past the loop", [&] {
         uint32_t n = 3;
         return key_find(hf, v.data(), &n, KEY_FIND_EQUAL);
       }},
      {"ordinal past the loop", [&] {
         uint32_t n = 0;
         return key_order(hf, 1000000, &n);
       }},
  };
  for (const Case &c : cases) {
    FaultIo count;
    EXPECT_EQ(ERR_FILE_CORRUPTED, c.run()) << c.what;
    EXPECT_LT(count.reads(), 10) << c.what;
  }
  io_get()->close(h);
}

// An insertion names the entry it goes before, and a deletion the entry it
// removes, by record number. In a leaf holding one record number twice (a
// file no table makes, but one key_verify cannot tell from a sound one) that
// found the wrong entry: the insert put its entry out of key order and the
// delete removed another value (fuzz_keyops). Both now refuse such a leaf.
TEST(Robustness, InsertAndDeleteRefuseALeafHoldingARecordNumberTwice) {
  struct Case {
    const char *what;
    bool insert;
    uint32_t value, rec;
  } cases[] = {
      {"insert before the second entry of record 1", true, 10, 9},
      {"delete the second entry of record 1", false, 15, 1},
  };
  for (const Case &c : cases) {
    TempDir t;
    KeyFileMaker m(8, 0);
    m.node({{1, be32(3)}, {2, be32(6)}, {1, be32(15)}});
    m.hdr().numkent = 3;
    m.hdr().keybof = 1;
    m.hdr().keyeof = 1;
    std::string p = t.path("dup.k01");
    m.write(p);
    const std::string before = read_file(p);
    int h = 0;
    ASSERT_EQ(IO_OK, io_get()->open(p.c_str(), 0, &h));
    const int16_t hf = static_cast<int16_t>(h);
    char why[160] = "";
    ASSERT_EQ(ERR_NONE, key_verify(hf, why, sizeof why)) << why;
    uint8_t v[256] = {};
    std::string k = be32(c.value);
    std::memcpy(v, k.data(), 4);
    EXPECT_EQ(ERR_FILE_CORRUPTED, c.insert ? key_insert(hf, v, c.rec) : key_delete(hf, v, c.rec)) << c.what;
    EXPECT_EQ(ERR_NONE, key_verify(hf, why, sizeof why)) << c.what << ": " << why;
    io_get()->close(h);
    EXPECT_TRUE(before == read_file(p)) << c.what << ": the file changed";
  }
}
