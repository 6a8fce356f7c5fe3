/*
** cla_lock.cpp: the family lock. Files are locked in one order, data file,
** memo file, key files in key order, and a program never waits for one while
** it holds one after it, so two programs never hold parts of one family
** each waiting for the other; a refused lock is retried while another holder
** has it. cla_lockfamily locks every file; an update locks the data file and
** then only the files it writes (cla_lock_update, cla_lock_need).
*/
#include "cla_int.h"
#include "cla_io_sys.h"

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

/* Writers that add in a loop let go of the lock and ask for it again within
** microseconds, so a waiter asleep for a millisecond between two looks finds
** it taken look after look, while those that came later get it: with sixteen
** writers one lock in a hundred waited over 12 ms. A waiter that has waited
** kAgedUs therefore looks again every few tens of microseconds, and finds the
** moments it is free, until kAgedEndUs; past that the holder is one that
** keeps it long (another program's transaction, a rebuild), and the waits
** grow again to the cap. */
const uint64_t kAgedUs = 1000;
const uint64_t kAgedEndUs = 20000;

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
    if (spent >= kAgedUs && spent < kAgedEndUs) wait = kFirstWaitUs;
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

/* The handle of file i of the family (0 data, 1 memo, 2.. keys); <= 0 when
** the file is not open. */
int16_t handle_at(const str_cla_filedescr *pd, unsigned i) {
  if (i == 0) return pd->hfile;
  if (i == 1) return pd->hmemo;
  return i - 2 < key_count(pd) ? pd->keys[i - 2].hf : int16_t{0};
}

inline unsigned family_size(const str_cla_filedescr *pd) { return 2 + key_count(pd); }

/* The lock set of a descriptor that may have none yet. */
inline cla_lockset *partial_set(str_cla_filedescr *pd) {
  cla_lockset *ls = pd->txn ? cla_txn_lockset(pd) : nullptr;
  return ls && ls->partial ? ls : nullptr;
}

/* Unlocks what the set holds, in family order, each attempted; false when
** one failed. The set is then empty and no longer partial. */
bool unlock_set(str_cla_filedescr *pd, cla_lockset *ls) {
  bool ok = true;
  const unsigned n = family_size(pd);
  for (unsigned i = 0; i < n; ++i)
    if (ls->held[i] && is_open(handle_at(pd, i)) && cla_unlock(handle_at(pd, i)) != 0) ok = false;
  std::memset(ls->held, 0, sizeof ls->held);
  ls->partial = false;
  return ok;
}

/* Tells the host which handles are one family under the data file's lock
** (see io_host_family), so that the look at every file's name, the journal's
** and the kept pages of the key files locked after it all take their answer
** from the one read of the queue made after the data file's grant. Only for
** the host's own handles: another table's handle numbers mean other files. */
void name_family(str_cla_filedescr *pd) {
  if (io_program()->open != io_system()->open || !is_open(pd->hfile)) return;
  int hs[2 + 255];
  const unsigned n = family_size(pd);
  for (unsigned i = 0; i < n; ++i) hs[i] = handle_at(pd, i);
  io_host_family(hs, n);
}

/* After a lock of the family was taken: follows files replaced under it
** (*again: let go and try once more) and takes back a journal left behind.
** On an error everything is unlocked. */
int16_t settle(str_cla_filedescr *pd, bool *again) {
  name_family(pd);
  bool changed = false;
  int16_t err = cla_follow_replaced(pd, &changed);
  *again = err == ERR_NONE && changed;
  /* An update that stopped part-way is taken back before anyone reads. */
  if (err == ERR_NONE && !changed) err = cla_txn_recover(pd);
  if (err != ERR_NONE || changed) cla_unlock_all(pd);
  return err;
}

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
  if (cla_lockset *ls = pd->txn ? cla_txn_lockset(pd) : nullptr) ls->partial = false;
  for (int round = 0; round < kFollowRounds; ++round) {
    int16_t err = lock_each(pd);
    if (err != ERR_NONE) return err;
    bool again = false;
    err = settle(pd, &again);
    if (!again) return err;
  }
  return ERR_LOCK_FAIL;
}

