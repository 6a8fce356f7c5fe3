/*
** field_store.cpp: values into field bytes (see field_store.h). Integers
** are range-checked against the field's width, text is encoded into the
** table's character set and must fit its width, decimals are packed digit
** by digit and refused when they have more places or digits than the field,
** dates and times go through the engine's own encoders.
*/
#include "field_store.h"

#include "clalib.h"
#include "cla_iconv.h"
#include "codepage.h"
#include "field_value.h"
#include "table.h"
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cla {

namespace {

/* A decimal integer as strtoll reads it (blanks before it, a sign) but
** with nothing after it, in the range of int64. Read in place: import and
** INSERT convert millions of these. */
bool parse_int(std::string_view s, int64_t &x) {
  size_t p = 0;
  while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
  bool neg = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) neg = s[p++] == '-';
  if (p == s.size()) return false;
  uint64_t mag = 0;
  for (; p < s.size(); ++p) {
    const unsigned d = static_cast<unsigned char>(s[p]) - static_cast<unsigned>('0');
    if (d > 9) return false;
    if (mag > (uint64_t{1} << 63) / 10) return false;
    mag = mag * 10 + d;
    if (mag > (uint64_t{1} << 63)) return false;
  }
  if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return false;
  x = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

/* An integer value: Int, a Real without fraction, or text that is an
** integer. Null is 0. */
bool to_int(const StoreValue &v, int64_t &x) {
  switch (v.kind) {
  case StoreValue::Null: x = 0; return true;
  case StoreValue::Int: x = v.i; return true;
  case StoreValue::Real:
    if (!std::isfinite(v.d) || v.d != std::floor(v.d) || std::fabs(v.d) > 9.2e18) return false;
    x = static_cast<int64_t>(v.d);
    return true;
  case StoreValue::Text: return parse_int(v.s, x);
  default: return false;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/*
** A decimal number in text ("-12.5", "1e+20", " 3 ") read where it lies.
** Its digits are the whole part's then the fraction's, and the point sits
** `point` digits in once the exponent has moved it; positions before the
** first digit or past the last are zeros. The value's own digits are those
** from the first nonzero digit (or the point, if that comes first) to the
** last nonzero one (or the point, if that comes last): `lo` and `hi` as
** positions, so that a field's limits are checked before any digit is
** placed, however many zeros an exponent implies.
*/
struct DecimalText {
  std::string_view whole, part;
  long point = 0, lo = 0, hi = 0;
  bool neg = false;

  char digit(long k) const {
    if (k < 0) return '0';
    const size_t u = static_cast<size_t>(k);
    return u < whole.size() ? whole[u] : u - whole.size() < part.size() ? part[u - whole.size()] : '0';
  }
  size_t frac() const { return static_cast<size_t>(hi - point); }
  size_t whole_digits() const { return static_cast<size_t>(point - lo); }
};

bool split_decimal(std::string_view s, DecimalText &d) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  size_t p = 0;
  while (p < s.size() && s[p] == ' ') ++p;
  d = DecimalText{};
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) d.neg = s[p++] == '-';
  size_t from = p;
  while (p < s.size() && is_digit(s[p])) ++p;
  d.whole = s.substr(from, p - from);
  if (p < s.size() && s[p] == '.') {
    from = ++p;
    while (p < s.size() && is_digit(s[p])) ++p;
    d.part = s.substr(from, p - from);
  }
  if (d.whole.empty() && d.part.empty()) return false;
  long exp = 0;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    bool eneg = false;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) eneg = s[p++] == '-';
    if (p == s.size()) return false;
    for (; p < s.size(); ++p) {
      if (!is_digit(s[p])) return false;
      exp = exp * 10 + (s[p] - '0');
      if (exp > 400) return false;
    }
    if (eneg) exp = -exp;
  }
  if (p != s.size()) return false;
  const long n = static_cast<long>(d.whole.size() + d.part.size());
  d.point = static_cast<long>(d.whole.size()) + exp;
  long first = 0, last = n - 1;
  while (first < n && d.digit(first) == '0') ++first;
  if (first == n) { /* zero */
    d.neg = false;
    d.lo = d.hi = d.point;
    return true;
  }
  while (d.digit(last) == '0') --last;
  d.lo = std::min(first, d.point);
  d.hi = std::max(last + 1, d.point);
  return true;
}

void put_le(uint8_t *p, int64_t x, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * i));
}

