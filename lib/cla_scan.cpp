/*
** cla_scan.cpp: sequential passes over the record slots (the key rebuild,
** the key checker). Slots are read in blocks of about 64 KiB, one transfer
** per block, and handed out one at a time with the very results of
** dat_recget_phys: only the number of transfers changes.
*/
#include "cla_int.h"

namespace {

constexpr uint32_t kBlock = 64u * 1024u;

} // namespace

/* Obtains the block. ERR_INVALID_POINTER for a missing descriptor or header,
** ERR_MEM when the block cannot be had. */
int16_t dat_scan_open(dat_scan *ps, const str_cla_filedescr *pd) {
  if (!ps || !pd || !pd->hdr) return ERR_INVALID_POINTER;
  ps->pd = pd;
  ps->first = 0;
  ps->count = 0;
  const uint32_t reclen = pd->hdr->reclen ? pd->hdr->reclen : 1;
  ps->cap = reclen >= kBlock ? 1 : kBlock / reclen;
  ps->blk = static_cast<uint8_t *>(CLA_MALLOC(size_t{ps->cap} * reclen));
  return ps->blk ? ERR_NONE : ERR_MEM;
}

/*
** Slot n into buf, with the result dat_recget_phys would give. A slot that
** is not in the block starts a new block at n, up to numrecs; a slot the
** block cannot hold whole (the file ends inside it or before it, a position
** outside the 32-bit file, slot 0) is read by dat_recget_phys itself, which
** then gives its own answer (ERR_READ, ERR_NOT_FOUND).
*/
int16_t dat_scan_get(dat_scan *ps, uint32_t n, void *buf) {
  if (!ps || !ps->blk || !buf) return ERR_INVALID_POINTER;
  const str_cla_filedescr *pd = ps->pd;
  const uint32_t reclen = pd->hdr->reclen;
  if (n == 0 || reclen < REC_PREFIX || pd->hfile <= 0) return dat_recget_phys(pd, n, buf);
  if (ps->first == 0 || n < ps->first || n - ps->first >= ps->count) {
    ps->first = 0;
    ps->count = 0;
    uint64_t off = uint64_t{pd->hdr->offset} + (uint64_t{n} - 1) * reclen;
    uint64_t want = ps->cap;
    if (pd->hdr->numrecs >= n && pd->hdr->numrecs - n + 1 < want) want = pd->hdr->numrecs - n + 1;
    /* Stay inside what a 32-bit file position can address. */
    while (want > 0 && off + want * reclen > 0xFFFFFFFFull) --want;
    if (want == 0) return dat_recget_phys(pd, n, buf);
    unsigned got = 0;
    int r = io_get()->read_at(pd->hfile, static_cast<uint32_t>(off), ps->blk,
                              static_cast<unsigned>(want * reclen), &got);
    /* A short block is the end of the file: keep the whole slots it holds. */
    if (r == IO_OK || r == IO_FAIL) ps->count = got / reclen;
    if (ps->count == 0) return dat_recget_phys(pd, n, buf);
    ps->first = n;
  }
  const uint8_t *slot = ps->blk + size_t{n - ps->first} * reclen;
  std::memcpy(buf, slot, reclen);
  if (slot[0] & REC_DELETED) return ERR_DELETED;
  if (slot[0] & REC_HELD) return ERR_LOCKED;
  return ERR_NONE;
}

void dat_scan_close(dat_scan *ps) {
  if (!ps) return;
  if (ps->blk) CLA_FREE(ps->blk);
  ps->blk = nullptr;
  ps->first = 0;
  ps->count = 0;
}
