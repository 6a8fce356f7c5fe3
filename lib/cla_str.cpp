/*
** cla_str.cpp: blank-padded text. Names and text values on disk are
** fixed-width byte fields padded with blanks and not terminated; these
** functions measure, copy and compare them in place, allocating nothing.
**
** A blank is any byte 0x00..0x20 (so control characters and zero bytes pad
** like spaces). Bytes are taken as unsigned: 0x80..0xFF are national letters
** of the data's code page, are never blanks and order above 0x7F.
*/
#include "cla_int.h"

namespace {

inline bool is_blank(unsigned char c) { return c <= 0x20; }

/* Content bounds of field (p, n): [*pi, *pe), never reading past byte n - 1. */
void content(const char *p, int16_t n, int *pi, int *pe) {
  int len = (p && n > 0) ? n : 0;
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  int i = 0;
  while (i < len && is_blank(u[i])) ++i;
  int e = len;
  while (e > i && is_blank(u[e - 1])) --e;
  *pi = i;
  *pe = e;
}

inline int byte_at(const char *p, int i) { return static_cast<unsigned char>(p[i]); }

} // namespace

extern "C" {

int16_t cla_strlen(const char *s, int16_t maxlen) {
  int i, e;
  content(s, maxlen, &i, &e);
  return static_cast<int16_t>(e - i);
}

/* dest receives the content and a zero byte: content length + 1 bytes. */
char *cla_strcpy(char *dest, const char *src, int16_t maxlen) {
  if (!dest) return dest;
  int i, e;
  content(src, maxlen, &i, &e);
  if (e > i) std::memmove(dest, src + i, static_cast<size_t>(e - i));
  dest[e - i] = '\0';
  return dest;
}

/* Fills exactly maxlen bytes of dest: the text, cut at maxlen, then spaces. */
char *cla_strcpy1(char *dest, const char *src, int16_t maxlen) {
  if (!dest || maxlen <= 0) return dest;
  int k = 0;
  if (src)
    while (k < maxlen && src[k] != '\0') {
      dest[k] = src[k];
      ++k;
    }
  if (k < maxlen) std::memset(dest + k, ' ', static_cast<size_t>(maxlen - k));
  return dest;
}

/* The shorter content counts as followed by one blank: only the next byte of
** the longer one decides, so "AB" equals "AB CD" but not "ABC". */
int16_t cla_strcmp(const char *s1, int16_t l1, const char *s2, int16_t l2) {
  int i1, e1, i2, e2;
  content(s1, l1, &i1, &e1);
  content(s2, l2, &i2, &e2);
  while (i1 < e1 && i2 < e2) {
    int d = byte_at(s1, i1) - byte_at(s2, i2);
    if (d) return static_cast<int16_t>(d);
    ++i1;
    ++i2;
  }
  if (i1 < e1) return static_cast<int16_t>(byte_at(s1, i1) - 32);
  if (i2 < e2) return static_cast<int16_t>(32 - byte_at(s2, i2));
  return 0;
}

/* The text s is taken whole (its leading blanks count) against the content
** of field (f, l); a text going on with a blank after the content matches. */
int16_t cla_strcmp1(const char *s, const char *f, int16_t l) {
  static const char kEmpty[] = "";
  if (!s) s = kEmpty;
  int i, e;
  content(f, l, &i, &e);
  int k = 0;
  while (s[k] != '\0' && i < e) {
    int d = byte_at(s, k) - byte_at(f, i);
    if (d) return static_cast<int16_t>(d);
    ++k;
    ++i;
  }
  if (s[k] != '\0') return static_cast<int16_t>(byte_at(s, k) - 32);
  if (i < e) return static_cast<int16_t>(32 - byte_at(f, i));
  return 0;
}

} // extern "C"
