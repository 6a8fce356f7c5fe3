// TClaFile and TClaField over tables built in code: life cycle and error
// reporting, descriptions, the pass along a key and the random position,
// adding and deleting, and the field copies under the conversions.
#include "claobj.h"
#include "fault_io.h"
#include "key_maker.h"
#include "orders_table.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The key value of a LONG: big-endian with the sign bit inverted.
std::string long_key(int32_t v) { return be32(static_cast<uint32_t>(v) ^ 0x80000000u); }

// Field 1 VAL (LONG), field 2 NAME (STRING 6), key 1 on VAL; record i holds
// vals[i - 1] and the name "r<i>". The key file holds every record.
struct Table {
  TempDir dir;
  TableMaker t{dir.dir()};
  explicit Table(const std::vector<int32_t> &vals, uint8_t comptype = KEY_DUPSW) {
    t.field("ORD:VAL", CLA_TYPE_LONG, 4).field("ORD:NAME", CLA_TYPE_STRING, 6);
    t.key("ORD:BYVAL", {1}, comptype);
    std::vector<std::pair<int32_t, uint32_t>> order;
    for (size_t i = 0; i < vals.size(); ++i) {
      std::string rec = t.blank();
      t.set_long(rec, 1, vals[i]);
      t.set_text(rec, 2, "r" + std::to_string(i + 1));
      t.record(rec);
      order.push_back({vals[i], static_cast<uint32_t>(i + 1)});
    }
    t.write();
    std::sort(order.begin(), order.end());
    std::vector<KeyEntry> sorted;
    for (auto [v, r] : order) sorted.push_back({r, long_key(v)});
    // small nodes, so passes cross node boundaries
    KeyFileMaker::tree(8, comptype, sorted, 2, 2).write(t.key_path(1));
  }
  std::string path() const { return t.data_path(); }
  std::string rec_with(int32_t v) const {
    std::string rec = t.blank();
    t.set_long(rec, 1, v);
    return rec;
  }
};

int32_t val_of(const std::string &rec) {
  int32_t v;
  std::memcpy(&v, rec.data() + REC_PREFIX, 4);
  return v;
}

// Every step of a pass: the record number read, or 0 for a failed step.
std::vector<uint32_t> steps(TClaFile &f, const std::string &moves) {
  std::vector<uint32_t> got;
  std::string buf(f.pd->hdr->reclen, '\0');
  for (char m : moves) {
    const Boolean ok = m == 'n' ? f.Next(buf.data()) : f.Previous(buf.data());
    got.push_back(ok ? f.nSeq : 0);
  }
  return got;
}

} // namespace

TEST(TClaFile, LifeCycleAndErrorText) {
  TClaFile f;
  EXPECT_EQ(f.GetError(), NOERROR);
  EXPECT_FALSE(f.Create(const_cast<char *>("x.dat")));
  EXPECT_EQ(f.GetError(), INTERNAL);
  EXPECT_STREQ(f.GetErrorString(), "ERR_UNDEFINED");

  Table tb({10, 20});
  TempDir empty;
  EXPECT_FALSE(f.Open(empty.path("none.dat").c_str()));
  EXPECT_STREQ(f.GetErrorString(), "ERR_OPEN");
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  EXPECT_EQ(f.GetError(), NOERROR);
  EXPECT_STREQ(f.GetErrorString(), "ERR_NONE");
  str_cla_filedescr *pd = f.pd;
  ASSERT_TRUE(f.SetFirst(1));
  ASSERT_TRUE(f.Open(tb.path().c_str())); // reopening reuses the descriptor and resets the pass
  EXPECT_EQ(f.pd, pd);
  EXPECT_EQ(f.nKey, 0);
  EXPECT_EQ(f.keybuf, nullptr);
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(f.pd, pd);
  EXPECT_EQ(f.pd->hdr, nullptr);

  // one text buffer for all objects
  TClaFile g;
  EXPECT_EQ(g.GetErrorString(), f.GetErrorString());
}

TEST(TClaFile, CloseReportsTheEnginesCloseResult) {
  Table tb({10});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  ASSERT_TRUE(f.SetFirst(1));
  {
    FaultIo io;
    io.close_fails(true);
    EXPECT_FALSE(f.Close());
  }
  EXPECT_STREQ(f.GetErrorString(), "ERR_CLOSE");
  EXPECT_EQ(f.nKey, 0); // the SetFirst(0) inside Close ran
  EXPECT_TRUE(f.GetMemo(nullptr, 0) == FALSE);
  // a SetFirst after it reports its own result, not the close's
  EXPECT_TRUE(f.SetFirst(0));
  EXPECT_STREQ(f.GetErrorString(), "ERR_NONE");
}

