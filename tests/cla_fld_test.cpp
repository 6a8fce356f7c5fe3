// Field and key queries on an open table: counts, names with and without
// prefix, lookups, type names, key sizes, the current key, and field bytes
// copied strictly inside the record buffer.
#include "table_maker.h"
#include "tempdir.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Builds a table of six fields and, by default, two keys in a temporary folder, opens it into pd
// and closes it again, so each test gets its own open table. The tests pass pd to the query
// functions and compare the results with the layout built here: 25 field bytes behind a 5-byte
// record prefix. Some tests change pd.current_key or the field descriptors in memory, and later
// calls in the same test see those changes. A query on a descriptor that was never opened must
// fail with an error code.
struct Orders {
  // Declared before t because the initialiser of t calls d.dir(), and members are built in
  // declaration order.
  TempDir d;
  TableMaker t{d.dir()};
  str_cla_filedescr pd{};
  // The tweak edits the header before write(), so cla_open reads the altered values from the file.
  explicit Orders(bool keys = true, std::function<void(str_cla_hdr_file &)> tweak = nullptr) {
    t.field("ORD:NUMBER", CLA_TYPE_LONG, 4).field("ORD:DATE", CLA_TYPE_LONG, 4);
    // These names carry the edge cases: leading blanks, nothing after the colon, and a colon in
    // byte 15 or 16 of the 16-byte name.
    t.field("  NAME", CLA_TYPE_STRING, 12).field("NOPREFIX:", CLA_TYPE_BYTE, 1);
    t.field("ABCDEFGHIJKLMN:X", CLA_TYPE_SHORT, 2).field("ABCDEFGHIJKLMNO:", 9, 2);
    if (keys) t.key("ORD:BYNUM", {1}, 0).key("BYDATE", {2, 3});
    if (tweak) t.header(tweak);
    t.write();
    EXPECT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_NONE);
  }
  // The destructor body runs before the members are destroyed, so the table is closed while t and
  // d still exist.
  ~Orders() { cla_close(&pd); }
};

} // namespace

TEST(ClaFld, CountsAndSizes) {
  Orders o;
  uint16_t rl = 0;
  int16_t n = 0;
  EXPECT_EQ(cla_recbufsize(&o.pd, &rl), ERR_NONE);
  EXPECT_EQ(rl, 5 + 25);
  EXPECT_EQ(cla_fldcount(&o.pd, &n), ERR_NONE);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(cla_keycount(&o.pd, &n), ERR_NONE);
  EXPECT_EQ(n, 2);
  // Key 2 joins fields 2 and 3, so its size is 4 + 12 = 16.
  EXPECT_EQ(cla_keysize(&o.pd, 2, &n), ERR_NONE);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(cla_keysize(&o.pd, -1, &n), ERR_NOT_FOUND); // current key 0
  // Key number -1 stands for the current key, so once key 1 is set the same call gives 4, the size
  // of its one LONG field.
  EXPECT_EQ(cla_setkey(&o.pd, 1), ERR_NONE);
  EXPECT_EQ(cla_keysize(&o.pd, -1, &n), ERR_NONE);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(cla_setkey(&o.pd, 0), ERR_NONE);
  // A refused key number must leave the current key alone, which the check of current_key shows.
  EXPECT_EQ(cla_setkey(&o.pd, 3), ERR_NOT_FOUND);
  EXPECT_EQ(cla_setkey(&o.pd, -1), ERR_NOT_FOUND);
  EXPECT_EQ(o.pd.current_key, 0);
  EXPECT_EQ(cla_keysize(&o.pd, 3, &n), ERR_NOT_FOUND);
  EXPECT_EQ(cla_keysize(&o.pd, 0, &n), ERR_NOT_FOUND);

  // A zeroed descriptor that was never opened gives ERR_NOT_FOUND, whereas a null argument gives
  // ERR_INVALID_POINTER.
  str_cla_filedescr closed{};
  EXPECT_EQ(cla_recbufsize(&closed, &rl), ERR_NOT_FOUND);
  EXPECT_EQ(cla_fldcount(&closed, &n), ERR_NOT_FOUND);
  EXPECT_EQ(cla_keycount(&closed, &n), ERR_NOT_FOUND);
  EXPECT_EQ(cla_setkey(&closed, 0), ERR_NOT_FOUND);
  EXPECT_EQ(cla_recbufsize(&o.pd, nullptr), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_fldcount(nullptr, &n), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_keysize(&o.pd, 1, nullptr), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_setkey(nullptr, 0), ERR_INVALID_POINTER);
}

