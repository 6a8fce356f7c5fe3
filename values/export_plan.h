/*
** export_plan.h: what an export of one table writes: its columns, the name
** of the table it becomes in a database, the indexes of its keys, and each
** record's values in column order, handed to a Sink. Shared by "cla
** export", "cla schema", the SQL module and other front ends over the same
** tables, so all of them see the same columns and values.
*/
#ifndef CLA_EXPORT_PLAN_H
#define CLA_EXPORT_PLAN_H

#include "field_value.h"
#include "table.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cla {

struct FieldInfo;

/* One exported field: a table field, the record's deleted flag or its
** record number. */
struct OutField {
  enum Extra { Field, Deleted, RecordNumber } extra = Field;
  const FieldInfo *f = nullptr;      /* null for the two extras */
  std::string name;                  /* unique among the exported names */
  std::vector<std::string> columns;  /* one per element, unique */
  SqlType sql = SqlType::Text;      /* the SQLite column's affinity */
  std::string decl = "TEXT";         /* and its declared type */
  /* Layout comments (schema.h) for CREATE TABLE: the field's own, and
  ** those of fields with no column of their own (a GROUP its members
  ** cover) that come before it or, for the last column, after it. */
  std::string layout, hidden_before, hidden_after;
};

/* An index to create over exported columns (SQLite only). */
struct IndexSpec {
  std::string name;
  std::string layout; /* the key's layout comment (schema.h) */
  bool unique = false;
  std::vector<std::pair<std::string, bool>> columns; /* name, compare without case */
};

/* What takes a planned row's values, one by one in column order: an
** export format (writers.h) or any other front end's receiver. */
class Sink {
public:
  virtual ~Sink() = default;
  virtual void begin(const std::vector<OutField> &fields) = 0;
  /* The record the next row comes from, for messages about its values. */
  virtual void at_record(uint32_t) {}
  virtual void begin_row() = 0;
  virtual void begin_field(size_t index) = 0;
  virtual void open_array() {}
  virtual void close_array() {}
  virtual void value(const Value &v) = 0;
  virtual void end_row() = 0;
  /* Every row written: what follows the rows (indexes, say). The Output
  ** itself is finished by its owner. */
  virtual void finish() = 0;
};

struct PlanOptions {
  std::string fields;        /* --fields, when given */
  bool fields_given = false;
  bool include_deleted = false;
  bool record_number = false;
  bool raw_dates = false;
  std::string table_name;    /* --table; empty: the file's name in lower case (table_name_of) */
  bool plain_names = false;  /* --names plain: lower-case names of letters, digits and '_' (plain_name) */
  bool warn = true;          /* warnings about fields left out or not indexed */
};

struct ExportPlan {
  std::vector<OutField> outs;
  std::string table;
  std::vector<IndexSpec> indexes;
};

/* The items of a comma-separated list ("A, B,,C": A, B, C), blanks around
** each trimmed, empty ones left out. */
std::vector<std::string> split_list(const std::string &list);

/* The columns of table t under the options; a UsageError for a field that
** --fields names and the table lacks. */
ExportPlan plan_export(const Table &t, const PlanOptions &o);

/* Turns record slots into the values of the planned columns, handed to a
** Sink one by one in column order (arrays opened and closed around their
** elements). It counts what could not be turned into a value. */
class RowWriter {
public:
  RowWriter(const CodePage &cp, const DecodeOptions &o, std::vector<OutField> outs);
  /* One record: its number and its slot (reclen bytes, prefix included). */
  void row(Sink &sink, uint32_t recno, const uint8_t *slot);

  const CodePage &cp;
  DecodeOptions opts;
  std::vector<OutField> outs;
  std::map<int, uint64_t> bad_dates, bad_decimals; /* per field number: values exported empty */
  uint64_t unmapped = 0;                           /* text bytes without a character */
  uint32_t unmapped_rec = 0;                       /* the first of them: record and field */
  const FieldInfo *unmapped_field = nullptr;

private:
  void element(Sink &sink, const FieldInfo &f, const uint8_t *p);
  void nested(Sink &sink, const FieldInfo &f, const uint8_t *slot, size_t dim, uint32_t first, uint32_t n);
  void null_values(Sink &sink, const OutField &o);

  std::vector<std::string> scratch; /* one text buffer per column, kept across rows */
  size_t col = 0;
  uint32_t recno = 0;
};

} // namespace cla

#endif /* CLA_EXPORT_PLAN_H */
