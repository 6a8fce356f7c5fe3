/*
 * Puts a table of functions between the code under test and the host's platform table. Transfers
 * go through strike(), which numbers them and picks the one to fail; locks, closes, syncs and size
 * changes consult switches of the FaultIo object instead, and waits only move its fake clock. The
 * functions reach that object through g_fault without a null check, so it is set before the table
 * is installed and cleared after the old table is back. A single pointer serves them all, so only
 * one FaultIo may be alive at a time.
 */
#include "fault_io.h"

namespace {

FaultIo *g_fault = nullptr;

// The file system is gone: every call from here on fails.
bool lost() { return g_fault->lost_after_ >= 0 && g_fault->transfers_ >= g_fault->lost_after_; }

// Decides whether this transfer is the one that fails.
bool strike(bool is_write) {
  FaultIo &f = *g_fault;
  // Taken before transfers_ grows: lose_after(2) lets two transfers through and fails the third.
  const bool gone = lost();
  int n = is_write ? ++f.writes_ : ++f.reads_;
  ++f.transfers_;
  f.trace_ += is_write ? 'w' : 'r';
  // A transfer lost this way leaves hit_ alone, since hit_ stands for the chosen one.
  if (gone) return true;
  bool chosen = (f.kind_ == FaultIo::kRead && !is_write && n == f.k_) ||
                (f.kind_ == FaultIo::kWrite && is_write && n == f.k_) ||
                (f.kind_ == FaultIo::kAny && f.transfers_ == f.k_);
  if (chosen && f.how_ != FaultIo::kNoSpace) f.hit_ = true; // no room: only a growing write fails
  return chosen;
}

int f_read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  if (!g_fault->held_.count(h)) g_fault->unlocked_transfers_.push_back(h);
  if (strike(false) && g_fault->how_ != FaultIo::kNoSpace) {
    // A short read of 512 bytes asks the host for 511, so the caller gets real data and a real
    // count along with IO_FAIL.
    if (g_fault->how_ == FaultIo::kShort && n > 0) {
      int r = io_host()->read_at(h, off, buf, n - 1, pgot);
      return r == IO_OK ? IO_FAIL : r;
    }
    *pgot = 0;
    return g_fault->how_ == FaultIo::kDenied ? IO_DENIED : IO_FAIL;
  }
  return io_host()->read_at(h, off, buf, n, pgot);
}

// A write that ends past the file's current end makes it grow.
bool grows(int h, uint32_t off, unsigned n) {
  uint32_t len = 0;
  // Added in 64 bits, as off + n could wrap in 32 and look like a write inside the file. When the
  // size cannot be read, the write counts as not growing.
  return io_host()->get_size(h, &len) == IO_OK && uint64_t{off} + n > len;
}

int f_write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  FaultIo &f = *g_fault;
  if (f.how_ == FaultIo::kNoSpace) {
    strike(true);
    // Compares with >= because a full disk stays full: with kWrite and k 3, the third and every
    // later write is refused if it grows its file.
    bool full = f.kind_ != FaultIo::kNone &&
                (f.kind_ == FaultIo::kWrite ? f.writes_ : f.transfers_) >= f.k_;
    if (full && grows(h, off, n)) {
      f.hit_ = true;
      *pput = 0;
      return IO_NOSPACE;
    }
    return io_host()->write_at(h, off, buf, n, pput);
  }
  // Returns before strike(), so these later writes appear in neither the counts, trace() nor
  // written().
  if (f.hit_ && f.sticky_) {
    *pput = 0;
    return IO_FAIL;
  }
  g_fault->written_.push_back(h);
  if (!g_fault->held_.count(h)) g_fault->unlocked_transfers_.push_back(h);
  if (strike(true)) {
    if (g_fault->how_ == FaultIo::kShort && n > 0) {
      int r = io_host()->write_at(h, off, buf, n - 1, pput);
      return r == IO_OK ? IO_FAIL : r;
    }
    *pput = 0;
    return g_fault->how_ == FaultIo::kDenied ? IO_DENIED : IO_FAIL;
  }
  return io_host()->write_at(h, off, buf, n, pput);
}

