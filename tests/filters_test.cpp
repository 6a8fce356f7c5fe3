// Value filters: packed decimals both ways, padded text, upper case, and
// the day and time numbers.
#include "filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const Bytes &b) {
  std::string s;
  char t[4];
  for (unsigned char c : b) {
    std::snprintf(t, sizeof t, "%02x ", c);
    s += t;
  }
  return s;
}

// Packed layouts that hold the value exactly: read and written both ways.
const struct {
  unsigned char n, m;
  double v;
  Bytes bytes;
} kDecimals[] = {
    {5, 2, 123.45, {0x01, 0x23, 0x45}},
    {5, 2, -123.45, {0x11, 0x23, 0x45}},
    {5, 2, 3.45, {0x00, 0x03, 0x45}},
    {5, 2, -3.45, {0x10, 0x03, 0x45}},
    {5, 2, 0.0, {0x00, 0x00, 0x00}},
    {4, 1, 123.4, {0x00, 0x12, 0x34}},
    {4, 1, -123.4, {0x01, 0x12, 0x34}},
    {4, 0, 1234, {0x00, 0x12, 0x34}},
    {1, 0, 7, {0x07}},
    {1, 0, -7, {0x17}},
    {2, 2, 0.25, {0x00, 0x25}},
    {17, 0, 1234567890123456.0, {0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56}},
    {17, 2, -12345678901234.56, {0x10, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56}},
    // "-0.50000000000000000" is 20 characters, its leading 0 needs no digit
    {17, 17, 0.5, {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {17, 17, -0.5, {0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {7, 2, -99999.99, {0x19, 0x99, 0x99, 0x99}},
};

} // namespace

TEST(Filters, PackedDecimalsBothWays) {
  for (const auto &c : kDecimals) {
    SCOPED_TRACE(testing::Message() << int(c.n) << "." << int(c.m) << " " << c.v);
    Bytes out(c.bytes.size() + 2, 0xEE);
    EXPECT_EQ(Double2Dec(out.data(), c.n, c.m, c.v), out.data());
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + c.bytes.size())), hex(c.bytes));
    EXPECT_EQ(out[c.bytes.size()], 0xEE) << "wrote past n/2 + 1 bytes";
    if (c.n == 17 && c.m == 17) continue; // odd n, m = n: read as a whole number
    EXPECT_DOUBLE_EQ(Dec2Double(c.bytes.data(), c.n, c.m), c.v);
  }
}

TEST(Filters, DecimalReadQuirks) {
  const unsigned char b[] = {0x00, 0x12, 0x34};
  // odd n with m = n: the point would precede the first byte's digit, which
  // is never tested, so the digits read as a whole number
  EXPECT_DOUBLE_EQ(Dec2Double(b, 5, 5), 1234);
  // any sign nibble other than 0 is negative
  const unsigned char neg[] = {0x90, 0x03, 0x45};
  EXPECT_DOUBLE_EQ(Dec2Double(neg, 5, 2), -3.45);
  // a nibble above 9 ends the number there
  const unsigned char bad[] = {0x01, 0x2F, 0x45};
  EXPECT_DOUBLE_EQ(Dec2Double(bad, 5, 2), 12);
  // rounding to m decimals
  unsigned char d[3];
  Double2Dec(d, 5, 2, 1.006);
  EXPECT_DOUBLE_EQ(Dec2Double(d, 5, 2), 1.01);
}

TEST(Filters, DecimalsThatDoNotFitAreRefused) {
  // more digits before the point than n - m, non-finite values, m above n,
  // and n above 17 all write zeros (and never more than n/2 + 1 bytes)
  const struct {
    unsigned char n, m;
    double v;
  } cases[] = {{5, 2, 1000.0}, {5, 2, -1000.0}, {3, 0, 1e300}, {4, 1, NAN}, {4, 1, INFINITY},
               {3, 4, 1.0},    {18, 0, 1.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.n) << "." << int(c.m) << " " << c.v);
    Bytes out(c.n / 2 + 3, 0xEE);
    Double2Dec(out.data(), c.n, c.m, c.v);
    for (unsigned i = 0; i < c.n / 2 + 1u; ++i) EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[c.n / 2 + 1], 0xEE);
  }
  unsigned char one = 0xEE;
  Double2Dec(&one, 0, 0, 5.0); // no digits: nothing is written
  EXPECT_EQ(one, 0xEE);
  const unsigned char big[16] = {0x01, 0x23};
  EXPECT_EQ(Dec2Double(big, 18, 0), 0.0);
  EXPECT_EQ(Dec2Double(big, 0, 0), 0.0);
}

