#include "cla_int.h"
#include "clalib.h"
#include "fault_io.h"
#include "raw_table.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// reclen 1000: 65 slots per 64 KiB block, so a pass of 200 slots crosses
// three block boundaries. Slots 3 and 70 deleted, 66 held, 67 both.
TableMaker scan_table(const TempDir &dir, int records) {
  TableMaker t(dir.dir());
  t.field("NAME", CLA_TYPE_STRING, 995);
  for (int r = 1; r <= records; ++r) {
    std::string rec = t.blank();
    t.set_text(rec, 1, "record " + std::to_string(r));
    if (r == 66) rec[0] = static_cast<char>(REC_HELD);
    if (r == 67) rec[0] = static_cast<char>(REC_HELD | REC_DELETED);
    if (r == 5) rec[0] = 0x04; // carried bits are not status
    t.record(rec);
  }
  t.chain_free({3, 70});
  t.write();
  return t;
}

struct Slot {
  int16_t err;
  std::string bytes;
};

Slot direct(const RawTable &rt, uint32_t n) {
  std::string b(rt.d.hdr->reclen, '\x5A');
  int16_t err = dat_recget_phys(&rt.d, n, &b[0]);
  return {err, b};
}

} // namespace

// Every slot of a pass, and slots beyond the end, give what a direct read
// gives; the file is read in whole blocks, not once per slot.
TEST(DatScan, PassMatchesSlotReadsInFewTransfers) {
  TempDir dir;
  TableMaker t = scan_table(dir, 200);
  // The file ends inside slot 200: the pass must still give ERR_READ there.
  TableMaker::truncate(t.data_path(), static_cast<long>(t.hdr().offset) + 199 * 1000 + 500);
  RawTable rt(t);
  rt.d.hdr->numrecs = 202; // two slots more than the file holds

  std::vector<Slot> want;
  for (uint32_t n = 1; n <= 202; ++n) want.push_back(direct(rt, n));
  EXPECT_EQ(ERR_DELETED, want[2].err);
  EXPECT_EQ(ERR_LOCKED, want[65].err);
  EXPECT_EQ(ERR_DELETED, want[66].err);
  EXPECT_EQ(ERR_NONE, want[4].err);
  EXPECT_EQ(ERR_READ, want[199].err);

  FaultIo io; // counts transfers
  dat_scan sc{};
  ASSERT_EQ(ERR_NONE, dat_scan_open(&sc, &rt.d));
  for (uint32_t n = 1; n <= 202; ++n) {
    SCOPED_TRACE(n);
    std::string b(rt.d.hdr->reclen, '\x5A');
    int16_t err = dat_scan_get(&sc, n, &b[0]);
    EXPECT_EQ(want[n - 1].err, err);
    // A failed read leaves whatever the transfer put there; only compare
    // slots that were read whole.
    if (err != ERR_READ) {
      EXPECT_EQ(want[n - 1].bytes, b);
    }
  }
  dat_scan_close(&sc);
  // 3 full blocks and a short one; each slot past the end then costs a block
  // try and the single read that gives its answer (a pass stops at the first).
  EXPECT_EQ(10, io.reads());
}

// Out-of-order and repeated requests, slot 0 and a pass over a data file
// that cannot be read behave as single reads do.
TEST(DatScan, RandomAccessSlotZeroAndFailingReads) {
  TempDir dir;
  TableMaker t = scan_table(dir, 140);
  RawTable rt(t);
  dat_scan sc{};
  ASSERT_EQ(ERR_NONE, dat_scan_open(&sc, &rt.d));
  for (uint32_t n : {100u, 2u, 100u, 70u, 66u, 1u, 140u, 0u, 139u}) {
    SCOPED_TRACE(n);
    std::string b(rt.d.hdr->reclen, '\0');
    Slot w = direct(rt, n);
    EXPECT_EQ(w.err, dat_scan_get(&sc, n, &b[0]));
    if (w.err != ERR_NOT_FOUND) {
      EXPECT_EQ(w.bytes, b);
    }
  }
  dat_scan_close(&sc);

  FaultIo io(FaultIo::kRead, 1, FaultIo::kFail);
  ASSERT_EQ(ERR_NONE, dat_scan_open(&sc, &rt.d));
  std::string b(rt.d.hdr->reclen, '\0');
  // The block read fails; the slot read that follows it decides.
  EXPECT_EQ(ERR_NONE, dat_scan_get(&sc, 1, &b[0]));
  EXPECT_TRUE(io.hit());
  dat_scan_close(&sc);
  EXPECT_EQ(ERR_INVALID_POINTER, dat_scan_open(nullptr, &rt.d));
}
