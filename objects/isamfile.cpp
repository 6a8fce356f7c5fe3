/*
** isamfile.cpp: the conversions of DBField between a field's stored bytes
** and native values, and the binding of fields and key descriptors to a
** file. The stored bytes move only through the abstract Get and Set.
*/
#include "isamfile.h"

#include "filters.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

/* A text scratch sized per call: on the stack when small, else on the heap,
** so long fields and long "%f" texts never overflow it. */
class Scratch {
public:
  explicit Scratch(size_t n) {
    if (n > sizeof small_) {
      big_.reset(new char[n]());
      p_ = big_.get();
    }
  }
  char *get() { return p_; }

private:
  char small_[512] = {0};
  std::unique_ptr<char[]> big_;
  char *p_ = small_;
};

/* "%f" of any finite double: sign, up to 309 digits, point, 6 decimals. */
constexpr size_t kNumText = 400;

/* Truncation toward zero to 64 bits, of which the low 32 remain; magnitudes
** of 2^63 or more (and NaN) give 0. */
int32_t rule_t(double x) {
  if (!(std::fabs(x) < 9223372036854775808.0)) return 0;
  const auto v = static_cast<uint64_t>(static_cast<int64_t>(x));
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

/* Decimal text to a 32-bit integer: leading white space, an optional sign,
** digits up to the first other character; wraps in 32 bits; no digits give 0. */
int32_t parse_long(const char *s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10u + static_cast<uint32_t>(*s++ - '0');
  return static_cast<int32_t>(neg ? 0u - v : v);
}

inline int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline uint8_t low8(int32_t v) { return static_cast<uint8_t>(v); }

/* Copies at most r - 1 characters of text to val and zero-fills the rest of
** those r - 1 bytes; val[r - 1] is left alone. */
void copy_room(char *val, const char *text, unsigned r) {
  if (r > 1) std::strncpy(val, text, r - 1);
}

} // namespace

/* ------------------------------------------------------------ KeyDescriptor */

KeyDescriptor::~KeyDescriptor() { delete[] comp; }

Boolean KeyDescriptor::SetProperty(ISAMFile *f, uint16_t n) {
  return f ? f->GetKeyDescriptor(this, n) : FALSE;
}

/* ----------------------------------------------------------------- binding */

DBField::~DBField() { delete[] inbf; }

Boolean DBField::bind(ISAMFile *f, uint16_t n) {
  FieldDescriptor d{};
  if (!f->GetFieldDescriptor(&d, n)) {
    Error = f->GetError();
    return FALSE;
  }
  /* at least one byte, so a field of length 0 still has a valid scratch */
  uint8_t *buf = new (std::nothrow) uint8_t[d.Len ? d.Len : 1u]();
  if (buf == nullptr) {
    Error = INTERNAL;
    return FALSE;
  }
  delete[] inbf;
  inbf = buf;
  fd = d;
  Error = NOERROR;
  return TRUE;
}

Boolean DBField::SetProperty(ISAMFile *f, uint16_t n) {
  fl = f;
  if (f == nullptr) {
    Error = INTERNAL;
    return FALSE;
  }
  return bind(f, n);
}

Boolean DBField::SetProperty(ISAMFile *f, const char *n) {
  fl = f;
  if (f == nullptr) {
    Error = INTERNAL;
    return FALSE;
  }
  uint16_t num = 0;
  if (!f->FieldByName(&num, n)) {
    Error = f->GetError();
    return FALSE;
  }
  return bind(f, num);
}

/* ----------------------------------------------------------------- helpers */

/* A conversion on an unbound field has no scratch to work in. */
Boolean DBField::unusable() {
  if (inbf != nullptr) return FALSE;
  Error = INTERNAL;
  return TRUE;
}

/* Stores the first `width` bytes of val. A field of exactly that length takes
** them as they are; any other length gets them at its start, cut to Len or
** followed by zero bytes, so nothing beyond Len or the value is touched. */
Boolean DBField::store(void *rec, const void *val, unsigned width) {
  if (fd.Len == width) return Set(rec, val);
  std::memset(inbf, 0, fd.Len);
  std::memcpy(inbf, val, width < fd.Len ? width : fd.Len);
  return Set(rec, inbf);
}