TEST(ClaFld, TableWithoutKeys) {
  Orders o(false);
  // Starts at a nonzero value so that the 0 read back must have been written by cla_keycount.
  int16_t n = 9;
  char buf[20];
  EXPECT_EQ(cla_keycount(&o.pd, &n), ERR_NONE);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cla_keysize(&o.pd, 1, &n), ERR_NOT_FOUND);
  // cla_keyname reports a key number out of range as ERR_INVALID_POINTER, unlike cla_keysize and
  // cla_setkey.
  EXPECT_EQ(cla_keyname(&o.pd, 1, buf, 20), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_keynum(&o.pd, "BYNUM", &n), ERR_NOT_FOUND);
  EXPECT_EQ(cla_setkey(&o.pd, 0), ERR_NONE);
}

// Stripping stops before looking at the last byte, so a ':' there stays;
// a ':' in byte 15 leaves a one-byte name.
static const struct {
  const char *stored; // 16 bytes
  int8_t len;
  int skip;           // bytes the name moves on by
} kStrips[] = {
    {"ORD:NUMBER      ", 12, 4}, {"NUMBER          ", 16, 0}, {"ABCDEFGHIJKLMNO:", 16, 0},
    {"ABCDEFGHIJKLMN:X", 1, 15}, {":LEADING       ", 15, 1},
};

TEST(ClaStrip, MovesPastTheFirstColon) {
  for (const auto &c : kStrips) {
    SCOPED_TRACE(c.stored);
    const char *p = c.stored;
    int8_t len = 16;
    cla_strip(&p, &len, ':');
    // Length and skip add up to 16 in every row: "ORD:NUMBER" moves on by 4 and leaves 12.
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(p - c.stored, c.skip);
  }
  const char *p = "A:B";
  // With length 1 the colon lies outside the name and must not be found; length 0 must stay 0 and
  // not go below it.
  int8_t len = 1;
  cla_strip(&p, &len, ':');
  EXPECT_EQ(len, 1);
  len = 0;
  cla_strip(&p, &len, ':');
  EXPECT_EQ(len, 0);
  cla_strip(nullptr, &len, ':'); // tolerated
}

TEST(ClaFld, NamesOutStrippedAndTrimmed) {
  Orders o;
  char buf[20];
  EXPECT_EQ(cla_fldname(&o.pd, 1, buf, 17), ERR_NONE);
  EXPECT_STREQ(buf, "NUMBER");
  // Seven bytes are just enough for six letters and the terminator.
  EXPECT_EQ(cla_fldname(&o.pd, 1, buf, 7), ERR_NONE);
  EXPECT_STREQ(buf, "NUMBER");
  std::memset(buf, 'x', sizeof buf);
  // A short buffer still gets a terminated, cut-off name: five letters and the terminator fill
  // bytes 0 to 5, and byte 6 keeps its 'x'.
  EXPECT_EQ(cla_fldname(&o.pd, 1, buf, 6), ERR_TOO_SMALL);
  EXPECT_STREQ(buf, "NUMBE");
  EXPECT_EQ(buf[6], 'x');
  EXPECT_EQ(cla_fldname(&o.pd, 3, buf, 20), ERR_NONE);
  EXPECT_STREQ(buf, "NAME");
  EXPECT_EQ(cla_fldname(&o.pd, 4, buf, 20), ERR_NONE);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(cla_fldname(&o.pd, 6, buf, 20), ERR_NONE); // ':' in the last byte is kept
  EXPECT_STREQ(buf, "ABCDEFGHIJKLMNO:");
  EXPECT_EQ(cla_fldname(&o.pd, 5, buf, 20), ERR_NONE);
  EXPECT_STREQ(buf, "X");
  buf[0] = 'q';
  // With size 0 there is no room even for a terminator, so nothing may be written.
  EXPECT_EQ(cla_fldname(&o.pd, 1, buf, 0), ERR_TOO_SMALL);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(cla_fldname(&o.pd, 0, buf, 20), ERR_NOT_FOUND);
  EXPECT_EQ(cla_fldname(&o.pd, 7, buf, 20), ERR_NOT_FOUND);
  EXPECT_EQ(cla_fldname(&o.pd, -1, buf, 20), ERR_NOT_FOUND);
  EXPECT_EQ(cla_fldname(&o.pd, 1, nullptr, 20), ERR_INVALID_POINTER);

  EXPECT_EQ(cla_keyname(&o.pd, 1, buf, 20), ERR_NONE);
  EXPECT_STREQ(buf, "BYNUM");
  EXPECT_EQ(cla_keyname(&o.pd, 2, buf, 4), ERR_TOO_SMALL);
  EXPECT_STREQ(buf, "BYD");
  // For key names, a bad number and a zero size both give ERR_INVALID_POINTER, where cla_fldname
  // gives ERR_NOT_FOUND and ERR_TOO_SMALL.
  EXPECT_EQ(cla_keyname(&o.pd, 0, buf, 20), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_keyname(&o.pd, 3, buf, 20), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_keyname(&o.pd, 1, buf, 0), ERR_INVALID_POINTER);
}

