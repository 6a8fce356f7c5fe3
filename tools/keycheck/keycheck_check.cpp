/*
** keycheck_check.cpp: keycheck's check of one key against the records, as a
** function of its own so that the robustness harness (fuzz/) runs the very
** code of the program.
*/
#include "keycheck_check.h"

#include "clalib.h"


#include <cstring>

namespace {

/* A mismatch seen without the lock may be another program's update seen
** half-way: the slot read before it was rewritten or deleted, the key after,
** or a tree caught between two writes of a split (the lookup then calls it
** damaged). So it is looked up once more under the family lock, the slot
** read anew, and only what that second look finds counts: nothing for a
** slot deleted meanwhile, else the record its value leads to now, or the
** error the lookup gives now (which stops the key, as in the first look).
** Where the lock cannot be had, the first look stands. A table nobody
** writes gives the same answer twice, so its report does not change. */
uint32_t look_again(str_cla_filedescr *pd, int16_t k, uint32_t r, uint32_t first, int16_t *status, void *rbuf,
                    void *kbuf, size_t klen) {
  if (cla_lockfamily(pd, 1) != ERR_NONE) return first;
  uint32_t n = first;
  int16_t err = dat_recget_phys(pd, r, rbuf);
  if (err == ERR_DELETED) {
    n = r;
    *status = ERR_NONE;
  } else if (err == ERR_NONE || err == ERR_LOCKED) {
    std::memset(kbuf, 0, klen);
    uint32_t now = 0;
    err = key_fill(pd, k, rbuf, kbuf);
    if (err == ERR_NONE) err = key_find(pd->keys[k - 1].hf, kbuf, &now, KEY_FIND_EQUAL);
    n = now; /* 0 when nothing was found, as in the first look */
    *status = err;
  }
  cla_lockfamily(pd, 0);
  return n;
}

} // namespace

int16_t keycheck_key(std::FILE *out, str_cla_filedescr *pd, int16_t k, uint32_t numrecs,
                     void *rbuf, void *kbuf, size_t klen) {
  int16_t status = ERR_NONE;
  /* The slots are read in large blocks, each slot with the result a read of
  ** that slot alone gives; without memory for a block, slot by slot. */
  dat_scan scan{};
  if (dat_scan_open(&scan, pd) != ERR_NONE) dat_scan_close(&scan);
  for (uint32_t r = 1; r <= numrecs && r != 0 && status == ERR_NONE; ++r) {
    uint32_t n = 0;
    status = scan.blk ? dat_scan_get(&scan, r, rbuf) : dat_recget_phys(pd, r, rbuf);
    if (status == ERR_DELETED) { /* deleted slots are never reported */
      status = ERR_NONE;
      continue;
    }
    if (status == ERR_LOCKED) status = ERR_NONE; /* a held record is checked all the same */
    if (status == ERR_NONE) {
      std::memset(kbuf, 0, klen);
      status = key_fill(pd, k, rbuf, kbuf);
    }
    /* The first entry of that value in key order, whatever its record. */
    /* (the handle is looked up each time: a look under the lock follows a
    ** key file another program replaced) */
    bool looked = false;
    if (status == ERR_NONE) {
      status = key_find(pd->keys[k - 1].hf, kbuf, &n, KEY_FIND_EQUAL);
      looked = true;
    }
    if (n != r && looked) n = look_again(pd, k, r, n, &status, rbuf, kbuf, klen);
    if (n != r)
      std::fprintf(out, "\nRecord %ld not match - found %ld",
                   static_cast<long>(static_cast<int32_t>(r)),
                   static_cast<long>(static_cast<int32_t>(n)));
  }
  dat_scan_close(&scan);
  return status;
}

