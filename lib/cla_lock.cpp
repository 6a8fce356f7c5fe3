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

/* The waits of the patience policy, in microseconds: the first one, and the
** cap it doubles up to. An update holds the family for some ten microseconds,
** so a waiter that looks again soon takes the lock soon after it is free; the
** cap keeps a crowd of waiters from spinning on it. A wait of a second, as
** ten attempts a second apart would have it, leaves the family to whoever is
** adding in a loop. (A blocking lock request bounded by the patience would
** need a timer signal, which a library cannot take from its program, and
** measured no better.) */
const unsigned kFirstWaitUs = 20;
const unsigned kMaxWaitUs = 2000;

/* Each wait is drawn from its upper half at random, so that waiters that
** were refused together do not all look again at the same moment. */
unsigned jitter(const io_methods *io, unsigned wait) {
  thread_local uint64_t state = 0;
  state ^= io->now_us() * 0x9E3779B97F4A7C15u; /* differs between processes */
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return wait / 2 + static_cast<unsigned>(state % (wait / 2 + 1));
}

/* Tries again after a refusal (IO_BUSY) until the policy gives up. */
int retry_lock(const io_methods *io, int16_t hf) {
  int r = IO_BUSY;
  const unsigned attempts = io_lock_attempts();
  if (attempts) { /* the fixed schedule */
    for (unsigned i = 1; i < attempts && r == IO_BUSY; ++i) {
      io->sleep_ms(io_lock_wait_ms());
      r = io->lock(hf, 0, kLockLen);
    }
    return r;
  }
  const uint64_t patience = static_cast<uint64_t>(io_lock_wait_ms()) * 1000u;
  const uint64_t start = io->now_us();
  unsigned wait = kFirstWaitUs;
  while (r == IO_BUSY) {
    const uint64_t spent = io->now_us() - start;
    if (spent >= patience) break;
    uint64_t us = jitter(io, wait);
    if (us > patience - spent) us = patience - spent;
    io->sleep_us(static_cast<unsigned>(us));
    r = io->lock(hf, 0, kLockLen);
    if (wait < kMaxWaitUs) wait = wait * 2 < kMaxWaitUs ? wait * 2 : kMaxWaitUs;
  }
  return r;
}

} // namespace

extern "C" {

/* Locks one file. An attempt refused because another holder has the range is
** retried as the lock policy says (cla_io.h); any other refusal fails at
** once. 0 on success, -1 on failure. */
int16_t cla_lock(int16_t hf) {
  if (!is_open(hf)) return -1;
  const io_methods *io = io_get();
  int r = io->lock(hf, 0, kLockLen);
  if (r == IO_BUSY) r = retry_lock(io, hf);
  return r == IO_OK ? 0 : -1;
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
  if (cla_txn_holds_lock(pd)) return ERR_NONE; /* a transaction holds it already */
  for (int round = 0;; ++round) {
    int16_t err = lock_each(pd);
    if (err != ERR_NONE) return err;
    bool changed = false;
    err = cla_follow_replaced(pd, &changed);
    if (err == ERR_NONE && !changed) {
      /* An update that stopped part-way is taken back before anyone reads. */
      err = cla_txn_recover(pd);
      if (err != ERR_NONE) cla_unlock_all(pd);
      return err;
    }
    cla_unlock_all(pd);
    if (err != ERR_NONE) return err;
    if (round + 1 >= kFollowRounds) return ERR_LOCK_FAIL;
  }
}

/* Unlocks data, memo and key files, each if open, trying all of them even
** after one fails; ERR_UNLOCK_FAIL if any did. */
int16_t cla_unlock_all(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  if (cla_txn_holds_lock(pd)) return ERR_NONE; /* the transaction's end unlocks */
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
  /* A lock's holds are the process's, so an inner unlock would end the
  ** outer hold too: only the outermost pair reaches the files. */
  if (lck) {
    if (pd->lockdepth > 0) {
      ++pd->lockdepth;
      return ERR_NONE;
    }
    const int16_t err = cla_lock_all(pd);
    if (err == ERR_NONE) pd->lockdepth = 1;
    return err;
  }
  if (pd->lockdepth > 1) {
    --pd->lockdepth;
    return ERR_NONE;
  }
  pd->lockdepth = 0;
  return cla_unlock_all(pd);
}

} // extern "C"
