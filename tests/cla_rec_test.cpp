/*
 * Checks reading and writing record slots by number, and the choice of a slot number for a new
 * record, at the level below keys. Each test builds a small table in memory, writes it to a
 * temporary directory and opens it as a RawTable, whose descriptor goes straight to the calls
 * under test. Changes to the header structure go in before the write, while status bytes are poked
 * into the file between the write and the open. The slot tests compare results with the file's
 * bytes at computed positions; the chain tests compare the three header counters before and after
 * each call.
 */
#include "clalib.h"
#include "fault_io.h"
#include "raw_table.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One 45-byte text field: reclen 50. With `pad` the header area is padded
// so that record 1 starts at 1000.
TableMaker table(const TempDir &dir, int records, bool pad = true) {
  TableMaker t(dir.dir());
  t.field("NAME", CLA_TYPE_STRING, 45);
  // The header area takes 112 bytes without padding, so 888 more put record 1 at 1000. Tests that
  // use fixed file positions such as 1050 rely on this.
  if (pad) t.pad(1000 - (85 + 27));
  for (int r = 1; r <= records; ++r) {
    std::string rec = t.blank();
    t.set_text(rec, 1, "record " + std::to_string(r));
    t.record(rec);
  }
  return t;
}

// Returns the buffer whatever the result, so a test can inspect the bytes of a slot reported as
// locked or deleted. The result code goes out through `perr`.
std::string slot(const RawTable &rt, uint32_t n, int16_t *perr) {
  std::string buf(rt.d.hdr->reclen, '\0');
  *perr = dat_recget_phys(&rt.d, n, &buf[0]);
  return buf;
}

// The header fields that handing out a slot may change, grouped so that one comparison shows both
// what moved and what stayed. The initialisers below rely on this field order.
struct Chain {
  uint32_t numrecs, numdels, freerec;
};
Chain chain(const RawTable &rt) { return {rt.d.hdr->numrecs, rt.d.hdr->numdels, rt.d.hdr->freerec}; }
bool operator==(const Chain &a, const Chain &b) {
  return a.numrecs == b.numrecs && a.numdels == b.numdels && a.freerec == b.freerec;
}
std::ostream &operator<<(std::ostream &os, const Chain &c) {
  return os << "{numrecs " << c.numrecs << ", numdels " << c.numdels << ", freerec " << c.freerec << "}";
}

} // namespace

TEST(RecSlots, SlotNLiesAtOffsetPlusNMinusOneTimesReclen) {
  TempDir dir;
  TableMaker t = table(dir, 3);
  t.write();
  RawTable rt(t);
  ASSERT_EQ(1000u, uint32_t{rt.d.hdr->offset});
  ASSERT_EQ(50u, unsigned{rt.d.hdr->reclen});
  EXPECT_EQ(1000, rec_off(&rt.d, 1));
  // 1000 + (3 - 1) * 50 = 1100.
  EXPECT_EQ(1100, rec_off(&rt.d, 3));
  int16_t err = 0;
  std::string s = slot(rt, 3, &err);
  EXPECT_EQ(ERR_NONE, err);
  EXPECT_EQ(read_file(t.data_path()).substr(1100, 50), s);
  EXPECT_EQ("record 3", s.substr(5, 8));
}

// Only two bits matter: 0x10 means deleted and 0x40 held, and deleted wins when both are set, as
// in 0x50 and 0xFF. 0xAF has every bit except those two and still reads as a normal record.
TEST(RecSlots, StatusByteDecidesTheResultAndTheSlotIsReadAnyway) {
  const struct {
    uint8_t stat;
    int16_t err;
  } cases[] = {{0x00, ERR_NONE}, {0x01, ERR_NONE},        {0x02, ERR_NONE},   {0x04, ERR_NONE},
               {0x40, ERR_LOCKED}, {0x10, ERR_DELETED}, {0x50, ERR_DELETED}, {0xFF, ERR_DELETED},
               {0xAF, ERR_NONE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stat));
    TempDir dir;
    TableMaker t = table(dir, 2);
    t.write();
    // Slot 2 starts at 1050, and its first byte is the status.
    TableMaker::poke(t.data_path(), 1050, c.stat);
    RawTable rt(t);
    int16_t err = 0;
    std::string s = slot(rt, 2, &err);
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.stat, static_cast<uint8_t>(s[0]));
    EXPECT_EQ("record 2", s.substr(5, 8));
  }
}

