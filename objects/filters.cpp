/*
** filters.cpp: packed decimals, padded text, upper case and the day and time
** numbers of CLA records. Pure functions over their arguments (the time
** functions also read the clock and the C library's time zone).
*/
#include "filters.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Bytes of a packed decimal of n digits. */
inline unsigned dec_bytes(unsigned n) { return n / 2 + 1; }

inline unsigned nibble(const unsigned char *d, unsigned i) {
  return (i & 1) ? (d[i / 2] & 0x0Fu) : (d[i / 2] >> 4);
}

/* Day number of a proleptic Gregorian date (day 61730 = 1970-01-01); the
** month may lie outside 0..11 and the day outside the month. */
int64_t day_number(int64_t year, int64_t mon0, int64_t mday) {
  year += mon0 / 12;
  mon0 %= 12;
  if (mon0 < 0) {
    mon0 += 12;
    --year;
  }
  /* days from civil date, counted from 1970-01-01 */
  const int64_t y = year - (mon0 < 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (mon0 + 10) % 12; /* March = 0 */
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (mday - 1) + 61730;
}

} // namespace

double Dec2Double(const unsigned char *d, unsigned char n, unsigned char m) {
  if (d == nullptr || n == 0 || n > CLA_DEC_MAX_DIGITS) return 0.0;
  /* sign, n digits, point, terminator: 20 bytes at most */
  char text[CLA_DEC_MAX_DIGITS + 3];
  unsigned len = 0, digits = 0;
  const unsigned odd = n & 1u;
  /* nibble index of the sign: 0 for odd n, 1 (after the filler) for even n */
  const unsigned sign_at = odd ? 0 : 1;
  if (nibble(d, sign_at) != 0) text[len++] = '-';
  unsigned i = sign_at + 1;
  if (odd) {
    /* the first byte's digit is never preceded by the point, so with m = n
    ** the digits read as a whole number */
    text[len++] = static_cast<char>('0' + nibble(d, i++));
    ++digits;
  }
  for (; digits < n; ++i, ++digits) {
    if (digits == static_cast<unsigned>(n) - m) text[len++] = '.';
    text[len++] = static_cast<char>('0' + nibble(d, i));
  }
  text[len] = '\0';
  return std::strtod(text, nullptr);
}

unsigned char *Double2Dec(unsigned char *d, unsigned char n, unsigned char m, double x) {
  if (d == nullptr || n == 0) return d;
  const unsigned nb = dec_bytes(n);
  std::memset(d, 0, nb);
  if (n > CLA_DEC_MAX_DIGITS || m > n || !std::isfinite(x)) return d;

  /* "%n.mf": rounded to m decimals, at least n wide; a finite double needs
  ** at most 309 digits before the point */
  char text[400];
  const int w = std::snprintf(text, sizeof text, "%*.*f", n, m, x);
  if (w < 0 || static_cast<unsigned>(w) >= sizeof text) return d;
  const bool neg = std::strchr(text, '-') != nullptr;

  unsigned char dig[CLA_DEC_MAX_DIGITS] = {0};
  unsigned count = 0;
  bool leading = true;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') continue;
    if (leading && *p == '0') continue; /* leading zeros need no position */
    leading = false;
    if (count == n) return d; /* too many digits: the value does not fit */
    dig[count++] = static_cast<unsigned char>(*p - '0');
  }
  /* right-align the digits in the n positions */
  unsigned char pos[CLA_DEC_MAX_DIGITS] = {0};
  std::memcpy(pos + (n - count), dig, count);

  const unsigned odd = n & 1u;
  unsigned k = odd ? 0 : 1; /* nibble index of the sign */
  d[k / 2] = static_cast<unsigned char>(d[k / 2] | ((neg ? 1u : 0u) << ((k & 1) ? 0 : 4)));
  for (unsigned j = 0; j < n; ++j) {
    ++k;
    d[k / 2] = static_cast<unsigned char>(d[k / 2] | (pos[j] << ((k & 1) ? 0 : 4)));
  }
  return d;
}

char *Clip(char *cstr, const char *clastr, uint16_t len) {
  cstr[len] = '\0';
  bool trailing = true;
  for (unsigned i = len; i-- > 0;) {
    const char c = clastr[i];
    if (trailing && (c == ' ' || c == '\0')) {
      cstr[i] = '\0';
    } else {
      trailing = false;
      cstr[i] = c;
    }
  }
  return cstr;
}

char *UnClip(const char *cstr, char *clastr, uint16_t len) {
  std::memset(clastr, ' ', len);
  std::memcpy(clastr, cstr, strnlen(cstr, len));
  return clastr;
}

unsigned char *RusUpr(unsigned char *bf) {
  for (unsigned char *p = bf; *p; ++p) {
    const unsigned c = *p;
    if (c >= 'a' && c <= 'z') *p = static_cast<unsigned char>(c - 0x20);
    else if (c >= 0xA0 && c <= 0xAF) *p = static_cast<unsigned char>(c - 0x20);
    else if (c >= 0xE0 && c <= 0xEF) *p = static_cast<unsigned char>(c - 0x50);
  }
  return bf;
}

uint32_t Tm2Time(const std::tm *t) {
  /* unsigned arithmetic: wraps in 32 bits like the stored values do */
  return (static_cast<uint32_t>(t->tm_hour) * 3600u + static_cast<uint32_t>(t->tm_min) * 60u +
          static_cast<uint32_t>(t->tm_sec)) *
         100u;
}

uint32_t Tm2Date(std::tm *t) {
  /* mktime normalises the record as a local time; the date is then read from
  ** its fields, so zones east of UTC get their own local date too */
  std::mktime(t);
  return static_cast<uint32_t>(day_number(t->tm_year + int64_t{1900}, t->tm_mon, t->tm_mday));
}

std::tm *WORD2Tm(uint32_t d, uint32_t tt) {
  const uint32_t secs = (d - 61730u) * 86400u + tt / 100u;
  const std::time_t v = static_cast<std::time_t>(secs);
  return std::gmtime(&v);
}

namespace {
std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  if (const std::tm *p = std::localtime(&now)) t = *p;
  return t;
}
} // namespace

uint32_t Today() {
  std::tm t = local_now();
  return Tm2Date(&t);
}

uint32_t Clock() {
  std::tm t = local_now();
  return Tm2Time(&t);
}
