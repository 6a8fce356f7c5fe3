/*
** keycheck: checks every key file of a table against its records. For each
** key and each live record it builds the record's key value, looks it up and
** reports a record whose lookup does not lead back to itself; a missing key
** file can be rebuilt on request (one character of standard input per
** question). Every memory block, the engine's included, is traced in
** "alloc.log". The exit status is the outcome of the last key.
*/
#include "cla_int.h"
#include "clalib.h"
#include "my_alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* The engine's blocks go through the log as well; a resize is passed to the
** heap untraced, so a moved block is released under an address the log has
** not seen and is flagged. */
void *hook_obtain(size_t n, const char *file, int line) { return my_malloc1(n, file, line); }
void *hook_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n ? n : 1); }
void hook_release(void *p, const char *file, int line) { my_free1(p, file, line); }

const cla_alloc_hooks kLogHooks = {hook_obtain, hook_resize, hook_release};

/* Checks key k (from 1) against records 1..numrecs; the status of this key. */
int16_t check_key(str_cla_filedescr *pd, int16_t k, uint32_t numrecs, void *rbuf, void *kbuf,
                  size_t klen) {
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
      std::printf("\nRecord %ld not match - found %ld", static_cast<long>(static_cast<int32_t>(r)),
                  static_cast<long>(static_cast<int32_t>(n)));
  }
  dat_scan_close(&scan);
  return status;
}

int16_t run(const char *fname) {
  str_cla_filedescr d;
  std::memset(&d, 0, sizeof d);
  int16_t status = cla_open(&d, fname, CLA_REPAIR_KEYS | CLA_REPAIR_MEMO);
  if (status != ERR_NONE) return status;

  uint32_t numrecs = d.hdr->numrecs; /* read once, not refreshed */
  uint16_t reclen = 0;
  cla_recbufsize(&d, &reclen);
  /* The key buffer is sized for the longest key value there is, not only for
  ** the record: a key whose components repeat fields can outgrow it. */
  size_t klen = (reclen > 255 ? reclen : 255) + 4u;
  void *rbuf = MY_MALLOC(reclen);
  void *kbuf = MY_MALLOC(klen);

  std::printf("\nOpened data file %s", fname);
  int16_t nkeys = 0;
  if (!rbuf || !kbuf) {
    status = ERR_MEM;
  } else if ((status = cla_keycount(&d, &nkeys)) == ERR_NONE) {
    std::printf("\nThis file have %d keys", nkeys);
    for (int16_t k = 1; k <= nkeys; ++k) {
      status = ERR_NONE;
      char name[20];
      cla_strcpy(name, d.keys[k - 1].keysect->keynams, 16);
      std::printf("\nKey : %s", name);
      if (d.keys[k - 1].hf <= 0) {
        status = ERR_OPEN;
        std::printf("\nCan't open file for key %d <%s> \nCreate it?", k, name);
        std::fflush(stdout);
        int c = std::getchar(); /* the very next character, line ends included */
        if (c == 'Y' || c == 'y') status = key_create(&d, k);
        continue; /* a key file rebuilt here is not checked */
      }
      status = check_key(&d, k, numrecs, rbuf, kbuf, klen);
    }
  }
  MY_FREE(kbuf);
  MY_FREE(rbuf);
  cla_close(&d);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  cla_set_alloc_hooks(&kLogHooks);
  int16_t status = argc < 2 ? static_cast<int16_t>(-1) : run(argv[1]);
  if (status != ERR_NONE) std::printf("\nError %d", status);
  std::fflush(stdout);
  cla_set_alloc_hooks(nullptr);
  return status;
}
