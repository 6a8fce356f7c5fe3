/*
** cla_host.h: what the programs need from the host beyond the platform
** table: on Windows, their arguments and file names in UTF-8 and a console
** that takes the bytes they print as they are.
*/
#ifndef CLA_HOST_H
#define CLA_HOST_H

#ifdef _WIN32
#include <string>

/* UTF-8 to UTF-16 and back; false for text that is not UTF-8. */
bool cla_utf8_to_wide(const char *s, std::wstring *out);
std::string cla_wide_to_utf8(const wchar_t *w);
/* A name for the wide calls of the system: absolute, long names allowed. */
std::wstring cla_wide_path(const char *utf8);

/* Call first in main: replaces the arguments with their UTF-8 form (from
** the wide command line), puts standard output and error in binary mode
** (no "\r" added to line ends, so the bytes are those of the POSIX build)
** and, with console_utf8, sets the console to show UTF-8. */
void cla_program_start(int *argc, char ***argv, bool console_utf8);
#else
inline void cla_program_start(int *, char ***, bool) {}
#endif

#endif /* CLA_HOST_H */
