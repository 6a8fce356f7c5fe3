/*
 * Checks how key_fill turns a record into key bytes whose plain byte order is the order of the
 * field types. all_types describes a table with one key per field type plus some special ones,
 * RawTable provides the descriptor for it, and value_of puts one raw field into a blank record and
 * returns the resulting key. The later tests call key_fill and fld2key directly, after changing
 * key numbers, field numbers or lengths in the descriptor in memory. Those changes stay in the
 * descriptor, so tests that make them build a table for each case.
 */
#include "clalib.h"
#include "raw_table.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Field k has type k (LONG .. DECIMAL); key k indexes field k alone; keys 9
// to 11 are the text fields with uprsw; key 12 is SHORT + STRING.
TableMaker all_types(const TempDir &dir) {
  // Key numbers follow the order of the key calls, and the tests use them as plain numbers. A key
  // inserted in the middle would shift the ones after it.
  TableMaker t(dir.dir());
  t.field("L", CLA_TYPE_LONG, 4)
      .field("R", CLA_TYPE_REAL, 8)
      .field("S", CLA_TYPE_STRING, 10)
      .field("P", CLA_TYPE_PICT, 4)
      .field("B", CLA_TYPE_BYTE, 1)
      .field("H", CLA_TYPE_SHORT, 2)
      .field("G", CLA_TYPE_GROUP, 4)
      .field("D", CLA_TYPE_DECIMAL, 4);
  for (uint16_t f = 1; f <= 8; ++f) t.key("K" + std::to_string(f), {f});
  t.key("US", {3}, KEY_DUPSW | KEY_UPRSW).key("UP", {4}, KEY_UPRSW).key("UG", {7}, KEY_UPRSW);
  t.key("HS", {6, 3});
  return t;
}

// These three copy a number's bytes as the running machine stores them, which is the form value_of
// puts into the record.
std::string raw_long(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string raw_short(int16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); }
std::string raw_real(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
// Takes integers so that zero bytes and bytes above 0x7F can be written; the string carries its
// length, so an embedded zero does not end it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The key value of key k for a record whose field f holds `raw`.
std::string value_of(const TableMaker &t, RawTable &rt, int f, const std::string &raw, int k) {
  std::string rec = t.blank();
  t.set_raw(rec, f, raw);
  unsigned complen = rt.keys[static_cast<size_t>(k - 1)].keysect->complen;
  std::string key(complen, '\x55');
  EXPECT_EQ(ERR_NONE, key_fill(&rt.d, static_cast<int16_t>(k), rec.data(), &key[0]));
  return key;
}

} // namespace

TEST(KeyValue, EncodingOfEveryType) {
  // Signed integers are stored high byte first with the sign bit flipped: -1 is FF FF FF FF and
  // becomes 7F FF FF FF, just below 0 at 80 00 00 00. REAL gets the same treatment, so 1.0, 3F F0
  // and zeros, becomes BF F0. A positive DECIMAL only has its top bit set, while a negative one
  // has every bit inverted: 80 00 12 34 becomes 7F FF ED CB. Upper-casing changes a to z alone;
  // bytes such as E0 and the characters next to the letters stay.
  const struct {
    const char *what;
    int field, key;
    std::string raw, want;
  } cases[] = {
      {"LONG 0", 1, 1, raw_long(0), bytes({0x80, 0, 0, 0})},
      {"LONG 1", 1, 1, raw_long(1), bytes({0x80, 0, 0, 1})},
      {"LONG -1", 1, 1, raw_long(-1), bytes({0x7F, 0xFF, 0xFF, 0xFF})},
      {"LONG min", 1, 1, raw_long(INT32_MIN), bytes({0, 0, 0, 0})},
      {"LONG 0x01020304", 1, 1, raw_long(0x01020304), bytes({0x81, 2, 3, 4})},
      {"REAL 1.0", 2, 2, raw_real(1.0), bytes({0xBF, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"REAL -1.0", 2, 2, raw_real(-1.0), bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"REAL -2.0", 2, 2, raw_real(-2.0), bytes({0x40, 0, 0, 0, 0, 0, 0, 0})},
      {"REAL 0.0", 2, 2, raw_real(0.0), bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"STRING as is", 3, 3, "abc       ", "abc       "},
      {"STRING upper-cased", 3, 9, "abc\xE0z{`@~ ", "ABC\xE0Z{`@~ "},
      {"PICT upper-cased", 4, 10, "x1y\xF5", "X1Y\xF5"},
      {"GROUP upper-cased", 7, 11, bytes({'q', 0, 0xE1, 'Q'}), bytes({'Q', 0, 0xE1, 'Q'})},
      {"GROUP as is", 7, 7, "qQ!z", "qQ!z"},
      {"BYTE 200", 5, 5, bytes({200}), bytes({0xC8})},
      {"SHORT min", 6, 6, raw_short(INT16_MIN), bytes({0, 0})},
      {"SHORT max", 6, 6, raw_short(INT16_MAX), bytes({0xFF, 0xFF})},
      {"SHORT 256", 6, 6, raw_short(256), bytes({0x81, 0})},
      {"DECIMAL positive", 8, 8, bytes({0x01, 0x23, 0x45, 0x67}), bytes({0x81, 0x23, 0x45, 0x67})},
      {"DECIMAL negative", 8, 8, bytes({0x80, 0x00, 0x12, 0x34}), bytes({0x7F, 0xFF, 0xED, 0xCB})},
  };
  TempDir dir;
  TableMaker t = all_types(dir);
  RawTable rt(t, false);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, value_of(t, rt, c.field, c.raw, c.key));
  }
}

