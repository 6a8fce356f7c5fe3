/*
** datinfo_dump.h: the header dump as a function, shared by the datinfo
** program and the robustness harness (fuzz/).
*/
#ifndef DATINFO_DUMP_H
#define DATINFO_DUMP_H

#include <cstdio>

/* Dumps the header area of the data file `name` to `out` and returns the
** program's exit status: 0 after a full dump, else the error code's low 8
** bits ("\nError %d happens" printed). The file is closed again. */
int datinfo_dump(std::FILE *out, const char *name);

#endif
