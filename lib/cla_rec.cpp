/*
** cla_rec.cpp: record slots of the data file and the free chain. Slot n
** (from 1) lies at offset + (n - 1) * reclen and is read and written whole,
** 5-byte prefix included. No locking, no keys, no header write-back here:
** the record operations bracket these calls with the family lock.
**
** Slot prefix:
**   OFFSET SIZE FIELD     MEANING
**      0    1   recstat   0x10 deleted, 0x40 held; other bits carried
**      1    4   nextfree  deleted slot: next slot on the free chain, 0 = end
** Deleted slots form a chain through nextfree headed by freerec; a freed
** slot goes on the front, so the most recently freed slot is reused first.
*/
#include "cla_int.h"

namespace {

/* Checks the descriptor and slot number and gives the slot's position.
** Slot 0 would lie inside the header area: ERR_NOT_FOUND. A slot that
** cannot lie inside a 32-bit file is a seek that cannot land: ERR_READ.
** A slot shorter than its prefix is an impossible header. */
int16_t slot_at(const str_cla_filedescr *pd, uint32_t n, const void *buf, uint32_t *poff) {
  if (!pd || !buf || !pd->hdr) return ERR_INVALID_POINTER;
  if (pd->hfile <= 0) return ERR_NOT_FOUND;
  if (n == 0) return ERR_NOT_FOUND;
  const uint64_t reclen = pd->hdr->reclen;
  if (reclen < REC_PREFIX) return ERR_FILE_CORRUPTED;
  uint64_t off = uint64_t{pd->hdr->offset} + (uint64_t{n} - 1) * reclen;
  if (off + reclen > 0xFFFFFFFFull) return ERR_READ;
  *poff = static_cast<uint32_t>(off);
  return ERR_NONE;
}

} // namespace

extern "C" {

/* The file offset of slot n. A slot lies at offset 85 or beyond, so the
** error codes cannot be mistaken for one: ERR_INVALID_POINTER for a null
** descriptor, ERR_NOT_FOUND for one that holds no open table. */
int32_t rec_off(const str_cla_filedescr *pd, uint32_t n) {
  if (!pd) return ERR_INVALID_POINTER;
  if (!pd->hdr) return ERR_NOT_FOUND;
  return static_cast<int32_t>(pd->hdr->offset + (n - 1u) * uint32_t{pd->hdr->reclen});
}

/* Reads slot n whole into buf (reclen bytes). ERR_DELETED for a deleted
** slot, else ERR_LOCKED for a held one; the buffer holds the slot in both
** cases. ERR_READ when the slot lies beyond the end of the file. */
int16_t dat_recget_phys(const str_cla_filedescr *pd, uint32_t n, void *buf) {
  uint32_t off = 0;
  int16_t err = slot_at(pd, n, buf, &off);
  if (err != ERR_NONE) return err;
  if (io_read_exact(pd->hfile, off, buf, pd->hdr->reclen) != IO_OK) return ERR_READ;
  uint8_t stat = *static_cast<const uint8_t *>(buf);
  if (stat & REC_DELETED) return ERR_DELETED;
  if (stat & REC_HELD) return ERR_LOCKED;
  return ERR_NONE;
}

/* Writes the reclen bytes of buf to slot n exactly as they stand. The data
** file reports every short transfer as ERR_READ, writes included. */
int16_t dat_recput_phys(const str_cla_filedescr *pd, uint32_t n, const void *buf) {
  uint32_t off = 0;
  int16_t err = slot_at(pd, n, buf, &off);
  if (err != ERR_NONE) return err;
  return io_write_exact(pd->hfile, off, buf, pd->hdr->reclen) == IO_OK ? ERR_NONE : ERR_READ;
}

/*
** Chooses the slot for a new record: the head of the free chain when the
** table reclaims deleted slots, else a new slot after the last. Updates
** numrecs, numdels and freerec in the header in memory only; writes
** nothing. A chain head that is not marked deleted gives ERR_NOT_FOUND, any
** other read error is passed on; *rec and the header are then unchanged.
*/
int16_t dat_freerec(str_cla_filedescr *pd, uint32_t *rec) {
  if (!pd || !rec || !pd->hdr) return ERR_INVALID_POINTER;
  str_cla_hdr_file *h = pd->hdr;
  if (h->freerec != 0 && (h->sfatr & CLA_FILE_RECLAIM)) {
    uint16_t reclen = h->reclen;
    auto *buf = static_cast<uint8_t *>(CLA_MALLOC(reclen < REC_PREFIX ? REC_PREFIX : reclen));
    if (!buf) return ERR_MEM;
    uint32_t head = h->freerec;
    int16_t err = dat_recget_phys(pd, head, buf);
    if (err == ERR_DELETED) {
      *rec = head;
      h->freerec = get_u32(buf + 1);
      /* numdels counts the chain; a header that says 0 here is already
      ** wrong, and wrapping it to 2^32 - 1 would make it worse. */
      if (h->numdels > 0) h->numdels--;
      err = ERR_NONE;
    } else if (err == ERR_NONE) {
      err = ERR_NOT_FOUND;
    }
    CLA_FREE(buf);
    return err;
  }
  /* numrecs at its maximum cannot grow without handing out slot 0. */
  if (h->numrecs == 0xFFFFFFFFu) return ERR_FILE_CORRUPTED;
  h->numrecs++;
  *rec = h->numrecs;
  return ERR_NONE;
}

} // extern "C"
