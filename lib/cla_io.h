/*
** cla_io.h: everything the engine asks of the host, as one replaceable table.
** Calls report what happened (IO_OK, IO_FAIL, IO_DENIED, IO_EXISTS, IO_BUSY);
** the engine picks the error code. Tests swap the table to inject failures
** and to fake the clock of the lock wait, so no test ever sleeps for real.
*/
#ifndef CLA_IO_H
#define CLA_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IO_OK     0
#define IO_FAIL   1 /* any other failure */
#define IO_DENIED 2 /* the system denied access (EACCES / EPERM) */
#define IO_EXISTS 3 /* exclusive create: the file is there already */
#define IO_BUSY   4 /* lock: another holder has the range */
#define IO_NOSPACE 5 /* the file system is full (or the file may grow no more) */

typedef struct io_methods {
  /* Opens an existing file, binary, read-write or read-only. *ph > 0. */
  int (*open)(const char *name, int readonly, int *ph);
  int (*close)(int h);
  /* Creates a new file read-write; IO_EXISTS when it is present. */
  int (*create_new)(const char *name, int *ph);
  /* One transfer at an offset; *pgot / *pput is the count moved. */
  int (*read_at)(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot);
  int (*write_at)(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput);
  /* One exclusive lock attempt of a byte range; never waits. */
  int (*lock)(int h, uint32_t off, uint32_t len);
  int (*unlock)(int h, uint32_t off, uint32_t len);
  void (*sleep_ms)(unsigned ms);
  /* The file's length in bytes (IO_FAIL above 4 GiB - 1). */
  int (*get_size)(int h, uint32_t *plen);
  /* Sets the file's length: cuts it, or grows it with zero bytes. */
  int (*set_size)(int h, uint32_t len);
  /* Makes everything written to the file so far durable. */
  int (*sync)(int h);
  /* IO_OK when `name` names the very file that h has open; IO_FAIL when it
  ** names another file or none (another program replaced or removed it). A
  ** relative name is taken from the working folder of the moment h was
  ** opened. */
  int (*same_file)(int h, const char *name);
  /* A monotonic clock in microseconds, for the lock retry's deadline. */
  uint64_t (*now_us)(void);
  /* Sleeps about `us` microseconds (the lock retry's short waits). */
  void (*sleep_us)(unsigned us);
  /* Removes the file `name` (a file this program has just created and must
  ** take back). */
  int (*remove)(const char *name);
  /* Opens the file `name` names now, with h's access, in place of h (which
  ** stays open): a relative name is taken from the working folder of the
  ** moment h was opened, as same_file takes it, so that a program that
  ** changed its working folder since keeps to the table it opened. */
  int (*reopen)(int h, const char *name, int *ph);
  /* Creates a new, empty scratch file read-write in the folder of the file
  ** `beside` (so on its file system, with its room), that no other program
  ** can open and that goes by itself when h is closed or the program ends,
  ** however it ends: work that must never leave a file behind builds in it
  ** and reaches it only through h. */
  int (*create_scratch)(const char *beside, int *ph);
  /* The identity of h's file: its device and inode (on Windows the volume's
  ** serial number and the file's index), as the system gives them for a
  ** name, so that a caller can tell whether a name's own entry, not what a
  ** link in its place leads to, is the file h has open. */
  int (*file_id)(int h, uint64_t *pdev, uint64_t *pino);
  /* The entries of the folder of `name` whose names equal its last part
  ** ignoring ASCII case, each given as `name` with that part replaced (so
  ** each exactly as long as `name`) and ended by a zero byte, one after
  ** another, as many as fit in `room` bytes; *pcount is how many there are
  ** in all. When `name` itself exists it alone is given: the exact name
  ** wins and the folder is not read. Where names ignore case already
  ** (Windows) that one is all there is. Tables copied from systems that
  ** write upper-case names (ORDERS.K01) are found this way. */
  int (*case_matches)(const char *name, char *out, unsigned room, unsigned *pcount);
} io_methods;

/* Wrapping tables start as a copy of the table they wrap and replace only
** the calls they change, so every call they do not touch passes through. */

/* The table in use on this thread; never null. */
const io_methods *io_get(void);
/* Installs the program's table (null restores the host's), which every
** thread uses behind the wrappers of its own update. Returns the previous
** one. Install it before other threads work with tables. */
const io_methods *io_set(const io_methods *m);
/* The host's own table, for wrappers that pass calls through. */
const io_methods *io_host(void);

/* Lock patience. A lock refused because another holder has the range is
** tried again after short randomised waits that grow from tens of
** microseconds to a few milliseconds (a waiter that has waited a
** millisecond looks again every few tens of microseconds for a while, so
** that later ones do not keep overtaking it), until `ms` milliseconds have
** passed since the first refusal; then it fails. 0: one attempt only. The default
** is 9000 ms, as long as ten attempts a second apart take to give up. */
#define IO_LOCK_PATIENCE_MS 9000u
void io_set_lock_patience(unsigned ms);

/* The fixed schedule: up to `attempts` attempts with `wait_ms` after each
** refused one (but the last). attempts 0 is io_set_lock_patience(wait_ms),
** so that io_set_lock_policy(io_lock_attempts(), io_lock_wait_ms()) puts
** back whichever policy was in use. */
void io_set_lock_policy(unsigned attempts, unsigned wait_ms);
/* 0 under the patience policy, else the fixed schedule's attempts. */
unsigned io_lock_attempts(void);
/* The patience in ms under the patience policy, else the fixed wait. */
unsigned io_lock_wait_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* CLA_IO_H */