std::string store_decimal(const FieldInfo &f, const StoreValue &v, uint8_t *p, bool raw_dates) {
  const size_t ndig = decimal_digits(f.width);
  if (v.kind == StoreValue::Null) {
    std::memset(p, 0, f.width);
    return "";
  }
  std::string num;
  std::string_view text;
  if (v.kind == StoreValue::Real) {
    if (!std::isfinite(v.d)) return "not a number";
    format_real(v.d, num);
    text = num;
  } else if (v.kind == StoreValue::Int) {
    if (v.s.empty()) num = std::to_string(v.i);
    text = v.s.empty() ? std::string_view(num) : v.s;
  } else if (v.kind == StoreValue::Text) {
    text = v.s;
  } else {
    return "not a number";
  }
  DecimalText d;
  if (!split_decimal(text, d)) return "not a number";
  const size_t limit = f.decsig && f.decsig < ndig ? f.decsig : ndig;
  if (d.frac() > f.decdec)
    return sqlite_column(f, raw_dates).decl + " keeps " + std::to_string(f.decdec) + " digit(s) after the point";
  if (d.whole_digits() + f.decdec > limit) return "too large for " + sqlite_column(f, raw_dates).decl;
  /* Sign nibble first (1 for negative), then the digits right-aligned with
  ** the field's places after the point. */
  std::memset(p, 0, f.width);
  if (d.neg) p[0] = 0x10;
  const long last = d.point + static_cast<long>(f.decdec); /* one past the last place */
  const size_t count = static_cast<size_t>(last - d.lo);
  for (size_t k = 0; k < count; ++k) {
    const size_t nib = 1 + ndig - count + k;
    const uint8_t x = static_cast<uint8_t>(d.digit(d.lo + static_cast<long>(k)) - '0');
    p[nib / 2] = static_cast<uint8_t>(p[nib / 2] | ((nib & 1) ? x : x << 4));
  }
  return "";
}

} // namespace

Encoder::Encoder(const CodePage &cp) : name_(cp.name()) {
  const std::string to = cp.name() == "utf8" ? "UTF-8" : cp.name();
  iconv_t cd = iconv_open(to.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  cd_ = cd;
  /* Which ASCII characters the set writes as the same byte, asked of the
  ** conversion itself: text made only of those is copied as it stands. */
  for (unsigned c = 0; c < 128; ++c) {
    const char in = static_cast<char>(c);
    std::string out;
    same_[c] = convert(&in, 1, out) && out.size() == 1 && out[0] == in;
  }
}

Encoder::~Encoder() {
  if (cd_) iconv_close(static_cast<iconv_t>(cd_));
}

bool Encoder::plain(const char *utf8, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 128 || !same_[c]) return false;
  }
  return true;
}

bool Encoder::encode(const char *utf8, size_t n, std::string &out) const {
  if (plain(utf8, n)) {
    out.append(utf8, n);
    return true;
  }
  return convert(utf8, n, out);
}

bool Encoder::convert(const char *utf8, size_t n, std::string &out) const {
  if (!cd_) return false;
  iconv_t cd = static_cast<iconv_t>(cd_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr); /* a fresh state */
  char *in = const_cast<char *>(utf8);
  size_t left = n;
  char buf[256];
  while (left > 0) {
    char *o = buf;
    size_t room = sizeof buf;
    const size_t r = iconv(cd, &in, &left, &o, &room);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) return false; /* no such character, or not UTF-8 */
  }
  char *o = buf;
  size_t room = sizeof buf;
  if (iconv(cd, nullptr, nullptr, &o, &room) == static_cast<size_t>(-1)) return false;
  out.append(buf, static_cast<size_t>(o - buf));
  return true;
}

bool parse_date(const char *s, size_t n, int32_t &day) {
  if (n != 10 || s[4] != '-' || s[7] != '-') return false;
  int v[8];
  size_t k = 0;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(s[i])) return false;
    v[k++] = s[i] - '0';
  }
  str_cla_date d{};
  d.year = static_cast<int16_t>(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]);
  d.month = static_cast<int16_t>(v[4] * 10 + v[5]);
  d.day = static_cast<int16_t>(v[6] * 10 + v[7]);
  /* Only days that read back: the engine encodes years 1802 to 2999 but
  ** decodes days up to 2099-12-30. */
  uint32_t x = 0;
  str_cla_date back{};
  if (cla_date_encode(&d, &x) != ERR_NONE || x > INT32_MAX || cla_date_decode(&back, x) != ERR_NONE) return false;
  day = static_cast<int32_t>(x);
  return true;
}

