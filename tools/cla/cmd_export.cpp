/*
** cmd_export.cpp: "cla export", every record with typed values, to CSV,
** JSON lines, an SQLite database or SQL statements for another database.
** Slots are read in large blocks and each record is turned into values on
** the fly, so memory stays the same however large the table is. A slot
** that cannot be read is reported and passed over, so a damaged table
** gives up every record it still holds.
*/
#include "cla_tool.h"
#include "cli.h"
#include "codepage.h"
#include "export_plan.h"
#include "folder.h"
#include "manifest.h"
#include "output.h"
#include "progress.h"
#include "slots.h"
#include "sys.h"
#include "table.h"
#include "values.h"
#include "writers.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace cla {

namespace {

// Checks the command line, then takes each table through one loop: open it, plan its columns,
// choose a sink for the format, export the rows and keep a report. Rows pass from the slot reader
// through a row writer into a digest sink wrapped around the format's own sink, so each table gets
// its digest while it is written. One database or output file serves the whole loop, except in a
// folder export, where each table's file is finished before the next is opened. The commit or
// final finish comes after the last table, and the manifest after that.
const char kHelp[] =
    "Usage: cla export TABLE|DIR... [options]\n"
    "\n"
    "Write every live record of TABLE with typed values. A folder DIR stands\n"
    "for every table in it (each file named *.dat in any case).\n"
    "\n"
    "Options:\n"
    "  -f, --format FORMAT     csv (default), jsonl, sqlite, sql or pgcopy\n"
    "  -o, --output PATH       write to PATH instead of standard output ('-');\n"
    "                          required for sqlite. A new or regular file is\n"
    "                          written beside PATH and put in its place only when\n"
    "                          the export is complete, with the old file's owner\n"
    "                          and mode; a FIFO or a character device (a terminal,\n"
    "                          /dev/null) is written directly; a folder (or a\n"
    "                          name ending in /) takes one file per table (csv\n"
    "                          and jsonl); a symbolic link to a regular file or\n"
    "                          a block device is refused\n"
    "      --fields A,B,...    export only these fields, in this order\n"
    "      --include-deleted   export deleted records too, with a _deleted column\n"
    "      --record-number     the record's number as the first column (_record),\n"
    "                          to match rows with what 'cla check' reports\n"
    "      --encoding CP       character set of the text (default cp437): any\n"
    "                          iconv knows, such as cp437, cp850, cp852, cp857,\n"
    "                          cp866, cp1250, cp1251, cp1252, cp1253, latin1,\n"
    "                          latin2, koi8-r; utf8 for text already in UTF-8\n"
    "      --raw-dates         keep date and time fields as their stored numbers\n"
    "      --strict            stop at the first slot that cannot be read (and,\n"
    "                          for PostgreSQL, at a NUL byte in text rather\n"
    "                          than drop it)\n"
    "      --manifest FILE     write what was exported, table by table, as JSON:\n"
    "                          slots read, rows exported, slots skipped and why,\n"
    "                          deleted records, text that did not decode, and a\n"
    "                          SHA-256 digest of the exported values\n"
    "  -h, --help              show this help\n"
    "\n"
    "CSV (RFC 4180 unless told otherwise):\n"
    "      --delimiter C       the field separator: one character, or tab\n"
    "      --no-header         no header row\n"
    "      --line-end lf|crlf  line ends (default crlf)\n"
    "      --null TEXT         what empty dates and missing values are written as\n"
    "                          (default nothing)\n"
    "      --date-format FMT   dates through strftime (%Y-%m-%d, %d.%m.%Y, ...)\n"
    "\n"
    "SQLite and SQL:\n"
    "      --table NAME        the table's name (default the file's name in lower\n"
    "                          case, as in 'cla sql'); its indexes are named\n"
    "                          after it\n"
    "      --replace           replace a table of the same name and its indexes\n"
    "      --names plain       lower-case names of letters, digits and '_' (arrays\n"
    "                          as monthly_1), unquoted where the database allows;\n"
    "                          --names stored (the default) keeps them as stored\n"
    "      --no-primary-key    PostgreSQL and MySQL: no PRIMARY KEY (by default the\n"
    "                          first unique key's columns, where the rows allow)\n"
    "      --dialect D         sql: sqlite (default), postgres or mysql\n"
    "\n"
    "The sqlite format adds one table per TABLE, with one index per key (UNIQUE\n"
    "for keys without duplicates), to a new or an existing database, all in one\n"
    "transaction: a table or index already there of the same name makes it fail\n"
    "and leaves the database as it was, unless --replace. Several tables go into\n"
    "one database at once: cla export -f sqlite -o all.db A.dat B.dat (or a\n"
    "folder: cla export DIR -f sqlite -o all.db). For csv and jsonl, --output\n"
    "DIR/ (a folder, made when missing) takes one file per table, named after\n"
    "its data file (DIR/orders.csv); each is put in place when complete. The sql\n"
    "format writes CREATE TABLE, INSERT statements in batches and CREATE INDEX\n"
    "inside one transaction, for 'cla export T.dat -f sql --dialect postgres |\n"
    "psql'; pgcopy is the same for PostgreSQL with the rows as COPY data, the\n"
    "fastest load. 'cla schema' prints the statements without the data.\n"
    "\n"
    "Values: integers as integers, REAL as the shortest decimal that reads back\n"
    "exactly, DECIMAL as its exact digits (in SQLite a number that compares,\n"
    "sorts and sums as one; beyond 15 significant digits, exact text with a\n"
    "warning; in JSON lines an exact number literal: Python reads it exactly\n"
    "with json.loads(line, parse_float=decimal.Decimal)), text without trailing\n"
    "blanks in UTF-8 (bytes the character set does not map become U+FFFD, with\n"
    "a warning). LONG fields with a @D picture become dates (YYYY-MM-DD), with\n"
    "@T times (HH:MM:SS.hh); 0 is empty. Array fields become JSON arrays, or one\n"
    "column per element in CSV and SQL (NAME[1], NAME[2], ..., or NAME[1][1],\n"
    "...). A GROUP is left out when its member fields cover it, and exported as\n"
    "hexadecimal bytes otherwise.\n"
    "\n"
    "A slot that cannot be read (past the end of a short file, a failed read)\n"
    "is reported on standard error and skipped; the export ends with every\n"
    "readable record, a summary line and exit status 1.\n"
    "\n"
    "The manifest's digest is SHA-256 over the values in column order, each as\n"
    "a tag byte (N no value, I integer, R real, T text, D decimal, B bytes),\n"
    "its length in 4 bytes little-endian and its text (exact digits; reals in\n"
    "their shortest form; UTF-8), '[' and ']' around an array's elements and a\n"
    "line feed after each row: the same table exported with the same options\n"
    "gives the same digest in every format.\n";

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which a signed char yields for bytes above 127.
std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


/* One slot or a run of them that cannot be read, on standard error. */
void report_skip(const Table &t, uint32_t first, uint32_t last, bool past_end) {
  // Pushes out what std::cout still buffers, so that on a shared terminal the message appears
  // after the output that came before it.
  std::cout.flush();
  std::string what = first == last ? "record " + std::to_string(first)
                                   : "records " + std::to_string(first) + " to " + std::to_string(last);
  // Filled by slots_in_file() and used only when that call succeeds; if it fails, even a run past
  // the end is reported as "cannot be read". With first 801, last 950 and 800 of 950 slots in the
  // file, the text is "records 801 to 950 lie past the end of the file (it holds 800 of the 950
  // slots)".
  uint32_t in_file = 0;
  std::string why = past_end && slots_in_file(t.pd, in_file)
                        ? (first == last ? " lies" : " lie") + std::string(" past the end of the file (it holds ") +
                              group_digits(in_file) + " of the " + group_digits(t.hdr().numrecs) + " slots)"
                        : std::string(" cannot be read");
  std::cerr << "cla " << g_command << ": " << t.path << ": " << what << why << "; skipped\n";
}

// Built once in run_export() and shared by all tables: `plan` goes to plan_export() to settle the
// columns, `decode` to the RowWriter that makes the values. Both hold raw_dates, and the two
// copies must agree.
struct ExportOptions {
  PlanOptions plan;
  DecodeOptions decode;
  // Decides whether the slot reader gets a salvage callback; without one, an unreadable slot ends
  // the export as an error.
  bool strict = false;
};

/* Exports one table into `sink`: the number of slots skipped. */
uint64_t export_table(const Table &t, const CodePage &cp, const ExportPlan &plan, const ExportOptions &o,
                      Sink &out, TableReport &rep) {
  // Besides writing rows, it gathers the counts of unmapped bytes, bad dates and bad decimals that
  // are read from it after the loop.
  RowWriter ex(cp, o.decode, plan.outs);
  // Everything for this table has to go through `sink`, not straight to `out`, or the digest would
  // miss it. A new one is made for each table, so digests do not run into each other.
  DigestSink sink(out);
  sink.begin(ex.outs);
  const uint32_t numrecs = t.hdr().numrecs;
  Progress progress("export", numrecs);
  SlotReader reader(t.pd, numrecs);
  // The callback does two things for each unreadable run: it prints the message at once and keeps
  // the range for the manifest. It captures locals by reference, so it must not be called after
  // this function returns.
  if (!o.strict)
    reader.salvage([&](uint32_t a, uint32_t b, bool past_end) {
      report_skip(t, a, b, past_end);
      rep.skips.push_back({a, b, past_end});
    });
  uint32_t recno = 0;
  const uint8_t *slot = nullptr;
  uint64_t written = 0, read = 0, deleted = 0;
  while (reader.next(recno, slot)) {
    progress.update(recno);
    ++read;
    // The deleted mark is a bit in the slot's first byte. It is counted before the filter below,
    // so the report knows of deleted records that were left out: of 10 readable slots with 3
    // deleted, read is 10, deleted 3 and written 7, or 10 with --include-deleted.
    if (slot[0] & REC_DELETED) ++deleted;
    if ((slot[0] & REC_DELETED) && !o.plan.include_deleted) continue;
    ex.row(sink, recno, slot);
    ++written;
  }
  progress.done();
  // The loop ends both after the last slot and on an error, so error() has to tell the two apart.
  // The test stands before sink.finish() so that a table cut short is not closed as if it were
  // complete.
  if (reader.error() != ERR_NONE)
    fail(t.path, "cannot read record " + std::to_string(reader.failed_at()) + " of " + std::to_string(numrecs),
         reader.error());
  sink.finish();
  rep.path = t.path;
  rep.name = plan.table;
  rep.slots = numrecs;
  rep.read = read;
  rep.exported = written;
  rep.deleted = deleted;
  rep.deleted_exported = o.plan.include_deleted;
  rep.skipped = reader.skipped();
  rep.unmapped = ex.unmapped;
  rep.unmapped_rec = ex.unmapped_rec;
  // The pointer is tested because it is set only when some byte did not decode. The report takes
  // the name, as it is read after the table has been closed.
  if (ex.unmapped_field) rep.unmapped_field = ex.unmapped_field->full;
  // Field numbers in these tallies count from 1 and t.fields from 0: number 3 is t.fields[2].
  for (const auto &[num, n] : ex.bad_dates) rep.bad_dates.emplace_back(t.fields[static_cast<size_t>(num - 1)].full, n);
  for (const auto &[num, n] : ex.bad_decimals)
    rep.bad_decimals.emplace_back(t.fields[static_cast<size_t>(num - 1)].full, n);
  // Read after sink.finish(), when no more rows can be added to the digest.
  rep.digest = "sha256:" + sink.digest();

  // The same tallies as in the report, now for standard error: one warning per field with its
  // count, however many records are affected.
  for (const auto &[num, n] : ex.bad_dates)
    warn(std::to_string(n) + " value(s) of field " + t.fields[static_cast<size_t>(num - 1)].full +
         " are no valid " + (t.fields[static_cast<size_t>(num - 1)].is_date ? "dates" : "times") +
         "; they are exported empty (--raw-dates keeps the numbers)");
  for (const auto &[num, n] : ex.bad_decimals)
    warn(std::to_string(n) + " value(s) of field " + t.fields[static_cast<size_t>(num - 1)].full +
         " hold a digit above 9; they are exported empty");
  // The message uses unmapped_field without a test, so a count above zero must come with a field
  // set in the RowWriter.
  if (ex.unmapped)
    warn(group_digits(ex.unmapped) + " byte(s) of text have no character in " + cp.name() +
         "; they are exported as U+FFFD (the first in record " + std::to_string(ex.unmapped_rec) + ", field " +
         ex.unmapped_field->full + "); 'cla guess-encoding " + t.path +
         "' ranks the code pages by how the text reads");
  if (reader.skipped()) {
    std::cout.flush();
    std::cerr << "cla " << g_command << ": " << t.path << ": " << group_digits(written) << " record"
              << (written == 1 ? "" : "s") << " written, " << group_digits(reader.skipped()) << " slot"
              << (reader.skipped() == 1 ? "" : "s") << " skipped\n";
  }
  // The caller adds this to its total, and any total above zero becomes exit status 1.
  return reader.skipped();
}

// The size is counted in bytes, so a character that takes two or more in UTF-8 is refused; "tab"
// is therefore matched first, as a word. A quote or line end would clash with CSV's own quoting
// and row ends. An empty argument fails the size test before d[0] is looked at.
char parse_delimiter(const std::string &d) {
  if (d == "tab" || d == "\t") return '\t';
  if (d.size() != 1 || d[0] == '"' || d[0] == '\r' || d[0] == '\n')
    usage_error("--delimiter needs one character other than a quote or a line end, or 'tab', not '" + d + "'");
  return d[0];
}

} // namespace

