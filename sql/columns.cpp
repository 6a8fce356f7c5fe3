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


#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace clasql {

using cla::FieldInfo;

namespace {

// The type picks the kind, and only a LONG can become a date or time: the picture flags are
// consulted when raw_dates is off, date before time. With raw_dates on, the same field is a plain
// Int. A type without a case here falls to Blob, so its bytes pass through untouched.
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
  // NULL and BLOB are described rather than quoted. Other values are quoted as SQLite's text form,
  // cut to 57 bytes plus three dots so that a long string cannot swamp the message.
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

} // namespace

namespace {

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
  // This test comes before any use of rec + c.off, which for an Absent column may point past the
  // record.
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
  // SQLITE_TRANSIENT makes SQLite take its own copy, so v need not outlive the call.
  case SQLITE_TEXT: sqlite3_result_text(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
  case SQLITE_BLOB: sqlite3_result_blob(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
  default: sqlite3_result_null(ctx); break;
  }
}

void result_column(sqlite3_context *ctx, const Column &c, const uint8_t *rec, const cla::CodePage &cp,
                   const cla::DecodeOptions &o, std::string &buf) {
  if (c.kind == Kind::Absent) {
    sqlite3_result_null(ctx);
    return;
  }
  cla::Value v;
  cla::decode_element(*c.f, rec + c.off, cp, o, buf, v);
  /* integers and text are stored as they are: straight to SQLite */
  switch (v.kind) {
  case cla::Value::Int: sqlite3_result_int64(ctx, v.i); return;
  case cla::Value::Text:
    sqlite3_result_text(ctx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
    return;
  default: result_value(ctx, cla::sqlite_value(v));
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
      // JSON has no binary type, so a BLOB is written as a string of hex digits.
      cla::format_hex(reinterpret_cast<const uint8_t *>(v.s.data()), v.s.size(), num);
      j.str(num);
      break;
    default: j.null(); break;
    }
  }
  j.end_object();
}

/* The value as the values layer takes it. For a field that stores a number
** as its digits (text, picture, decimal), SQLite's own text of the number
** goes with it, so the field reads as SQL prints it; no other field looks at
** that text, and asking SQLite for it costs a conversion and an allocation
** per value. */
cla::StoreValue store_value(sqlite3_value *v, bool number_text) {
  cla::StoreValue s;
  switch (sqlite3_value_type(v)) {
  case SQLITE_NULL: return s;
  case SQLITE_INTEGER:
    s.kind = cla::StoreValue::Int;
    s.i = sqlite3_value_int64(v);
    if (!number_text) return s;
    break;
  case SQLITE_FLOAT:
    s.kind = cla::StoreValue::Real;
    s.d = sqlite3_value_double(v);
    if (!number_text) return s;
    break;
  case SQLITE_BLOB:
    s.kind = cla::StoreValue::Blob;
    s.s = std::string_view(static_cast<const char *>(sqlite3_value_blob(v)), static_cast<size_t>(sqlite3_value_bytes(v)));
    return s;
  default: s.kind = cla::StoreValue::Text; break;
  }
  const char *t = reinterpret_cast<const char *>(sqlite3_value_text(v));
  if (t) s.s = std::string_view(t, static_cast<size_t>(sqlite3_value_bytes(v)));
  return s;
}

std::string put_value(const Column &c, sqlite3_value *v, uint8_t *rec, const Encoder &enc,
                      const std::string &) {
  if (c.kind == Kind::Absent) {
    if (sqlite3_value_type(v) != SQLITE_NULL) return refuse(c, v, "the field lies outside the record");
    return "";
  }
  const int type = c.f->type;
  const bool number_text = type == CLA_TYPE_STRING || type == CLA_TYPE_PICT || type == CLA_TYPE_DECIMAL;
  const std::string why = cla::store_element(*c.f, store_value(v, number_text), rec + c.off, enc,
                                             c.kind == Kind::Int && (c.f->is_date || c.f->is_time));
  return why.empty() ? why : refuse(c, v, why);
}

std::vector<uint8_t> blank_record(const cla::Table &t, const std::vector<Column> &) { return cla::blank_slot(t); }

std::string quote_ident(const std::string &s) {
  std::string q = "\"";
  for (char ch : s) {
    // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
    if (ch == '"') q += '"';
    q += ch;
  }
  return q + "\"";
}

std::string declaration(const std::vector<Column> &cols) {
  std::string s = "CREATE TABLE x(";
  for (size_t i = 0; i < cols.size(); ++i) s += (i ? ", " : "") + quote_ident(cols[i].name) + " " + cols[i].decl;
  // SQLite does not accept a table without columns, so a table with none is declared with this
  // placeholder, which has no entry in cols.
  if (cols.empty()) s += "\"_empty\" INTEGER";
  return s + ")";
}

} // namespace clasql
