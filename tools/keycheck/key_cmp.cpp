/*
** keycheck: checks every key file of a table against its records. For each
** key and each live record it builds the record's key value, looks it up and
** reports a record whose lookup does not lead back to itself; a missing key
** file can be rebuilt on request (one character of standard input per
** question). Every memory block, the engine's included, is traced in
** "alloc.log". The exit status is the outcome of the last key.
*/

#include "cla_host.h"
#include "clalib.h"
#include "keycheck_check.h"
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
      status = keycheck_key(stdout, &d, k, numrecs, rbuf, kbuf, klen);
    }
  }
  MY_FREE(kbuf);
  MY_FREE(rbuf);
  cla_close(&d);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  cla_program_start(&argc, &argv, false);
  cla_set_alloc_hooks(&kLogHooks);
  int16_t status = argc < 2 ? static_cast<int16_t>(-1) : run(argv[1]);
  if (status != ERR_NONE) std::printf("\nError %d", status);
  std::fflush(stdout);
  cla_set_alloc_hooks(nullptr);
  return status;
}
