/*
** keytree_print.h: the printing of the keytree program as a function, so that
** the program and the robustness harness run exactly the same code.
*/
#ifndef KEYTREE_PRINT_H
#define KEYTREE_PRINT_H

#include <cstdio>

/* Prints the tree of the key file `path` to `out` exactly as the program
** does and returns the program's exit status: 200 when the file cannot be
** opened, 300 when its header cannot be read or is unusable, else 0 or the
** error code of the first node that could not be printed. The file is closed
** again before returning. */
int keytree_print(std::FILE *out, const char *path);

#endif
