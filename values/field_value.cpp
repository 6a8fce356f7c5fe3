/*
** field_value.cpp: stored bytes to values, and values to SQLite (see
** field_value.h).
*/
#include "field_value.h"

#include "clalib.h"
#include "codepage.h"
#include "table.h"
#include "values.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace cla {

namespace {

/* A day number through strftime: the calendar fields come from the
** engine's decoding, the weekday from the day number (day 4, 1 January
** 1801, was a Thursday) and the day of the year from the calendar. */
bool format_date_with(int32_t day, const std::string &fmt, std::string &out) {
  str_cla_date d{};
  // A negative day is refused before the cast, which would otherwise turn it into a huge unsigned
  // day number.
  if (day < 0 || cla_date_decode(&d, static_cast<uint32_t>(day)) != ERR_NONE) return false;
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_wday = day % 7;
  // tm_yday counts from 0, so the lengths of the months before this one are added and then the day
  // less one: 1 March of a common year gives 31 + 28 + 0 = 59.
  for (int m = 1; m < d.month; ++m) tm.tm_yday += day_in_month(static_cast<int16_t>(m), d.year);
  tm.tm_yday += d.day - 1;
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
  out.append(buf, n);
  return true;
}

} // namespace

Decoded decode_element(const FieldInfo &f, const uint8_t *p, const CodePage &cp, const DecodeOptions &o,
                       std::string &buf, Value &v) {
  Decoded r;
  // v starts as Null and is filled only once decoding has succeeded, so each early break and each
  // bad result leaves Null. buf is cleared because text is appended to it, and whatever an earlier
  // Value still viewed there is lost.
  v = Value{};
  buf.clear();
  switch (f.type) {
  case CLA_TYPE_LONG: {
    int32_t x;
    // Copied rather than read through a cast pointer, since a field may start at any offset in the
    // record.
    std::memcpy(&x, p, 4);
    if ((f.is_date || f.is_time) && !o.raw_dates) {
      // Zero leaves Null with bad unset, so an empty date is not counted as one that failed to
      // decode.
      if (x == 0) break; /* no date, no time */
      bool ok = f.is_time ? format_time(x, buf)
                : o.date_format.empty() ? format_date(x, buf)
                                        : format_date_with(x, o.date_format, buf);
      if (ok) {
        v.kind = Value::Text;
        // The view is taken after the formatting, because appending may move the buffer's storage.
        v.s = buf;
      } else {
        r.bad = true;
      }
    } else {
      v.kind = Value::Int;
      v.i = x;
    }
    break;
  }
  case CLA_TYPE_SHORT: {
    int16_t x;
    std::memcpy(&x, p, 2);
    v.kind = Value::Int;
    v.i = x;
    break;
  }
  case CLA_TYPE_BYTE:
    v.kind = Value::Int;
    v.i = p[0];
    break;
  case CLA_TYPE_REAL:
    v.kind = Value::Real;
    std::memcpy(&v.d, p, 8);
    break;
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT: {
    size_t n = f.width;
    // For width 20 holding "ABC" and 17 blanks, n goes 20, 12, 4 here and the byte loop below ends
    // at 3. A block mixing blanks and zeros stops this loop, and the byte loop trims it instead.
    for (uint64_t w; n >= 8; n -= 8) { /* the padding eight bytes at a time while it is all blanks or all zeros */
      std::memcpy(&w, p + n - 8, 8);
      if (w != 0x2020202020202020u && w != 0) break;
    }
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
    v.kind = Value::Text;
    if (cp.plain(p, n)) {
      v.s = std::string_view(reinterpret_cast<const char *>(p), n); /* already UTF-8: no copy */
    } else {
      r.unmapped = cp.append(buf, p, n);
      v.s = buf;
    }
    break;
  }
  case CLA_TYPE_DECIMAL:
    if (format_decimal(p, f.width, f.decdec, buf)) {
      v.kind = Value::Decimal;
      v.s = buf;
      v.has_int = decimal_to_int64(p, f.width, f.decdec, v.i);
    } else {
      r.bad = true;
    }
    break;
  default:
    v.kind = Value::Blob;
    v.s = std::string_view(reinterpret_cast<const char *>(p), f.width);
    break;
  }
  return r;
}

