/*
** manifest.h: what an export wrote, table by table, for a person or a
** script to prove the migration complete: the slots read, the rows
** exported, every run of slots skipped and why, the deleted records, the
** text that did not decode, and a digest of the exported values.
**
** The digest is SHA-256 over the values in column order, each as a tag
** byte ('N' no value, 'I' integer, 'R' real, 'T' text, 'D' decimal, 'B'
** bytes), its length as 4 bytes little-endian and its text (integers and
** decimals in their exact digits, reals in the shortest form that reads
** back, text in UTF-8, bytes as stored); '[' and ']' around an array's
** elements and '\n' after each row. The same table exported with the same
** options gives the same digest in every format, so two exports, or an
** export and a later one, can be compared by their manifests.
*/
#ifndef CLA_MANIFEST_H
#define CLA_MANIFEST_H

#include "export_plan.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cla {

class Sha256 {
public:
  Sha256();
  void add(const void *p, size_t n);
  /* The digest in lower-case hexadecimal; the object is spent. */
  std::string hex();

private:
  void block(const uint8_t *p);
  std::array<uint32_t, 8> h_;
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t bytes_ = 0;
};

/* What the export of one table wrote. */
struct TableReport {
  std::string path, name, output;
  uint64_t slots = 0, read = 0, exported = 0, deleted = 0;
  bool deleted_exported = false;
  struct Skip {
    uint32_t first, last;
    bool past_end;
  };
  std::vector<Skip> skips;
  uint64_t skipped = 0;
  uint64_t unmapped = 0;
  uint32_t unmapped_rec = 0;
  std::string unmapped_field;
  std::vector<std::pair<std::string, uint64_t>> bad_dates, bad_decimals; /* field, values */
  std::string digest;
};

/* A Sink in front of another that hashes every value on its way; every
** call goes on to the other one (a call Sink gains must be passed on here). */
class DigestSink : public Sink {
public:
  explicit DigestSink(Sink &next) : next_(next) {}
  void begin(const std::vector<OutField> &fields) override { next_.begin(fields); }
  void at_record(uint32_t recno) override { next_.at_record(recno); }
  void begin_row() override { next_.begin_row(); }
  void begin_field(size_t i) override { next_.begin_field(i); }
  void open_array() override;
  void close_array() override;
  void value(const Value &v) override;
  void end_row() override;
  void finish() override { next_.finish(); }
  std::string digest() { return sha_.hex(); }

private:
  void put(char tag, const char *p, size_t n);
  Sink &next_;
  Sha256 sha_;
  std::string num_;
};

/* The manifest as one JSON document. */
std::string manifest_json(const std::string &format, const std::string &encoding,
                          const std::vector<TableReport> &tables);

} // namespace cla

#endif /* CLA_MANIFEST_H */
