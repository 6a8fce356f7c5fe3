// DBField conversions over a fake file and field whose Get and Set copy the
// field's bytes, so every rule of the store and fetch tables is checked
// byte for byte without a table on disk.
#include "isamfile.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A file with one field of a given description (or none).
class FakeFile : public ISAMFile {
public:
  // Filled by the test before binding. Field numbers count from 1, so number n is element n - 1.
  std::vector<FieldDescriptor> fields;
  Boolean GetFieldDescriptor(FieldDescriptor *fd, uint16_t n) override {
    // Zero and numbers past the end are refused without touching *fd, which lets the binding test
    // check that a failed lookup keeps the old descriptor.
    if (n < 1 || n > fields.size()) return fail();
    *fd = fields[n - 1];
    return ok();
  }
  // Only the name is checked here, not whether the list has a field; number 1 still has to pass
  // GetFieldDescriptor.
  Boolean FieldByName(uint16_t *n, const char *s) override {
    if (std::strcmp(s, "AMOUNT") != 0) return fail();
    *n = 1;
    return ok();
  }
  // The remaining overrides exist because the class must be concrete. The Boolean ones refuse with
  // INTERNAL, so a conversion that came to rely on another file call would show up as an error.
  const char *GetErrorString() override { return ""; }
  Boolean KeyByName(uint16_t *, const char *) override { return fail(); }
  Boolean NameByField(char *, uint16_t, uint16_t) override { return fail(); }
  Boolean NameByKey(char *, uint16_t, uint16_t) override { return fail(); }
  Boolean GetKeyDescriptor(KeyDescriptor *, uint16_t) override { return fail(); }
  Boolean GetFileDescriptor(FileDescriptor *) override { return fail(); }
  Boolean GetRecordLen(uint16_t *) override { return fail(); }
  Boolean Open(const char *) override { return fail(); }
  Boolean Create(const char *) override { return fail(); }
  Boolean Close() override { return fail(); }
  Boolean SetFirst(uint16_t) override { return fail(); }
  Boolean SetLast(uint16_t) override { return fail(); }
  Boolean SetBefore(void *, uint16_t, uint32_t) override { return fail(); }
  Boolean SetAfter(void *, uint16_t, uint32_t) override { return fail(); }
  Boolean Get(void *, uint32_t, uint16_t) override { return fail(); }
  Boolean Next(void *) override { return fail(); }
  Boolean Previous(void *) override { return fail(); }
  Boolean Add(void *) override { return fail(); }
  Boolean Put(void *) override { return fail(); }
  Boolean Delete() override { return fail(); }
  Boolean FieldCount(uint16_t *) override { return fail(); }
  Boolean KeyCount(uint16_t *) override { return fail(); }
  Boolean GetMemo(void *, uint16_t) override { return fail(); }
  Boolean SetMemo(void *, uint16_t) override { return fail(); }

private:
  Boolean fail() {
    Error = INTERNAL;
    return FALSE;
  }
  // Success resets Error as well, so an earlier failure cannot be mistaken for the result of the
  // latest call.
  Boolean ok() {
    Error = NOERROR;
    return TRUE;
  }
};

// The field's bytes are the start of the record buffer; Get can be made to fail.
class FakeField : public DBField {
public:
  // While set, Get and Set refuse before copying, leaving both the record and the destination
  // buffer as they were.
  bool broken = false;
  Boolean Get(void *rec, void *addr) override {
    if (broken) return (Error = INTERNAL, FALSE);
    // Moves exactly the field's length with no conversion. What the tests see in the record is
    // therefore what DBField placed in its scratch buffer.
    std::memcpy(addr, rec, fd.Len);
    return (Error = NOERROR, TRUE);
  }
  Boolean Set(void *rec, const void *addr) override {
    if (broken) return (Error = INTERNAL, FALSE);
    std::memcpy(rec, addr, fd.Len);
    return (Error = NOERROR, TRUE);
  }
};

// A field bound to its own one-field file. The field keeps a pointer to the file, so file is
// declared first and destroyed last, and a copied Bound would still point at the original's file.
struct Bound {
  FakeFile file;
  FakeField field;
  Bound(DBTYPES t, uint16_t len, uint16_t prec = 0) {
    // The descriptor takes the number, length, digits after the point and type, in that order.
    file.fields.push_back({1, len, prec, t});
    EXPECT_TRUE(field.SetProperty(&file, 1));
  }
};