TEST(TClaFile, DescribesFieldsKeysAndTable) {
  Table tb({10, 20, 30});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  uint16_t n = 0;
  EXPECT_TRUE(f.FieldCount(&n));
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(f.KeyCount(&n));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(f.GetRecordLen(&n));
  EXPECT_EQ(n, tb.t.reclen());
  EXPECT_TRUE(f.FieldByName(&n, "NAME"));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(f.FieldByName(&n, "ORD:NAME")); // the prefix is not part of the name
  EXPECT_STREQ(f.GetErrorString(), "ERR_NOT_FOUND");
  EXPECT_TRUE(f.KeyByName(&n, "BYVAL"));
  EXPECT_EQ(n, 1);
  char name[17] = {0};
  EXPECT_TRUE(f.NameByField(name, sizeof name, 1));
  EXPECT_STREQ(name, "VAL");
  EXPECT_TRUE(f.NameByKey(name, 60000, 1)); // a room beyond 16 bits signed is plenty
  EXPECT_STREQ(name, "BYVAL");

  FieldDescriptor fd{9, 9, 9, DBMEMO};
  for (uint16_t bad : {0, 3}) {
    EXPECT_FALSE(f.GetFieldDescriptor(&fd, bad));
    EXPECT_STREQ(f.GetErrorString(), "ERR_INVALID_POINTER");
    EXPECT_EQ(fd.Order, 9);
  }
  EXPECT_FALSE(f.GetFieldDescriptor(nullptr, 1));
  ASSERT_TRUE(f.GetFieldDescriptor(&fd, 2));
  EXPECT_EQ(fd.Order, 2);
  EXPECT_EQ(fd.Len, 6);
  EXPECT_EQ(fd.Type, DBSTRING);

  KeyDescriptor kd;
  EXPECT_FALSE(f.GetKeyDescriptor(&kd, 2));
  EXPECT_STREQ(f.GetErrorString(), "ERR_NOT_FOUND");
  EXPECT_EQ(kd.comp, nullptr);
  for (int twice = 0; twice < 2; ++twice) { // the old component array is released
    ASSERT_TRUE(kd.SetProperty(&f, 1));
    EXPECT_EQ(kd.keyNum, 1);
    ASSERT_EQ(kd.numComp, 1);
    EXPECT_EQ(kd.comp[0], 1); // the field the component draws on
    EXPECT_EQ(kd.isDup, TRUE);
    EXPECT_EQ(kd.isUpp, FALSE);
    EXPECT_EQ(kd.isOpt, FALSE);
    EXPECT_EQ(kd.isAcc, TRUE);
  }
  EXPECT_FALSE(f.GetKeyDescriptor(nullptr, 1));
  EXPECT_STREQ(f.GetErrorString(), "ERR_INVALID_POINTER");

  // KeyLen reports only its failures
  EXPECT_EQ(f.KeyLen(1), 4);
  EXPECT_EQ(f.ClaErr, ERR_INVALID_POINTER);
  EXPECT_EQ(f.KeyLen(0), 0);
  EXPECT_EQ(f.KeyLen(2), 0);
  EXPECT_EQ(f.ClaErr, ERR_NOT_FOUND);

  FileDescriptor fi{};
  ASSERT_TRUE(f.GetFileDescriptor(&fi));
  EXPECT_EQ(fi.numrecs, 3u);
  EXPECT_EQ(fi.numdels, 0u);
  EXPECT_EQ(fi.numflds, 2);
  EXPECT_EQ(fi.numbkeys, 1);
  EXPECT_EQ(fi.reclen, tb.t.reclen());
  EXPECT_EQ(fi.memo, FALSE);
  EXPECT_EQ(fi.reclaim, FALSE);
  f.Close();
  EXPECT_FALSE(f.GetFileDescriptor(&fi));
  EXPECT_FALSE(f.GetFieldDescriptor(&fd, 1));
  EXPECT_EQ(f.KeyLen(1), 0);
  EXPECT_EQ(f.ClaErr, ERR_INVALID_POINTER);
}

TEST(TClaFile, FieldTypesAndFileAttributes) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("L", CLA_TYPE_LONG, 4).field("R", CLA_TYPE_REAL, 8).field("S", CLA_TYPE_STRING, 3);
  t.field("P", CLA_TYPE_PICT, 5).field("B", CLA_TYPE_BYTE, 1).field("H", CLA_TYPE_SHORT, 2);
  t.field("G", CLA_TYPE_GROUP, 4).field("D", CLA_TYPE_DECIMAL, 4, 7, 2);
  t.key("K", {1}, KEY_UPRSW | KEY_OPTSW).attr(CLA_FILE_MEMO | CLA_FILE_RECLAIM);
  t.write();
  TClaFile f;
  ASSERT_TRUE(f.Open(t.data_path().c_str()));
  const DBTYPES want[] = {DBLONG, DBREAL, DBSTRING, DBSTRING, DBBYTE, DBSHORT, DBNOTYPE, DBDECIMAL};
  for (uint16_t i = 1; i <= 8; ++i) {
    FieldDescriptor fd{};
    ASSERT_TRUE(f.GetFieldDescriptor(&fd, i));
    EXPECT_EQ(fd.Type, want[i - 1]) << i;
  }
  FieldDescriptor dec{};
  f.GetFieldDescriptor(&dec, 8);
  EXPECT_EQ(dec.Precision, 2);
  EXPECT_EQ(TypeEncode(0), DBNOTYPE);
  EXPECT_EQ(TypeEncode(9), DBNOTYPE);
  KeyDescriptor kd;
  ASSERT_TRUE(f.GetKeyDescriptor(&kd, 1));
  EXPECT_EQ(kd.isDup, FALSE);
  EXPECT_EQ(kd.isUpp, TRUE);
  EXPECT_EQ(kd.isOpt, TRUE);
  FileDescriptor fi{};
  ASSERT_TRUE(f.GetFileDescriptor(&fi));
  EXPECT_EQ(fi.memo, TRUE);
  EXPECT_EQ(fi.reclaim, TRUE);
}

