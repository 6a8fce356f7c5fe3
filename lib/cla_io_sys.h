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

#endif /* CLA_IO_SYS_H */
