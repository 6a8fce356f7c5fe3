/*
** cla_io_host.cpp: the host side of the platform seam, for POSIX systems.
** The only file with operating-system headers. Transfers are pread/pwrite,
** one system call per block and no seek. Locks are Linux open-file-description
** locks: classic POSIX record locks belong to the process (a second open of
** the same file does not conflict, and closing any descriptor drops them all),
** while the table format expects every handle to exclude every other one.
*/
#include "cla_io.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>

namespace {

/* Device and inode of every handle this layer opened, taken when it was
** opened, so that asking whether a name still names a handle's file costs
** one stat of the name. The engine asks that at every update, for every
** file of the family. */
std::unordered_map<int, std::pair<dev_t, ino_t>> g_ids;

void remember(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0) g_ids[fd] = {st.st_dev, st.st_ino};
  else g_ids.erase(fd);
}

int io_result(int e) {
  if (e == EACCES || e == EPERM) return IO_DENIED;
  if (e == ENOSPC || e == EDQUOT || e == EFBIG) return IO_NOSPACE;
  return IO_FAIL;
}

/* Handle 0 means "none" to the engine, and 1 and 2 are the console: when
** standard input is closed the system may hand out descriptor 0, so move any
** descriptor below 3 up before giving it away. */
int io_lift(int fd) {
  if (fd >= 3) return fd;
  int up = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  close(fd);
  errno = e;
  return up;
}

/* A table file is a regular file. The name comes from a user, and opening
** a FIFO would wait for a writer for ever (a device could do anything), so
** the open does not block and anything that is not a regular file is
** refused; the descriptor then goes back to blocking transfers. */
int host_open(const char *name, int readonly, int *ph) {
  int fd = ::open(name, (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return io_result(errno);
  struct stat st {};
  int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return IO_FAIL;
  }
  fd = io_lift(fd);
  if (fd < 0) return io_result(errno);
  if (fd > INT16_MAX) { /* the format's handles are 16 bits wide */
    ::close(fd);
    return IO_FAIL;
  }
  g_ids[fd] = {st.st_dev, st.st_ino};
  *ph = fd;
  return IO_OK;
}

int host_close(int h) {
  g_ids.erase(h);
  return ::close(h) == 0 ? IO_OK : IO_FAIL;
}

int host_create_new(const char *name, int *ph) {
  int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) fd = io_lift(fd);
  if (fd < 0) return errno == EEXIST ? IO_EXISTS : io_result(errno);
  if (fd > INT16_MAX) {
    ::close(fd);
    return IO_FAIL;
  }
  remember(fd);
  *ph = fd;
  return IO_OK;
}

int host_read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  ssize_t got;
  do got = ::pread(h, buf, n, static_cast<off_t>(off));
  while (got < 0 && errno == EINTR);
  *pgot = got > 0 ? static_cast<unsigned>(got) : 0;
  if (got < 0) return io_result(errno);
  return static_cast<unsigned>(got) == n ? IO_OK : IO_FAIL;
}

int host_write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  ssize_t put;
  do put = ::pwrite(h, buf, n, static_cast<off_t>(off));
  while (put < 0 && errno == EINTR);
  *pput = put > 0 ? static_cast<unsigned>(put) : 0;
  if (put < 0) return io_result(errno);
  return static_cast<unsigned>(put) == n ? IO_OK : IO_FAIL;
}

int host_lockop(int h, uint32_t off, uint32_t len, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
#ifdef F_OFD_SETLK
  int cmd = F_OFD_SETLK;
#else
  int cmd = F_SETLK;
#endif
  int r;
  do r = fcntl(h, cmd, &fl);
  while (r < 0 && errno == EINTR);
  if (r == 0) return IO_OK;
  if (errno == EAGAIN || errno == EACCES) return IO_BUSY;
  return IO_FAIL;
}

int host_lock(int h, uint32_t off, uint32_t len) { return host_lockop(h, off, len, F_WRLCK); }
int host_unlock(int h, uint32_t off, uint32_t len) { return host_lockop(h, off, len, F_UNLCK); }

void host_sleep_ms(unsigned ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int host_get_size(int h, uint32_t *plen) {
  struct stat st {};
  if (fstat(h, &st) != 0) return io_result(errno);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) return IO_FAIL;
  *plen = static_cast<uint32_t>(st.st_size);
  return IO_OK;
}

int host_set_size(int h, uint32_t len) {
  int r;
  do r = ftruncate(h, static_cast<off_t>(len));
  while (r < 0 && errno == EINTR);
  return r == 0 ? IO_OK : io_result(errno);
}

int host_sync(int h) {
  int r;
  do r = fsync(h);
  while (r < 0 && errno == EINTR);
  return r == 0 ? IO_OK : io_result(errno);
}

int host_same_file(int h, const char *name) {
  struct stat a {}, b {};
  auto it = g_ids.find(h);
  if (it == g_ids.end()) {
    if (fstat(h, &a) != 0) return io_result(errno);
  } else {
    a.st_dev = it->second.first;
    a.st_ino = it->second.second;
  }
  if (::stat(name, &b) != 0) return IO_FAIL;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? IO_OK : IO_FAIL;
}

uint64_t host_now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void host_sleep_us(unsigned us) {
  struct timespec ts;
  ts.tv_sec = us / 1000000u;
  ts.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int host_remove(const char *name) { return ::unlink(name) == 0 ? IO_OK : io_result(errno); }

const io_methods kHost = {host_open,     host_close,    host_create_new, host_read_at,
                          host_write_at, host_lock,     host_unlock,     host_sleep_ms,
                          host_get_size, host_set_size, host_sync,       host_same_file,
                          host_now_us,   host_sleep_us,   host_remove};

const io_methods *g_io = &kHost;
/* 0 attempts: the patience policy, with g_wait_ms the patience. */
unsigned g_attempts = 0;
unsigned g_wait_ms = IO_LOCK_PATIENCE_MS;

} // namespace

extern "C" {

const io_methods *io_get(void) { return g_io; }

const io_methods *io_set(const io_methods *m) {
  const io_methods *old = g_io;
  g_io = m ? m : &kHost;
  return old;
}

const io_methods *io_host(void) { return &kHost; }

void io_set_lock_policy(unsigned attempts, unsigned wait_ms) {
  g_attempts = attempts;
  g_wait_ms = wait_ms;
}

void io_set_lock_patience(unsigned ms) { io_set_lock_policy(0, ms); }

unsigned io_lock_attempts(void) { return g_attempts; }
unsigned io_lock_wait_ms(void) { return g_wait_ms; }

} // extern "C"
