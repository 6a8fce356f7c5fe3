/*
** keycheck_check.cpp: keycheck's check of one key against the records, as a
** function of its own so that the robustness harness (fuzz/) runs the very
** code of the program.
*/
#include "keycheck_check.h"

#include "clalib.h"


#include <cstring>

int16_t keycheck_key(std::FILE *out, str_cla_filedescr *pd, int16_t k, uint32_t numrecs,
                     void *rbuf, void *kbuf, size_t klen) {
  int16_t hf = pd->keys[k - 1].hf;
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
    if (status == ERR_NONE) status = key_find(hf, kbuf, &n, KEY_FIND_EQUAL);
    if (n != r)
      std::fprintf(out, "\nRecord %ld not match - found %ld",
                   static_cast<long>(static_cast<int32_t>(r)),
                   static_cast<long>(static_cast<int32_t>(n)));
  }
  dat_scan_close(&scan);
  return status;
}

