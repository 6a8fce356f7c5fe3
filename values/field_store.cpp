/*
** field_store.cpp: typed values into field bytes (see field_store.h). The
** text forms read here are the ones field_value.cpp and values.cpp write,
** so whatever a table exports stores back to the same bytes.
*/
#include "field_store.h"

#include "clalib.h"
#include "codepage.h"
#include "table.h"
#include "values.h"

#include "cla_iconv.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cla {

namespace {

/* A short, printable form of a value for messages. */
std::string shown(const StoreValue &v) {
  switch (v.type) {
  case StoreValue::Null: return "NULL";
  case StoreValue::Blob: return "a BLOB of " + std::to_string(v.s.size()) + " bytes";
  case StoreValue::Int: return "'" + std::to_string(v.i) + "'";
  case StoreValue::Real: {
    std::string t;
    if (std::isfinite(v.d))
      format_real(v.d, t);
    else
      t = std::isnan(v.d) ? "NaN" : v.d < 0 ? "-Inf" : "Inf";
    return "'" + t + "'";
  }
  case StoreValue::Text: break;
  }
  std::string t(v.s);
  if (t.size() > 60) t = t.substr(0, 57) + "...";
  return "'" + t + "'";
}

std::string refuse(const StoreTarget &t, const StoreValue &v, const std::string &why) {
  return "value " + shown(v) + " does not fit column " + std::string(t.column) + ": " + why;
}

bool parse_int(std::string_view sv, int64_t &x) {
  const std::string s(sv);
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long long r = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  x = r;
  return true;
}

/* An integer value: an integer, a real without fraction, or text that is
** an integer. NULL is 0. */
bool to_int(const StoreValue &v, int64_t &x) {
  switch (v.type) {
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

/* "HH:MM", "HH:MM:SS" or "HH:MM:SS.hh" as a time number. */
bool parse_time(const std::string &s, int32_t &t) {
  int h = 0, m = 0, sec = 0, hs = 0;
  char rest = 0;
  int got = std::sscanf(s.c_str(), "%2d:%2d:%2d.%2d%c", &h, &m, &sec, &hs, &rest);
  if (got < 2 || got == 5) return false;
  str_cla_time tm{static_cast<int16_t>(h), static_cast<int16_t>(m), static_cast<int16_t>(sec),
                  static_cast<int16_t>(hs)};
  return cla_time_encode(&tm, &t) == ERR_NONE;
}

} // namespace

FieldKind field_kind(const FieldInfo &f, bool raw_dates) {
  if (!f.fits || (f.is_array() && f.count == 0)) return FieldKind::Absent;
  switch (f.type) {
  case CLA_TYPE_LONG:
    if (!raw_dates && f.is_date) return FieldKind::Date;
    if (!raw_dates && f.is_time) return FieldKind::Time;
    return FieldKind::Int;
  case CLA_TYPE_SHORT:
  case CLA_TYPE_BYTE: return FieldKind::Int;
  case CLA_TYPE_REAL: return FieldKind::Real;
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT: return FieldKind::Text;
  case CLA_TYPE_DECIMAL: return FieldKind::Decimal;
  default: return FieldKind::Blob;
  }
}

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

std::string store_value(const StoreTarget &t, const StoreValue &v, const Encoder &enc) {
  uint8_t *p = t.p;
  const FieldInfo &f = *t.f;
  switch (t.kind) {
  case FieldKind::Absent:
    if (v.type != StoreValue::Null) return refuse(t, v, "the field lies outside the record");
    return "";
  case FieldKind::Int: {
    int64_t x = 0;
    if (!to_int(v, x)) return refuse(t, v, "not an integer");
    const int64_t lo = f.type == CLA_TYPE_LONG ? INT32_MIN : f.type == CLA_TYPE_SHORT ? INT16_MIN : 0;
    const int64_t hi = f.type == CLA_TYPE_LONG ? INT32_MAX : f.type == CLA_TYPE_SHORT ? INT16_MAX : 255;
    if (x < lo || x > hi)
      return refuse(t, v, std::string(f.type_name()) + " holds " + std::to_string(lo) + " to " + std::to_string(hi));
    put_le(p, x, f.type == CLA_TYPE_LONG ? 4 : f.type == CLA_TYPE_SHORT ? 2 : 1);
    return "";
  }
  case FieldKind::Real: {
    double d = 0;
    if (v.type == StoreValue::Int) {
      d = static_cast<double>(v.i);
    } else if (v.type == StoreValue::Real) {
      d = v.d;
    } else if (v.type == StoreValue::Text) {
      const std::string s(v.s);
      char *end = nullptr;
      d = std::strtod(s.c_str(), &end);
      if (s.empty() || *end) return refuse(t, v, "not a number");
    } else if (v.type != StoreValue::Null) {
      return refuse(t, v, "not a number");
    }
    std::memcpy(p, &d, 8);
    return "";
  }
  case FieldKind::Text: {
    std::string bytes, text;
    if (v.type != StoreValue::Null) {
      if (v.type == StoreValue::Text || v.type == StoreValue::Blob)
        text = std::string(v.s);
      else if (v.type == StoreValue::Int)
        text = std::to_string(v.i);
      else
        format_real(v.d, text);
      if (!enc.encode(text.data(), text.size(), bytes))
        return refuse(t, v, "it holds a character that " + enc.name() + " cannot hold");
      if (bytes.size() > f.width)
        return refuse(t, v, std::to_string(bytes.size()) + " bytes are more than its " + std::to_string(f.width));
    }
    std::memset(p, ' ', f.width);
    std::memcpy(p, bytes.data(), bytes.size());
    return "";
  }
  case FieldKind::Date:
  case FieldKind::Time: {
    int32_t x = 0;
    if (v.type == StoreValue::Text && !v.s.empty()) {
      if (t.kind == FieldKind::Date && !parse_date(v.s.data(), v.s.size(), x))
        return refuse(t, v, "a date is written YYYY-MM-DD, from 1802-01-01 to 2099-12-30");
      if (t.kind == FieldKind::Time && !parse_time(std::string(v.s), x))
        return refuse(t, v, "a time is written HH:MM:SS.hh");
    } else if (v.type != StoreValue::Null && v.type != StoreValue::Text) {
      return refuse(t, v, t.kind == FieldKind::Date ? "a date is written YYYY-MM-DD" : "a time is written HH:MM:SS.hh");
    }
    put_le(p, x, 4);
    return "";
  }
  case FieldKind::Decimal: {
    const size_t ndig = decimal_digits(f.width);
    std::vector<uint8_t> out(f.width, 0);
    if (v.type != StoreValue::Null) {
      std::string text;
      if (v.type == StoreValue::Real) {
        if (!std::isfinite(v.d)) return refuse(t, v, "not a number");
        format_real(v.d, text);
      } else if (v.type == StoreValue::Int) {
        text = std::to_string(v.i);
      } else if (v.type == StoreValue::Text) {
        text = std::string(v.s);
      } else {
        return refuse(t, v, "not a number");
      }
      bool neg = false;
      std::string digits;
      size_t frac = 0;
      if (!split_decimal(text, neg, digits, frac)) return refuse(t, v, "not a number");
      const size_t limit = f.decsig && f.decsig < ndig ? f.decsig : ndig;
      const size_t whole = digits.size() - frac;
      const std::string decl(t.decl);
      if (frac > f.decdec)
        return refuse(t, v, decl + " keeps " + std::to_string(f.decdec) + " digit(s) after the point");
      if (whole + f.decdec > limit) return refuse(t, v, "too large for " + decl);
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
  case FieldKind::Blob: {
    if (v.type == StoreValue::Null) {
      std::memset(p, 0, f.width);
      return "";
    }
    if (v.type != StoreValue::Blob || v.s.size() != f.width)
      return refuse(t, v, "it takes a BLOB of exactly " + std::to_string(f.width) + " bytes");
    std::memcpy(p, v.s.data(), f.width);
    return "";
  }
  }
  return "";
}

} // namespace cla