// Two lower-case digits a byte with single blanks between, so n bytes give 3n - 1 characters. Rows
// that expect a cut value rely on this: substr(0, 11) keeps four bytes, substr(0, 8) three and
// substr(0, 2) one.
std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02x", p[i]);
    s += (i ? " " : "") + std::string(t);
  }
  return s;
}

std::string text_hex(const char *s) { return hex(reinterpret_cast<const uint8_t *>(s), std::strlen(s)); }

// Shows the value as it lies in memory. The literal rows such as "78 56 34 12" expect the low byte
// first, so the tables assume a little-endian machine.
template <class T> std::string raw(T v) { return hex(reinterpret_cast<const uint8_t *>(&v), sizeof v); }

using Op = std::function<Boolean(DBField &, void *)>;
Op SetInt(int16_t v) { return [=](DBField &f, void *r) { return f.SetAsInt(r, v); }; }
Op SetLong(int32_t v) { return [=](DBField &f, void *r) { return f.SetAsLong(r, v); }; }
Op SetDouble(double v) { return [=](DBField &f, void *r) { return f.SetAsDouble(r, v); }; }
// Captures the pointer, not the text, so the argument must outlive the table; string literals do.
Op SetString(const char *v) { return [=](DBField &f, void *r) { return f.SetAsString(r, v); }; }
Op SetByte(uint8_t v) { return [=](DBField &f, void *r) { return f.SetAsByte(r, v); }; }
// The length argument is 0, yet the rows expect a full store: the field decides how much is read.
// The vector must therefore hold the field's whole length, or a complete double for a decimal or
// real field.
Op SetPtr(Bytes v) { return [=](DBField &f, void *r) { return f.SetAsPtr(r, v.data(), 0); }; }
Bytes bytes_of(double d) { Bytes b(8); std::memcpy(b.data(), &d, 8); return b; }

std::string fmt_f(double v) {
  // The longest text needed is the negative largest double, 317 characters and the terminator, so
  // 512 leaves room.
  std::vector<char> t(512);
  std::snprintf(t.data(), t.size(), "%f", v);
  return t.data();
}

// Chosen to overflow each integer size after the fraction is dropped. 10000000000 is 0x2540BE400:
// its low 32 bits are 1410065408, its low 16 bits 0xE400 or -7168, and its low byte 0.
const double kTenG = 1e10 + 0.7;