TEST(TClaFile, SetFirstOnATableWithoutKeys) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("A", CLA_TYPE_LONG, 4).field("B", CLA_TYPE_LONG, 4);
  t.write();
  TClaFile f;
  ASSERT_TRUE(f.Open(t.data_path().c_str()));
  EXPECT_FALSE(f.SetFirst(1));
  EXPECT_STREQ(f.GetErrorString(), "ERR_NOT_FOUND");
  EXPECT_EQ(f.nKey, 1);
  EXPECT_EQ(f.keybuf, nullptr);
}

// Selecting a key reports that selection, whatever the call before it left:
// a failed Get, the step that ended a pass, a key that does not exist.
TEST(TClaFile, SelectingAKeyReportsItsOwnResult) {
  Table tb({10, 20, 30});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  std::string buf(tb.t.reclen(), '\0');
  EXPECT_FALSE(f.Get(buf.data(), 99, 0));
  EXPECT_TRUE(f.SetFirst(1));
  EXPECT_STREQ(f.GetErrorString(), "ERR_NONE");
  EXPECT_EQ(steps(f, "nnnn"), (std::vector<uint32_t>{1, 2, 3, 0}));
  EXPECT_TRUE(f.SetLast(1));
  EXPECT_EQ(steps(f, "p"), (std::vector<uint32_t>{3}));
  for (int again = 0; again < 2; ++again) { // a key with no buffer fails each time
    EXPECT_FALSE(f.SetFirst(2));
    EXPECT_STREQ(f.GetErrorString(), "ERR_NOT_FOUND");
  }
  EXPECT_TRUE(f.SetFirst(0));
}

