/*
** key_value.cpp: builds the key value of a record, component by component,
** so that one unsigned byte comparison orders values of every field type.
** Reads the record buffer and the loaded header area; no I/O.
**
** Component encodings (first key byte = the component's first byte):
**   LONG, SHORT, REAL  the field's little-endian bytes reversed, then the top
**                      bit of the first byte inverted (signed -> offset order)
**   BYTE               the byte unchanged
**   STRING, PICT,      the field's bytes; a..z upper-cased when the key has
**   GROUP              uprsw, every other byte (0x80..0xFF too) unchanged
**   DECIMAL            negative (top bit of the first byte set): every byte
**                      inverted; else the bytes with the top bit of the first set
**   other type codes   nothing
*/
#include "cla_int.h"

namespace {

constexpr unsigned kFieldDescLen = sizeof(str_cla_hdr_field);

/* Writes the component of field n into addr, at most `room` bytes: a
** component never runs past the caller's key buffer, whatever elmlen and
** the field's length claim; the encoding is cut at the end of the key. */
int16_t component(const str_cla_filedescr *pd, int16_t n, const str_cla_keysect *pk,
                  const void *buf, uint8_t *addr, unsigned room) {
  if (!pd || !pk || !buf || !addr) return ERR_INVALID_POINTER;
  const str_cla_hdr_file *h = pd->hdr;
  if (!h || n <= 0 || static_cast<unsigned>(n) > h->numflds) return ERR_NOT_FOUND;
  /* The descriptor must lie inside the loaded header area. */
  if (CLA_HDR_LEN + kFieldDescLen * static_cast<unsigned>(n) > h->offset) return ERR_FILE_CORRUPTED;
  const auto *fd = reinterpret_cast<const str_cla_hdr_field *>(
      reinterpret_cast<const uint8_t *>(h) + CLA_HDR_LEN + kFieldDescLen * (static_cast<unsigned>(n) - 1));
  const uint8_t type = fd->fldtype;
  const unsigned foff = fd->foffset;
  const unsigned len = fd->length;

  unsigned width;
  switch (type) {
  case CLA_TYPE_LONG: width = 4; break;
  case CLA_TYPE_REAL: width = 8; break;
  case CLA_TYPE_SHORT: width = 2; break;
  case CLA_TYPE_BYTE: width = 1; break;
  case CLA_TYPE_STRING:
  case CLA_TYPE_PICT:
  case CLA_TYPE_GROUP:
  case CLA_TYPE_DECIMAL: width = len; break;
  default: return ERR_NONE; /* undefined type: nothing is written */
  }
  /* The field's bytes must lie inside the reclen-byte record buffer. */
  const unsigned need = width > len ? width : len;
  if (REC_PREFIX + foff + need > h->reclen) return ERR_FILE_CORRUPTED;
  const uint8_t *src = static_cast<const uint8_t *>(buf) + REC_PREFIX + foff;
  const unsigned out = width < room ? width : room;

  switch (type) {
  case CLA_TYPE_LONG:
  case CLA_TYPE_REAL:
  case CLA_TYPE_SHORT: {
    uint8_t tmp[8];
    for (unsigned k = 0; k < width; ++k) tmp[k] = src[width - 1 - k];
    tmp[0] ^= 0x80;
    std::memcpy(addr, tmp, out);
    break;
  }
  case CLA_TYPE_BYTE:
    std::memcpy(addr, src, out);
    break;
  case CLA_TYPE_DECIMAL:
    if (out == 0) break;
    if (src[0] & 0x80) {
      for (unsigned k = 0; k < out; ++k) addr[k] = static_cast<uint8_t>(~src[k]);
    } else {
      std::memcpy(addr, src, out);
      addr[0] |= 0x80;
    }
    break;
  default: /* text */
    if (pk->comptype & KEY_UPRSW) {
      for (unsigned k = 0; k < out; ++k) {
        uint8_t c = src[k];
        addr[k] = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 0x20) : c;
      }
    } else {
      std::memcpy(addr, src, out);
    }
    break;
  }
  return ERR_NONE;
}

} // namespace

extern "C" {

/* Writes the component for field n of the record in buf to addr; pk's
** uprsw decides upper-casing, and at most pk's complen bytes are written.
** ERR_NOT_FOUND for a field number outside 1..numflds, ERR_FILE_CORRUPTED
** when the field lies outside the record or its descriptor outside the
** header area. An undefined type code writes nothing. */
int16_t fld2key(const str_cla_filedescr *pd, int16_t n, const str_cla_keysect *pk,
                const void *buf, void *addr) {
  if (!pd || !buf || !addr || !pk) return ERR_INVALID_POINTER;
  return component(pd, n, pk, buf, static_cast<uint8_t *>(addr), pk->complen);
}

/* Builds the complen-byte key value of key nkey (-1: the current key) for
** the record in recbuf into keybuf. The buffer is cleared first, so bytes
** no component writes (undefined types, gaps) are zero. ERR_NOT_FOUND for a
** key or field number out of range; the components built before a failing
** one stay in keybuf. Nothing is written for a key rejected outright. */
int16_t key_fill(const str_cla_filedescr *pd, int16_t nkey, const void *recbuf, void *keybuf) {
  if (!pd || !pd->hdr || !pd->keys || !recbuf || !keybuf) return ERR_INVALID_POINTER;
  if (nkey == -1) nkey = pd->current_key;
  if (nkey < 1 || nkey > pd->hdr->numbkeys) return ERR_NOT_FOUND;
  const str_cla_keysect *ks = pd->keys[nkey - 1].keysect;
  if (!ks) return ERR_INVALID_POINTER;
  const auto *parts = reinterpret_cast<const str_cla_keypart *>(ks + 1);
  const unsigned complen = ks->complen;
  auto *key = static_cast<uint8_t *>(keybuf);
  std::memset(key, 0, complen);

  unsigned pos = 0;
  for (unsigned c = 0; c < ks->numcomps; ++c) {
    const unsigned room = pos < complen ? complen - pos : 0;
    const int16_t fldnum = static_cast<int16_t>(parts[c].fldnum);
    int16_t err = component(pd, parts[c].fldnum > 0x7FFF ? int16_t{-1} : fldnum, ks, recbuf,
                            key + (pos < complen ? pos : complen), room);
    if (err != ERR_NONE) return err;
    pos += parts[c].elmlen;
  }
  return ERR_NONE;
}

} // extern "C"
