// Regression tests for faults found by the fuzz targets, the kill test and
// the fault sweep, each from its (shrunk) reproducer.
#include "clalib.h"
#include "fault_io.h"
#include "table_check.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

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