/* The first `width` bytes of the fetched field into val, zero-padded when the
** field is shorter. */
void DBField::load(void *val, unsigned width) const {
  std::memset(val, 0, width);
  std::memcpy(val, inbf, width < fd.Len ? width : fd.Len);
}

Boolean DBField::store_text(void *rec, const char *text) {
  UnClip(text, reinterpret_cast<char *>(inbf), fd.Len);
  return Set(rec, inbf);
}

/* A decimal field of Len bytes holds 2 * Len - 1 digits (sign nibble first),
** which is exactly Len bytes of the packed layout. Lengths beyond what the
** filters handle get a count they refuse. */
unsigned DBField::dec_digits() const {
  const unsigned n = 2u * fd.Len - 1u;
  return fd.Len == 0 ? 0u : (n > CLA_DEC_MAX_DIGITS ? CLA_DEC_MAX_DIGITS + 1u : n);
}

double DBField::dec_value() const {
  const unsigned m = fd.Precision > 255 ? 255u : fd.Precision;
  return Dec2Double(inbf, static_cast<unsigned char>(dec_digits()), static_cast<unsigned char>(m));
}

/* ------------------------------------------------------------------ stores */

#define DBFIELD_STORE_DEC(x)                                                                       \
  do {                                                                                             \
    const unsigned m_ = fd.Precision > 255 ? 255u : fd.Precision;                                  \
    std::memset(inbf, 0, fd.Len);                                                                  \
    Double2Dec(inbf, static_cast<unsigned char>(dec_digits()), static_cast<unsigned char>(m_),     \
               (x));                                                                               \
    return Set(rec, inbf);                                                                         \
  } while (0)

Boolean DBField::SetAsInt(void *rec, int16_t val) {
  if (unusable()) return FALSE;
  const int32_t v = val;
  switch (fd.Type) {
  case DBBYTE: { const uint8_t b = low8(v); return store(rec, &b, 1); }
  case DBSTRING: { char t[16]; std::snprintf(t, sizeof t, "%d", val); return store_text(rec, t); }
  case DBLONG: return store(rec, &v, 4);
  case DBSHORT: return store(rec, &val, 2);
  case DBDECIMAL: DBFIELD_STORE_DEC(static_cast<double>(val));
  case DBREAL: { const double d = val; return store(rec, &d, 8); }
  case DBMEMO: return store(rec, &val, 2);
  default: Error = NOERROR; return TRUE;
  }
}

Boolean DBField::SetAsLong(void *rec, int32_t val) {
  if (unusable()) return FALSE;
  switch (fd.Type) {
  case DBBYTE: { const uint8_t b = low8(val); return store(rec, &b, 1); }
  case DBSTRING: { char t[16]; std::snprintf(t, sizeof t, "%ld", static_cast<long>(val)); return store_text(rec, t); }
  case DBLONG: return store(rec, &val, 4);
  case DBSHORT: { const int16_t s = low16(val); return store(rec, &s, 2); }
  case DBDECIMAL: DBFIELD_STORE_DEC(static_cast<double>(val));
  case DBREAL: { const double d = val; return store(rec, &d, 8); }
  case DBMEMO: return store(rec, &val, 4);
  default: Error = NOERROR; return TRUE;
  }
}

Boolean DBField::SetAsByte(void *rec, uint8_t val) {
  if (unusable()) return FALSE;
  switch (fd.Type) {
  case DBBYTE: return store(rec, &val, 1);
  case DBSTRING: { char t[8]; std::snprintf(t, sizeof t, "%d", val); return store_text(rec, t); }
  case DBLONG: { const int32_t l = val; return store(rec, &l, 4); }
  case DBSHORT: { const int16_t s = val; return store(rec, &s, 2); }
  case DBDECIMAL: DBFIELD_STORE_DEC(static_cast<double>(val));
  case DBREAL: { const double d = val; return store(rec, &d, 8); }
  case DBMEMO: return store(rec, &val, 1);
  default: Error = NOERROR; return TRUE;
  }
}