/* Unlocks data, memo and key files, each if open, trying all of them even
** after one fails; ERR_UNLOCK_FAIL if any did. Under an update's own lock,
** only the files it locked. */
int16_t cla_unlock_all(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  if (cla_txn_holds_lock(pd)) return ERR_NONE; /* the transaction's end unlocks */
  if (cla_lockset *ls = partial_set(pd)) return unlock_set(pd, ls) ? ERR_NONE : ERR_UNLOCK_FAIL;
  bool failed = false;
  if (is_open(pd->hfile) && cla_unlock(pd->hfile) != 0) failed = true;
  if (is_open(pd->hmemo) && cla_unlock(pd->hmemo) != 0) failed = true;
  const unsigned nk = key_count(pd);
  for (unsigned k = 0; k < nk; ++k)
    if (is_open(pd->keys[k].hf) && cla_unlock(pd->keys[k].hf) != 0) failed = true;
  return failed ? ERR_UNLOCK_FAIL : ERR_NONE;
}

} // extern "C"

/* The data file's lock first and alone: it keeps every other writer out,
** ours and the old programs alike, since each of them takes it before any
** other file of the family and holds it to its end. Under it the files of
** the family are read as they stand; the update adds the locks of the files
** it will write (cla_lock_need) before it reads them. */
int16_t cla_lock_update(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  if (pd->lockdepth > 0) {
    ++pd->lockdepth;
    return ERR_NONE;
  }
  if (cla_txn_holds_lock(pd)) return ERR_NONE;
  cla_lockset *ls = cla_txn_lockset(pd);
  if (!ls) return ERR_MEM;
  for (int round = 0; round < kFollowRounds; ++round) {
    if (cla_lock(pd->hfile) != 0) return ERR_LOCK_FAIL;
    std::memset(ls->held, 0, sizeof ls->held);
    ls->held[0] = 1;
    ls->partial = true;
    bool again = false;
    const int16_t err = settle(pd, &again);
    if (!again) {
      if (err == ERR_NONE) pd->lockdepth = 1;
      return err;
    }
  }
  return ERR_LOCK_FAIL;
}

int16_t cla_lock_need(str_cla_filedescr *pd, const uint8_t *want) {
  cla_lockset *ls = partial_set(pd);
  if (!ls) return ERR_NONE;
  const unsigned n = family_size(pd);
  unsigned low = n; /* the lowest file wanted and not held */
  for (unsigned i = 0; i < n && low == n; ++i)
    if (want[i] && !ls->held[i] && is_open(handle_at(pd, i))) low = i;
  if (low == n) return ERR_NONE;
  /* Never wait for a file while holding one above it (another program
  ** holding the lower one may be waiting for that one): the higher ones go
  ** first, and are taken again in order. Nothing has been written to them
  ** yet (the update's writes all wait for its end), and the data file's
  ** lock, still held, keeps every writer out meanwhile. */
  uint8_t take[2 + 255] = {};
  for (unsigned i = n; i-- > low + 1;)
    if (ls->held[i]) {
      cla_unlock(handle_at(pd, i));
      ls->held[i] = 0;
      take[i] = 1;
    }
  for (unsigned i = low; i < n; ++i) {
    if (!(want[i] || take[i]) || ls->held[i] || !is_open(handle_at(pd, i))) continue;
    if (cla_lock(handle_at(pd, i)) != 0) return ERR_LOCK_FAIL;
    ls->held[i] = 1;
  }
  return ERR_NONE;
}

int16_t cla_lock_keys(str_cla_filedescr *pd) {
  uint8_t want[2 + 255] = {};
  std::memset(want + 2, 1, key_count(pd));
  return cla_lock_need(pd, want);
}

int16_t cla_lock_rest(str_cla_filedescr *pd) {
  uint8_t want[2 + 255];
  std::memset(want, 1, sizeof want);
  return cla_lock_need(pd, want);
}

extern "C" {

int16_t cla_lockfamily(str_cla_filedescr *pd, int16_t lck) {
  if (!pd) return ERR_INVALID_POINTER;
  /* A lock's holds are the process's, so an inner unlock would end the
  ** outer hold too: only the outermost pair reaches the files. */
  if (lck) {
    if (pd->lockdepth > 0) {
      /* Inside an update's own lock, a hold of the family takes the rest. */
      if (cla_lock_rest(pd) != ERR_NONE) return ERR_LOCK_FAIL;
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

/* A writer's hold: the data file's lock alone (see clalib.h); given back by
** cla_lockfamily(pd, 0) like any other hold. */
int16_t cla_lock_writer(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  const int16_t err = cla_lock_update(pd);
  if (err == ERR_NONE && pd->lockdepth == 0) pd->lockdepth = 1; /* inside a unit that holds it */
  return err;
}

} // extern "C"
