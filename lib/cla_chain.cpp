/*
** cla_chain.cpp: the free chain and the header's count of deleted slots
** set again from the slots themselves.
**
** A delete writes the slot (deleted bit, link to the old head) before the
** header that puts it at the head of the chain and counts it; a program
** killed between the two leaves a deleted slot that no chain reaches and
** no count includes. Nothing is lost (its entries left the keys before),
** but the slot is never reused and every check reports the difference.
** Other damage looks alike: a link into a live slot, past the last slot,
** or back into the chain.
**
** The mend keeps the part of the chain that is sound, from its head up to
** the first link that leads nowhere good (that link is cut), and puts every
** deleted slot the chain did not reach in front of it, lowest first. Each
** link written belongs to a slot the old header's chain does not pass
** through, or cuts that chain where it already went wrong, and the header
** comes last: a mend stopped anywhere leaves the table no worse than it
** found it.
*/
#include "cla_int.h"

namespace {

constexpr uint32_t kBlock = 64u * 1024u;

inline bool bit(const uint8_t *m, uint32_t i) { return (m[i >> 3] >> (i & 7)) & 1; }
inline void set(uint8_t *m, uint32_t i) { m[i >> 3] = static_cast<uint8_t>(m[i >> 3] | (1u << (i & 7))); }

int16_t write_link(const str_cla_filedescr *pd, uint32_t n, uint32_t next) {
  uint8_t b[4];
  put_u32(b, next);
  const uint32_t off = static_cast<uint32_t>(rec_off(pd, n)) + 1;
  const int r = io_write_exact(pd->hfile, off, b, sizeof b);
  return r == IO_OK ? ERR_NONE : r == IO_DENIED ? ERR_ACCESS : ERR_WRITE;
}

} // namespace

/*
** Sets the free chain and numdels of the open table from its slots 1 to
** numrecs (the header as it is in memory: the caller holds the family lock
** and has read it again). *pm says what was found and what changed. Nothing
** is written when the chain already holds every deleted slot exactly once,
** and the count agrees. ERR_FILE_CORRUPTED, with nothing written, when the
** file holds fewer whole slots than numrecs (or a slot shorter than its
** prefix); ERR_READ / ERR_WRITE / ERR_ACCESS / ERR_MEM as they come.
*/
int16_t dat_mendchain(str_cla_filedescr *pd, str_chain_mend *pm) {
  if (!pd || !pd->hdr || !pm || pd->hfile <= 0) return ERR_INVALID_POINTER;
  std::memset(pm, 0, sizeof *pm);
  str_cla_hdr_file *h = pd->hdr;
  const uint32_t reclen = h->reclen, n = h->numrecs;
  pm->was_numdels = h->numdels;
  if (reclen < REC_PREFIX) return ERR_FILE_CORRUPTED;
  uint32_t len = 0;
  if (io_get()->get_size(pd->hfile, &len) != IO_OK) return ERR_READ;
  if (len < h->offset || (len - h->offset) / reclen < n) return ERR_FILE_CORRUPTED;

  /* Two bits a slot: deleted, and reached by the chain. */
  const size_t bytes = size_t{n} / 8 + 1;
  auto *del = static_cast<uint8_t *>(CLA_MALLOC(2 * bytes));
  const uint32_t per = reclen >= kBlock ? 1 : kBlock / reclen;
  auto *buf = static_cast<uint8_t *>(CLA_MALLOC(size_t{per} * reclen));
  if (!del || !buf) {
    CLA_FREE(del);
    CLA_FREE(buf);
    return ERR_MEM;
  }
  int16_t err = ERR_NONE;
  uint8_t *seen = del + bytes;
  std::memset(del, 0, 2 * bytes);
  for (uint32_t first = 1; err == ERR_NONE && first <= n;) {
    const uint32_t count = n - first + 1 < per ? n - first + 1 : per;
    if (io_read_exact(pd->hfile, static_cast<uint32_t>(rec_off(pd, first)), buf, count * reclen) != IO_OK) {
      err = ERR_READ;
      break;
    }
    for (uint32_t i = 0; i < count; ++i)
      if (buf[size_t{i} * reclen] & REC_DELETED) {
        set(del, first + i);
        ++pm->deleted;
      }
    first += count;
  }
  CLA_FREE(buf);

  /* The sound part of the chain: deleted slots, each met once. */
  uint32_t last = 0, reached = 0;
  for (uint32_t cur = h->freerec; err == ERR_NONE && cur != 0;) {
    if (cur > n || !bit(del, cur) || bit(seen, cur)) {
      pm->cut_at = last;
      pm->bad_link = cur;
      pm->bad_why = cur > n ? 1 : !bit(del, cur) ? 2 : 3;
      break;
    }
    set(seen, cur);
    ++reached;
    last = cur;
    uint8_t link[4];
    if (io_read_exact(pd->hfile, static_cast<uint32_t>(rec_off(pd, cur)) + 1, link, 4) != IO_OK) err = ERR_READ;
    cur = get_u32(link);
  }
  pm->relinked = pm->deleted - reached;
  if (err == ERR_NONE && pm->bad_link == 0 && pm->relinked == 0 && h->numdels == pm->deleted) {
    CLA_FREE(del);
    return ERR_NONE;
  }

  /* The slots the chain missed go in front of its sound part, lowest first:
  ** each links to the next such slot, the last to the old head. Written from
  ** the last back, so every link written leads on to a sound chain. */
  uint32_t head = pm->bad_link == 0 || last != 0 ? h->freerec : 0;
  if (err == ERR_NONE && pm->bad_link != 0 && last != 0) err = write_link(pd, last, 0);
  for (uint32_t r = n; err == ERR_NONE && r >= 1 && pm->relinked > 0; --r) {
    if (!bit(del, r) || bit(seen, r)) continue;
    err = write_link(pd, r, head);
    head = r;
    pm->first_relinked = r;
  }
  CLA_FREE(del);
  if (err != ERR_NONE) return err;
  h->freerec = head;
  h->numdels = pm->deleted;
  pm->changed = 1;
  return cla_refresh(pd, 1) == ERR_NONE ? ERR_NONE : ERR_WRITE;
}
