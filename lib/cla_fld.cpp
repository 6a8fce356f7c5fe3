/*
** cla_fld.cpp: questions about an open table's shape (record length, field
** and key counts, names, numbers, types, key lengths, the current key) and
** the copy of one field's bytes out of and into a record buffer. Everything
** here reads the header area the descriptor holds; no file is touched.
**
** Names on disk are 16 blank-padded bytes that may begin with a prefix
** ended by ':' ("ORD:NUMBER"); the name queries work on the part after it.
*/
#include "cla_int.h"

#include <cstdio>

extern "C" {

const char *const ftype[8] = {"LONG", "REAL", "STRING", "PICT", "BYTE", "SHORT", "GROUP", "DECIMAL"};

/* Moves *ppname past the first c and shortens *plen to what follows. The
** length is counted down before each byte is looked at, so a c in the last
** byte is never found; without a c both are left as they are. */
void cla_strip(const char **ppname, int8_t *plen, char c) {
  if (!ppname || !plen || !*ppname) return;
  const char *p = *ppname;
  int len = *plen;
  for (;;) {
    if (--len <= 0) return;
    if (*p++ == c) break;
  }
  *plen = static_cast<int8_t>(len);
  *ppname = p;
}

} // extern "C"

namespace {

const int16_t kNameLen = 16;

/* Field numbers are compared with numflds as unsigned 16-bit values. */
const str_cla_hdr_field *field_at(const str_cla_filedescr *pd, int16_t n) {
  uint16_t u = static_cast<uint16_t>(n);
  if (u < 1 || u > pd->hdr->numflds) return nullptr;
  return pd->hdr_field + (u - 1u);
}

bool key_in_range(const str_cla_filedescr *pd, int16_t n) {
  return n >= 1 && n <= pd->hdr->numbkeys;
}

/* The bytes of a field must lie inside the reclen-byte record buffer; a
** descriptor that says otherwise comes from a damaged header. */
bool field_fits(const str_cla_filedescr *pd, const str_cla_hdr_field *f) {
  return static_cast<uint32_t>(f->foffset) + REC_PREFIX + f->length <= pd->hdr->reclen;
}

/* The stripped 16-byte name into pch (len bytes), cut to fit; ERR_TOO_SMALL
** when the whole trimmed name does not fit with its zero byte. */
int16_t name_out(const char *stored, char *pch, int16_t len) {
  const char *start = stored;
  int8_t l = kNameLen;
  cla_strip(&start, &l, ':');
  int16_t m = l < len ? l : static_cast<int16_t>(len - 1);
  cla_strcpy(pch, start, m);
  return cla_strlen(start, l) < len ? ERR_NONE : ERR_TOO_SMALL;
}

bool name_matches(const char *stored, const char *text) {
  const char *start = stored;
  int8_t l = kNameLen;
  cla_strip(&start, &l, ':');
  return cla_strcmp1(text, start, l) == 0;
}

} // namespace