// Rows of the store table: the field, the operation, the stored bytes.
const struct StoreCase {
  // The type picks the conversion. Integers keep their low bytes, and doubles first lose their
  // fraction toward zero: 300.7 becomes 300, 0x12C, and a byte field stores 2c. NaN and 1e19,
  // which is beyond 64 bits, store zero in a long. A byte field given a string takes its first
  // character, so "7" stores 37 and not 07.
  DBTYPES type;
  // For decimals, len bytes hold 2 * len - 1 digits after a leading sign digit, and prec of them
  // follow the point. With 3 and 2, -1.5 becomes the digits 00150 behind sign 1, giving 10 01 50.
  // The value 1000 would need six digits, so zeros are stored.
  uint16_t len, prec;
  const char *what;
  // Run on a freshly bound field, so no row depends on what an earlier row left in the scratch
  // buffer.
  Op op;
  // Exactly len bytes in the form made by hex. String fields are filled up with blanks, while
  // memos and odd-length numeric fields are filled up with zero bytes, and whatever is too long
  // loses its end.
  std::string want;
} kStores[] = {
    {DBBYTE, 1, 0, "int -1", SetInt(-1), "ff"},
    {DBBYTE, 1, 0, "int 0x1234", SetInt(0x1234), "34"},
    {DBBYTE, 1, 0, "long", SetLong(0x12345678), "78"},
    {DBBYTE, 1, 0, "double -1.9", SetDouble(-1.9), "ff"},
    {DBBYTE, 1, 0, "double 300.7", SetDouble(300.7), "2c"},
    {DBBYTE, 1, 0, "string 7", SetString("7"), "37"},
    {DBBYTE, 1, 0, "string empty", SetString(""), "00"},
    {DBBYTE, 1, 0, "ptr", SetPtr({0xAB}), "ab"},
    {DBBYTE, 1, 0, "byte", SetByte(200), "c8"},
    {DBSTRING, 6, 0, "int", SetInt(-12), text_hex("-12   ")},
    {DBSTRING, 6, 0, "long 2000", SetLong(2000), text_hex("2000  ")},
    {DBSTRING, 6, 0, "long cut", SetLong(-1234567890), text_hex("-12345")},
    {DBSTRING, 6, 0, "double", SetDouble(1.5), text_hex("1.5000")},
    {DBSTRING, 6, 0, "string cut", SetString("ABCDEFGH"), text_hex("ABCDEF")},
    {DBSTRING, 6, 0, "string padded", SetString("AB"), text_hex("AB    ")},
    {DBSTRING, 6, 0, "ptr raw", SetPtr({'x', 'y', 0, 'z', 'z', 'z'}), "78 79 00 7a 7a 7a"},
    {DBSTRING, 6, 0, "byte", SetByte(200), text_hex("200   ")},
    // "%f" of the largest double is 316 characters: cut to the field
    {DBSTRING, 100, 0, "largest double", SetDouble(DBL_MAX), text_hex(fmt_f(DBL_MAX).substr(0, 100).c_str())},
    {DBSTRING, 400, 0, "largest double, padded", SetDouble(-DBL_MAX),
     text_hex((fmt_f(-DBL_MAX) + std::string(400 - fmt_f(-DBL_MAX).size(), ' ')).c_str())},
    {DBLONG, 4, 0, "int -1", SetInt(-1), "ff ff ff ff"},
    {DBLONG, 4, 0, "long", SetLong(0x12345678), "78 56 34 12"},
    {DBLONG, 4, 0, "double -1.9", SetDouble(-1.9), "ff ff ff ff"},
    {DBLONG, 4, 0, "double 2^32+5", SetDouble(4294967301.0), "05 00 00 00"},
    {DBLONG, 4, 0, "double 1e19", SetDouble(1e19), "00 00 00 00"},
    {DBLONG, 4, 0, "double nan", SetDouble(NAN), "00 00 00 00"},
    {DBLONG, 4, 0, "string 12abc", SetString("12abc"), "0c 00 00 00"},
    {DBLONG, 4, 0, "string abc", SetString("abc"), "00 00 00 00"},
    {DBLONG, 4, 0, "string  -7", SetString("  -7"), "f9 ff ff ff"},
    {DBLONG, 4, 0, "ptr", SetPtr({4, 3, 2, 1}), "04 03 02 01"},
    {DBLONG, 4, 0, "byte 200", SetByte(200), "c8 00 00 00"},
    {DBSHORT, 2, 0, "int", SetInt(-2), "fe ff"},
    {DBSHORT, 2, 0, "long 65537", SetLong(65537), "01 00"},
    {DBSHORT, 2, 0, "double -70000.5", SetDouble(-70000.5), "90 ee"},
    {DBSHORT, 2, 0, "string 65538", SetString("65538"), "02 00"},
    {DBSHORT, 2, 0, "ptr", SetPtr({2, 1}), "02 01"},
    {DBSHORT, 2, 0, "byte 200", SetByte(200), "c8 00"},
    // 3 bytes hold 5 digits, 2 of them after the point
    {DBDECIMAL, 3, 2, "int", SetInt(-3), "10 03 00"},
    {DBDECIMAL, 3, 2, "long", SetLong(123), "01 23 00"},
    {DBDECIMAL, 3, 2, "double", SetDouble(3.45), "00 03 45"},
    {DBDECIMAL, 3, 2, "double too big", SetDouble(1000), "00 00 00"},
    {DBDECIMAL, 3, 2, "string", SetString("-1.5"), "10 01 50"},
    {DBDECIMAL, 3, 2, "ptr double", SetPtr(bytes_of(2.25)), "00 02 25"},
    {DBDECIMAL, 3, 2, "byte", SetByte(7), "00 07 00"},
    {DBDECIMAL, 4, 0, "even length", SetLong(-1234567), "11 23 45 67"},
    {DBDECIMAL, 12, 0, "more digits than the filters hold", SetLong(5), hex(Bytes(12, 0).data(), 12)},
    {DBREAL, 8, 0, "int", SetInt(-1), raw(-1.0)},
    {DBREAL, 8, 0, "long", SetLong(-100000), raw(-100000.0)},
    {DBREAL, 8, 0, "double", SetDouble(0.1), raw(0.1)},
    {DBREAL, 8, 0, "string", SetString("2.5e3x"), raw(2500.0)},
    {DBREAL, 8, 0, "ptr", SetPtr(bytes_of(-0.5)), raw(-0.5)},
    {DBREAL, 8, 0, "byte", SetByte(200), raw(200.0)},
    {DBMEMO, 4, 0, "int", SetInt(0x0102), "02 01 00 00"},
    {DBMEMO, 4, 0, "long", SetLong(0x01020304), "04 03 02 01"},
    {DBMEMO, 4, 0, "double cut", SetDouble(-0.5), raw(-0.5).substr(0, 11)},
    {DBMEMO, 4, 0, "string", SetString("ab"), "61 62 00 00"},
    {DBMEMO, 4, 0, "ptr", SetPtr({9, 8, 7, 6}), "09 08 07 06"},
    {DBMEMO, 4, 0, "byte", SetByte(9), "09 00 00 00"},
    {DBMEMO, 1, 0, "memo shorter than a double", SetDouble(-0.5), raw(-0.5).substr(0, 2)},
    // numeric fields of unexpected length: the value's first bytes, cut or zero-padded
    {DBLONG, 2, 0, "long into 2 bytes", SetLong(0x12345678), "78 56"},
    {DBLONG, 8, 0, "long into 8 bytes", SetLong(-1), "ff ff ff ff 00 00 00 00"},
    {DBSHORT, 1, 0, "short into 1 byte", SetInt(0x0102), "02"},
    {DBBYTE, 2, 0, "byte into 2 bytes", SetByte(5), "05 00"},
    {DBREAL, 3, 0, "double into 3 bytes", SetDouble(-0.5), raw(-0.5).substr(0, 8)},
};

} // namespace