TEST(RecSlots, WriteStoresThePrefixAsGiven) {
  TempDir dir;
  TableMaker t = table(dir, 2);
  t.write();
  RawTable rt(t);
  std::string rec = t.blank();
  t.set_text(rec, 1, "rewritten");
  rec[0] = 0x04;
  uint32_t next = 300;
  std::memcpy(&rec[1], &next, 4);
  ASSERT_EQ(ERR_NONE, dat_recput_phys(&rt.d, 2, rec.data()));
  int16_t err = 0;
  EXPECT_EQ(rec, slot(rt, 2, &err));
  EXPECT_EQ(ERR_NONE, err);
  // 300 is 0x12C, stored low byte first as 2C 01 00 00 after the status. The explicit length 5
  // keeps the zero bytes, which would otherwise end the string.
  EXPECT_EQ(std::string("\x04\x2c\x01\x00\x00", 5), read_file(t.data_path()).substr(1050, 5));

  // A deleted status is written as it stands, not cleared.
  rec[0] = 0x10;
  ASSERT_EQ(ERR_NONE, dat_recput_phys(&rt.d, 1, rec.data()));
  slot(rt, 1, &err);
  EXPECT_EQ(ERR_DELETED, err);

  // The next slot past the end comes into existence when written.
  ASSERT_EQ(ERR_NONE, dat_recput_phys(&rt.d, 3, rec.data()));
  // Three slots of 50 bytes after the 1000-byte header area.
  EXPECT_EQ(1150, file_size(t.data_path()));
}

TEST(RecSlots, RefusesSlotZeroBadArgumentsAndSlotsOutsideTheFile) {
  TempDir dir;
  TableMaker t = table(dir, 2);
  t.write();
  const std::string before = read_file(t.data_path());
  RawTable rt(t);
  std::string buf(50, 'x');
  EXPECT_EQ(ERR_NOT_FOUND, dat_recget_phys(&rt.d, 0, &buf[0]));
  EXPECT_EQ(ERR_NOT_FOUND, dat_recput_phys(&rt.d, 0, buf.data()));
  // Still all 'x': slot 0 is refused before anything reaches the caller's buffer.
  EXPECT_EQ(std::string(50, 'x'), buf);
  EXPECT_EQ(ERR_INVALID_POINTER, dat_recget_phys(nullptr, 1, &buf[0]));
  EXPECT_EQ(ERR_INVALID_POINTER, dat_recget_phys(&rt.d, 1, nullptr));
  EXPECT_EQ(ERR_INVALID_POINTER, dat_recput_phys(&rt.d, 1, nullptr));
  // A zeroed descriptor has no header to take the record length or counters from, so the calls
  // must refuse it rather than follow a null pointer.
  str_cla_filedescr empty;
  std::memset(&empty, 0, sizeof empty);
  EXPECT_EQ(ERR_INVALID_POINTER, dat_recget_phys(&empty, 1, &buf[0]));
  uint32_t rec = 0;
  EXPECT_EQ(ERR_INVALID_POINTER, dat_freerec(&empty, &rec));
  EXPECT_EQ(ERR_INVALID_POINTER, dat_freerec(&rt.d, nullptr));

  EXPECT_EQ(ERR_READ, dat_recget_phys(&rt.d, 3, &buf[0])); // past the end: short read
  // Numbers whose position wraps 32 bits must not land in the header area.
  for (uint32_t n : {0xFFFFFFFFu, 85899327u}) {
    // For 85899327 the position is 85899326 * 50 + 1000 = 4294967300, which is 4 once cut to 32
    // bits; 0xFFFFFFFF would come out at 900. Both lie below 1000, so a wrapped write would
    // overwrite the header area.
    SCOPED_TRACE(n);
    EXPECT_EQ(ERR_READ, dat_recget_phys(&rt.d, n, &buf[0]));
    EXPECT_EQ(ERR_READ, dat_recput_phys(&rt.d, n, buf.data()));
  }
  EXPECT_EQ(before, read_file(t.data_path()));

  // A header whose slots are shorter than the prefix cannot be read safely.
  rt.d.hdr->reclen = 3;
  EXPECT_EQ(ERR_FILE_CORRUPTED, dat_recget_phys(&rt.d, 1, &buf[0]));
}

TEST(RecSlots, FailedDataTransfersAreReadErrors) {
  const struct {
    FaultIo::Kind kind;
    FaultIo::How how;
  } cases[] = {{FaultIo::kRead, FaultIo::kShort},  {FaultIo::kRead, FaultIo::kFail},
               {FaultIo::kRead, FaultIo::kDenied}, {FaultIo::kWrite, FaultIo::kShort},
               {FaultIo::kWrite, FaultIo::kFail},  {FaultIo::kWrite, FaultIo::kDenied}};
  TempDir dir;
  TableMaker t = table(dir, 2);
  t.write();
  RawTable rt(t);
  std::string buf = t.blank();
  for (const auto &c : cases) {
    // Made after the table is open, so the first transfer it spoils is the slot's own. hit()
    // confirms that the fault really struck; a failed write also comes back as ERR_READ.
    FaultIo io(c.kind, 1, c.how);
    int16_t err = c.kind == FaultIo::kRead ? dat_recget_phys(&rt.d, 1, &buf[0])
                                          : dat_recput_phys(&rt.d, 1, buf.data());
    EXPECT_TRUE(io.hit());
    EXPECT_EQ(ERR_READ, err) << c.kind << "/" << c.how;
  }
}

