// A platform table for tests: passes every call to the host, counts the
// transfers, and fails the chosen one (the k-th read, the k-th write, or the
// k-th transfer of either kind) in the chosen way. Lock waits never sleep:
// the table's clock is fake and moves only by the waits asked of it.
// kNoSpace is a disk that fills up at the chosen transfer: from then on
// every write that would make its file longer fails with IO_NOSPACE (and
// writes nothing), while writes inside a file and reads go on working.
// Installed for the lifetime of the object; the host table comes back after.
#pragma once
#include "cla_io.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct FaultIo {
  enum Kind { kNone, kRead, kWrite, kAny };
  enum How { kShort, kFail, kDenied, kNoSpace };

  explicit FaultIo(Kind kind = kNone, int k = 0, How how = kFail);
  ~FaultIo();
  FaultIo(const FaultIo &) = delete;
  FaultIo &operator=(const FaultIo &) = delete;

  bool hit() const { return hit_; }   // the chosen transfer was reached
  int reads() const { return reads_; }
  int writes() const { return writes_; }
  int locks() const { return locks_; }
  int sleeps() const { return sleeps_; } // waits of either kind
  // The fake clock, in microseconds: the sum of every wait asked for.
  uint64_t clock_us() const { return clock_us_; }
  // The lengths of the waits asked for, in microseconds, in order.
  const std::vector<uint64_t> &waits_us() const { return waits_us_; }
  // Every lock attempt reports the range held by someone else.
  void lock_busy(bool on) { lock_busy_ = on; }
  // Lock (unlock) attempts on handle h report r (IO_BUSY, IO_FAIL, ...)
  // instead of reaching the host.
  void lock_result(int h, int r) { lock_result_[h] = r; }
  // The next n lock attempts on handle h report IO_BUSY; later ones go on.
  void lock_busy_times(int h, int n) { busy_times_[h] = n; }
  void unlock_result(int h, int r) { unlock_result_[h] = r; }
  // After the chosen write failed, every later write fails the same way (a
  // disk that is gone): what the operation wrote cannot be taken back.
  void sticky(bool on) { sticky_ = on; }
  // Every close still closes but reports IO_FAIL.
  void close_fails(bool on) { close_fails_ = on; }
  // The same from the n-th close on (counted from 1).
  void close_fails_from(int n) { close_fails_from_ = n; }
  // Every sync reports IO_FAIL (a write the file system took but could not
  // finish, as a network file system reports it).
  void sync_fails(bool on) { sync_fails_ = on; }
  // Every change of a file's length reports IO_FAIL and changes nothing.
  void set_size_fails(bool on) { set_size_fails_ = on; }
  // The file system is lost after n more transfers (a client cut off from a
  // network file system, a descriptor gone stale): from then on every
  // transfer, lock, unlock and close fails, the close still closing.
  void lose_after(int n) { lost_after_ = n; }
  // 'r' or 'w' for every transfer attempted, in order.
  const std::string &trace() const { return trace_; }
  // Every lock and unlock attempt in order: "L<h>" or "U<h>".
  const std::vector<std::string> &lock_log() const { return lock_log_; }
  // The handle of every write attempted, in order, and of every transfer
  // (read or write) on a handle this table had not seen locked at that
  // moment.
  const std::vector<int> &written() const { return written_; }
  const std::vector<int> &unlocked_transfers() const { return unlocked_transfers_; }

  // internals, used by the static trampolines
  Kind kind_;
  int k_;
  How how_;
  bool hit_ = false;
  bool lock_busy_ = false;
  bool close_fails_ = false;
  bool sync_fails_ = false;
  bool set_size_fails_ = false;
  int close_fails_from_ = 0, closes_ = 0;
  int lost_after_ = -1;
  std::string trace_;
  bool sticky_ = false;
  int reads_ = 0, writes_ = 0, transfers_ = 0, locks_ = 0, sleeps_ = 0;
  uint64_t clock_us_ = 0;
  std::vector<uint64_t> waits_us_;
  std::map<int, int> lock_result_, unlock_result_, busy_times_;
  std::vector<std::string> lock_log_;
  std::vector<int> written_, unlocked_transfers_;
  std::set<int> held_;
  const io_methods *prev_;
  unsigned prev_attempts_, prev_wait_;
};