Boolean DBField::SetAsDouble(void *rec, double val) {
  if (unusable()) return FALSE;
  switch (fd.Type) {
  case DBBYTE: { const uint8_t b = low8(rule_t(val)); return store(rec, &b, 1); }
  case DBSTRING: { char t[kNumText]; std::snprintf(t, sizeof t, "%f", val); return store_text(rec, t); }
  case DBLONG: { const int32_t l = rule_t(val); return store(rec, &l, 4); }
  case DBSHORT: { const int16_t s = low16(rule_t(val)); return store(rec, &s, 2); }
  case DBDECIMAL: DBFIELD_STORE_DEC(val);
  case DBREAL: return store(rec, &val, 8);
  case DBMEMO: return store(rec, &val, 8);
  default: Error = NOERROR; return TRUE;
  }
}

Boolean DBField::SetAsString(void *rec, const char *val) {
  if (unusable()) return FALSE;
  if (val == nullptr) {
    Error = INTERNAL;
    return FALSE;
  }
  switch (fd.Type) {
  case DBBYTE: { const uint8_t b = static_cast<uint8_t>(val[0]); return store(rec, &b, 1); }
  case DBSTRING: return store_text(rec, val);
  case DBLONG: { const int32_t l = parse_long(val); return store(rec, &l, 4); }
  case DBSHORT: { const int16_t s = low16(parse_long(val)); return store(rec, &s, 2); }
  case DBDECIMAL: DBFIELD_STORE_DEC(std::strtod(val, nullptr));
  case DBREAL: { const double d = std::strtod(val, nullptr); return store(rec, &d, 8); }
  case DBMEMO:
    /* the text's bytes up to its terminator, the rest of the field zero:
    ** a text shorter than the field is never read past its end */
    std::memset(inbf, 0, fd.Len);
    std::memcpy(inbf, val, strnlen(val, fd.Len));
    return Set(rec, inbf);
  default: Error = NOERROR; return TRUE;
  }
}

Boolean DBField::SetAsPtr(void *rec, const void *val, uint16_t /*ln*/) {
  if (unusable()) return FALSE;
  if (val == nullptr) {
    Error = INTERNAL;
    return FALSE;
  }
  switch (fd.Type) {
  case DBBYTE: return store(rec, val, 1);
  case DBSTRING: return Set(rec, val); /* Len bytes, unchanged */
  case DBLONG: return store(rec, val, 4);
  case DBSHORT: return store(rec, val, 2);
  case DBDECIMAL: { double d; std::memcpy(&d, val, 8); DBFIELD_STORE_DEC(d); }
  case DBREAL: return store(rec, val, 8);
  case DBMEMO: return Set(rec, val);
  default: Error = NOERROR; return TRUE;
  }
}

#undef DBFIELD_STORE_DEC

/* ----------------------------------------------------------------- fetches */

/* The fetched field as a 32-bit integer, the common ground of GetAsInt,
** GetAsLong and GetAsByte, which keep its low bits. False for a type outside
** 1..7, which gives no value. */
bool DBField::int_value(int32_t *out) const {
  switch (fd.Type) {
  case DBBYTE: { uint8_t b; load(&b, 1); *out = b; return true; }
  case DBSTRING: {
    Scratch t(fd.Len + 1u);
    *out = parse_long(Clip(t.get(), reinterpret_cast<const char *>(inbf), fd.Len));
    return true;
  }
  case DBLONG:
  case DBMEMO: { int32_t l; load(&l, 4); *out = l; return true; }
  case DBSHORT: { int16_t s; load(&s, 2); *out = s; return true; }
  case DBDECIMAL: *out = rule_t(dec_value()); return true;
  case DBREAL: { double d; load(&d, 8); *out = rule_t(d); return true; }
  default: return false;
  }
}