// Slots 4 and 7 deleted in that order: freerec 7, 7 -> 4 -> 0, numdels 2.
TEST(FreeChain, ReclaimingTableReusesTheChainHeadFirst) {
  TempDir dir;
  TableMaker t = table(dir, 8, false);
  t.attr(CLA_FILE_RECLAIM).chain_free({7, 4});
  t.write();
  RawTable rt(t);
  ASSERT_EQ((Chain{8, 2, 7}), chain(rt));
  uint32_t rec = 0;
  ASSERT_EQ(ERR_NONE, dat_freerec(&rt.d, &rec));
  EXPECT_EQ(7u, rec);
  // The new head, 4, comes from the link stored in slot 7, and numdels falls with each slot taken.
  EXPECT_EQ((Chain{8, 1, 4}), chain(rt));
  ASSERT_EQ(ERR_NONE, dat_freerec(&rt.d, &rec));
  EXPECT_EQ(4u, rec);
  EXPECT_EQ((Chain{8, 0, 0}), chain(rt));
  ASSERT_EQ(ERR_NONE, dat_freerec(&rt.d, &rec));
  // With the chain empty the number is numrecs + 1, and numrecs rises to match.
  EXPECT_EQ(9u, rec);
  EXPECT_EQ((Chain{9, 0, 0}), chain(rt));
}

// Without the reclaim attribute the deleted slots are passed over, and freerec and numdels keep
// their values. No record is written between the two calls: raising numrecs in the header is
// enough to make the second one give 10.
TEST(FreeChain, TableWithoutReclaimAlwaysAppends) {
  TempDir dir;
  TableMaker t = table(dir, 8, false);
  t.chain_free({7, 4});
  t.write();
  RawTable rt(t);
  uint32_t rec = 0;
  for (uint32_t want : {9u, 10u}) {
    ASSERT_EQ(ERR_NONE, dat_freerec(&rt.d, &rec));
    EXPECT_EQ(want, rec);
  }
  EXPECT_EQ((Chain{10, 2, 7}), chain(rt));
}

TEST(FreeChain, EmptyTableGivesRecordOne) {
  TempDir dir;
  TableMaker t = table(dir, 0, false);
  t.attr(CLA_FILE_RECLAIM);
  t.write();
  RawTable rt(t);
  uint32_t rec = 0;
  ASSERT_EQ(ERR_NONE, dat_freerec(&rt.d, &rec));
  EXPECT_EQ(1u, rec);
  EXPECT_EQ((Chain{1, 0, 0}), chain(rt));
}

// A chain head that cannot be taken leaves *rec and the header alone.
TEST(FreeChain, UnusableChainHeadChangesNothing) {
  const struct {
    const char *what;
    uint8_t stat;      // status byte poked into the head slot 7
    bool past_end;     // freerec names a slot beyond the file
    int16_t err;
  } cases[] = {
      {"head is live", 0x00, false, ERR_NOT_FOUND},
      {"head is held", 0x40, false, ERR_LOCKED},
      {"head beyond the file", 0x10, true, ERR_READ},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TableMaker t = table(dir, 8, false);
    t.attr(CLA_FILE_RECLAIM).chain_free({7, 4});
    // The table has only 8 slots, so reading slot 20 comes up short.
    if (c.past_end) t.header([](str_cla_hdr_file &h) { h.freerec = 20; });
    t.write();
    // Slot 7 begins six 50-byte slots after the start of the records.
    TableMaker::poke(t.data_path(), static_cast<long>(t.hdr().offset) + 6 * 50, c.stat);
    RawTable rt(t);
    Chain before = chain(rt);
    // An arbitrary mark that no successful call would give here, so a changed `rec` shows up.
    uint32_t rec = 555;
    EXPECT_EQ(c.err, dat_freerec(&rt.d, &rec));
    EXPECT_EQ(555u, rec);
    EXPECT_EQ(before, chain(rt));
  }
}

// Status 0x50 carries both the deleted and the held bit. Deleted wins here as it does when reading
// a slot, so the head is handed out, unlike the 0x40 head above, which is refused as locked.
TEST(FreeChain, DeletedAndHeldHeadIsTaken) {
  TempDir dir;
  TableMaker t = table(dir, 8, false);
  t.attr(CLA_FILE_RECLAIM).chain_free({7, 4});
  t.write();
  TableMaker::poke(t.data_path(), static_cast<long>(t.hdr().offset) + 6 * 50, 0x50);
  RawTable rt(t);
  uint32_t rec = 0;
  EXPECT_EQ(ERR_NONE, dat_freerec(&rt.d, &rec));
  EXPECT_EQ(7u, rec);
}
