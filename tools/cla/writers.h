/*
** writers.h: the export formats. The exporter walks each record's fields
** and hands every value to a Sink; CSV and SQLite see one column per array
** element, JSON lines see arrays.
*/
#ifndef CLA_WRITERS_H
#define CLA_WRITERS_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cla {

class Output;
struct FieldInfo;

enum class SqlType { Integer, Real, Text, Blob };

/* One exported field: a table field, or the record's deleted flag. */
struct OutField {
  const FieldInfo *f = nullptr;      /* null: the deleted flag */
  std::string name;                  /* unique among the exported names */
  std::vector<std::string> columns;  /* one per element, unique */
  SqlType sql = SqlType::Text;
};

struct Value {
  enum Kind { Null, Int, Real, Text, Decimal, Blob, Bool } kind = Null;
  int64_t i = 0;        /* Int, Bool; Decimal when has_int */
  double d = 0;         /* Real */
  std::string_view s;   /* Text (UTF-8), Decimal (exact text), Blob (raw bytes) */
  bool has_int = false; /* a Decimal without places that fits 64 bits */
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
