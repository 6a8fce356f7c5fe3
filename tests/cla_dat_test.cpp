// Day numbers and time numbers: the two ranges (encode 1802..2999, decode
// 1801-01-01..2099-12-30), leap years, and the calendar helpers.
#include "clalib.h"

#include <gtest/gtest.h>

// Runs tables of valid dates and times through encode and back through decode, then feeds both
// directions values just outside their ranges. Refusal cases seed the output with a marker value,
// such as 12345 or 7/7/7, and expect it to survive the error. Day numbers run consecutively from 4
// for 1801-01-01, so 1802-01-01 is 4 + 365 = 369.
static const struct {
  int16_t y, m, d;
  uint32_t day;
} kDays[] = {
    {1802, 1, 1, 369},     {1899, 12, 30, 36161}, {1970, 1, 1, 61730},
    {1996, 2, 29, 71285},  {2000, 1, 1, 72687},   {2000, 2, 29, 72746},
    {2099, 12, 30, 109210}, {2999, 12, 31, 437929},
};

TEST(ClaDate, EncodesAndDecodesBack) {
  for (const auto &c : kDays) {
    SCOPED_TRACE(c.y);
    str_cla_date d{c.y, c.m, c.d};
    uint32_t n = 0;
    EXPECT_EQ(cla_date_encode(&d, &n), ERR_NONE);
    EXPECT_EQ(n, c.day);
    str_cla_date back{};
    // The encode range is wider than the decode range: 2999-12-31 encodes to 437929, yet that
    // number must be refused here because decoding ends at 109210.
    EXPECT_EQ(cla_date_decode(&back, n), c.day <= 109210 ? ERR_NONE : ERR_INVALID_DATE);
    if (c.day <= 109210) {
      EXPECT_EQ(back.year, c.y);
      EXPECT_EQ(back.month, c.m);
      EXPECT_EQ(back.day, c.d);
    }
  }
}

TEST(ClaDate, DecodeRangeIs1801To30December2099) {
  str_cla_date d{};
  EXPECT_EQ(cla_date_decode(&d, 4), ERR_NONE);
  EXPECT_EQ(d.year, 1801);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 1);
  // 3 and 109211 sit directly outside the limits 4 and 109210; the largest uint32_t would show up
  // a check done in signed arithmetic.
  for (uint32_t bad : {0u, 3u, 109211u, 0xFFFFFFFFu}) {
    str_cla_date keep{7, 7, 7};
    EXPECT_EQ(cla_date_decode(&keep, bad), ERR_INVALID_DATE) << bad;
    EXPECT_EQ(keep.year, 7);
  }
  EXPECT_EQ(cla_date_decode(nullptr, 100), ERR_INVALID_POINTER);
}

// 1801-06-01 has a day number that decodes, but encoding starts at 1802. Year 96 is refused as
// written, although date_encode takes it as 1996.
static const str_cla_date kBadDates[] = {
    {1997, 2, 29}, {1900, 2, 29}, {1801, 6, 1}, {3000, 1, 1}, {1996, 4, 31},
    {1996, 13, 1}, {1996, 0, 1},  {1996, 1, 0}, {96, 1, 1},
};

TEST(ClaDate, EncodeRefusesInvalidDates) {
  for (const auto &c : kBadDates) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    uint32_t n = 12345;
    EXPECT_EQ(is_date_valid(&c), 0);
    EXPECT_EQ(cla_date_encode(&c, &n), ERR_INVALID_DATE);
    EXPECT_EQ(n, 12345u);
  }
  str_cla_date ok{2000, 2, 29};
  uint32_t n;
  EXPECT_EQ(cla_date_encode(nullptr, &n), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_date_encode(&ok, nullptr), ERR_INVALID_POINTER);
}

TEST(ClaDate, CalendarHelpers) {
  uint32_t jd = 0, jd96 = 0;
  EXPECT_EQ(date_encode(96, 1, 1, &jd), 0);
  EXPECT_EQ(date_encode(1996, 1, 1, &jd96), 0);
  EXPECT_EQ(jd, jd96);
  // These helpers use Julian day numbers, not the day numbers above: 2450084 plus the 1461 days of
  // 1996 to 1999 gives 2451545, which decodes to 2000-01-01 below.
  EXPECT_EQ(jd96, 2450084u);
  jd = 5;
  EXPECT_EQ(date_encode(1996, 4, 31, &jd), -1);
  EXPECT_EQ(date_encode(1996, 13, 1, &jd), -1);
  EXPECT_EQ(jd, 5u);
  int16_t y, m, d;
  EXPECT_EQ(date_decode(&y, &m, &d, 2451545), 0);
  EXPECT_EQ(y, 2000);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(day_in_month(0, 1996), 0);
  EXPECT_EQ(day_in_month(13, 1996), 0);
  EXPECT_EQ(day_in_month(2, 1996), 29);
  EXPECT_EQ(day_in_month(2, 1900), 28);
  EXPECT_EQ(day_in_month(2, 2000), 29);
  EXPECT_EQ(day_in_month(12, 1999), 31);
  EXPECT_EQ(is_leap_year(2024), 1);
  EXPECT_EQ(is_leap_year(2100), 0);
  // The table is indexed from 0 and holds the common-year length, so February is entry 1 with 28
  // even though day_in_month answers 29 for 1996.
  EXPECT_EQ(DaysInMonth[1], 28);
}

// A time number is the hundredths since midnight plus 1: 12:34:56.78 is 4320000 + 204000 + 5600 +
// 78 + 1 = 4529679. Midnight is therefore 1, which leaves 0 outside the range.
static const struct {
  int16_t h, m, s, hs;
  int32_t n;
} kTimes[] = {
    {0, 0, 0, 0, 1}, {1, 0, 0, 0, 360001}, {23, 59, 59, 99, 8640000}, {12, 34, 56, 78, 4529679},
};

TEST(ClaTime, EncodesAndDecodesBack) {
  for (const auto &c : kTimes) {
    SCOPED_TRACE(c.n);
    str_cla_time t{c.h, c.m, c.s, c.hs};
    int32_t n = 0;
    EXPECT_EQ(cla_time_encode(&t, &n), ERR_NONE);
    EXPECT_EQ(n, c.n);
    str_cla_time back{};
    EXPECT_EQ(cla_time_decode(&back, n), ERR_NONE);
    EXPECT_EQ(back.hour, c.h);
    EXPECT_EQ(back.min, c.m);
    EXPECT_EQ(back.sec, c.s);
    EXPECT_EQ(back.hundreds, c.hs);
  }
}

TEST(ClaTime, RefusesOutOfRange) {
  for (int32_t bad : {0, -1, 8640001}) {
    str_cla_time keep{9, 9, 9, 9};
    EXPECT_EQ(cla_time_decode(&keep, bad), ERR_INVALID_TIME) << bad;
    EXPECT_EQ(keep.hour, 9);
  }
  // Each row puts a single field one step outside its limits, so no other field can account for
  // the refusal.
  const str_cla_time bad[] = {{24, 0, 0, 0}, {12, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 100},
                              {-1, 0, 0, 0}};
  for (const auto &t : bad) {
    int32_t n = 77;
    EXPECT_EQ(is_time_valid(&t), 0);
    EXPECT_EQ(cla_time_encode(&t, &n), ERR_INVALID_TIME);
    EXPECT_EQ(n, 77);
  }
  int32_t n;
  EXPECT_EQ(cla_time_encode(nullptr, &n), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_time_decode(nullptr, 1), ERR_INVALID_POINTER);
}