bool parse_time(const std::string &s, int32_t &t) {
  int h = 0, m = 0, sec = 0, hs = 0;
  char rest = 0;
  int got = std::sscanf(s.c_str(), "%2d:%2d:%2d.%2d%c", &h, &m, &sec, &hs, &rest);
  if (got < 2 || got == 5) return false;
  str_cla_time tm{static_cast<int16_t>(h), static_cast<int16_t>(m), static_cast<int16_t>(sec),
                  static_cast<int16_t>(hs)};
  return cla_time_encode(&tm, &t) == ERR_NONE;
}

std::string store_element(const FieldInfo &f, const StoreValue &v, uint8_t *p, const Encoder &enc,
                          bool raw_dates) {
  switch (f.type) {
  case CLA_TYPE_LONG:
    if (!raw_dates && (f.is_date || f.is_time)) {
      int32_t x = 0;
      if (v.kind == StoreValue::Text && !v.s.empty()) {
        if (f.is_date && !parse_date(v.s.data(), v.s.size(), x))
          return "a date is written YYYY-MM-DD, from 1802-01-01 to 2099-12-30";
        if (f.is_time && !parse_time(std::string(v.s), x)) return "a time is written HH:MM:SS.hh";
      } else if (v.kind != StoreValue::Null && v.kind != StoreValue::Text) {
        return f.is_date ? "a date is written YYYY-MM-DD" : "a time is written HH:MM:SS.hh";
      }
      put_le(p, x, 4);
      return "";
    }
    [[fallthrough]];
  case CLA_TYPE_SHORT:
  case CLA_TYPE_BYTE: {
    int64_t x = 0;
    if (!to_int(v, x)) return "not an integer";
    const int64_t lo = f.type == CLA_TYPE_LONG ? INT32_MIN : f.type == CLA_TYPE_SHORT ? INT16_MIN : 0;
    const int64_t hi = f.type == CLA_TYPE_LONG ? INT32_MAX : f.type == CLA_TYPE_SHORT ? INT16_MAX : 255;
    if (x < lo || x > hi)
      return std::string(f.type_name()) + " holds " + std::to_string(lo) + " to " + std::to_string(hi);
    put_le(p, x, f.type == CLA_TYPE_LONG ? 4 : f.type == CLA_TYPE_SHORT ? 2 : 1);
    return "";
  }
  case CLA_TYPE_REAL: {
    double d = 0;
    if (v.kind == StoreValue::Int) {
      d = static_cast<double>(v.i);
    } else if (v.kind == StoreValue::Real) {
      d = v.d;
    } else if (v.kind == StoreValue::Text) {
      const std::string s(v.s);
      char *end = nullptr;
      d = std::strtod(s.c_str(), &end);
      if (s.empty() || *end) return "not a number";
    } else if (v.kind != StoreValue::Null) {
      return "not a number";
    }
    std::memcpy(p, &d, 8);
    return "";
  }
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT: {
    std::string bytes, num;
    std::string_view s;
    if (v.kind != StoreValue::Null) {
      s = v.s;
      if (s.empty() && v.kind == StoreValue::Int) s = num = std::to_string(v.i);
      if (s.empty() && v.kind == StoreValue::Real) {
        format_real(v.d, num);
        s = num;
      }
      /* Text the set holds byte for byte goes in as it stands. */
      if (!enc.plain(s.data(), s.size())) {
        if (!enc.encode(s.data(), s.size(), bytes)) return "it holds a character that " + enc.name() + " cannot hold";
        s = bytes;
      }
      if (s.size() > f.width)
        return std::to_string(s.size()) + " bytes are more than its " + std::to_string(f.width);
    }
    std::memset(p, ' ', f.width);
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return "";
  }
  case CLA_TYPE_DECIMAL: return store_decimal(f, v, p, raw_dates);
  default:
    if (v.kind == StoreValue::Null) {
      std::memset(p, 0, f.width);
      return "";
    }
    if (v.kind != StoreValue::Blob || v.s.size() != f.width)
      return "it takes a BLOB of exactly " + std::to_string(f.width) + " bytes";
    std::memcpy(p, v.s.data(), f.width);
    return "";
  }
}

std::vector<uint8_t> blank_slot(const Table &t) {
  std::vector<uint8_t> rec(t.reclen(), 0);
  for (const auto &f : t.fields)
    if ((f.type == CLA_TYPE_STRING || f.type == CLA_TYPE_PICT) && f.fits && f.type != CLA_TYPE_GROUP)
      for (uint32_t e = 0; e < f.count; ++e) std::memset(rec.data() + f.start + e * f.stride, ' ', f.width);
  return rec;
}

} // namespace cla
