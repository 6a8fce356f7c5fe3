/*
** values.cpp: text forms of stored values (see values.h).
*/
#include "values.h"

#include "clalib.h"

#include <charconv>
#include <cstdio>

namespace cla {

void format_real(double v, std::string &out) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

/* Nibble k (from 0) of a packed decimal, the high nibble of a byte first. */
inline unsigned nibble(const uint8_t *p, size_t k) {
  return (k & 1u) ? (p[k >> 1] & 0x0Fu) : (p[k >> 1] >> 4);
}

/* Where the sign and the digits of a packed decimal lie: a field of len
** bytes holds a sign nibble (nonzero means negative) and then 2*len - 1
** digit nibbles, whatever its declared digit count (a count that is even
** only leaves the first digit zero). The object layer reads decimals the
** same way, so both give one value for the same bytes. */
struct Layout {
  size_t sign, ndig; /* digits are nibbles sign + 1 .. sign + ndig */
};

inline Layout layout(size_t len) { return {0, 2 * len - 1}; }

} // namespace

unsigned decimal_digits(size_t len) { return len == 0 ? 0 : static_cast<unsigned>(layout(len).ndig); }

bool format_decimal(const uint8_t *p, size_t len, unsigned decdec, std::string &out) {
  if (len == 0) return false;
  const Layout lay = layout(len);
  const size_t ndig = lay.ndig;
  auto dig = [&](size_t k) { return nibble(p, lay.sign + 1 + k); }; /* k from 0 */
  for (size_t k = 0; k < ndig; ++k)
    if (dig(k) > 9) return false;

  /* Digit j (from 0, most significant first) of a number padded with
  ** leading zeros when there are more places than stored digits. */
  const size_t total = ndig > decdec ? ndig : decdec;
  const size_t pad = total - ndig;
  auto digit = [&](size_t j) -> char { return j < pad ? '0' : static_cast<char>('0' + dig(j - pad)); };
  const size_t intlen = total - decdec;

  std::string text;
  size_t j = 0;
  while (j + 1 < intlen && digit(j) == '0') ++j; /* keep one digit before the point */
  if (intlen == 0) text += '0';
  for (; j < intlen; ++j) text += digit(j);
  if (decdec) {
    text += '.';
    for (size_t k = intlen; k < total; ++k) text += digit(k);
  }
  bool zero = true;
  for (size_t k = 0; k < ndig; ++k) zero = zero && dig(k) == 0;
  if (nibble(p, lay.sign) != 0 && !zero) out += '-';
  out += text;
  return true;
}

bool decimal_to_int64(const uint8_t *p, size_t len, unsigned decdec, int64_t &v) {
  if (len == 0 || decdec != 0) return false;
  const Layout lay = layout(len);
  uint64_t acc = 0;
  for (size_t k = 0; k < lay.ndig; ++k) {
    unsigned d = nibble(p, lay.sign + 1 + k);
    if (d > 9) return false;
    if (acc > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
    acc = acc * 10 + d;
  }
  v = nibble(p, lay.sign) != 0 ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc);
  return true;
}

bool format_date(int32_t day, std::string &out) {
  str_cla_date d{};
  if (day < 0 || cla_date_decode(&d, static_cast<uint32_t>(day)) != ERR_NONE) return false;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  out += buf;
  return true;
}

bool format_time(int32_t t, std::string &out) {
  str_cla_time tm{};
  if (cla_time_decode(&tm, t) != ERR_NONE) return false;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%02d", tm.hour, tm.min, tm.sec, tm.hundreds);
  out += buf;
  return true;
}

void format_hex(const uint8_t *p, size_t n, std::string &out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0F];
  }
}

std::string group_digits(uint64_t v) {
  const std::string d = std::to_string(v);
  std::string s;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i && (d.size() - i) % 3 == 0) s += ',';
    s += d[i];
  }
  return s;
}

} // namespace cla

namespace cla {

std::string printable(const std::string &utf8) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    unsigned code = 0x100;
    if (c < 0x20 || c == 0x7f)
      code = c;
    else if (c == 0xc2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(utf8[i + 1]) <= 0x9f)
      code = static_cast<unsigned char>(utf8[++i]); /* U+0080..U+009F */
    if (code == 0x100) {
      s += static_cast<char>(c);
      continue;
    }
    s += "\\x";
    s += kHex[code >> 4];
    s += kHex[code & 15];
  }
  return s;
}

} // namespace cla