// The text counts up to its first blank, so "DATE xyz" finds field 2; case and full length must
// match, so "date" and "DAT" find nothing.
static const struct {
  const char *text;
  int16_t err, n;
} kLookups[] = {
    {"DATE", ERR_NONE, 2},     {"NUMBER", ERR_NONE, 1},  {"DATE ", ERR_NONE, 2},
    {"DATE xyz", ERR_NONE, 2}, {"NAME", ERR_NONE, 3},    {"ORD:DATE", ERR_NOT_FOUND, 0},
    {"date", ERR_NOT_FOUND, 0}, {"DAT", ERR_NOT_FOUND, 0}, {"X", ERR_NONE, 5},
    // field 4's stripped name is empty: it equals the empty text and, as the
    // shorter side counts as followed by a blank, any text that starts with one
    {"", ERR_NONE, 4},         {" DATE", ERR_NONE, 4},
};

TEST(ClaFld, NamesInCompareTheStrippedName) {
  Orders o;
  for (const auto &c : kLookups) {
    SCOPED_TRACE(c.text);
    // The odd start value shows that a failed lookup leaves the caller's number untouched.
    int16_t n = -7;
    EXPECT_EQ(cla_fldnum(&o.pd, c.text, &n), c.err);
    EXPECT_EQ(n, c.err ? -7 : c.n);
  }
  int16_t n = 0;
  EXPECT_EQ(cla_keynum(&o.pd, "BYDATE", &n), ERR_NONE);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(cla_keynum(&o.pd, "ORD:BYNUM", &n), ERR_NOT_FOUND);
  EXPECT_EQ(cla_keynum(&o.pd, "BYNUM", &n), ERR_NONE);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(cla_fldnum(&o.pd, nullptr, &n), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_keynum(&o.pd, "BYNUM", nullptr), ERR_INVALID_POINTER);
}

