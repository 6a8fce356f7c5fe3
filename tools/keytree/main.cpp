/*
** keytree: prints the B-tree of one key file sideways (keytree_print.cpp).
**
**   keytree FILE.k01
**
** Exit status: 100 no argument, 200 the file cannot be opened, 300 the
** header cannot be read or is unusable, else 0 or the error code of the
** first node that could not be printed.
*/
#include "keytree_print.h"
#include "cla_host.h"

#include <cstdio>

int main(int argc, char **argv) {
  cla_program_start(&argc, &argv, false);
  if (argc < 2) return 100;
  return keytree_print(stdout, argv[1]);
}
