/*
** field_store.h: values back into a field's bytes, the inverse of
** decode_element. Every front end that writes records (the SQL module, the
** Python module) hands its values over in one neutral form, StoreValue, and
** gets the same checks: a value is stored only when its field holds it
** exactly, and a refusal says why in words that name no front end's types.
*/
#ifndef CLA_FIELD_STORE_H
#define CLA_FIELD_STORE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cla {

class CodePage;
struct FieldInfo;
class Table;

/* UTF-8 back into the table's character set, through iconv as the
** decoding is. */
class Encoder {
public:
  explicit Encoder(const CodePage &cp);
  ~Encoder();
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;
  /* Appends the bytes of utf8 in the set; false when a character has none
  ** there (or the text is not UTF-8). */
  bool encode(const char *utf8, size_t n, std::string &out) const;
  /* Whether the n bytes are ASCII the set writes as the same bytes: such
  ** text is its own encoding and needs no conversion. */
  bool plain(const char *utf8, size_t n) const;
  const std::string &name() const { return name_; }

private:
  bool convert(const char *utf8, size_t n, std::string &out) const;
  void *cd_ = nullptr; /* iconv_t from UTF-8; null when the system has none */
  std::array<bool, 128> same_{};
  std::string name_;
};

/*
** A value to store. `s` is the value's text: for Text and Blob the value
** itself; for Int and Real the caller's own text form of the number where
** it has one (text fields take numbers as that text), empty otherwise.
*/
struct StoreValue {
  enum Kind { Null, Int, Real, Text, Blob } kind = Null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
};

/*
** Writes v into the element of field f whose bytes begin at p (the field's
** width: the caller checked f.fits). Dates are "YYYY-MM-DD" text and times
** "HH:MM:SS.hh" (or "HH:MM", "HH:MM:SS") unless raw_dates; Null stores the
** field's empty value (0, blanks, no date). An empty string on success,
** else why the value does not fit (the caller names field and value); the
** bytes are then unchanged.
*/
std::string store_element(const FieldInfo &f, const StoreValue &v, uint8_t *p, const Encoder &enc,
                          bool raw_dates);

/* A record buffer holding every field's empty value: blanks in text, zero
** elsewhere, the prefix zero. */
std::vector<uint8_t> blank_slot(const Table &t);

/* The day number of an exact "YYYY-MM-DD"; false for any other text or a
** day the engine cannot store and read back. */
bool parse_date(const char *s, size_t n, int32_t &day);

/* "HH:MM", "HH:MM:SS" or "HH:MM:SS.hh" as a time number. */
bool parse_time(const std::string &s, int32_t &t);

} // namespace cla

#endif /* CLA_FIELD_STORE_H */