TEST(Filters, ClipAndUnClip) {
  const struct {
    const char *in;
    std::string out;
  } clips[] = {{"AB  ", "AB"}, {"  AB", "  AB"}, {"A B ", "A B"}, {"    ", ""}, {"AB\0\0", "AB"},
               {"A\0B ", "A"}};
  for (const auto &c : clips) {
    char buf[5];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Clip(buf, c.in, 4), buf);
    EXPECT_EQ(std::string(buf), c.out) << c.in;
  }
  char pad[6] = "xxxxx";
  EXPECT_EQ(UnClip("ABCDEF", pad, 4), pad);
  EXPECT_EQ(std::string(pad, 5), "ABCDx"); // cut, no terminator
  UnClip("AB", pad, 4);
  EXPECT_EQ(std::string(pad, 5), "AB  x");
  UnClip("", pad, 4);
  EXPECT_EQ(std::string(pad, 5), "    x");
}

TEST(Filters, RusUprUpperCasesAsciiAndCp866Cyrillic) {
  unsigned char s[] = "abc xyz ABC 09{}";
  EXPECT_EQ(RusUpr(s), s);
  EXPECT_STREQ(reinterpret_cast<char *>(s), "ABC XYZ ABC 09{}");
  // lower-case Cyrillic 0xA0..0xAF and 0xE0..0xEF become 0x80..0x9F; the
  // capitals, pseudo-graphics (0xB0..0xDF) and 0xF0.. stay
  unsigned char c[] = {0xA0, 0xAF, 0xE0, 0xEF, 0x80, 0x9F, 0xB0, 0xDF, 0xF0, 0xF1, 0xFF, 0};
  RusUpr(c);
  const unsigned char want[] = {0x80, 0x8F, 0x90, 0x9F, 0x80, 0x9F, 0xB0, 0xDF, 0xF0, 0xF1, 0xFF, 0};
  EXPECT_EQ(0, std::memcmp(c, want, sizeof want));
}

namespace {

#ifdef _WIN32
void setenv(const char *name, const char *value, int) { _putenv_s(name, value); }
void unsetenv(const char *name) { _putenv_s(name, ""); }
void tzset() { _tzset(); }
#endif

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
public:
  explicit ZoneGuard(const char *tz) {
    if (const char *old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

std::tm at(int y, int mon, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return t;
}

} // namespace

TEST(Filters, TimeOfDayInHundredths) {
  std::tm t = at(2000, 1, 1, 1, 0, 0);
  EXPECT_EQ(Tm2Time(&t), 360000u);
  t = at(2000, 1, 1, 23, 59, 59);
  EXPECT_EQ(Tm2Time(&t), 8639900u);
}

TEST(Filters, DayNumbersBackAndForth) {
  std::tm *t = WORD2Tm(61730, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->tm_year, 70);
  EXPECT_EQ(t->tm_mon, 0);
  EXPECT_EQ(t->tm_mday, 1);
  EXPECT_EQ(t->tm_hour + t->tm_min + t->tm_sec, 0);
  t = WORD2Tm(61731, 360000);
  EXPECT_EQ(t->tm_mday, 2);
  EXPECT_EQ(t->tm_hour, 1);
  EXPECT_EQ(t->tm_min, 0);

  // the local date, in zones west of, at and east of UTC
  for (const char *tz : {"UTC", "EST5", "UTC+11", "UTC-3", "UTC-14"}) {
    SCOPED_TRACE(tz);
    ZoneGuard g(tz);
    for (int h : {0, 1, 12, 23}) {
      std::tm d = at(1970, 1, 2, h, 59, 59);
      EXPECT_EQ(Tm2Date(&d), 61731u) << h;
    }
    std::tm n = at(1970, 1, 1, 0, 0, 0);
    EXPECT_EQ(Tm2Date(&n), 61730u);
    std::tm y2k = at(2000, 2, 29, 23, 0, 0);
    EXPECT_EQ(Tm2Date(&y2k), 61730u + 11016u);
    std::tm norm = at(2000, 2, 30, 0, 0, 0); // normalised like mktime: 1 March
    EXPECT_EQ(Tm2Date(&norm), 61730u + 11017u);
    EXPECT_EQ(norm.tm_mon, 2);
    EXPECT_EQ(norm.tm_mday, 1);
  }
}

TEST(Filters, TodayAndClockAgreeWithTheLocalClock) {
  const std::time_t now = std::time(nullptr);
  std::tm lt = *std::localtime(&now);
  const uint32_t today = Today();
  // a midnight between the two reads moves it by one at most
  EXPECT_LE(today - Tm2Date(&lt), 1u);
  EXPECT_LT(Clock(), 8640000u);
  std::tm *back = WORD2Tm(today, 0);
  EXPECT_EQ(back->tm_year, lt.tm_year);
}