// Values listed in the order their keys must sort (equal neighbours marked).
TEST(KeyValue, ByteOrderIsTheTypesOrder) {
  // Negative REAL values keep their magnitude bits, so they sort by growing size: -0.5 comes
  // before -2.0, and -0.0, whose key is all zeros, comes first of all. DECIMAL inverts those bits
  // and therefore runs in true numeric order, from -9999999 up to -1 and then 0.
  const struct {
    const char *what;
    int field, key;
    std::vector<std::string> ascending;
    bool equal_allowed;
  } cases[] = {
      {"LONG signed", 1, 1,
       {raw_long(INT32_MIN), raw_long(-70000), raw_long(-1), raw_long(0), raw_long(1), raw_long(256),
        raw_long(70000), raw_long(INT32_MAX)},
       false},
      {"SHORT signed", 6, 6,
       {raw_short(INT16_MIN), raw_short(-300), raw_short(-1), raw_short(0), raw_short(255),
        raw_short(256), raw_short(INT16_MAX)},
       false},
      {"BYTE unsigned", 5, 5, {bytes({0}), bytes({1}), bytes({127}), bytes({128}), bytes({255})}, false},
      // Sign bit set sorts first, by magnitude; then non-negative by value.
      {"REAL", 2, 2,
       {raw_real(-0.0), raw_real(-0.5), raw_real(-1.0), raw_real(-2.0), raw_real(-1e300), raw_real(0.0),
        raw_real(1e-300), raw_real(0.5), raw_real(1.0), raw_real(2.0), raw_real(1e300)},
       false},
      {"DECIMAL", 8, 8,
       {bytes({0xF9, 0x99, 0x99, 0x99}), bytes({0x80, 0, 0, 0x05}), bytes({0x80, 0, 0, 0x01}),
        bytes({0, 0, 0, 0}), bytes({0, 0, 0, 0x01}), bytes({0x01, 0, 0, 0}), bytes({0x79, 0x99, 0x99, 0x99})},
       false},
      {"STRING exact", 3, 3, {"ABC", "Abc", "abc", "abd", "\xE0"}, false},
      {"STRING without case", 3, 9, {"ABC", "Abc", "abc", "abD", "ABE", "\xE0"}, true},
  };
  TempDir dir;
  TableMaker t = all_types(dir);
  RawTable rt(t, false);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing neighbours is enough, because byte order is transitive.
    for (size_t i = 1; i < c.ascending.size(); ++i) {
      std::string a = value_of(t, rt, c.field, c.ascending[i - 1], c.key);
      std::string b = value_of(t, rt, c.field, c.ascending[i], c.key);
      // memcmp compares bytes as unsigned, which is why signed types need the flipped top bit.
      int cmp = std::memcmp(a.data(), b.data(), a.size());
      if (c.equal_allowed) {
        EXPECT_LE(cmp, 0) << i;
      } else {
        EXPECT_LT(cmp, 0) << i;
      }
    }
  }
  // With uprsw the three spellings are one value.
  EXPECT_EQ(value_of(t, rt, 3, "abc", 9), value_of(t, rt, 3, "ABC", 9));
  EXPECT_EQ(value_of(t, rt, 3, "aBc", 9), value_of(t, rt, 3, "ABC", 9));
}

