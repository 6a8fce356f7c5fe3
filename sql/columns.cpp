/*
** columns.cpp: field bytes to SQLite values and back (see columns.h). The
** text forms come from the value code that "cla export" uses, so a value
** reads the same through SQL as in an export.
*/
#include "columns.h"

#include "export_plan.h"
#include "field_value.h"
#include "json.h"
#include "values.h"

#include "cla_iconv.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace clasql {

using cla::FieldInfo;

namespace {

Kind kind_of(const FieldInfo &f, bool raw_dates) {
  switch (f.type) {
  case CLA_TYPE_LONG:
    if (!raw_dates && f.is_date) return Kind::Date;
    if (!raw_dates && f.is_time) return Kind::Time;
    return Kind::Int;
  case CLA_TYPE_SHORT:
  case CLA_TYPE_BYTE: return Kind::Int;
  case CLA_TYPE_REAL: return Kind::Real;
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT: return Kind::Text;
  case CLA_TYPE_DECIMAL: return Kind::Decimal;
  default: return Kind::Blob;
  }
}

/* A short, printable form of a value for messages. */
std::string shown(sqlite3_value *v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return "NULL";
  if (sqlite3_value_type(v) == SQLITE_BLOB) return "a BLOB of " + std::to_string(sqlite3_value_bytes(v)) + " bytes";
  const char *s = reinterpret_cast<const char *>(sqlite3_value_text(v));
  std::string t = s ? s : "";
  if (t.size() > 60) t = t.substr(0, 57) + "...";
  return "'" + t + "'";
}

std::string refuse(const Column &c, sqlite3_value *v, const std::string &why) {
  return "value " + shown(v) + " does not fit column " + c.name + ": " + why;
}

bool parse_int(const char *s, int64_t &x) {
  if (!s || !*s) return false;
  char *end = nullptr;
  errno = 0;
  long long r = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  x = r;
  return true;
}

/* An integer value: INTEGER, a REAL without fraction, or text that is an
** integer. NULL is 0. */
bool to_int(sqlite3_value *v, int64_t &x) {
  switch (sqlite3_value_type(v)) {
  case SQLITE_NULL: x = 0; return true;
  case SQLITE_INTEGER: x = sqlite3_value_int64(v); return true;
  case SQLITE_FLOAT: {
    double d = sqlite3_value_double(v);
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.2e18) return false;
    x = static_cast<int64_t>(d);
    return true;
  }
  case SQLITE_TEXT: return parse_int(reinterpret_cast<const char *>(sqlite3_value_text(v)), x);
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

} // namespace

Encoder::Encoder(const cla::CodePage &cp) {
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

/* The type a column is declared with, for what reads the declarations
** (an ODBC driver over SQLite reports a column's type and size from it):
** text as VARCHAR of the field's width, dates and times as DATE and TIME,
** decimals as NUMERIC(p,s), which such a driver reports as a number where
** DECIMAL(p,s) would come as text. The affinities these give are those of
** the export's own types where it matters: VARCHAR is text; NUMERIC is
** DECIMAL's; DATE and TIME are numeric, which leaves their ISO text as
** text. A decimal of more digits than a REAL carries keeps the export's
** "DECIMAL BLOB(p,s)": its values are exact text, and SQLite never turns a
** literal compared with it into a rounded number. */
namespace {
std::string declared_type(const Column &c, const std::string &export_decl) {
  switch (c.kind) {
  case Kind::Text: return "VARCHAR(" + std::to_string(c.f->width) + ")";
  case Kind::Date: return "DATE";
  case Kind::Time: return "TIME";
  case Kind::Int: return "INTEGER";
  case Kind::Real: return "REAL";
  case Kind::Decimal:
    if (export_decl.rfind("DECIMAL(", 0) == 0) return "NUMERIC" + export_decl.substr(7);
    return export_decl;
  default: return export_decl;
  }
}
} // namespace

/* The columns are the export's own (names made unique the same way, one
** per array element), so a table reads alike through SQL and in an export. */
std::vector<Column> make_columns(const cla::Table &t, bool raw_dates) {
  cla::PlanOptions po;
  po.raw_dates = raw_dates;
  po.warn = false;
  const cla::ExportPlan plan = cla::plan_export(t, po);
  std::vector<Column> cols;
  for (const auto &o : plan.outs) {
    if (!o.f) continue;
    const FieldInfo &f = *o.f;
    Column c;
    c.f = &f;
    /* a field outside its record, or an array of no elements, has no value */
    c.kind = f.fits && !(f.is_array() && f.count == 0) ? kind_of(f, raw_dates) : Kind::Absent;
    c.decl = declared_type(c, o.decl);
    c.off = f.start;
    if (f.is_array() && f.fits && f.count > 0) {
      for (size_t e = 0; e < o.columns.size(); ++e) {
        Column el = c;
        el.name = o.columns[e];
        el.off = f.start + static_cast<uint32_t>(e) * f.stride;
        cols.push_back(el);
      }
    } else {
      c.name = o.name;
      cols.push_back(c);
    }
  }
  return cols;
}

cla::SqliteValue column_value(const Column &c, const uint8_t *rec, const cla::CodePage &cp,
                              const cla::DecodeOptions &o, std::string &buf) {
  if (c.kind == Kind::Absent) return cla::SqliteValue{};
  cla::Value v;
  cla::decode_element(*c.f, rec + c.off, cp, o, buf, v);
  return cla::sqlite_value(v);
}

/* As cla::sqlite_result, but through this module's SQLite interface: in
** the loadable extension every call goes through the routines the loading
** program handed over, never to a library of our own. */
void result_value(sqlite3_context *ctx, const cla::SqliteValue &v) {
  switch (v.type) {
  case SQLITE_INTEGER: sqlite3_result_int64(ctx, v.i); break;
  case SQLITE_FLOAT: sqlite3_result_double(ctx, v.d); break;
  case SQLITE_TEXT: sqlite3_result_text(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
  case SQLITE_BLOB: sqlite3_result_blob(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
  default: sqlite3_result_null(ctx); break;
  }
}

void json_record(const std::vector<Column> &cols, const uint8_t *rec, const cla::CodePage &cp,
                 const cla::DecodeOptions &o, std::string &out) {
  cla::Json j(out, false);
  j.begin_object(true);
  std::string buf, num;
  for (const auto &c : cols) {
    j.key(c.name);
    const cla::SqliteValue v = column_value(c, rec, cp, o, buf);
    switch (v.type) {
    case SQLITE_INTEGER: j.num(v.i); break;
    case SQLITE_FLOAT:
      num.clear();
      cla::format_real(v.d, num);
      j.raw(num);
      break;
    case SQLITE_TEXT: j.str(v.s); break;
    case SQLITE_BLOB:
      num.clear();
      cla::format_hex(reinterpret_cast<const uint8_t *>(v.s.data()), v.s.size(), num);
      j.str(num);
      break;
    default: j.null(); break;
    }
  }
  j.end_object();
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

namespace {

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

std::string put_value(const Column &c, sqlite3_value *v, uint8_t *rec, const Encoder &enc,
                      const std::string &cpname) {
  const int type = sqlite3_value_type(v);
  uint8_t *p = rec + c.off;
  const FieldInfo &f = *c.f;
  switch (c.kind) {
  case Kind::Absent:
    if (type != SQLITE_NULL) return refuse(c, v, "the field lies outside the record");
    return "";
  case Kind::Int: {
    int64_t x = 0;
    if (!to_int(v, x)) return refuse(c, v, "not an integer");
    const int64_t lo = f.type == CLA_TYPE_LONG ? INT32_MIN : f.type == CLA_TYPE_SHORT ? INT16_MIN : 0;
    const int64_t hi = f.type == CLA_TYPE_LONG ? INT32_MAX : f.type == CLA_TYPE_SHORT ? INT16_MAX : 255;
    if (x < lo || x > hi)
      return refuse(c, v, std::string(f.type_name()) + " holds " + std::to_string(lo) + " to " + std::to_string(hi));
    put_le(p, x, f.type == CLA_TYPE_LONG ? 4 : f.type == CLA_TYPE_SHORT ? 2 : 1);
    return "";
  }
  case Kind::Real: {
    double d = 0;
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
      d = sqlite3_value_double(v);
    } else if (type == SQLITE_TEXT) {
      const char *s = reinterpret_cast<const char *>(sqlite3_value_text(v));
      char *end = nullptr;
      d = std::strtod(s, &end);
      if (!*s || *end) return refuse(c, v, "not a number");
    } else if (type != SQLITE_NULL) {
      return refuse(c, v, "not a number");
    }
    std::memcpy(p, &d, 8);
    return "";
  }
  case Kind::Text: {
    std::string bytes;
    if (type != SQLITE_NULL) {
      const char *s = reinterpret_cast<const char *>(sqlite3_value_text(v));
      const size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      if (!enc.encode(s ? s : "", s ? n : 0, bytes)) return refuse(c, v, "it holds a character that " + cpname + " cannot hold");
      if (bytes.size() > f.width)
        return refuse(c, v, std::to_string(bytes.size()) + " bytes are more than its " + std::to_string(f.width));
    }
    std::memset(p, ' ', f.width);
    std::memcpy(p, bytes.data(), bytes.size());
    return "";
  }
  case Kind::Date:
  case Kind::Time: {
    int32_t x = 0;
    if (type == SQLITE_TEXT && sqlite3_value_bytes(v) > 0) {
      const char *s = reinterpret_cast<const char *>(sqlite3_value_text(v));
      const size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      if (c.kind == Kind::Date && !parse_date(s, n, x))
        return refuse(c, v, "a date is written YYYY-MM-DD, from 1802-01-01 to 2099-12-30");
      if (c.kind == Kind::Time && !parse_time(std::string(s, n), x))
        return refuse(c, v, "a time is written HH:MM:SS.hh");
    } else if (type != SQLITE_NULL && type != SQLITE_TEXT) {
      return refuse(c, v, c.kind == Kind::Date ? "a date is written YYYY-MM-DD" : "a time is written HH:MM:SS.hh");
    }
    put_le(p, x, 4);
    return "";
  }
  case Kind::Decimal: {
    const size_t ndig = cla::decimal_digits(f.width);
    std::vector<uint8_t> out(f.width, 0);
    if (type != SQLITE_NULL) {
      std::string text;
      if (type == SQLITE_FLOAT) {
        double d = sqlite3_value_double(v);
        if (!std::isfinite(d)) return refuse(c, v, "not a number");
        cla::format_real(d, text);
      } else if (type == SQLITE_INTEGER || type == SQLITE_TEXT) {
        text = reinterpret_cast<const char *>(sqlite3_value_text(v));
      } else {
        return refuse(c, v, "not a number");
      }
      bool neg = false;
      std::string digits;
      size_t frac = 0;
      if (!split_decimal(text, neg, digits, frac)) return refuse(c, v, "not a number");
      const size_t limit = f.decsig && f.decsig < ndig ? f.decsig : ndig;
      const size_t whole = digits.size() - frac;
      /* the field's type as the table knows it, whatever SQL declares */
      const std::string type = "DECIMAL" + c.decl.substr(std::min(c.decl.find('('), c.decl.size()));
      if (frac > f.decdec)
        return refuse(c, v, type + " keeps " + std::to_string(f.decdec) + " digit(s) after the point");
      if (whole + f.decdec > limit) return refuse(c, v, "too large for " + type);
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
  case Kind::Blob: {
    if (type == SQLITE_NULL) {
      std::memset(p, 0, f.width);
      return "";
    }
    if (type != SQLITE_BLOB || static_cast<uint32_t>(sqlite3_value_bytes(v)) != f.width)
      return refuse(c, v, "it takes a BLOB of exactly " + std::to_string(f.width) + " bytes");
    std::memcpy(p, sqlite3_value_blob(v), f.width);
    return "";
  }
  }
  return "";
}

std::vector<uint8_t> blank_record(const cla::Table &t, const std::vector<Column> &cols) {
  std::vector<uint8_t> rec(t.reclen(), 0);
  for (const auto &c : cols)
    if (c.kind == Kind::Text) std::memset(rec.data() + c.off, ' ', c.f->width);
  return rec;
}

std::string quote_ident(const std::string &s) {
  std::string q = "\"";
  for (char ch : s) {
    if (ch == '"') q += '"';
    q += ch;
  }
  return q + "\"";
}

std::string declaration(const std::vector<Column> &cols) {
  std::string s = "CREATE TABLE x(";
  for (size_t i = 0; i < cols.size(); ++i) s += (i ? ", " : "") + quote_ident(cols[i].name) + " " + cols[i].decl;
  if (cols.empty()) s += "\"_empty\" INTEGER";
  return s + ")";
}

} // namespace clasql