extern "C" {

int16_t cla_recbufsize(const str_cla_filedescr *pd, uint16_t *pn) {
  if (!pd || !pn) return ERR_INVALID_POINTER;
  if (!pd->hdr) return ERR_NOT_FOUND;
  *pn = pd->hdr->reclen;
  return ERR_NONE;
}

int16_t cla_fldcount(const str_cla_filedescr *pd, int16_t *pn) {
  if (!pd || !pn) return ERR_INVALID_POINTER;
  if (!pd->hdr) return ERR_NOT_FOUND;
  *pn = static_cast<int16_t>(pd->hdr->numflds);
  return ERR_NONE;
}

int16_t cla_keycount(const str_cla_filedescr *pd, int16_t *pn) {
  if (!pd || !pn) return ERR_INVALID_POINTER;
  if (!pd->hdr) return ERR_NOT_FOUND;
  *pn = pd->hdr->numbkeys;
  return ERR_NONE;
}

/* Type name of field n into pch (8 bytes). A code outside 1..8 has no name
** in the format; it is shown as '?' and the code in decimal ("?0", "?255"). */
int16_t cla_fldtype(const str_cla_filedescr *pd, int16_t n, char *pch) {
  if (!pd || !pch || !pd->hdr) return ERR_INVALID_POINTER;
  const str_cla_hdr_field *f = field_at(pd, n);
  if (!f) return ERR_NOT_FOUND;
  uint8_t t = f->fldtype;
  if (t >= 1 && t <= 8)
    std::strcpy(pch, ftype[t - 1]);
  else
    std::snprintf(pch, 8, "?%u", static_cast<unsigned>(t));
  return ERR_NONE;
}

/* Copies field n from record buffer buf to addr, unchanged. */
int16_t cla_fldget(const str_cla_filedescr *pd, int16_t n, const void *buf, void *addr) {
  if (!pd || !buf || !addr) return ERR_INVALID_POINTER;
  if (!pd->hdr) return ERR_NOT_FOUND;
  const str_cla_hdr_field *f = field_at(pd, n);
  if (!f) return ERR_NOT_FOUND;
  if (!field_fits(pd, f)) return ERR_FILE_CORRUPTED;
  std::memcpy(addr, static_cast<const char *>(buf) + REC_PREFIX + f->foffset, f->length);
  return ERR_NONE;
}

/* Copies field n's length bytes from addr into record buffer buf. */
int16_t cla_fldput(const str_cla_filedescr *pd, int16_t n, void *buf, const void *addr) {
  if (!pd || !buf || !addr) return ERR_INVALID_POINTER;
  if (!pd->hdr) return ERR_NOT_FOUND;
  const str_cla_hdr_field *f = field_at(pd, n);
  if (!f) return ERR_NOT_FOUND;
  if (!field_fits(pd, f)) return ERR_FILE_CORRUPTED;
  std::memmove(static_cast<char *>(buf) + REC_PREFIX + f->foffset, addr, f->length);
  return ERR_NONE;
}

/* complen of key n (-1: the current key) through psz. */
int16_t cla_keysize(const str_cla_filedescr *pd, int16_t n, int16_t *psz) {
  if (!pd || !psz) return ERR_INVALID_POINTER;
  if (!pd->keys || !pd->hdr) return ERR_NOT_FOUND;
  if (n == -1) n = pd->current_key;
  if (!key_in_range(pd, n)) return ERR_NOT_FOUND;
  *psz = pd->keys[n - 1].keysect->complen;
  return ERR_NONE;
}

int16_t cla_setkey(str_cla_filedescr *pd, int16_t nkey) {
  if (!pd) return ERR_INVALID_POINTER;
  if (!pd->hdr || nkey < 0 || nkey > pd->hdr->numbkeys) return ERR_NOT_FOUND;
  pd->current_key = nkey;
  return ERR_NONE;
}

int16_t cla_fldname(const str_cla_filedescr *pd, int16_t n, char *pch, int16_t len) {
  if (!pd || !pch || !pd->hdr) return ERR_INVALID_POINTER;
  const str_cla_hdr_field *f = field_at(pd, n);
  if (!f) return ERR_NOT_FOUND;
  if (len <= 0) return ERR_TOO_SMALL;
  return name_out(f->fldname, pch, len);
}

/* An out-of-range key number is ERR_INVALID_POINTER here, unlike fields. */
int16_t cla_keyname(const str_cla_filedescr *pd, int16_t n, char *pch, int16_t len) {
  if (!pd || !pd->hdr || !pch || !pd->keys || len <= 0 || !key_in_range(pd, n))
    return ERR_INVALID_POINTER;
  return name_out(pd->keys[n - 1].keysect->keynams, pch, len);
}

int16_t cla_fldnum(const str_cla_filedescr *pd, const char *pch, int16_t *pn) {
  if (!pd || !pch || !pn || !pd->hdr) return ERR_INVALID_POINTER;
  for (unsigned i = 0; i < pd->hdr->numflds; ++i)
    if (name_matches(pd->hdr_field[i].fldname, pch)) {
      *pn = static_cast<int16_t>(i + 1);
      return ERR_NONE;
    }
  return ERR_NOT_FOUND;
}

int16_t cla_keynum(const str_cla_filedescr *pd, const char *pch, int16_t *pn) {
  if (!pd || !pd->hdr || !pch || !pn) return ERR_INVALID_POINTER;
  if (!pd->keys) return ERR_NOT_FOUND;
  for (int i = 0; i < pd->hdr->numbkeys; ++i)
    if (name_matches(pd->keys[i].keysect->keynams, pch)) {
      *pn = static_cast<int16_t>(i + 1);
      return ERR_NONE;
    }
  return ERR_NOT_FOUND;
}

} // extern "C"
