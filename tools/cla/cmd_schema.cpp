/*
** cmd_schema.cpp: "cla schema", the CREATE TABLE and CREATE INDEX
** statements a table becomes in SQLite, PostgreSQL or MySQL: the very
** schema "cla export --format sql" writes with the same options.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "export_plan.h"
#include "table.h"
#include "values.h"
#include "writers.h"

#include <iostream>

namespace cla {

namespace {

const char kHelp[] =
    "Usage: cla schema TABLE [options]\n"
    "\n"
    "Print the CREATE TABLE and CREATE INDEX statements of TABLE for another\n"
    "database: exact DECIMAL(p,s), dates as DATE and times as TIME, text with\n"
    "its length, one index per key (UNIQUE for keys without duplicates). They\n"
    "are the statements 'cla export --format sql' writes with the same options.\n"
    "Each column and index carries a comment, /* cla {...} */, with the field\n"
    "or key as the table has it ('cla info --json' names): 'cla create' reads\n"
    "it back, so the statements of every dialect make the same table again.\n"
    "\n"
    "Options:\n"
    "      --dialect D        sqlite (default), postgres or mysql\n"
    "      --table NAME       the table's name (default the file's name in lower\n"
    "                         case, as in 'cla sql')\n"
    "      --fields A,B,...   only these fields, in this order\n"
    "      --include-deleted  with the _deleted column\n"
    "      --record-number    with the _record column first\n"
    "      --raw-dates        date and time fields as their stored numbers\n"
    "      --names plain      lower-case names, unquoted where allowed (as export)\n"
    "  -h, --help             show this help\n";

} // namespace

// Turns the options into one PlanOptions, lets plan_export settle the table name, columns and
// indexes, and prints that plan with the two SQL writers. It fetches no records itself; the table
// is opened for its layout.
int run_schema(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"dialect", 0, true},
                                   {"table", 0, true},
                                   {"fields", 0, true},
                                   {"include-deleted", 0, false},
                                   {"record-number", 0, false},
                                   {"raw-dates", 0, false},
                                   {"names", 0, true}});
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  std::string path = one_table(p);
  const Dialect d = parse_dialect(p.get("dialect", "sqlite"));
  // get() gives an empty string for an option left out as well as for --table "", so has() must
  // tell them apart. Past this check an empty po.table_name can only mean that no name was given.
  if (p.has("table") && p.get("table").empty()) usage_error("--table needs a name");
  CodePage cp("cp437");
  Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);
  PlanOptions po;
  po.fields = p.get("fields");
  // Passed beside the text itself because --fields "" and no --fields at all both leave po.fields
  // empty.
  po.fields_given = p.has("fields");
  po.include_deleted = p.has("include-deleted");
  po.record_number = p.has("record-number");
  po.raw_dates = p.has("raw-dates");
  po.table_name = p.get("table");
  po.warn = false;
  po.plain_names = names_option(p);
  const ExportPlan plan = plan_export(t, po);
  /* one line: a stored name cannot end the comment early */
  if (t.has_memo()) std::cout << "-- memo " << printable(t.memo_summary()) << ": not a column, its contents are not read\n";
  // The CREATE TABLE text comes without its final semicolon, which is added here; the index text
  // is printed as it comes. Both calls must get the same dialect, table name and plain_names, or
  // the indexes could name a table spelled differently from the one just created.
  std::cout << sql_create_table(d, plan.table, plan.outs, po.plain_names) << ";\n"
            << sql_create_indexes(d, plan.table, plan.indexes, po.plain_names);
  // Flushed before the table is closed, so the statements have been handed on even if closing
  // should fail.
  std::cout.flush();
  t.close();
  return 0;
}

} // namespace cla
