/*
** cla_io.cpp: which platform table is in use, and the lock retry policy.
** Nothing here touches the operating system; the host's own table comes
** from the host file the build chose (cla_io_sys.h).
*/
#include "cla_io.h"
#include "cla_io_sys.h"

#include <atomic>

namespace {

/* null until a table is installed: the host's table is the default, and
** reading it through io_get() needs no initialisation order between files.
** The program installs it (tests, before their threads start); every thread
** reads it. */
std::atomic<const io_methods *> g_io{nullptr};
/* A table of this thread's own in front of the program's: the wrappers a
** call installs for its length (the undo recorder, a key file image) serve
** the handles of the call running on this thread, so updates on other
** threads, of other descriptors, never pass through them. */
thread_local const io_methods *t_io = nullptr;
/* 0 attempts: the patience policy, with g_wait_ms the patience. */
std::atomic<unsigned> g_attempts{0};
std::atomic<unsigned> g_wait_ms{IO_LOCK_PATIENCE_MS};

/* The transactions' table, in front of the program's while any unit of
** updates is under way anywhere in the program (each serves only its own
** handles and passes the others on). */
std::atomic<const io_methods *> g_front{nullptr};
std::atomic<unsigned> g_front_users{0};

const io_methods *program_table() {
  const io_methods *m = g_io.load(std::memory_order_acquire);
  return m ? m : io_system();
}

} // namespace

const io_methods *io_program() { return program_table(); }

void io_front_hold(const io_methods *m) {
  g_front.store(m, std::memory_order_relaxed);
  g_front_users.fetch_add(1, std::memory_order_acq_rel);
}

void io_front_release() { g_front_users.fetch_sub(1, std::memory_order_acq_rel); }

const io_methods *io_thread_set(const io_methods *m) {
  const io_methods *old = t_io;
  t_io = m;
  return old;
}

extern "C" {

const io_methods *io_get(void) {
  if (t_io) return t_io;
  if (g_front_users.load(std::memory_order_acquire) > 0) return g_front.load(std::memory_order_relaxed);
  return program_table();
}

const io_methods *io_set(const io_methods *m) {
  const io_methods *old = program_table();
  g_io.store(m, std::memory_order_release);
  return old;
}

const io_methods *io_host(void) { return io_system(); }

void io_set_lock_policy(unsigned attempts, unsigned wait_ms) {
  g_attempts.store(attempts, std::memory_order_relaxed);
  g_wait_ms.store(wait_ms, std::memory_order_relaxed);
}

void io_set_lock_patience(unsigned ms) { io_set_lock_policy(0, ms); }

unsigned io_lock_attempts(void) { return g_attempts.load(std::memory_order_relaxed); }
unsigned io_lock_wait_ms(void) { return g_wait_ms.load(std::memory_order_relaxed); }

} // extern "C"
