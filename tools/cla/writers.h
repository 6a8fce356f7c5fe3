/*
** writers.h: the export formats. The exporter walks each record's fields
** and hands every value to a Sink; CSV and SQLite see one column per array
** element, JSON lines see arrays.
*/
#ifndef CLA_WRITERS_H
#define CLA_WRITERS_H

#include "field_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cla {

class Output;
struct FieldInfo;

/* One exported field: a table field, or the record's deleted flag. */
struct OutField {
  const FieldInfo *f = nullptr;      /* null: the deleted flag */
  std::string name;                  /* unique among the exported names */
  std::vector<std::string> columns;  /* one per element, unique */
  SqlType sql = SqlType::Text;      /* the SQLite column's affinity */
  std::string decl = "TEXT";         /* and its declared type */
};

/* An index to create over exported columns (SQLite only). */
struct IndexSpec {
  std::string name;
  bool unique = false;
  std::vector<std::pair<std::string, bool>> columns; /* name, compare without case */
};

class Sink {
public:
  virtual ~Sink() = default;
  virtual void begin(const std::vector<OutField> &fields) = 0;
  virtual void begin_row() = 0;
  virtual void begin_field(size_t index) = 0;
  virtual void open_array() {}
  virtual void close_array() {}
  virtual void value(const Value &v) = 0;
  virtual void end_row() = 0;
  /* Everything written: completes the output (a file is moved into place). */
  virtual void finish() = 0;
};

std::unique_ptr<Sink> make_csv_sink(Output &out);
std::unique_ptr<Sink> make_jsonl_sink(Output &out);
/* A new SQLite database at `path` (replaced only when complete), one table
** named `table`, the given indexes. */
std::unique_ptr<Sink> make_sqlite_sink(const std::string &path, const std::string &table,
                                       std::vector<IndexSpec> indexes);

} // namespace cla

#endif /* CLA_WRITERS_H */