TEST(TClaFile, PassFromARecordAndChangesOfDirection) {
  Table tb({10, 20, 30});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  std::string at10 = tb.rec_with(10);
  ASSERT_TRUE(f.SetAfter(at10.data(), 1, 1));
  // a failed Next leaves the position; the turn first returns record 3 again
  EXPECT_EQ(steps(f, "nnnpp"), (std::vector<uint32_t>{2, 3, 0, 3, 2}));
  EXPECT_EQ(f.access, 0);
  EXPECT_EQ(f.direction, 1);
  // and back again: record 2 once more, then 3
  EXPECT_EQ(steps(f, "nn"), (std::vector<uint32_t>{2, 3}));

  std::string at30 = tb.rec_with(30);
  ASSERT_TRUE(f.SetBefore(at30.data(), 1, 3));
  EXPECT_EQ(steps(f, "ppp"), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(f.nSeq, 1u);
}

TEST(TClaFile, PassesFromFirstAndLastFollowKeyOrder) {
  // key order: (10, 3) (20, 1) (20, 4) (30, 2) (2147483647, 5)
  Table tb({20, 30, 10, 20, 2147483647});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  const std::vector<uint32_t> forward{3, 1, 4, 2, 5, 0};
  const std::vector<uint32_t> backward{5, 2, 4, 1, 3, 0};
  for (int round = 0; round < 2; ++round) { // a second SetFirst starts over
    SCOPED_TRACE(round);
    // selecting the same key after the failed step that ended the previous
    // pass reports the selection itself
    EXPECT_TRUE(f.SetFirst(1));
    EXPECT_EQ(steps(f, "nnnnnn"), forward);
    EXPECT_TRUE(f.SetLast(1));
    EXPECT_EQ(steps(f, "pppppp"), backward);
  }
  // the pass reads whole records
  std::string buf(tb.t.reclen(), '\0');
  f.SetFirst(1);
  ASSERT_TRUE(f.Next(buf.data()));
  EXPECT_EQ(val_of(buf), 10);
  EXPECT_EQ(std::string(buf.data() + REC_PREFIX + 4, 6), "r3    ");
}

// A pass without a key once read record nSeq for ever, so `while (Next(buf))`
// never ended; it now walks the record numbers, skipping deleted slots.
TEST(TClaFile, PassWithoutAKeyWalksTheRecordNumbers) {
  Table tb({10, 20, 30, 40});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  std::string buf(tb.t.reclen(), '\0');
  ASSERT_TRUE(f.Get(buf.data(), 2, 0));
  ASSERT_TRUE(f.Delete());

  ASSERT_TRUE(f.SetAfter(nullptr, 0, 3));
  // past the end the step fails and stays; the turn gives record 4 again
  EXPECT_EQ(steps(f, "nnpppp"), (std::vector<uint32_t>{4, 0, 4, 3, 1, 0}));
  EXPECT_EQ(f.nSeq, 1u);
  f.SetFirst(0);
  EXPECT_EQ(steps(f, "nn"), (std::vector<uint32_t>{1, 3}));
  f.SetLast(0);
  EXPECT_EQ(steps(f, "pp"), (std::vector<uint32_t>{4, 3}));

  // a record another program adds during the pass is reached
  TClaFile g;
  ASSERT_TRUE(g.Open(tb.path().c_str()));
  std::string rec = tb.rec_with(50);
  ASSERT_TRUE(g.Add(rec.data()));
  f.SetAfter(nullptr, 0, 4);
  EXPECT_EQ(steps(f, "nn"), (std::vector<uint32_t>{g.nSeq, 0}));
  EXPECT_EQ(g.nSeq, 5u);

  // the loop of the report ends, each record once
  std::vector<uint32_t> seen;
  f.SetAfter(nullptr, 0, 3);
  while (f.Next(buf.data())) seen.push_back(f.nSeq);
  EXPECT_EQ(seen, (std::vector<uint32_t>{4, 5}));
  EXPECT_STREQ(f.GetErrorString(), "ERR_NOT_FOUND");
}

TEST(TClaFile, RandomReadsAndTheCurrentRecord) {
  Table tb({10, 20, 30});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  ASSERT_TRUE(f.SetFirst(1));
  EXPECT_EQ(steps(f, "n"), (std::vector<uint32_t>{1}));

  std::string buf = tb.rec_with(20);
  ASSERT_TRUE(f.Get(buf.data(), 0, 1)); // by key value
  EXPECT_EQ(f.nRand, 2u);
  EXPECT_EQ(f.access, 1);
  EXPECT_EQ(f.nSeq, 1u); // the pass is not moved
  EXPECT_EQ(&f.LastRecord(), &f.nRand);
  EXPECT_EQ(std::string(buf.data() + REC_PREFIX + 4, 2), "r2");

  ASSERT_TRUE(f.Get(buf.data(), 3, 0)); // by number
  EXPECT_EQ(f.nRand, 3u);
  EXPECT_TRUE(f.Get(buf.data(), 3, 1)); // the key holds the pair (30, 3)
  std::string wrong = tb.rec_with(30);
  // failures leave the random position and the record number as they were
  for (auto [rec, key] : {std::pair<uint32_t, uint16_t>{1, 1}, {99, 0}, {1, 2}}) {
    SCOPED_TRACE(rec);
    EXPECT_FALSE(f.Get(wrong.data(), rec, key));
    EXPECT_EQ(f.GetError(), INTERNAL);
    EXPECT_EQ(f.nRand, 3u);
  }
  EXPECT_FALSE(f.Get(nullptr, 1, 0));
  EXPECT_STREQ(f.GetErrorString(), "ERR_INVALID_POINTER");
}

TEST(TClaFile, KeyedGetThenDeleteDeletesTheRandomRecord) {
  Table tb({10, 20, 30});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  ASSERT_TRUE(f.SetFirst(1));
  ASSERT_EQ(steps(f, "n"), (std::vector<uint32_t>{1}));
  std::string buf = tb.rec_with(20);
  ASSERT_TRUE(f.Get(buf.data(), 0, 1));
  ASSERT_TRUE(f.Delete());
  std::string raw(tb.t.reclen(), '\0');
  EXPECT_EQ(dat_recget_phys(f.pd, 2, raw.data()), ERR_DELETED);
  EXPECT_EQ(dat_recget_phys(f.pd, 1, raw.data()), ERR_NONE);
  buf = tb.rec_with(20);
  EXPECT_FALSE(f.Get(buf.data(), 0, 1)); // its key entry went with it
  // the pass goes on around the hole
  EXPECT_EQ(steps(f, "n"), (std::vector<uint32_t>{3}));
}

TEST(TClaFile, AddTwiceFromTheSameStateAndPut) {
  Table tb({10, 20, 30});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  std::string rec = tb.rec_with(25);
  ASSERT_TRUE(f.Add(rec.data()));
  EXPECT_EQ(f.nSeq, 4u);
  ASSERT_TRUE(f.Add(rec.data()));
  EXPECT_EQ(f.nSeq, 5u);
  std::string got(tb.t.reclen(), '\0');
  for (uint32_t r : {4u, 5u}) {
    ASSERT_TRUE(f.Get(got.data(), r, 0));
    EXPECT_EQ(val_of(got), 25);
  }
  // after a random read, Add moves the random position to the new record
  ASSERT_TRUE(f.Add(rec.data()));
  EXPECT_EQ(f.nRand, 6u);
  EXPECT_EQ(f.nSeq, 5u);
  // Put rewrites the current record, keys in step
  std::string r35 = tb.rec_with(35);
  ASSERT_TRUE(f.Put(r35.data()));
  ASSERT_TRUE(f.SetLast(1));
  EXPECT_EQ(steps(f, "pp"), (std::vector<uint32_t>{6, 3}));
  ASSERT_TRUE(f.SetFirst(1));
  EXPECT_EQ(steps(f, "nnnnnn"), (std::vector<uint32_t>{1, 2, 4, 5, 3, 6}));
}

TEST(TClaFile, UniqueKeyRefusesADuplicate) {
  Table tb({10, 20}, 0);
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  std::string rec = tb.rec_with(20);
  EXPECT_FALSE(f.Add(rec.data()));
  EXPECT_STREQ(f.GetErrorString(), "ERR_KEYVIOL");
  FileDescriptor fi{};
  ASSERT_TRUE(f.GetFileDescriptor(&fi));
  EXPECT_EQ(fi.numrecs, 2u);
}

TEST(TClaField, MovesFieldBytesOfATable) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("N", CLA_TYPE_LONG, 4).field("AMT", CLA_TYPE_DECIMAL, 4, 7, 2).field("S", CLA_TYPE_STRING, 5);
  t.key("K", {1});
  t.write();
  TClaFile f;
  ASSERT_TRUE(f.Open(t.data_path().c_str()));
  TClaField n, amt, s;
  ASSERT_TRUE(n.SetProperty(&f, 1));
  ASSERT_TRUE(amt.SetProperty(&f, "AMT"));
  ASSERT_TRUE(s.SetProperty(&f, 3));
  std::string rec = t.blank();
  ASSERT_TRUE(n.SetAsLong(rec.data(), -2));
  ASSERT_TRUE(amt.SetAsDouble(rec.data(), -12345.67)); // 7 digits in 4 bytes
  ASSERT_TRUE(s.SetAsLong(rec.data(), 2000));
  EXPECT_EQ(rec, std::string("\0\0\0\0\0\xfe\xff\xff\xff\x11\x23\x45\x67"
                             "2000 ",
                             18));
  double v = 0;
  EXPECT_TRUE(amt.GetAsDouble(rec.data(), &v));
  EXPECT_DOUBLE_EQ(v, -12345.67);
  int32_t l = 0;
  EXPECT_TRUE(s.GetAsLong(rec.data(), &l));
  EXPECT_EQ(l, 2000);

  EXPECT_FALSE(n.Get(nullptr, &l));
  EXPECT_EQ(n.GetError(), INTERNAL);
  EXPECT_FALSE(n.SetAsLong(nullptr, 1));

  TClaField none;
  EXPECT_FALSE(none.SetProperty(&f, 4));
  EXPECT_EQ(none.GetError(), INTERNAL);
  EXPECT_STREQ(f.GetErrorString(), "ERR_INVALID_POINTER");
  EXPECT_EQ(none.fl, &f);
  EXPECT_FALSE(none.Get(rec.data(), &l)); // never bound

  f.Close();
  EXPECT_FALSE(n.GetAsLong(rec.data(), &l));
  EXPECT_EQ(n.GetError(), INTERNAL);
}