/* Get, then the conversion also when Get failed, as the stored bytes then
** are whatever inbf last held. */
#define DBFIELD_FETCH_INT(narrow)                                                                  \
  do {                                                                                             \
    if (unusable()) return FALSE;                                                                  \
    if (val == nullptr) {                                                                          \
      Error = INTERNAL;                                                                            \
      return FALSE;                                                                                \
    }                                                                                              \
    const Boolean ok = Get(rec, inbf);                                                             \
    int32_t v;                                                                                     \
    if (int_value(&v)) *val = narrow(v);                                                           \
    return ok;                                                                                     \
  } while (0)

Boolean DBField::GetAsInt(void *rec, int16_t *val) { DBFIELD_FETCH_INT(low16); }
Boolean DBField::GetAsLong(void *rec, int32_t *val) { DBFIELD_FETCH_INT(static_cast<int32_t>); }
Boolean DBField::GetAsByte(void *rec, uint8_t *val) { DBFIELD_FETCH_INT(low8); }

#undef DBFIELD_FETCH_INT

Boolean DBField::GetAsDouble(void *rec, double *val) {
  if (unusable()) return FALSE;
  if (val == nullptr) {
    Error = INTERNAL;
    return FALSE;
  }
  const Boolean ok = Get(rec, inbf);
  switch (fd.Type) {
  case DBBYTE: { uint8_t b; load(&b, 1); *val = b; break; }
  case DBSTRING: { Scratch t(fd.Len + 1u); *val = std::strtod(Clip(t.get(), reinterpret_cast<const char *>(inbf), fd.Len), nullptr); break; }
  case DBLONG: { int32_t l; load(&l, 4); *val = l; break; }
  case DBSHORT: { int16_t s; load(&s, 2); *val = s; break; }
  case DBDECIMAL: *val = dec_value(); break;
  case DBREAL:
  case DBMEMO: load(val, 8); break;
  default: break;
  }
  return ok;
}

Boolean DBField::GetAsString(void *rec, char *val, uint16_t ln) {
  if (unusable()) return FALSE;
  if (val == nullptr) {
    Error = INTERNAL;
    return FALSE;
  }
  const Boolean ok = Get(rec, inbf);
  Scratch t((fd.Len + 1u) > kNumText ? fd.Len + 1u : kNumText);
  char *text = t.get();
  switch (fd.Type) {
  case DBBYTE: { uint8_t b; load(&b, 1); std::snprintf(text, kNumText, "%d", b); break; }
  case DBSTRING: Clip(text, reinterpret_cast<const char *>(inbf), fd.Len); break;
  case DBLONG: { int32_t l; load(&l, 4); std::snprintf(text, kNumText, "%ld", static_cast<long>(l)); break; }
  case DBSHORT: { int16_t s; load(&s, 2); std::snprintf(text, kNumText, "%d", s); break; }
  case DBDECIMAL: std::snprintf(text, kNumText, "%f", dec_value()); break;
  case DBREAL: { double d; load(&d, 8); std::snprintf(text, kNumText, "%f", d); break; }
  case DBMEMO: std::memcpy(text, inbf, fd.Len); text[fd.Len] = '\0'; break;
  default: return ok;
  }
  /* the room is the smaller of ln and the field's length, for every type */
  copy_room(val, text, ln < fd.Len ? ln : fd.Len);
  return ok;
}

Boolean DBField::GetAsPtr(void *rec, void *val, uint16_t ln) {
  if (unusable()) return FALSE;
  if (val == nullptr) {
    Error = INTERNAL;
    return FALSE;
  }
  const Boolean ok = Get(rec, inbf);
  const unsigned r = ln < fd.Len ? ln : fd.Len;
  switch (fd.Type) {
  case DBBYTE:
    /* one byte, but never into a room of 0 */
    if (ln > 0) load(val, 1);
    break;
  case DBSTRING: {
    Scratch t(fd.Len + 1u);
    copy_room(static_cast<char *>(val), Clip(t.get(), reinterpret_cast<const char *>(inbf), fd.Len), r);
    break;
  }
  case DBLONG:
  case DBSHORT:
  case DBDECIMAL:
  case DBREAL:
  case DBMEMO: std::memcpy(val, inbf, r); break;
  default: break;
  }
  return ok;
}
