/*
** cla_io.cpp: which platform table is in use, and the lock retry policy.
** Nothing here touches the operating system; the host's own table comes
** from the host file the build chose (cla_io_sys.h).
*/
#include "cla_io.h"
#include "cla_io_sys.h"

namespace {

/* null until a table is installed: the host's table is the default, and
** reading it through io_get() needs no initialisation order between files */
const io_methods *g_io = nullptr;
/* 0 attempts: the patience policy, with g_wait_ms the patience. */
unsigned g_attempts = 0;
unsigned g_wait_ms = IO_LOCK_PATIENCE_MS;

} // namespace

extern "C" {

const io_methods *io_get(void) { return g_io ? g_io : io_system(); }

const io_methods *io_set(const io_methods *m) {
  const io_methods *old = io_get();
  g_io = m;
  return old;
}

const io_methods *io_host(void) { return io_system(); }

void io_set_lock_policy(unsigned attempts, unsigned wait_ms) {
  g_attempts = attempts;
  g_wait_ms = wait_ms;
}

void io_set_lock_patience(unsigned ms) { io_set_lock_policy(0, ms); }

unsigned io_lock_attempts(void) { return g_attempts; }
unsigned io_lock_wait_ms(void) { return g_wait_ms; }

} // extern "C"
