/*
** cla_dat.cpp: day numbers and time numbers. A day number is the Julian day
** minus CLA_DATE_MAGIC (day 4 is 1 January 1801); a time number is 1 plus
** the hundredths of a second since midnight, 0 meaning no time. The calendar
** conversion is the classic Julian day algorithm, in 32-bit arithmetic.
*/
#include "cla_int.h"

#include <ctime>

namespace {

/* Products wrap in 32 bits as the format's long arithmetic does. */
inline int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

const uint32_t kFirstDay = 4;      /* 1 January 1801 */
const uint32_t kLastDay = 109210;  /* 30 December 2099 */
const int32_t kLastTime = 8640000; /* 23:59:59.99 */

} // namespace

extern "C" {

const uint8_t DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int16_t is_leap_year(int16_t year) {
  return static_cast<int16_t>((year % 4 == 0 && year % 100 != 0) || year % 400 == 0);
}

int16_t day_in_month(int16_t m, int16_t y) {
  if (m < 1 || m > 12) return 0;
  return static_cast<int16_t>(DaysInMonth[m - 1] + (m == 2 && is_leap_year(y) ? 1 : 0));
}

/* Encodable dates lie in the years 1802..2999. */
int16_t is_date_valid(const str_cla_date *pd) {
  if (!pd) return 0;
  if (pd->year <= 1801 || pd->year >= 3000) return 0;
  return static_cast<int16_t>(pd->day >= 1 && pd->day <= day_in_month(pd->month, pd->year));
}

int16_t is_time_valid(const str_cla_time *pt) {
  if (!pt) return 0;
  return static_cast<int16_t>(pt->hour >= 0 && pt->hour < 24 && pt->min >= 0 && pt->min < 60 &&
                              pt->sec >= 0 && pt->sec < 60 && pt->hundreds >= 0 &&
                              pt->hundreds < 100);
}

/* Julian day number of y-m-d through *pd; -1 (nothing stored) for a day that
** does not exist. Years below 100 are read as 1900..1999. */
int16_t date_encode(int16_t y, int16_t m, int16_t d, uint32_t *pd) {
  int32_t yy = y, mm = m;
  if (yy < 100) yy += 1900;
  if (!pd || d < 1 || d > day_in_month(m, static_cast<int16_t>(yy))) return -1;
  if (mm > 2) {
    mm -= 3;
  } else {
    mm += 9;
    yy -= 1;
  }
  int32_t century = yy / 100;
  int32_t ya = yy - 100 * century;
  int32_t jd = mul32(146097, century) / 4 + mul32(1461, ya) / 4 + (153 * mm + 2) / 5;
  jd = add32(jd, d + 1721119);
  *pd = static_cast<uint32_t>(jd);
  return 0;
}

int16_t date_decode(int16_t *Y, int16_t *M, int16_t *D, uint32_t pd) {
  if (!Y || !M || !D) return ERR_INVALID_POINTER;
  int32_t j = static_cast<int32_t>(pd - 1721119u);
  int32_t y = add32(mul32(4, j), -1) / 146097;
  j = add32(add32(mul32(4, j), -1), -mul32(146097, y));
  int32_t d = j / 4;
  j = add32(mul32(4, d), 3) / 1461;
  d = add32(add32(mul32(4, d), 3), -mul32(1461, j));
  d = (d + 4) / 4;
  int32_t m = add32(mul32(5, d), -3) / 153;
  d = add32(add32(mul32(5, d), -3), -mul32(153, m));
  d = (d + 5) / 5;
  y = add32(mul32(100, y), j);
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    y += 1;
  }
  *Y = static_cast<int16_t>(y);
  *M = static_cast<int16_t>(m);
  *D = static_cast<int16_t>(d);
  return 0;
}

int16_t cla_date_encode(const str_cla_date *pd, uint32_t *pxd) {
  if (!pd || !pxd) return ERR_INVALID_POINTER;
  uint32_t jd;
  if (!is_date_valid(pd) || date_encode(pd->year, pd->month, pd->day, &jd) != 0)
    return ERR_INVALID_DATE;
  *pxd = jd - CLA_DATE_MAGIC;
  return ERR_NONE;
}

/* Decodes days 4..109210 (1801-01-01 .. 2099-12-30); *pd is untouched on error. */
int16_t cla_date_decode(str_cla_date *pd, uint32_t xd) {
  if (!pd) return ERR_INVALID_POINTER;
  if (xd < kFirstDay || xd > kLastDay) return ERR_INVALID_DATE;
  return date_decode(&pd->year, &pd->month, &pd->day, xd + CLA_DATE_MAGIC);
}

int16_t cla_time_encode(const str_cla_time *pt, int32_t *pxt) {
  if (!pt || !pxt) return ERR_INVALID_POINTER;
  if (!is_time_valid(pt)) return ERR_INVALID_TIME;
  *pxt = ((static_cast<int32_t>(pt->hour) * 60 + pt->min) * 60 + pt->sec) * 100 + pt->hundreds + 1;
  return ERR_NONE;
}

/* Decodes 1..8640000; *pt is untouched on error. */
int16_t cla_time_decode(str_cla_time *pt, int32_t xt) {
  if (!pt) return ERR_INVALID_POINTER;
  if (xt < 1 || xt > kLastTime) return ERR_INVALID_TIME;
  int32_t v = xt - 1;
  pt->hundreds = static_cast<int16_t>(v % 100);
  v /= 100;
  pt->sec = static_cast<int16_t>(v % 60);
  v /= 60;
  pt->min = static_cast<int16_t>(v % 60);
  pt->hour = static_cast<int16_t>(v / 60);
  return ERR_NONE;
}

int16_t cla_now_encode(uint32_t *pxd, int32_t *pxt) {
  if (!pxd || !pxt) return ERR_INVALID_POINTER;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  const str_cla_date day{static_cast<int16_t>(tm.tm_year + 1900), static_cast<int16_t>(tm.tm_mon + 1),
                         static_cast<int16_t>(tm.tm_mday)};
  const str_cla_time at{static_cast<int16_t>(tm.tm_hour), static_cast<int16_t>(tm.tm_min),
                        static_cast<int16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec), 0};
  const int16_t err = cla_date_encode(&day, pxd);
  return err != ERR_NONE ? err : cla_time_encode(&at, pxt);
}

} // extern "C"
