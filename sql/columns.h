/*
** columns.h: the SQL view of a table's fields. One column per field, one per
** element of an array field, named and typed as "cla export --format sqlite"
** names and types them; values go from record bytes to SQLite values and
** back, the way back refusing whatever its field cannot hold exactly.
*/
#ifndef CLA_SQL_COLUMNS_H
#define CLA_SQL_COLUMNS_H

#include "sqlite_api.h"

#include "codepage.h"
#include "field_store.h"
#include "field_value.h"
#include "table.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace clasql {

/* How a column's values look in SQL. */
enum class Kind {
  Int,     /* LONG, SHORT, BYTE: integers */
  Real,    /* REAL: doubles (NaN reads as NULL) */
  Text,    /* STRING, PICT: text without trailing blanks, in UTF-8 */
  Date,    /* LONG with a date picture: "YYYY-MM-DD", 0 is NULL */
  Time,    /* LONG with a time picture: "HH:MM:SS.hh", 0 is NULL */
  Decimal, /* DECIMAL: a number while a double holds its digits, else exact text */
  Blob,    /* GROUP and unknown types: the raw bytes */
  Absent,  /* a field that lies outside the record: always NULL */
};

struct Column {
  const cla::FieldInfo *f = nullptr;
  uint32_t off = 0;   /* first byte of the value in a record buffer */
  std::string name;   /* unique among the table's columns (without case) */
  std::string decl;   /* declared SQL type */
  Kind kind = Kind::Absent;
};

/* UTF-8 back into the table's character set (the values layer's). */
using cla::Encoder;

/* The columns of a table. With raw dates, date and time fields are plain
** integers. */
std::vector<Column> make_columns(const cla::Table &t, bool raw_dates);

/* The column's value in the record buffer `rec`, as the export stores it
** in SQLite (cla::decode_element, cla::sqlite_value); text goes into buf. */
cla::SqliteValue column_value(const Column &c, const uint8_t *rec, const cla::CodePage &cp,
                              const cla::DecodeOptions &o, std::string &buf);
void result_value(sqlite3_context *ctx, const cla::SqliteValue &v);
/* column_value, then result_value: the column's value as the result of ctx. */
void result_column(sqlite3_context *ctx, const Column &c, const uint8_t *rec, const cla::CodePage &cp,
                   const cla::DecodeOptions &o, std::string &buf);
/* Appends the columns' values of `rec` as one JSON object. */
void json_record(const std::vector<Column> &cols, const uint8_t *rec, const cla::CodePage &cp,
                 const cla::DecodeOptions &o, std::string &out);

/* Writes v into the column's bytes of the record buffer `rec`. An empty
** string on success, else why the value does not fit (naming the column
** and the value); rec is then unchanged. NULL stores the field's empty
** value (0, blanks, no date). */
std::string put_value(const Column &c, sqlite3_value *v, uint8_t *rec, const Encoder &enc,
                      const std::string &cpname);

/* A record buffer holding every field's empty value: blanks in text, zero
** elsewhere, the prefix zero. */
std::vector<uint8_t> blank_record(const cla::Table &t, const std::vector<Column> &cols);

using cla::parse_date;

/* "CREATE TABLE x(...)" for sqlite3_declare_vtab. */
std::string declaration(const std::vector<Column> &cols);

std::string quote_ident(const std::string &s);

} // namespace clasql

#endif /* CLA_SQL_COLUMNS_H */