// raw_dates must be the setting the values are decoded with, or a column declared INTEGER would
// receive date text.
SqliteColumn sqlite_column(const FieldInfo &f, bool raw_dates) {
  switch (f.type) {
  case CLA_TYPE_LONG:
    if ((f.is_date || f.is_time) && !raw_dates) return {SqlType::Text, "TEXT"};
    return {SqlType::Integer, "INTEGER"};
  case CLA_TYPE_SHORT:
  case CLA_TYPE_BYTE: return {SqlType::Integer, "INTEGER"};
  case CLA_TYPE_REAL: return {SqlType::Real, "REAL"};
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT: return {SqlType::Text, "TEXT"};
  case CLA_TYPE_DECIMAL: {
    // The precision is raised to the number of places when that is larger, so p is never below s.
    const unsigned p = std::max<unsigned>(decimal_digits(f.width), f.decdec), s = f.decdec;
    const std::string ps = "(" + std::to_string(p) + "," + std::to_string(s) + ")";
    /* Whole numbers of up to 18 digits are 64-bit integers; up to 15
    ** significant digits a REAL carries any value exactly. */
    if ((s == 0 && p <= 18) || p <= 15) return {SqlType::Numeric, "DECIMAL" + ps};
    return {SqlType::Blob, "DECIMAL BLOB" + ps};
  }
  default: return {SqlType::Blob, "BLOB"};
  }
}

// Sign and point are skipped and n numbers the digits alone. Zeros between nonzero digits count,
// outer ones do not: "-10.25" has 4, "1200.00" has 2, and a zero value has 0.
size_t significant_digits(std::string_view t) {
  size_t first = std::string_view::npos, last = 0, count = 0, n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') continue;
    if (c != '0') {
      if (first == std::string_view::npos) first = n;
      last = n;
    }
    ++n;
  }
  if (first != std::string_view::npos) count = last - first + 1;
  return count;
}

// The result's s is a view of the same bytes as v.s, so the decode buffer and the record must
// outlive it too.
SqliteValue sqlite_value(const Value &v) {
  SqliteValue r;
  switch (v.kind) {
  case Value::Null: r.type = SQLITE_NULL; break;
  case Value::Int:
  case Value::Bool:
    r.type = SQLITE_INTEGER;
    r.i = v.i;
    break;
  case Value::Real:
    if (std::isnan(v.d)) {
      r.type = SQLITE_NULL;
    } else {
      r.type = SQLITE_FLOAT;
      r.d = v.d;
    }
    break;
  case Value::Decimal: {
    // Tested before the digit count, so a whole number of 16 or more digits that fits 64 bits
    // stays an exact INTEGER instead of becoming text.
    if (v.has_int) {
      r.type = SQLITE_INTEGER;
      r.i = v.i;
      break;
    }
    if (significant_digits(v.s) > 15) {
      r.type = SQLITE_TEXT;
      r.s = v.s;
      r.long_decimal = true;
      break;
    }
    /* At most 15 significant digits: the nearest double prints back as the
    ** same digits. A value without fraction is an integer, as a numeric
    ** column would store it. */
    std::string text(v.s);
    const double d = std::strtod(text.c_str(), nullptr);
    // Without has_int, "12.00" becomes INTEGER 12 and "12.50" FLOAT 12.5. The 1e15 bound also
    // keeps the cast well within int64.
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
      r.type = SQLITE_INTEGER;
      r.i = static_cast<int64_t>(d);
    } else {
      r.type = SQLITE_FLOAT;
      r.d = d;
    }
    break;
  }
  case Value::Text:
    r.type = SQLITE_TEXT;
    r.s = v.s;
    break;
  case Value::Blob:
    r.type = SQLITE_BLOB;
    r.s = v.s;
    break;
  }
  return r;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying. Columns bound for the same row
// therefore need separate decode buffers, as decode_element clears the one it is given.
int sqlite_bind(sqlite3_stmt *st, int i, const SqliteValue &v) {
  switch (v.type) {
  case SQLITE_INTEGER: return sqlite3_bind_int64(st, i, v.i);
  case SQLITE_FLOAT: return sqlite3_bind_double(st, i, v.d);
  case SQLITE_TEXT: return sqlite3_bind_text(st, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_STATIC);
  case SQLITE_BLOB: return sqlite3_bind_blob(st, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_STATIC);
  default: return sqlite3_bind_null(st, i);
  }
}

void sqlite_result(sqlite3_context *ctx, const SqliteValue &v) {
  switch (v.type) {
  case SQLITE_INTEGER: sqlite3_result_int64(ctx, v.i); break;
  case SQLITE_FLOAT: sqlite3_result_double(ctx, v.d); break;
  case SQLITE_TEXT:
    // SQLITE_TRANSIENT has SQLite copy the bytes before returning, so the caller may reuse its
    // buffer at once, unlike with sqlite_bind.
    sqlite3_result_text(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
    break;
  case SQLITE_BLOB:
    sqlite3_result_blob(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
    break;
  default: sqlite3_result_null(ctx); break;
  }
}

} // namespace cla