// Key 12 joins the components without a gap: 2 bytes of SHORT, then 10 of STRING. -2 is FF FE,
// which becomes 7F FE, and the text keeps its padding blanks.
TEST(KeyValue, ComponentsFollowEachOther) {
  TempDir dir;
  TableMaker t = all_types(dir);
  RawTable rt(t, false);
  std::string rec = t.blank();
  t.set_short(rec, 6, -2);
  t.set_text(rec, 3, "name");
  std::string key(12, '\0');
  ASSERT_EQ(12u, unsigned{rt.keys[11].keysect->complen});
  ASSERT_EQ(ERR_NONE, key_fill(&rt.d, 12, rec.data(), &key[0]));
  EXPECT_EQ(bytes({0x7F, 0xFE}) + "name      ", key);
}

TEST(KeyValue, KeyNumbersAndTheCurrentKey) {
  TempDir dir;
  TableMaker t = all_types(dir);
  RawTable rt(t, false);
  std::string rec = t.blank();
  t.set_byte(rec, 5, 7);
  std::string key(16, 'x');
  // Valid numbers are 1 to 12, and -1 stands for the current key. The four failures share one
  // buffer, and the check after them shows that none wrote to it.
  EXPECT_EQ(ERR_NOT_FOUND, key_fill(&rt.d, 0, rec.data(), &key[0]));
  EXPECT_EQ(ERR_NOT_FOUND, key_fill(&rt.d, 13, rec.data(), &key[0]));
  EXPECT_EQ(ERR_NOT_FOUND, key_fill(&rt.d, -2, rec.data(), &key[0]));
  EXPECT_EQ(ERR_NOT_FOUND, key_fill(&rt.d, -1, rec.data(), &key[0])); // no current key yet
  EXPECT_EQ(std::string(16, 'x'), key);
  // Key 5 holds only the BYTE field, so its value is a single byte, and the other 15 bytes of the
  // buffer must survive.
  rt.d.current_key = 5;
  ASSERT_EQ(ERR_NONE, key_fill(&rt.d, -1, rec.data(), &key[0]));
  EXPECT_EQ('\x07', key[0]);
  EXPECT_EQ(std::string(15, 'x'), key.substr(1)) << "writes only complen bytes";

  EXPECT_EQ(ERR_INVALID_POINTER, key_fill(nullptr, 1, rec.data(), &key[0]));
  EXPECT_EQ(ERR_INVALID_POINTER, key_fill(&rt.d, 1, nullptr, &key[0]));
  EXPECT_EQ(ERR_INVALID_POINTER, key_fill(&rt.d, 1, rec.data(), nullptr));
  // The copy shares its pointers with rt.d, but clearing keys in it leaves rt.d usable for the
  // calls below.
  str_cla_filedescr nokeys = rt.d;
  nokeys.keys = nullptr;
  EXPECT_EQ(ERR_INVALID_POINTER, key_fill(&nokeys, 1, rec.data(), &key[0]));
  EXPECT_EQ(ERR_INVALID_POINTER, fld2key(&rt.d, 1, rt.keys[0].keysect, rec.data(), nullptr));
  // Field numbers start at 1 and the table has 8 fields, so 0 and 9 are the first numbers outside
  // on either side.
  EXPECT_EQ(ERR_NOT_FOUND, fld2key(&rt.d, 0, rt.keys[0].keysect, rec.data(), &key[0]));
  EXPECT_EQ(ERR_NOT_FOUND, fld2key(&rt.d, 9, rt.keys[0].keysect, rec.data(), &key[0]));
}

