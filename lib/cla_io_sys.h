/*
** cla_io_sys.h: the one table of calls each host file provides (POSIX in
** cla_io_host.cpp, Windows in cla_io_win.cpp; the build picks one). The
** choice of table and the lock policy, common to both, are in cla_io.cpp.
*/
#ifndef CLA_IO_SYS_H
#define CLA_IO_SYS_H

#include "cla_io.h"

/* The operating system's own table; never null. */
const io_methods *io_system(void);

/* 1 when the host follows h's name by watching its folders (no lookup of
** the name at every update), 0 when it looks the name up. For tests. */
int io_host_watched(int h);

/* hs[0..n) are the handles of one family, hs[0] its data file's (<= 0:
** not open): while this program holds the data file's lock, the read of the
** host's queue made after that lock was granted answers for the others too
** (cla_io_host.cpp says why), so that an update reads it once. Set again at
** every lock of the family; a handle closed leaves it. */
void io_host_family(const int *hs, unsigned n);

/* How many reads of the host's queue of events were made so far, for
** tests (0 where the host has none). */
uint64_t io_host_queue_reads(void);

/* A journal's bytes followed by watch (Linux, local file systems), so that
** finding whether an update is under way costs no transfer at every lock:
**   io_host_journal_unchanged(jh, hlocked): after hlocked's lock was granted,
**     1 when nothing wrote jh's file since the engine last knew what it
**     holds, 0 when it must be read, 2 when its name may lead to another
**     file now (and it must be read);
**   io_host_journal_arm(jh): before the engine reads it: what it reads is
**     known from then on; 0 when it cannot be watched;
**   io_host_settle(jh, hs, n): after an update's own writes under the lock,
**     with the family's handles hs[0..n) (the data file first, whose lock
**     was granted first): the update's writes are known, of the journal and
**     of every table file the host keeps (cla_io_host.cpp), which from the
**     next lock on answer reads while nothing else wrote them; 0 when the
**     journal is not watched;
**   io_host_journal_mark(jh, off, v): byte off (in the first page, within the
**     file) set to v without a write call, on a watched file; IO_FAIL when
**     the caller must write it. */
int io_host_journal_unchanged(int jh, int hlocked);
int io_host_journal_arm(int jh);
int io_host_settle(int jh, const int *hs, unsigned n);
int io_host_journal_mark(int jh, uint32_t off, uint8_t v);

/* 1 when [off, off + n) of h (at most 16 KiB) came from the bytes the host
** keeps between locks, without a transfer; 0 when only the file can tell.
** Each kept page answers once per lock, as for a read; with `again`, also
** a page that answered already (for bytes that are written back as they
** are, which the write set would take from its own copy of that answer). */
int io_host_kept_read(int h, uint32_t off, void *buf, unsigned n, int again);

#endif /* CLA_IO_SYS_H */
