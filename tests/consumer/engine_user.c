/* Uses the engine from C: error texts and an open that must fail cleanly. */
#include <clalib.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  char s[60];
  str_cla_filedescr d;
  int16_t err;
  memset(&d, 0, sizeof d);
  if (cla_errstring(ERR_KEYVIOL, s, sizeof s) != 12 || strcmp(s, "ERR_KEYVIOL") != 0) return 2;
  err = cla_open(&d, argc > 1 ? argv[1] : "no-such-table.dat", 0);
  cla_errstring(err, s, sizeof s);
  printf("%s\n", s);
  return err == ERR_OPEN && d.hdr == NULL && cla_close(&d) == ERR_NONE ? 0 : 3;
}