// Component 2 of key "HS" is made to name field 0 or a field past numflds:
// the SHORT before it is already in the buffer.
TEST(KeyValue, BadFieldNumberStopsAfterTheComponentsBefore) {
  // 0 and 9 lie just outside the 8 fields. 0xFFFF would be -1 if it were taken as a signed 16-bit
  // number and must not slip below an upper limit.
  for (uint16_t bad : {0, 9, 0xFFFF}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    TableMaker t = all_types(dir);
    RawTable rt(t, false);
    // The component descriptions follow the key section directly in memory, so the first one
    // starts at keysect + 1.
    auto *parts = reinterpret_cast<str_cla_keypart *>(rt.keys[11].keysect + 1);
    parts[1].fldnum = bad;
    std::string rec = t.blank();
    t.set_short(rec, 6, 1);
    std::string key(12, 'x');
    EXPECT_EQ(ERR_NOT_FOUND, key_fill(&rt.d, 12, rec.data(), &key[0]));
    // The caller gets an error together with a partly filled buffer, so the bytes may only be used
    // after ERR_NONE. The SHORT 1 is already there as 80 01.
    EXPECT_EQ(bytes({0x80, 0x01}), key.substr(0, 2));
  }
}

// Whatever the header claims, a component stays inside the complen-byte key
// and reads only inside the reclen-byte record.
TEST(KeyValue, HostileLengthsStayInsideTheBuffers) {
  // The key names the same LONG field twice, and its zero value gives 80 00 00 00. A complen of 3
  // cuts that to three bytes. An elmlen of 200 puts the second component outside the key, and an
  // elmlen of 0 puts it over the first; both leave bytes 4 to 7 at zero although the buffer held
  // 0xAA, so key_fill must clear the complen bytes itself.
  const struct {
    const char *what;
    void (*poke)(RawTable &);
    int16_t err;
    std::string want; // the complen bytes of key 1 when err is ERR_NONE
  } cases[] = {
      {"complen shorter than the field",
       [](RawTable &rt) { rt.keys[0].keysect->complen = 3; }, ERR_NONE, bytes({0x80, 0, 0})},
      {"elmlen past complen",
       [](RawTable &rt) {
         auto *p = reinterpret_cast<str_cla_keypart *>(rt.keys[0].keysect + 1);
         p->elmlen = 200; // the second component starts beyond the key
       },
       ERR_NONE, bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"elmlen 0 overlaps the components",
       [](RawTable &rt) { reinterpret_cast<str_cla_keypart *>(rt.keys[0].keysect + 1)->elmlen = 0; },
       ERR_NONE, bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"field runs past the record",
       [](RawTable &rt) { rt.d.hdr_field[0].length = 200; }, ERR_FILE_CORRUPTED, ""},
      {"foffset past the record",
       [](RawTable &rt) { rt.d.hdr_field[0].foffset = 0xFFFF; }, ERR_FILE_CORRUPTED, ""},
      {"undefined type writes nothing (zeroed)",
       [](RawTable &rt) { rt.d.hdr_field[0].fldtype = 9; }, ERR_NONE, std::string(8, '\0')},
      {"type 0", [](RawTable &rt) { rt.d.hdr_field[0].fldtype = 0; }, ERR_NONE, std::string(8, '\0')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TableMaker t(dir.dir());
    t.field("L", CLA_TYPE_LONG, 4).key("K", {1, 1}); // complen 8
    RawTable rt(t, false);
    c.poke(rt);
    std::string rec = t.blank(); // reclen 9: field bytes 0
    // 16 bytes beyond the unchanged key length act as a guard area.
    std::string key(8 + 16, '\xAA');
    // Read after the change, so that with complen 3 the guard area already starts at byte 3.
    const unsigned complen = rt.keys[0].keysect->complen;
    EXPECT_EQ(c.err, key_fill(&rt.d, 1, rec.data(), &key[0]));
    EXPECT_EQ(std::string(8 + 16 - complen, '\xAA'), key.substr(complen)) << "wrote past complen";
    if (c.err == ERR_NONE) {
      EXPECT_EQ(c.want, key.substr(0, complen));
    }
  }
}
