/*
** cla_lock.cpp: the family lock. An update locks the data file, the memo
** file and every key file in that order, so two programs never hold parts
** of one family each; a refused lock is retried while another holder has it.
*/
#include "cla_int.h"

namespace {

/* The whole range a file can hold, from offset 0. */
const uint32_t kLockLen = 0xFFFFFFFFu;

inline bool is_open(int16_t h) { return h > 0; }

unsigned key_count(const str_cla_filedescr *pd) {
  return (pd->keys && pd->hdr) ? pd->hdr->numbkeys : 0u;
}

} // namespace

extern "C" {

/* Locks one file: up to io_lock_attempts() attempts, waiting io_lock_wait_ms()
** after each attempt refused because another holder has the range (except
** the last). Any other refusal fails at once. 0 on success, -1 on failure. */
int16_t cla_lock(int16_t hf) {
  if (!is_open(hf)) return -1;
  const unsigned attempts = io_lock_attempts();
  for (unsigned i = 1;; ++i) {
    int r = io_get()->lock(hf, 0, kLockLen);
    if (r == IO_OK) return 0;
    if (r != IO_BUSY || i >= attempts) return -1;
    io_get()->sleep_ms(io_lock_wait_ms());
  }
}

int16_t cla_unlock(int16_t hf) {
  if (!is_open(hf)) return -1;
  return io_get()->unlock(hf, 0, kLockLen) == IO_OK ? 0 : -1;
}

} // extern "C"

namespace {

/* Locks data, memo and key files (key order), each if open. On a failure
** the files locked so far are unlocked (keys in reverse, then memo, then
** data) and the result is ERR_LOCK_FAIL; the file that failed is not
** unlocked, and a failing undo does not change the result. */
int16_t lock_each(str_cla_filedescr *pd) {
  bool data = false, memo = false;
  unsigned keys = 0; /* keys 0..keys-1 were visited and locked if open */
  bool failed = false;
  if (is_open(pd->hfile)) {
    if (cla_lock(pd->hfile) == 0)
      data = true;
    else
      failed = true;
  }
  if (!failed && is_open(pd->hmemo)) {
    if (cla_lock(pd->hmemo) == 0)
      memo = true;
    else
      failed = true;
  }
  const unsigned nk = key_count(pd);
  while (!failed && keys < nk) {
    int16_t hf = pd->keys[keys].hf;
    if (is_open(hf) && cla_lock(hf) != 0)
      failed = true;
    else
      ++keys;
  }
  if (!failed) return ERR_NONE;
  while (keys > 0) {
    int16_t hf = pd->keys[--keys].hf;
    if (is_open(hf)) cla_unlock(hf);
  }
  if (memo) cla_unlock(pd->hmemo);
  if (data) cla_unlock(pd->hfile);
  return ERR_LOCK_FAIL;
}

/* Rounds of lock, look, reopen before giving up on a family whose files
** keep being replaced. */
const int kFollowRounds = 3;

} // namespace

extern "C" {

/* Locks the family (lock_each). Under the lock, every file whose name now
** names another file (another program renamed a new one over it) is opened
** anew in place of the old handle; the family is then unlocked and locked
** again over the new files, so no update writes into a replaced file.
** ERR_OPEN / ERR_ACCESS, with nothing locked, when a replaced name cannot be
** opened; ERR_LOCK_FAIL when the files keep changing. */
int16_t cla_lock_all(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  for (int round = 0;; ++round) {
    int16_t err = lock_each(pd);
    if (err != ERR_NONE) return err;
    bool changed = false;
    err = cla_follow_replaced(pd, &changed);
    if (err == ERR_NONE && !changed) return ERR_NONE;
    cla_unlock_all(pd);
    if (err != ERR_NONE) return err;
    if (round + 1 >= kFollowRounds) return ERR_LOCK_FAIL;
  }
}

/* Unlocks data, memo and key files, each if open, trying all of them even
** after one fails; ERR_UNLOCK_FAIL if any did. */
int16_t cla_unlock_all(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  bool failed = false;
  if (is_open(pd->hfile) && cla_unlock(pd->hfile) != 0) failed = true;
  if (is_open(pd->hmemo) && cla_unlock(pd->hmemo) != 0) failed = true;
  const unsigned nk = key_count(pd);
  for (unsigned k = 0; k < nk; ++k)
    if (is_open(pd->keys[k].hf) && cla_unlock(pd->keys[k].hf) != 0) failed = true;
  return failed ? ERR_UNLOCK_FAIL : ERR_NONE;
}

int16_t cla_lockfamily(str_cla_filedescr *pd, int16_t lck) {
  if (!pd) return ERR_INVALID_POINTER;
  return lck ? cla_lock_all(pd) : cla_unlock_all(pd);
}

} // extern "C"