// Options are checked before any output is opened, so a usage error among them leaves no file or
// folder behind. Returns 0 when every slot was read and 1 when some were skipped; failures leave
// by other ways.
int run_export(const std::vector<std::string> &args) {
  ParsedArgs p = parse_args(args, {{"format", 'f', true},
                                   {"output", 'o', true},
                                   {"fields", 0, true},
                                   {"include-deleted", 0, false},
                                   {"record-number", 0, false},
                                   {"encoding", 0, true},
                                   {"raw-dates", 0, false},
                                   {"strict", 0, false},
                                   {"delimiter", 0, true},
                                   {"no-header", 0, false},
                                   {"line-end", 0, true},
                                   {"null", 0, true},
                                   {"date-format", 0, true},
                                   {"table", 0, true},
                                   {"replace", 0, false},
                                   {"dialect", 0, true},
                                   {"no-primary-key", 0, false},
                                   {"names", 0, true},
                                   {"manifest", 0, true}});
  // Comes before the test for a missing TABLE, so that --help works alone.
  if (p.help) {
    std::cout << kHelp;
    return 0;
  }
  if (p.positional.empty()) usage_error("missing TABLE");
  // Later tests count these expanded files, not the arguments: one folder holding two tables is
  // already "several" and so rules out --table.
  const std::vector<std::string> tables = expand_folders(p.positional);
  const std::string format = lower(p.get("format", "csv"));
  if (format != "csv" && format != "jsonl" && format != "sqlite" && format != "sql" && format != "pgcopy")
    usage_error("unknown format '" + p.get("format") + "' (use csv, jsonl, sqlite, sql or pgcopy)");
  const std::string output = p.get("output");
  if (format == "sqlite" && (output.empty() || output == "-"))
    usage_error("the sqlite format needs --output PATH");
  const bool copy = format == "pgcopy"; /* SQL for PostgreSQL with the rows as COPY data */
  // True for the formats that can hold many tables in one output; it also decides whether --table
  // and --replace are accepted.
  const bool several = format == "sqlite" || format == "sql" || copy;
  /* CSV and JSON lines hold one table a file: several tables go into a
  ** folder, one file each, named after the table's file. */
  const bool to_folder = !several && !output.empty() && output != "-" &&
                         (sys::is_folder(output) || output.back() == '/'
#ifdef _WIN32
                          || output.back() == '\\'
#endif
                         );
  // Two tables with "-f csv -o out.csv" are refused, unless out.csv is an existing folder.
  if (tables.size() > 1 && !several && !to_folder)
    usage_error("several tables go to sqlite or sql, or to a folder for csv and jsonl (--output DIR/)");
  const std::string manifest = p.get("manifest");
  if (p.has("manifest") && (manifest.empty() || manifest == "-")) usage_error("--manifest needs a file name");
  if (p.has("manifest") && manifest == output) usage_error("--manifest and --output name the same file");
  // An option that would have no effect in the chosen format is an error rather than silently
  // ignored. has() is tested, not the value, so an option given with an empty value counts too.
  for (const char *opt : {"delimiter", "no-header", "line-end", "null", "date-format"})
    if (p.has(opt) && format != "csv") usage_error(std::string("--") + opt + " is for the csv format");
  for (const char *opt : {"table", "replace"})
    if (p.has(opt) && !several) usage_error(std::string("--") + opt + " is for the sqlite, sql and pgcopy formats");
  if (p.has("dialect") && format != "sql") usage_error("--dialect is for the sql format");
  if (p.has("no-primary-key") && format != "sql" && !copy) usage_error("--no-primary-key is for the sql and pgcopy formats");
  if (p.has("table") && tables.size() > 1) usage_error("--table names one table, not several");
  if (p.has("table") && p.get("table").empty()) usage_error("--table needs a name");

  CsvOptions csv;
  if (p.has("delimiter")) csv.delimiter = parse_delimiter(p.get("delimiter"));
  csv.header = !p.has("no-header");
  if (p.has("line-end")) {
    const std::string le = lower(p.get("line-end"));
    if (le != "lf" && le != "crlf") usage_error("--line-end is lf or crlf, not '" + p.get("line-end") + "'");
    csv.line_end = le == "lf" ? "\n" : "\r\n";
  }
  csv.null = p.get("null");
  // pgcopy fixes the dialect to PostgreSQL. The other formats get the default here, since
  // --dialect was refused above for all but sql.
  const Dialect dialect = copy ? Dialect::Postgres : parse_dialect(p.get("dialect", "sqlite"));

  ExportOptions eo;
  eo.plan.fields = p.get("fields");
  // Kept beside the list itself so that an empty --fields can be told from none at all.
  eo.plan.fields_given = p.has("fields");
  eo.plan.include_deleted = p.has("include-deleted");
  eo.plan.record_number = p.has("record-number");
  // Set in both places at once: columns planned as dates while the values stay numbers, or the
  // reverse, would not match.
  eo.plan.raw_dates = eo.decode.raw_dates = p.has("raw-dates");
  eo.plan.table_name = p.get("table");
  eo.plan.plain_names = names_option(p);
  eo.decode.date_format = p.get("date-format");
  eo.strict = p.has("strict");
  // Made before any output is opened, so an unknown character set stops the command early. All
  // tables share it.
  CodePage cp(p.get("encoding", "cp437"));

  // At most one of `db` and `out` is in use, and both stay null until the first table has been
  // opened and planned.
  std::unique_ptr<SqliteOutput> db;
  std::unique_ptr<Output> out;
  uint64_t skipped = 0;
  bool first = true;
  std::vector<TableReport> reports;
  /* The file of each table in a folder export, settled before anything
  ** is written: two tables of one name (ORDERS.DAT beside orders.dat, or
  ** from two folders) would overwrite each other. */
  std::vector<std::string> targets;
  for (const std::string &path : tables) {
    // Without a folder every entry is the same path, which is why the clash test below applies to
    // folder exports only. There, stems "orders" and "ORDERS" clash, as their lower-case paths are
    // equal.
    const std::string target =
        to_folder ? join_path(output, file_stem(path) + (format == "csv" ? ".csv" : ".jsonl")) : output;
    for (const auto &other : targets)
      if (to_folder && lower(other) == lower(target))
        throw Failure("cla export: two tables would both be written to " + target +
                      "; export them to different folders");
    targets.push_back(target);
  }
  // Made only after the names are settled, so a clash leaves no new folder behind.
  if (to_folder && !sys::is_folder(output) && sys::make_folder(output) != 0)
    throw Failure("cla export: " + output + ": cannot create the folder: " + std::strerror(errno));
  for (size_t n = 0; n < tables.size(); ++n) {
    const std::string &path = tables[n], &target = targets[n];
    Table t(path, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO, cp);
    // Needs the open table to know its files, so it cannot sit with the option checks above. It
    // must come before this table's export, which could otherwise overwrite the data it reads.
    if (!target.empty() && target != "-" && t.is_own_file(target))
      usage_error("--output " + target + " is a file of the table " + path);
    if (p.has("manifest") && t.is_own_file(manifest))
      usage_error("--manifest " + manifest + " is a file of the table " + path);
    if (t.has_memo()) warn(t.memo_warning());
    ExportPlan plan = plan_export(t, eo.plan);
    std::unique_ptr<Sink> sink;
    if (format == "sqlite") {
      // Opened for the first table and then reused, so that all tables fall under the single
      // commit after the loop.
      if (!db) db = std::make_unique<SqliteOutput>(output);
      sink = db->table(plan.table, plan.indexes, p.has("replace"));
    } else {
      // In a folder export `out` is null again at each turn, which opens a new file here;
      // otherwise the first table's output is kept for the rest.
      if (!out) out = std::make_unique<Output>(target);
      if (format == "sql" || copy) {
        // The opening statements are written once, before the first table, and pair with the
        // single sql_commit() after the loop.
        if (first) out->write(sql_begin(dialect));
        sink = make_sql_sink(*out, dialect, plan.table, plan.indexes, p.has("replace"), copy, p.has("strict"),
                             !p.has("no-primary-key"), eo.plan.plain_names);
      } else {
        sink = format == "csv" ? make_csv_sink(*out, csv) : make_jsonl_sink(*out);
      }
    }
    TableReport rep;
    skipped += export_table(t, cp, plan, eo, *sink, rep);
    rep.output = target.empty() ? "-" : target;
    reports.push_back(std::move(rep));
    t.close();
    first = false;
    // The order matters: the sink was made on *out, so it goes first, then the file is finished,
    // and the reset makes the next turn open its own target.
    if (to_folder) {
      sink.reset();
      out->finish();
      out.reset();
    }
  }
  // Reached only when every table went through; an exception in the loop passes it by.
  if (db) db->commit();
  // Null after a folder export, whose files were finished one by one, and for sqlite. The closing
  // SQL must be written before finish().
  if (out) {
    if (format == "sql" || copy) out->write(sql_commit(dialect));
    out->finish();
  }
  // Written last, so a manifest describes only an export whose output is already finished.
  if (p.has("manifest")) {
    Output m(manifest);
    m.write(manifest_json(format, cp.name(), reports));
    m.finish();
  }
  return skipped ? 1 : 0;
}

} // namespace cla