TEST(ClaFld, TypeNames) {
  Orders o;
  // cla_fldtype takes no buffer size, so the caller must provide the room; "DECIMAL" with its
  // terminator needs all 8 bytes.
  char buf[8];
  EXPECT_EQ(cla_fldtype(&o.pd, 1, buf), ERR_NONE);
  EXPECT_STREQ(buf, "LONG");
  EXPECT_EQ(cla_fldtype(&o.pd, 3, buf), ERR_NONE);
  EXPECT_STREQ(buf, "STRING");
  EXPECT_EQ(cla_fldtype(&o.pd, 6, buf), ERR_NONE); // code 9 has no name
  EXPECT_STREQ(buf, "?9");
  EXPECT_EQ(cla_fldtype(&o.pd, 7, buf), ERR_NOT_FOUND);
  EXPECT_EQ(cla_fldtype(&o.pd, 1, nullptr), ERR_INVALID_POINTER);
  // Changes the descriptor in memory only; the next call must read the type code from there.
  o.pd.hdr_field[0].fldtype = 255;
  EXPECT_EQ(cla_fldtype(&o.pd, 1, buf), ERR_NONE);
  EXPECT_STREQ(buf, "?255");
  o.pd.hdr_field[0].fldtype = 0;
  EXPECT_EQ(cla_fldtype(&o.pd, 1, buf), ERR_NONE);
  EXPECT_STREQ(buf, "?0");
  for (int t = 1; t <= 8; ++t) {
    o.pd.hdr_field[0].fldtype = static_cast<uint8_t>(t);
    EXPECT_EQ(cla_fldtype(&o.pd, 1, buf), ERR_NONE);
    // Type codes start at 1 and the name table at 0, hence t - 1.
    EXPECT_STREQ(buf, ftype[t - 1]);
  }
  EXPECT_STREQ(ftype[7], "DECIMAL");
}

TEST(ClaFld, GetAndPutCopyTheFieldBytesOnly) {
  Orders o;
  std::string rec = o.t.blank();
  // Numbering the bytes makes a copy from the wrong offset or of the wrong length show up.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<char>(i + 1);
  const std::string before = rec;
  // Exactly the field's 12 bytes, with no room for a terminator, because the copy is raw.
  char name[12];
  EXPECT_EQ(cla_fldget(&o.pd, 3, rec.data(), name), ERR_NONE);
  EXPECT_EQ(std::string(name, 12), rec.substr(5 + 8, 12));
  EXPECT_EQ(cla_fldput(&o.pd, 3, rec.data(), name), ERR_NONE);
  EXPECT_EQ(rec, before);
  int32_t v = -2;
  EXPECT_EQ(cla_fldput(&o.pd, 2, rec.data(), &v), ERR_NONE);
  EXPECT_EQ(rec.substr(0, 9), before.substr(0, 9));
  // Field 2 starts at 5 + 4 = 9, and -2 is stored low byte first; the checks around this one show
  // that the neighbouring bytes stay unchanged.
  EXPECT_EQ(rec.substr(9, 4), std::string("\xfe\xff\xff\xff"));
  EXPECT_EQ(rec.substr(13), before.substr(13));
  EXPECT_EQ(cla_fldget(&o.pd, 7, rec.data(), name), ERR_NOT_FOUND);
  EXPECT_EQ(cla_fldget(&o.pd, 0, rec.data(), name), ERR_NOT_FOUND);
  EXPECT_EQ(cla_fldput(&o.pd, 1, nullptr, name), ERR_INVALID_POINTER);
  str_cla_filedescr closed{};
  EXPECT_EQ(cla_fldget(&closed, 1, rec.data(), name), ERR_NOT_FOUND);
}

// A descriptor that puts a field past reclen must not make a copy leave
// the caller's reclen-byte buffer.
TEST(ClaFld, FieldPastTheRecordIsRefused) {
  Orders o(true, [](str_cla_hdr_file &h) { h.reclen = 5 + 24; }); // last field overhangs by 1
  // Valid bytes are 0 to 28. Field 6 takes bytes 28 and 29 and is refused, while field 5 takes 26
  // and 27 and fits.
  std::string rec(5 + 24, '\0');
  char out[16] = {};
  EXPECT_EQ(cla_fldget(&o.pd, 6, rec.data(), out), ERR_FILE_CORRUPTED);
  EXPECT_EQ(cla_fldput(&o.pd, 6, rec.data(), out), ERR_FILE_CORRUPTED);
  EXPECT_EQ(cla_fldget(&o.pd, 5, rec.data(), out), ERR_NONE); // ends exactly at reclen
  // The largest 16-bit offset: 65535 + 5 + 4 would wrap to 8 in 16 bits and seem to fit, so the
  // bounds check must use a wider sum.
  o.pd.hdr_field[0].foffset = 65535;
  EXPECT_EQ(cla_fldget(&o.pd, 1, rec.data(), out), ERR_FILE_CORRUPTED);
}