TEST(DBField, StoreRulesByTypeAndOperation) {
  for (const auto &c : kStores) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.len << ": " << c.what);
    Bound b(c.type, c.len, c.prec);
    // The 0xEE filling makes a byte that the store failed to write stand out, since neither blank
    // nor zero padding looks like it.
    Bytes rec(c.len + 4u, 0xEE);
    EXPECT_TRUE(c.op(b.field, rec.data()));
    EXPECT_EQ(b.field.GetError(), NOERROR);
    EXPECT_EQ(hex(rec.data(), c.len), c.want);
  }
}

namespace {

using Fetch = std::function<std::string(DBField &, void *)>;
// The fetch's own result is dropped here; the loop that runs the table checks GetError afterwards
// instead.
const Fetch AsInt = [](DBField &f, void *r) { int16_t v = 0; f.GetAsInt(r, &v); return std::to_string(v); };
const Fetch AsLong = [](DBField &f, void *r) { int32_t v = 0; f.GetAsLong(r, &v); return std::to_string(v); };
const Fetch AsByte = [](DBField &f, void *r) { uint8_t v = 0; f.GetAsByte(r, &v); return std::to_string(v); };
const Fetch AsDouble = [](DBField &f, void *r) {
  double v = 0;
  f.GetAsDouble(r, &v);
  char t[64];
  // Six significant digits keep the expected texts short: 10000000000.7 reads as 1e+10.
  std::snprintf(t, sizeof t, "%.6g", v);
  return std::string(t);
};
// The buffer is one byte larger than the room passed in and starts as zeros, so the text is
// terminated even if the fetch writes no zero itself.
Fetch AsString(uint16_t ln) {
  return [=](DBField &f, void *r) {
    std::vector<char> v(ln + 1u, 0);
    f.GetAsString(r, v.data(), ln);
    return std::string(v.data());
  };
}

// Leaves out the literal's terminator, because the number of bytes also becomes the field's length
// in the fetch table.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }
template <class T> Bytes le(T v) { Bytes b(sizeof v); std::memcpy(b.data(), &v, sizeof v); return b; }

// Rows of the fetch table: the field, its stored bytes, the operation, the result.
const struct FetchCase {
  // Narrowing keeps the low bits: the text 70000 read as an int gives 70000 - 65536 = 4464, and
  // decimal -123.45 read as a byte is cut to -123 and gives 256 - 123 = 133.
  DBTYPES type;
  uint16_t prec;
  // Its size is the field's length, so a row cannot state one that disagrees with its data.
  // Missing high bytes count as zero, not as sign: FF FF in a long field reads as 65535.
  Bytes stored;
  const char *what;
  Fetch op;
  // For strings, the smaller of the room and the field's length is the limit, and one place of it
  // is kept back. A 4-byte long holding 2000 therefore yields "200", and a 1-byte field yields
  // nothing.
  std::string want;
} kFetches[] = {
    {DBBYTE, 0, {200}, "int", AsInt, "200"},
    {DBBYTE, 0, {200}, "long", AsLong, "200"},
    {DBBYTE, 0, {200}, "double", AsDouble, "200"},
    {DBBYTE, 0, {200}, "byte", AsByte, "200"},
    {DBBYTE, 0, {200}, "string: room of Len 1 keeps nothing", AsString(20), ""},
    {DBSTRING, 0, text("  42x "), "int", AsInt, "42"},
    {DBSTRING, 0, text("70000 "), "int low 16 bits", AsInt, "4464"},
    {DBSTRING, 0, text("-70000"), "long", AsLong, "-70000"},
    {DBSTRING, 0, text("1.5e2 "), "double", AsDouble, "150"},
    {DBSTRING, 0, text("300   "), "byte low 8 bits", AsByte, "44"},
    {DBSTRING, 0, text("abc   "), "not a number", AsLong, "0"},
    {DBSTRING, 0, text("AB  \0\0"), "string clipped", AsString(10), "AB"},
    {DBLONG, 0, le<int32_t>(65537), "int low 16 bits", AsInt, "1"},
    {DBLONG, 0, le<int32_t>(65537), "long", AsLong, "65537"},
    {DBLONG, 0, le<int32_t>(-1), "byte", AsByte, "255"},
    {DBLONG, 0, le<int32_t>(-65537), "double", AsDouble, "-65537"},
    {DBLONG, 0, le<int32_t>(2000), "string: room of Len 4 keeps 3", AsString(20), "200"},
    {DBSHORT, 0, le<int16_t>(-2), "int", AsInt, "-2"},
    {DBSHORT, 0, le<int16_t>(-2), "long sign-extended", AsLong, "-2"},
    {DBSHORT, 0, le<int16_t>(-2), "byte", AsByte, "254"},
    {DBSHORT, 0, le<int16_t>(-2), "double", AsDouble, "-2"},
    {DBSHORT, 0, le<int16_t>(-2), "string", AsString(20), "-"},
    {DBDECIMAL, 2, {0x11, 0x23, 0x45}, "double", AsDouble, "-123.45"},
    {DBDECIMAL, 2, {0x11, 0x23, 0x45}, "int truncated", AsInt, "-123"},
    {DBDECIMAL, 2, {0x11, 0x23, 0x45}, "long", AsLong, "-123"},
    {DBDECIMAL, 2, {0x11, 0x23, 0x45}, "byte", AsByte, "133"},
    {DBDECIMAL, 2, {0x11, 0x23, 0x45}, "string", AsString(20), "-1"},
    {DBDECIMAL, 1, {0x00, 0x12, 0x34, 0x56}, "7 digits in 4 bytes", AsDouble, "12345.6"},
    {DBREAL, 0, le(kTenG), "int", AsInt, "-7168"},
    {DBREAL, 0, le(kTenG), "long", AsLong, "1410065408"},
    {DBREAL, 0, le(kTenG), "byte", AsByte, "0"},
    {DBREAL, 0, le(kTenG), "double", AsDouble, "1e+10"},
    {DBREAL, 0, le(1.5), "string: room of Len 8 keeps 7", AsString(20), "1.50000"},
    {DBMEMO, 0, {1, 2, 3, 4}, "int", AsInt, "513"},
    {DBMEMO, 0, {1, 2, 3, 4}, "long", AsLong, "67305985"},
    {DBMEMO, 0, {1, 2, 3, 4}, "byte", AsByte, "1"},
    {DBMEMO, 0, {'a', 'b', 0, 'c'}, "string up to the zero byte", AsString(20), "ab"},
    {DBMEMO, 0, {7}, "long from a 1-byte memo", AsLong, "7"},
    {DBLONG, 0, {0xFF, 0xFF}, "long from 2 bytes", AsLong, "65535"},
    {DBREAL, 0, {0, 0, 0}, "double from 3 bytes", AsDouble, "0"},
};

} // namespace

