/*
** export_plan.h: what an export of one table writes: its columns, the name
** of the table it becomes in a database, the indexes of its keys, and each
** record's values in column order. Shared by "cla export", "cla schema" and
** other front ends over the same tables, so all of them see the same
** columns and values.
*/
#ifndef CLA_EXPORT_PLAN_H
#define CLA_EXPORT_PLAN_H

#include "field_value.h"
#include "table.h"
#include "writers.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cla {

struct PlanOptions {
  std::string fields;        /* --fields, when given */
  bool fields_given = false;
  bool include_deleted = false;
  bool record_number = false;
  bool raw_dates = false;
  std::string table_name;    /* --table; empty: the record name or the file's stem */
  bool warn = true;          /* warnings about fields left out or not indexed */
};

struct ExportPlan {
  std::vector<OutField> outs;
  std::string table;
  std::vector<IndexSpec> indexes;
};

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
