/*
** datinfo: prints the header area of one data file: counts, names,
** signature and attributes, the last-changed stamp, then the fields, keys,
** pictures and array sections. The file is only read; the memo and key
** files are never opened, so a table whose companions are missing, or a
** data file with a wrong signature, can still be inspected.
**
** The dump itself is datinfo_dump.cpp.
**
** Exit status: 0 after a full dump, 1 for a wrong argument count, else the
** error code (low 8 bits: -1 ends as 255).
*/
#include "datinfo_dump.h"
#include "cla_host.h"

#include <cstdio>

int main(int argc, char **argv) {
  cla_program_start(&argc, &argv, false);
  if (argc != 2) return 1;
  return datinfo_dump(stdout, argv[1]);
}
