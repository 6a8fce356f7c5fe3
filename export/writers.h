/*
** writers.h: the export formats, each a Sink (export_plan.h) that the
** exporter hands every value to; CSV and SQLite see one column per array
** element, JSON lines see arrays.
*/
#ifndef CLA_WRITERS_H
#define CLA_WRITERS_H

#include "export_plan.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cla {

class Output;

struct CsvOptions {
  char delimiter = ',';
  bool header = true;
  std::string line_end = "\r\n";
  std::string null; /* for Null values */
};

std::unique_ptr<Sink> make_csv_sink(Output &out, const CsvOptions &o = {});
std::unique_ptr<Sink> make_jsonl_sink(Output &out);
/*
** An SQLite database that an export adds tables to, all in one
** transaction: a new file (removed again when the export fails) or an
** existing database, changed in place, whose other tables stay as they
** were. Anything but a regular file holding an SQLite database (or
** nothing) is refused unchanged.
*/
/* SQL statements for another database. */
enum class Dialect { Sqlite, Postgres, Mysql };
/* "sqlite", "postgres" (or "postgresql"), "mysql"; a UsageError otherwise. */
Dialect parse_dialect(const std::string &name);
/* An identifier quoted for the dialect ("a""b" or `a``b`); with `plain`, a
** name of lower-case letters, digits and '_' (not first a digit) that is
** no reserved word stays as it is (sql_plain_name). */
std::string sql_ident(Dialect d, const std::string &name, bool plain = false);
bool sql_plain_name(const std::string &name);
/* The statements that open and end the one transaction of an export. */
std::string sql_begin(Dialect d);
std::string sql_commit(Dialect d);
/* The CREATE TABLE statement of the columns, without its ';'; the CREATE
** INDEX statement of one index (UNIQUE or not), without its ';'; every
** index, each statement ended by ";\n". Each field's column and each index
** carries the layout comment that 'cla create' reads back (schema.h), unless
** `layout` is false (the live copies of cla sync, whose statements are
** their tables' signatures). */
std::string sql_create_table(Dialect d, const std::string &table, const std::vector<OutField> &fields,
                             bool plain = false, bool layout = true);
std::string sql_create_index(Dialect d, const std::string &table, const IndexSpec &ix, bool unique,
                             bool plain = false, bool layout = true);
std::string sql_create_indexes(Dialect d, const std::string &table, const std::vector<IndexSpec> &indexes,
                               bool plain = false);
/* Appends a value in PostgreSQL's COPY text format, as the pgcopy export
** writes it: text without the NUL bytes PostgreSQL cannot store. The
** number of NUL bytes dropped. */
size_t pgcopy_value(std::string &out, const Value &v);
/* A Sink writing CREATE TABLE, batched INSERT statements (with `copy`, for
** PostgreSQL, one COPY in its text format) and then the indexes, for
** inside the transaction. */
/* As the SQLite format does, a unique key whose rows share a value (a
** damaged table, or deleted records exported too) gets a plain index and a
** warning, so the load does not fail on it. PostgreSQL cannot store a NUL
** byte in text: it is dropped, with a warning that counts them and names
** the first record and field; with `strict` the export fails there.
** With `primary_key`, for PostgreSQL and MySQL, the table's first unique
** key becomes its PRIMARY KEY when the rows allow it (no shared value, no
** NULL in its columns): ALTER TABLE after the rows, in place of its plain
** unique index. SQLite keeps the unique index: it adds no primary key to a
** table that exists, and the index is what one would be there. */
std::unique_ptr<Sink> make_sql_sink(Output &out, Dialect d, const std::string &table,
                                    std::vector<IndexSpec> indexes, bool replace, bool copy = false,
                                    bool strict = false, bool primary_key = false, bool plain = false);

class SqliteOutput {
public:
  explicit SqliteOutput(const std::string &path);
  ~SqliteOutput(); /* without commit(): the database as it was */
  SqliteOutput(const SqliteOutput &) = delete;
  SqliteOutput &operator=(const SqliteOutput &) = delete;

  /* A Sink that writes table `name` and then its indexes. A table, view,
  ** index or trigger of the same name (or an index named as one of these)
  ** is a Failure, unless `replace`: then a table of that name and its
  ** indexes are dropped first. */
  std::unique_ptr<Sink> table(const std::string &name, std::vector<IndexSpec> indexes, bool replace);
  /* Makes every table written durable. */
  void commit();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace cla

#endif /* CLA_WRITERS_H */
