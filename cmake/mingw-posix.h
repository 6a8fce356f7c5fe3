/*
** mingw-posix.h: the POSIX names the programs' own file checks use that the
** Windows C runtime lacks, forced into every C++ file of the Windows build
** (see the toolchain file). Names are UTF-8 there too: every program
** carries a manifest that makes UTF-8 the process's code page, so the
** runtime's narrow calls take UTF-8 names (Windows 10 1903 and later). Files
** open in binary mode (binmode.o is linked in). What Windows has no notion
** of is 0: no open flag for it, no file of that kind.
*/
#ifndef CLA_MINGW_POSIX_H
#define CLA_MINGW_POSIX_H
#ifdef _WIN32
#ifdef __cplusplus
#include <cstdio>
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT /* handles are not passed to child programs */
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0 /* no FIFOs to wait for: the open never blocks */
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) 0
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif

/* One read at an offset (the descriptor's position moves; the callers
** read headers of files they opened for that alone). */
static inline long long pread(int fd, void *buf, size_t n, long long off) {
  if (_lseeki64(fd, off, SEEK_SET) < 0) return -1;
  return _read(fd, buf, n > 0x7fffffffu ? 0x7fffffffu : (unsigned)n);
}
static inline int fsync(int fd) { return _commit(fd); }
#ifdef __cplusplus
#include <direct.h>
/* The mode is POSIX's; Windows folders take their access from their parent. */
static inline int mkdir(const char *path, int) { return _mkdir(path); }
#endif
/* No symbolic links to tell apart from their files. */
static inline int lstat(const char *path, struct stat *st) { return stat(path, st); }
#endif
#endif /* CLA_MINGW_POSIX_H */
