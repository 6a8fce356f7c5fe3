/*
** export_plan.h: what an export of one table writes: its columns, the name
** of the table it becomes in a database and the indexes of its keys. Shared
** by "cla export" and "cla schema", so the schema printed is the schema the
** export writes.
*/
#ifndef CLA_EXPORT_PLAN_H
#define CLA_EXPORT_PLAN_H

#include "table.h"
#include "writers.h"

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

ExportPlan plan_export(const Table &t, const PlanOptions &o);

} // namespace cla

#endif /* CLA_EXPORT_PLAN_H */
