/*
** field_store.h: typed values back into a field's bytes, the way back from
** field_value.h. Every front end that writes records (SQL's INSERT and
** UPDATE, cla import) stores through store_value, so a value a field cannot
** hold exactly is refused alike everywhere, with the same message, and
** nothing is rounded, cut or wrapped on the way in.
*/
#ifndef CLA_FIELD_STORE_H
#define CLA_FIELD_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cla {

class CodePage;
struct FieldInfo;

/* How a field's values look to a front end. */
enum class FieldKind {
  Int,     /* LONG, SHORT, BYTE: integers */
  Real,    /* REAL: doubles (NaN reads as NULL) */
  Text,    /* STRING, PICT: text without trailing blanks, in UTF-8 */
  Date,    /* LONG with a date picture: "YYYY-MM-DD", 0 is NULL */
  Time,    /* LONG with a time picture: "HH:MM:SS.hh", 0 is NULL */
  Decimal, /* DECIMAL: a number while a double holds its digits, else exact text */
  Blob,    /* GROUP and unknown types: the raw bytes */
  Absent,  /* a field that lies outside the record: always NULL */
};

/* The kind of field f (Absent when it does not fit its record or is an
** array of no elements). With raw dates, date and time fields are Int. */
FieldKind field_kind(const FieldInfo &f, bool raw_dates);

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
  const std::string &name() const { return name_; }

private:
  void *cd_ = nullptr; /* iconv_t from UTF-8; null when the system has none */
  std::string name_;
};

/* A value on its way into a field, typed as the front end has it. */
struct StoreValue {
  enum Type { Null, Int, Real, Text, Blob } type = Null;
  int64_t i = 0;
  double d = 0;
  std::string_view s; /* Text (UTF-8) and Blob */
};

/* Where a value goes: the field, its kind, the first byte of the element
** in the record buffer, and the name and declared type the messages use. */
struct StoreTarget {
  const FieldInfo *f = nullptr;
  FieldKind kind = FieldKind::Absent;
  uint8_t *p = nullptr;
  std::string_view column, decl;
};

/*
** Writes v into the target's bytes. An empty string on success, else why
** the value does not fit, naming the column and the value ("value 'x' does
** not fit column qty: not an integer"); the bytes are then unchanged. NULL
** stores the field's empty value (0, blanks, no date). Integers must lie in
** the field's range; text must be held by the code page and the width;
** a DECIMAL keeps every digit or refuses; a date or time must decode back
** to what was given; a GROUP takes a BLOB of exactly its width.
*/
std::string store_value(const StoreTarget &t, const StoreValue &v, const Encoder &enc);

/* The day number of an exact "YYYY-MM-DD"; false for any other text or a
** day the engine cannot store and read back. */
bool parse_date(const char *s, size_t n, int32_t &day);

} // namespace cla

#endif /* CLA_FIELD_STORE_H */