int f_lock(int h, uint32_t off, uint32_t len) {
  ++g_fault->locks_;
  g_fault->lock_log_.push_back("L" + std::to_string(h));
  if (lost()) return IO_FAIL;
  if (g_fault->lock_busy_) return IO_BUSY;
  auto busy = g_fault->busy_times_.find(h);
  // Runs out before lock_result_ is looked at: two busy times plus a result of IO_FAIL give busy,
  // busy, then the failure.
  if (busy != g_fault->busy_times_.end() && busy->second > 0) {
    --busy->second;
    return IO_BUSY;
  }
  auto it = g_fault->lock_result_.find(h);
  if (it != g_fault->lock_result_.end()) return it->second;
  const int r = io_host()->lock(h, off, len);
  // Only a lock the host granted counts as held; transfers on other handles are listed as
  // unlocked.
  if (r == IO_OK) g_fault->held_.insert(h);
  return r;
}

void f_wait(uint64_t us) {
  ++g_fault->sleeps_;
  g_fault->clock_us_ += us;
  g_fault->waits_us_.push_back(us);
}
void f_sleep(unsigned ms) { f_wait(uint64_t{ms} * 1000u); }
void f_sleep_us(unsigned us) { f_wait(us); }
uint64_t f_now_us() { return g_fault->clock_us_; }

int f_open(const char *name, int ro, int *ph) { return io_host()->open(name, ro, ph); }
int f_close(int h) {
  // The host closes first, so a close reported as failed leaks no handle.
  int r = io_host()->close(h);
  const int n = ++g_fault->closes_;
  const bool fails = g_fault->close_fails_ || (g_fault->close_fails_from_ > 0 && n >= g_fault->close_fails_from_);
  return fails || lost() ? IO_FAIL : r;
}
int f_create(const char *name, int *ph) { return io_host()->create_new(name, ph); }
int f_unlock(int h, uint32_t off, uint32_t len) {
  g_fault->lock_log_.push_back("U" + std::to_string(h));
  // Dropped whatever the outcome, so a transfer after a failed unlock is also listed as unlocked.
  g_fault->held_.erase(h);
  if (lost()) return IO_FAIL;
  auto it = g_fault->unlock_result_.find(h);
  if (it != g_fault->unlock_result_.end()) return it->second;
  return io_host()->unlock(h, off, len);
}

// The calls a lost file system fails too; otherwise they reach the host.
int f_get_size(int h, uint32_t *plen) { return lost() ? IO_FAIL : io_host()->get_size(h, plen); }
int f_set_size(int h, uint32_t len) {
  return lost() || g_fault->set_size_fails_ ? IO_FAIL : io_host()->set_size(h, len);
}
int f_sync(int h) { return lost() || g_fault->sync_fails_ ? IO_FAIL : io_host()->sync(h); }
int f_same_file(int h, const char *name) { return lost() ? IO_FAIL : io_host()->same_file(h, name); }

const io_methods kFault = [] {
  // Starting from a copy keeps the host's own function in entries not replaced below.
  io_methods m = *io_host();
  m.open = f_open;
  m.close = f_close;
  m.create_new = f_create;
  m.read_at = f_read_at;
  m.write_at = f_write_at;
  m.lock = f_lock;
  m.unlock = f_unlock;
  m.sleep_ms = f_sleep;
  m.get_size = f_get_size;
  m.set_size = f_set_size;
  m.sync = f_sync;
  m.same_file = f_same_file;
  m.sleep_us = f_sleep_us;
  m.now_us = f_now_us;
  return m;
}();

} // namespace

FaultIo::FaultIo(Kind kind, int k, How how) : kind_(kind), k_(k), how_(how) {
  g_fault = this;
  prev_ = io_set(&kFault);
  // The lock policy lives outside the table, so it is saved apart and restored with it.
  prev_attempts_ = io_lock_attempts();
  prev_wait_ = io_lock_wait_ms();
}

FaultIo::~FaultIo() {
  io_set(prev_);
  io_set_lock_policy(prev_attempts_, prev_wait_);
  g_fault = nullptr;
}