TEST(DBField, FetchRulesByTypeAndOperation) {
  for (const auto &c : kFetches) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ": " << c.what);
    Bound b(c.type, static_cast<uint16_t>(c.stored.size()), c.prec);
    // Works on a copy, so the comparison at the end of the loop can show that fetching left the
    // record alone.
    Bytes rec = c.stored;
    EXPECT_EQ(c.op(b.field, rec.data()), c.want);
    EXPECT_EQ(b.field.GetError(), NOERROR);
    EXPECT_EQ(rec, c.stored) << "a fetch changed the record";
  }
}

TEST(DBField, RoundTripsThroughTheStoredForm) {
  Bound s(DBSTRING, 6);
  // One buffer serves all three fields; six bytes cover the longest of them.
  Bytes rec(6);
  ASSERT_TRUE(s.field.SetAsLong(rec.data(), 2000));
  int32_t l = 0;
  EXPECT_TRUE(s.field.GetAsLong(rec.data(), &l));
  EXPECT_EQ(l, 2000);

  Bound b(DBBYTE, 1);
  // Text and number do not mirror each other in a byte field: the character 7 is stored as 0x37,
  // so it reads back as 55.
  ASSERT_TRUE(b.field.SetAsString(rec.data(), "7"));
  int16_t i = 0;
  EXPECT_TRUE(b.field.GetAsInt(rec.data(), &i));
  EXPECT_EQ(i, 55);

  Bound d(DBDECIMAL, 5, 3); // 9 digits
  // With 3 of the 9 digits after the point, 999999.999 is the largest value that fits and 0.001
  // the smallest step.
  for (double v : {-123456.789, 0.001, 999999.999, 0.0}) {
    ASSERT_TRUE(d.field.SetAsDouble(rec.data(), v));
    // Starts at 1, which is none of the values tried, so a fetch that wrote nothing would fail
    // even for 0.0.
    double back = 1;
    EXPECT_TRUE(d.field.GetAsDouble(rec.data(), &back));
    EXPECT_DOUBLE_EQ(back, v);
  }
}