TEST(TClaField, StaleBindingAfterReopeningAnotherTableIsRefused) {
  TempDir d1, d2;
  TableMaker a(d1.dir()), b(d2.dir());
  a.field("S", CLA_TYPE_STRING, 4).key("K", {1});
  b.field("S", CLA_TYPE_STRING, 40).key("K", {1});
  a.write();
  b.write();
  TClaFile f;
  ASSERT_TRUE(f.Open(a.data_path().c_str()));
  TClaField s;
  ASSERT_TRUE(s.SetProperty(&f, 1));
  ASSERT_TRUE(f.Open(b.data_path().c_str()));
  // field 1 is now 40 bytes: copying it into the 4-byte scratch would overrun
  std::string rec(b.reclen(), 'x');
  char out[64] = {0};
  EXPECT_FALSE(s.GetAsString(rec.data(), out, sizeof out));
  EXPECT_EQ(s.GetError(), INTERNAL);
  ASSERT_TRUE(s.SetProperty(&f, 1)); // binding again fits the new table
  EXPECT_TRUE(s.GetAsString(rec.data(), out, sizeof out));
  EXPECT_EQ(std::string(out), std::string(39, 'x'));
}

// A key file whose entries are longer than the table's key value (keylen 40
// for a 4-byte value: a file rebuilt for another layout, or a hostile one)
// is compared over its own keylen. The pass and the keyed read must not
// read past the object's key buffer (AddressSanitizer shows it), and with
// the value's tail zero they still find the entries.
TEST(TClaFile, KeyFileWithLongerEntriesThanTheKeyValue) {
  Table tb({20, 10, 30});
  std::vector<KeyEntry> sorted{{2, long_key(10)}, {1, long_key(20)}, {3, long_key(30)}};
  KeyFileMaker::tree(40, KEY_DUPSW, sorted, 2, 2).write(tb.t.key_path(1));
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  ASSERT_TRUE(f.SetFirst(1));
  EXPECT_EQ(steps(f, "nnnn"), (std::vector<uint32_t>{2, 1, 3, 0}));
  f.SetLast(1);
  EXPECT_EQ(steps(f, "p"), (std::vector<uint32_t>{3}));
  std::string buf = tb.rec_with(20);
  ASSERT_TRUE(f.Get(buf.data(), 0, 1));
  EXPECT_EQ(f.nRand, 1u);
}

