/*
** field_value.h: the value of a stored field, and how SQLite holds it.
** decode_element turns one element's bytes into a Value (DECIMAL as its
** exact digits, dates as ISO text, text in UTF-8); sqlite_column gives the
** column type a field is declared with in SQLite, and sqlite_value the
** storage class and contents a value has once stored in that column. The
** export and the SQL module both go through these, so the same bytes give
** the same SQLite value in both.
*/
#ifndef CLA_FIELD_VALUE_H
#define CLA_FIELD_VALUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3_stmt;
struct sqlite3_context;

namespace cla {

class CodePage;
struct FieldInfo;

/* The column affinity a field gets in SQLite. */
enum class SqlType { Integer, Real, Text, Blob, Numeric };

struct Value {
  enum Kind { Null, Int, Real, Text, Decimal, Blob, Bool } kind = Null;
  int64_t i = 0;        /* Int, Bool; Decimal when has_int */
  double d = 0;         /* Real */
  std::string_view s;   /* Text (UTF-8), Decimal (exact text), Blob (raw bytes) */
  bool has_int = false; /* a Decimal without places that fits 64 bits */
};

struct DecodeOptions {
  bool raw_dates = false;  /* dates and times as their stored numbers */
  std::string date_format; /* strftime format of dates; empty: YYYY-MM-DD */
};

struct Decoded {
  bool bad = false;     /* a date or time that does not decode, a decimal digit above 9: the value is Null */
  size_t unmapped = 0;  /* text bytes the code page has no character for */
};

/* The value of the element of field f whose bytes begin at p (the field's
** width, inside the record buffer: the caller checked f.fits). Text that
** needs translating goes into buf; v.s points into buf or into the record
** bytes, so both must live as long as v. */
Decoded decode_element(const FieldInfo &f, const uint8_t *p, const CodePage &cp, const DecodeOptions &o,
                       std::string &buf, Value &v);

struct SqliteColumn {
  SqlType affinity = SqlType::Blob;
  std::string decl; /* the declared type: "INTEGER", "DECIMAL(9,2)", ... */
};

/*
** The SQLite column of field f. DECIMAL columns are numeric, declared
** DECIMAL(p,s) with p the digits the field holds: SQLite compares, sorts
** and sums their values as numbers. A column that may hold values a REAL
** cannot carry exactly (more than 15 significant digits, or a whole number
** beyond 64 bits) is declared DECIMAL BLOB(p,s) instead: the BLOB in the
** name keeps SQLite from rounding the long values, which stay exact text.
*/
SqliteColumn sqlite_column(const FieldInfo &f, bool raw_dates);

struct SqliteValue {
  int type = 5;       /* SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL (5) */
  int64_t i = 0;
  double d = 0;
  std::string_view s; /* TEXT and BLOB */
  bool long_decimal = false; /* a DECIMAL kept as exact text: too many digits for a REAL */
};

/*
** A Value as stored in its column: integers as INTEGER; REAL as FLOAT (a
** NaN as NULL); DECIMAL as INTEGER when it is a whole number of 64 bits,
** as FLOAT when its digits (at most 15 significant) survive the round trip
** through a double, else as its exact text.
*/
SqliteValue sqlite_value(const Value &v);

/* Bind (the data must live until the statement steps) or return the value. */
int sqlite_bind(sqlite3_stmt *st, int i, const SqliteValue &v);
void sqlite_result(sqlite3_context *ctx, const SqliteValue &v);

/* Digits from the first to the last nonzero one of a decimal text ("0.050" has 1). */
size_t significant_digits(std::string_view decimal);

} // namespace cla

#endif /* CLA_FIELD_VALUE_H */