TEST(DBField, GetAsStringRoomAndTerminator) {
  // AB and three blanks: with room 10 the copy is A, B and zero bytes up to
  // val[3] (Len - 1 characters); val[4] is not written; room 1 or 0 writes nothing
  Bound b(DBSTRING, 5);
  Bytes rec = text("AB   ");
  // Room 10 is more than the field's length, so the length sets the limit; with 1 and 0 the room
  // does.
  for (uint16_t ln : {10, 1, 0}) {
    SCOPED_TRACE(ln);
    char val[8];
    std::memset(val, 'x', sizeof val);
    EXPECT_TRUE(b.field.GetAsString(rec.data(), val, ln));
    // The length is given explicitly so that the zero bytes take part in the comparison. The final
    // x proves that writing stopped at Len - 1 characters.
    if (ln == 10) EXPECT_EQ(std::string(val, 5), std::string("AB\0\0x", 5));
    else EXPECT_EQ(std::string(val, 5), "xxxxx");
  }
}

TEST(DBField, GetAsPtrCopiesStoredBytes) {
  char val[8];
  Bound s(DBSTRING, 4);
  Bytes rec = text("AB  ");
  std::memset(val, 'x', sizeof val);
  // For a string field this follows the GetAsString rules: of four places three are written,
  // trailing blanks become zeros, and val[3] keeps its x.
  EXPECT_TRUE(s.field.GetAsPtr(rec.data(), val, 10));
  EXPECT_EQ(std::string(val, 4), std::string("AB\0x", 4));

  Bound d(DBDECIMAL, 3, 2);
  rec = {0x11, 0x23, 0x45};
  std::memset(val, 'x', sizeof val);
  // Other types are copied raw and cut to the room. No place is kept for a terminator, so both
  // bytes are data.
  EXPECT_TRUE(d.field.GetAsPtr(rec.data(), val, 2)); // room 2 of 3
  // The hex escape ends before the x because x is not a hex digit; a marker such as a or f would
  // be swallowed by it.
  EXPECT_EQ(std::string(val, 3), std::string("\x11\x23x", 3));

  Bound y(DBBYTE, 1);
  rec = {0x5A};
  std::memset(val, 'x', sizeof val);
  EXPECT_TRUE(y.field.GetAsPtr(rec.data(), val, 0)); // no room: nothing
  EXPECT_EQ(val[0], 'x');
  EXPECT_TRUE(y.field.GetAsPtr(rec.data(), val, 4));
  EXPECT_EQ(val[0], 0x5A);
  EXPECT_EQ(val[1], 'x');
}