namespace {

// A platform table whose next lock attempt first runs `then`: what another
// program finishes before it lets go of the family lock.
std::function<void()> g_before_lock;
int lock_after_hook(int h, uint32_t off, uint32_t len) {
  if (g_before_lock) {
    auto f = std::move(g_before_lock);
    g_before_lock = nullptr;
    f();
  }
  return io_host()->lock(h, off, len);
}

struct LockHook {
  io_methods m;
  const io_methods *prev;
  explicit LockHook(std::function<void()> then) : m(*io_get()) {
    g_before_lock = std::move(then);
    m.lock = lock_after_hook;
    prev = io_set(&m);
  }
  ~LockHook() {
    io_set(prev);
    g_before_lock = nullptr;
  }
};

} // namespace

// A reader takes no lock and so may meet another program's split half done:
// here the new leaf that the tree already links to is not written yet. The
// keyed Get and the step into that leaf try once more under the family lock,
// which the writer gives up only when its split is complete, and find the
// record; reads that succeed take no lock at all.
TEST(TClaFile, AMissIsTriedAgainUnderTheFamilyLock) {
  Table tb({10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
  const std::string key_path = tb.t.key_path(1);
  const std::string whole = read_file(key_path);
  std::string half = whole;
  // leaves of two entries: node 3 holds 50 and 60 (records 5 and 6)
  std::fill(half.begin() + 3 * 512, half.begin() + 4 * 512, '\0');
  auto plant = [&] { write_file(key_path, half); };
  auto finish = [&] { write_file(key_path, whole); };

  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  std::string buf = tb.rec_with(50);
  plant();
  {
    LockHook hook(finish);
    ASSERT_TRUE(f.Get(buf.data(), 0, 1)) << f.GetErrorString();
    EXPECT_EQ(f.nRand, 5u);
  }
  plant();
  std::string at40 = tb.rec_with(40);
  ASSERT_TRUE(f.SetAfter(at40.data(), 1, 4));
  {
    LockHook hook(finish);
    EXPECT_EQ(steps(f, "nn"), (std::vector<uint32_t>{5, 6}));
  }

  // the lock cannot be had: the first answer stands
  plant();
  {
    FaultIo io;
    io.lock_busy(true);
    EXPECT_FALSE(f.Get(buf.data(), 0, 1));
    EXPECT_STREQ(f.GetErrorString(), "ERR_FILE_CORRUPTED");
    EXPECT_GT(io.locks(), 0);
  }
  finish();

  // a whole pass and found records take no lock; a true miss takes it once
  FaultIo io;
  f.SetFirst(1);
  EXPECT_EQ(steps(f, "nnnnnnnnnn"), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_TRUE(f.Get(buf.data(), 0, 1));
  EXPECT_EQ(io.locks(), 0);
  std::string at55 = tb.rec_with(55);
  EXPECT_FALSE(f.Get(at55.data(), 0, 1));
  EXPECT_STREQ(f.GetErrorString(), "ERR_NOT_FOUND");
  EXPECT_EQ(io.lock_log().size(), 2 * 2u); // data and key file, locked and unlocked
}

// The pass of one TClaFile while another adds, rewrites and deletes records,
// the pass's own among them, between its steps: every step gives what the
// search from the root gives at that moment (the internal Get of a third
// TClaFile from the same pair, with the step's action), in both directions
// and across turns.
TEST(TClaFile, APassBesideAnotherWriterIsTheSearchFromTheRoot) {
  std::vector<int32_t> vals;
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) vals.push_back(static_cast<int32_t>(rng() % 60));
  Table tb(vals);
  TClaFile f, g, h;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  ASSERT_TRUE(g.Open(tb.path().c_str()));
  ASSERT_TRUE(h.Open(tb.path().c_str()));
  const uint16_t reclen = tb.t.reclen();
  std::string buf(reclen, '\0'), want(reclen, '\0');
  std::string start = tb.rec_with(vals[0]);
  ASSERT_TRUE(f.SetAfter(start.data(), 1, 1));
  uint32_t records = static_cast<uint32_t>(vals.size());
  int moved = 0, from_leaf = 0;
  for (int n = 0; n < 4000; ++n) {
    switch (rng() % 10) {
    case 0: {
      std::string rec = tb.rec_with(static_cast<int32_t>(rng() % 60));
      ASSERT_TRUE(g.Add(rec.data()));
      ++records;
      break;
    }
    case 1:
    case 2: {
      uint32_t r = rng() % 4 == 0 && f.nSeq != 0 ? f.nSeq : 1 + rng() % records;
      std::string rec(reclen, '\0');
      if (!g.Get(rec.data(), r, 0)) break; // deleted already
      if (rng() % 2) {
        ASSERT_TRUE(g.Delete());
      } else {
        tb.t.set_long(rec, 1, static_cast<int32_t>(rng() % 60));
        ASSERT_TRUE(g.Put(rec.data()));
      }
      break;
    }
    default: break;
    }
    const int16_t dir = (n / 37) % 2 == 0 ? (rng() % 8 != 0 ? 0 : 1) : (rng() % 8 != 0 ? 1 : 0);
    const int16_t action = static_cast<int16_t>((dir == 0 ? KEY_FIND_GREATER : KEY_FIND_LESS) +
                                                (dir != f.direction ? KEY_FIND_EQUAL : 0));
    uint8_t key[259];
    std::memcpy(key, f.keybuf, sizeof key);
    uint32_t r = f.nSeq;
    const Boolean root = h.Get(1, key, want.data(), &r, action);
    const int16_t root_err = h.ClaErr;
    Boolean ok;
    int reads;
    {
      FaultIo io; // counts the step's transfers
      ok = dir == 0 ? f.Next(buf.data()) : f.Previous(buf.data());
      reads = io.reads();
    }
    ASSERT_EQ(root, ok) << "step " << n << ": " << f.GetErrorString() << " / " << root_err;
    if (ok) {
      ASSERT_EQ(r, f.nSeq) << "step " << n;
      ASSERT_EQ(want, buf) << "step " << n;
      ++moved;
      if (reads <= 3) ++from_leaf; // the leaf, perhaps its neighbour, the record
    }
  }
  EXPECT_GT(moved, 3000);
  EXPECT_GT(from_leaf, moved / 2); // most steps did not search from the root
}

// A record whose key value is not its entry's (written behind the keys'
// back): the step after it starts from the record's own value, as a search
// from the root always did, and not from the leaf the entry lies in.
TEST(TClaFile, ARecordThatDisagreesWithItsEntrySendsTheNextStepToTheRoot) {
  Table tb({10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  std::string rec = tb.rec_with(95);
  rec[0] = 0;
  ASSERT_EQ(ERR_NONE, dat_recput_phys(f.pd, 5, rec.data())); // entry (50, 5) stays
  std::string at40 = tb.rec_with(40);
  ASSERT_TRUE(f.SetAfter(at40.data(), 1, 4));
  EXPECT_EQ(steps(f, "nn"), (std::vector<uint32_t>{5, 10}));
  EXPECT_EQ(steps(f, "p"), (std::vector<uint32_t>{10}));
  // below its entry: a search from (45, 5) would find the entry (50, 5)
  // again and again, so the pass goes on from the entry and ends
  rec = tb.rec_with(45);
  rec[0] = 0;
  ASSERT_EQ(ERR_NONE, dat_recput_phys(f.pd, 5, rec.data()));
  ASSERT_TRUE(f.SetAfter(at40.data(), 1, 4));
  EXPECT_EQ(steps(f, "nn"), (std::vector<uint32_t>{5, 6}));
  ASSERT_TRUE(f.SetFirst(1));
  std::vector<char> buf(f.pd->hdr->reclen);
  std::vector<uint32_t> seen;
  while (seen.size() < 20 && f.Next(buf.data())) seen.push_back(f.nSeq);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // and backward: (45, 5) lies ahead of the entry (50, 5) going down, so
  // the pass goes on from the record's value
  f.SetLast(1); // reports the failed last step's result again
  seen.clear();
  while (seen.size() < 20 && f.Previous(buf.data())) seen.push_back(f.nSeq);
  EXPECT_EQ(seen, (std::vector<uint32_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

// The pass's cursor stands in one key file; a read by another key searches
// that key's own file, whatever the pass's cursor holds.
TEST(TClaFile, AReadByAnotherKeySearchesThatKey) {
  TempDir d;
  TableMaker t = orders_table(d.dir());
  t.write();
  {
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    for (int32_t n = 1; n <= 60; ++n) {
      uint32_t r = 0;
      ASSERT_EQ(ERR_NONE, cla_put(&o.pd, order(t, n, "N" + std::to_string(100 - n), static_cast<int16_t>(n % 5)).data(), &r));
    }
  }
  TClaFile f;
  ASSERT_TRUE(f.Open(t.data_path().c_str()));
  ASSERT_TRUE(f.SetFirst(1));
  EXPECT_EQ(steps(f, "nnn"), (std::vector<uint32_t>{1, 2, 3}));
  for (uint16_t key : {2, 3, 1, 2}) {
    SCOPED_TRACE(key);
    std::string buf = order(t, 7, "N93", 2); // record 7's values
    ASSERT_TRUE(f.Get(buf.data(), 0, key));
    uint8_t kb[64] = {};
    ASSERT_EQ(ERR_NONE, key_fill(f.pd, static_cast<int16_t>(key), order(t, 7, "N93", 2).data(), kb));
    uint32_t want = 0;
    ASSERT_EQ(ERR_NONE, key_find(f.pd->keys[key - 1].hf, kb, &want, KEY_FIND_EQUAL));
    EXPECT_EQ(want, f.nRand);
  }
  EXPECT_EQ(steps(f, "n"), (std::vector<uint32_t>{4})); // the pass goes on
}

// A record another program holds, among records of equal value: the pass
// stops at it with ERR_LOCKED, and stays there (the retry under the family
// lock searches again from the pass's own pair, not from the held one's),
// until the holder lets go.
TEST(TClaFile, APassStopsAtAHeldRecordAmongEqualValues) {
  Table tb({7, 7, 7, 7, 7});
  const long slot3 = tb.t.hdr().offset + 2L * tb.t.reclen();
  TableMaker::poke(tb.path(), slot3, REC_HELD);
  TClaFile f;
  ASSERT_TRUE(f.Open(tb.path().c_str()));
  ASSERT_TRUE(f.SetFirst(1));
  EXPECT_EQ(steps(f, "nn"), (std::vector<uint32_t>{1, 2}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(steps(f, "n"), (std::vector<uint32_t>{0}));
    EXPECT_EQ(ERR_LOCKED, f.ClaErr);
    EXPECT_EQ(2u, f.nSeq);
  }
  TableMaker::poke(tb.path(), slot3, 0);
  EXPECT_EQ(steps(f, "nnnn"), (std::vector<uint32_t>{3, 4, 5, 0}));
}

// A damaged key that holds one (value, record) pair twice: a step that
// would give the pair it stands on again is refused (ERR_FILE_CORRUPTED,
// after the same step from the root under the family lock), and the move
// asked for once more goes on. So every pass gives each record once,
// forward, backward and across turns (where the current record comes once
// more, by design), and ends.
TEST(TClaFile, AKeyHoldingAPairTwiceGivesEachRecordOnce) {
  // Each move is tried until it gives a record (its number) or ends the
  // pass (0): the end of the key, or a step still refused after two more
  // tries (a doubled last entry, past which there is nothing).
  auto moves = [](TClaFile &f, const std::string &ms) {
    std::vector<uint32_t> got;
    std::string buf(f.pd->hdr->reclen, '\0');
    for (char m : ms) {
      for (int tries = 0;; ++tries) {
        if (m == 'n' ? f.Next(buf.data()) : f.Previous(buf.data())) {
          got.push_back(f.nSeq);
          break;
        }
        if (f.ClaErr != ERR_FILE_CORRUPTED || tries == 2) {
          got.push_back(f.ClaErr == ERR_NOT_FOUND || f.ClaErr == ERR_FILE_CORRUPTED ? 0 : 1000 + uint32_t(f.ClaErr));
          break;
        }
      }
    }
    return got;
  };
  struct Case {
    int twice;    // the record whose entry is doubled
    int per_leaf; // where the two copies fall: one leaf or two
  } const cases[] = {{3, 2}, {3, 3}, {2, 2}, {1, 4}, {5, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE("record " + std::to_string(c.twice) + ", " + std::to_string(c.per_leaf) + " per leaf");
    Table tb({10, 20, 30, 40, 50});
    std::vector<KeyEntry> sorted;
    for (int r = 1; r <= 5; ++r)
      for (int n = r == c.twice ? 2 : 1; n-- > 0;) sorted.push_back({uint32_t(r), long_key(10 * r)});
    KeyFileMaker::tree(8, KEY_DUPSW, sorted, c.per_leaf, 2).write(tb.t.key_path(1));
    TClaFile f;
    ASSERT_TRUE(f.Open(tb.path().c_str()));
    f.SetFirst(1);
    EXPECT_EQ(moves(f, "nnnnnn"), (std::vector<uint32_t>{1, 2, 3, 4, 5, 0}));
    f.SetLast(1);
    EXPECT_EQ(moves(f, "pppppp"), (std::vector<uint32_t>{5, 4, 3, 2, 1, 0}));
    f.SetFirst(1);
    EXPECT_EQ(moves(f, "nnnpnnnpppn"), (std::vector<uint32_t>{1, 2, 3, 3, 3, 4, 5, 5, 4, 3, 3}));
    f.SetLast(1);
    EXPECT_EQ(moves(f, "ppppnnpppp"), (std::vector<uint32_t>{5, 4, 3, 2, 2, 3, 3, 2, 1, 0}));
  }
}
