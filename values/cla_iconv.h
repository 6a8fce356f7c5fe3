/*
** cla_iconv.h: character set conversion. POSIX systems have iconv; on
** Windows the same calls (the part cla and the SQL module use: conversions
** between UTF-8 and one other character set) are made over the system's
** code pages (MultiByteToWideChar, WideCharToMultiByte), one character at a
** time so that a byte without a character stops a conversion where iconv
** stops it.
*/
#ifndef CLA_ICONV_H
#define CLA_ICONV_H

#ifndef _WIN32
#include <iconv.h>
#else
#include <cstddef>

typedef void *iconv_t;
/* (iconv_t)-1 with errno EINVAL when one side is not UTF-8 or the other
** is no code page Windows has. */
iconv_t iconv_open(const char *to, const char *from);
/* As iconv(3): -1 with errno EILSEQ (no such character), EINVAL (an
** unfinished character at the end) or E2BIG (the output is full). */
size_t iconv(iconv_t cd, char **in, size_t *inleft, char **out, size_t *outleft);
int iconv_close(iconv_t cd);
#endif

#endif /* CLA_ICONV_H */