// A field without a type accepts these calls and reports success, but neither the record nor the
// caller's variable changes. A TRUE result therefore does not prove that a value was moved.
TEST(DBField, NoTypeStoresAndFetchesNothing) {
  Bound b(DBNOTYPE, 4);
  Bytes rec(4, 0xEE);
  EXPECT_TRUE(b.field.SetAsLong(rec.data(), 5));
  EXPECT_TRUE(b.field.SetAsString(rec.data(), "5"));
  EXPECT_EQ(rec, Bytes(4, 0xEE));
  // 77 and "zz" are start values that a conversion of this record would not leave behind, so
  // finding them again shows that nothing was written.
  int32_t l = 77;
  char s[4] = "zz";
  EXPECT_TRUE(b.field.GetAsLong(rec.data(), &l));
  EXPECT_TRUE(b.field.GetAsString(rec.data(), s, 4));
  EXPECT_EQ(l, 77);
  EXPECT_STREQ(s, "zz");
}

TEST(DBField, FailedMovesAndUnboundFields) {
  Bound b(DBLONG, 4);
  Bytes rec = le<int32_t>(42);
  int32_t l = 0;
  ASSERT_TRUE(b.field.GetAsLong(rec.data(), &l)); // inbf now holds 42
  // The record now differs from the scratch buffer, so the 42 expected below can only come from
  // the earlier fetch.
  rec = le<int32_t>(7);
  b.field.broken = true;
  l = 0;
  // a failed Get still converts what the scratch last held
  EXPECT_FALSE(b.field.GetAsLong(rec.data(), &l));
  EXPECT_EQ(b.field.GetError(), INTERNAL);
  EXPECT_EQ(l, 42);
  // The refused Set happens after the conversion, yet the record keeps its 7. Callers must look at
  // the result, since the scratch buffer may already hold the new value.
  EXPECT_FALSE(b.field.SetAsLong(rec.data(), 1));
  EXPECT_EQ(rec, le<int32_t>(7));

  // Both directions are refused with INTERNAL before the record is touched.
  FakeField loose; // never bound: no scratch, refused
  EXPECT_FALSE(loose.SetAsLong(rec.data(), 1));
  EXPECT_FALSE(loose.GetAsLong(rec.data(), &l));
  EXPECT_EQ(loose.GetError(), INTERNAL);
  EXPECT_EQ(rec, le<int32_t>(7));
}

TEST(DBField, BindingByNumberAndName) {
  FakeFile f;
  f.fields.push_back({1, 4, 0, DBLONG});
  FakeField fld;
  // Binding by name asks the file for the number and then for the descriptor, so both lookups have
  // to succeed.
  ASSERT_TRUE(fld.SetProperty(&f, "AMOUNT"));
  EXPECT_EQ(fld.fd.Len, 4);
  EXPECT_EQ(fld.fl, &f);
  // Kept to show that a failed rebinding leaves the same buffer in place instead of freeing or
  // replacing it.
  uint8_t *scratch = fld.inbf;
  // a field the file does not have: FALSE, the file's error, old binding kept
  EXPECT_FALSE(fld.SetProperty(&f, 2));
  EXPECT_EQ(fld.GetError(), INTERNAL);
  EXPECT_EQ(fld.inbf, scratch);
  EXPECT_EQ(fld.fd.Type, DBLONG);
  // Fails one step earlier than number 2 did, at the name lookup, and with the same effect.
  EXPECT_FALSE(fld.SetProperty(&f, "NOPE"));
  EXPECT_EQ(fld.GetError(), INTERNAL);
  // A null file is different from an unknown field: the call also fails, but it clears the file
  // pointer, so the field no longer refers to its old file.
  EXPECT_FALSE(fld.SetProperty(nullptr, 1));
  EXPECT_EQ(fld.fl, nullptr);
}
