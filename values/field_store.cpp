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

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cla {

namespace {

bool parse_int(const std::string &s, int64_t &x) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long long r = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  x = r;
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
  case StoreValue::Text: return parse_int(std::string(v.s), x);
  default: return false;
  }
}

/* Digits of a decimal number in text ("-12.5", "1e+20", " 3 "): sign,
** the digits without leading zeros of the whole part and trailing zeros of
** the fraction, and how many of them follow the point. */
bool split_decimal(std::string s, bool &neg, std::string &digits, size_t &frac) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t p = 0;
  while (p < s.size() && s[p] == ' ') ++p;
  neg = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) neg = s[p++] == '-';
  std::string whole, part;
  bool any = false;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) whole += s[p++], any = true;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) part += s[p++], any = true;
  }
  if (!any) return false;
  long exp = 0;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    char *end = nullptr;
    exp = std::strtol(s.c_str() + p, &end, 10);
    if (end == s.c_str() + p || *end != '\0' || exp > 400 || exp < -400) return false;
    p = s.size();
  }
  if (p != s.size()) return false;
  /* Move the point by the exponent. */
  std::string all = whole + part;
  long point = static_cast<long>(whole.size()) + exp;
  if (point < 0) {
    all.insert(0, static_cast<size_t>(-point), '0');
    point = 0;
  }
  if (point > static_cast<long>(all.size())) all.append(static_cast<size_t>(point) - all.size(), '0');
  whole = all.substr(0, static_cast<size_t>(point));
  part = all.substr(static_cast<size_t>(point));
  while (!whole.empty() && whole[0] == '0') whole.erase(0, 1);
  while (!part.empty() && part.back() == '0') part.pop_back();
  digits = whole + part;
  frac = part.size();
  if (digits.empty()) neg = false;
  return true;
}

void put_le(uint8_t *p, int64_t x, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * i));
}

std::string store_decimal(const FieldInfo &f, const StoreValue &v, uint8_t *p, bool raw_dates) {
  const size_t ndig = decimal_digits(f.width);
  std::vector<uint8_t> out(f.width, 0);
  if (v.kind != StoreValue::Null) {
    std::string text;
    if (v.kind == StoreValue::Real) {
      if (!std::isfinite(v.d)) return "not a number";
      format_real(v.d, text);
    } else if (v.kind == StoreValue::Int) {
      text = v.s.empty() ? std::to_string(v.i) : std::string(v.s);
    } else if (v.kind == StoreValue::Text) {
      text = std::string(v.s);
    } else {
      return "not a number";
    }
    bool neg = false;
    std::string digits;
    size_t frac = 0;
    if (!split_decimal(text, neg, digits, frac)) return "not a number";
    const std::string decl = sqlite_column(f, raw_dates).decl;
    const size_t limit = f.decsig && f.decsig < ndig ? f.decsig : ndig;
    const size_t whole = digits.size() - frac;
    if (frac > f.decdec) return decl + " keeps " + std::to_string(f.decdec) + " digit(s) after the point";
    if (whole + f.decdec > limit) return "too large for " + decl;
    digits.append(f.decdec - frac, '0');
    /* Sign nibble first (1 for negative), then the digits right-aligned. */
    if (neg) out[0] = 0x10;
    for (size_t k = 0; k < digits.size(); ++k) {
      const size_t nib = 1 + ndig - digits.size() + k;
      const uint8_t d = static_cast<uint8_t>(digits[k] - '0');
      out[nib / 2] = static_cast<uint8_t>(out[nib / 2] | ((nib & 1) ? d : d << 4));
    }
  }
  std::memcpy(p, out.data(), out.size());
  return "";
}

} // namespace

Encoder::Encoder(const CodePage &cp) : name_(cp.name()) {
  const std::string to = cp.name() == "utf8" ? "UTF-8" : cp.name();
  iconv_t cd = iconv_open(to.c_str(), "UTF-8");
  if (cd != reinterpret_cast<iconv_t>(-1)) cd_ = cd;
}

Encoder::~Encoder() {
  if (cd_) iconv_close(static_cast<iconv_t>(cd_));
}

bool Encoder::encode(const char *utf8, size_t n, std::string &out) const {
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
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  str_cla_date d{};
  d.year = static_cast<int16_t>(std::atoi(std::string(s, 4).c_str()));
  d.month = static_cast<int16_t>(std::atoi(std::string(s + 5, 2).c_str()));
  d.day = static_cast<int16_t>(std::atoi(std::string(s + 8, 2).c_str()));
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
    std::string bytes;
    if (v.kind != StoreValue::Null) {
      std::string num;
      std::string_view s = v.s;
      if (s.empty() && v.kind == StoreValue::Int) s = num = std::to_string(v.i);
      if (s.empty() && v.kind == StoreValue::Real) {
        format_real(v.d, num);
        s = num;
      }
      if (!enc.encode(s.data(), s.size(), bytes)) return "it holds a character that " + enc.name() + " cannot hold";
      if (bytes.size() > f.width)
        return std::to_string(bytes.size()) + " bytes are more than its " + std::to_string(f.width);
    }
    std::memset(p, ' ', f.width);
    std::memcpy(p, bytes.data(), bytes.size());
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
