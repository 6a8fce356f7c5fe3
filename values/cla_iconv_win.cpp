/*
** cla_iconv_win.cpp: the Windows form of cla_iconv.h.
*/
#ifdef _WIN32
#include "cla_iconv.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Conv {
  UINT cp;       /* the other character set's code page */
  bool to_utf8;  /* from it to UTF-8; else from UTF-8 to it */
};

std::string upper(const char *s) {
  std::string u;
  for (; *s; ++s) u += static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
  return u;
}

bool is_utf8(const std::string &n) { return n == "UTF-8" || n == "UTF8"; }

/* iconv's names (IBM437, CP1252, WINDOWS-1251, ISO-8859-2, KOI8-R, ...) as
** Windows code pages; 0 for a name Windows has no code page for. */
UINT code_page(const std::string &n) {
  static const struct {
    const char *name;
    UINT cp;
  } kNamed[] = {{"ISO-8859-1", 28591}, {"LATIN1", 28591}, {"ISO-8859-2", 28592},  {"LATIN2", 28592},
                {"ISO-8859-3", 28593}, {"ISO-8859-4", 28594}, {"ISO-8859-5", 28595}, {"ISO-8859-6", 28596},
                {"ISO-8859-7", 28597}, {"ISO-8859-8", 28598}, {"ISO-8859-9", 28599}, {"ISO-8859-13", 28603},
                {"ISO-8859-15", 28605}, {"KOI8-R", 20866},    {"KOI8-U", 21866},     {"SHIFT_JIS", 932},
                {"SJIS", 932},          {"GBK", 936},         {"BIG5", 950},         {"EUC-KR", 51949},
                {"EUC-JP", 20932},      {"GB2312", 936}};
  for (const auto &e : kNamed)
    if (n == e.name) return e.cp;
  for (const char *prefix : {"IBM", "CP", "WINDOWS-", "MS-"}) {
    const size_t k = std::strlen(prefix);
    if (n.compare(0, k, prefix) == 0 && n.size() > k && n.find_first_not_of("0123456789", k) == std::string::npos)
      return static_cast<UINT>(std::strtoul(n.c_str() + k, nullptr, 10));
  }
  return 0;
}

/* The length of the UTF-8 sequence that starts at p (1 to 4), 0 when it is
** not one, -1 when it is cut off by the end. */
int utf8_len(const unsigned char *p, size_t left) {
  const unsigned c = p[0];
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0) return 0;
  for (int i = 1; i < n; ++i) {
    if (static_cast<size_t>(i) >= left) return -1;
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

} // namespace

iconv_t iconv_open(const char *to, const char *from) {
  const std::string t = upper(to), f = upper(from);
  const bool to_utf8 = is_utf8(t);
  const UINT cp = code_page(to_utf8 ? f : t);
  if ((to_utf8 ? !is_utf8(t) : !is_utf8(f)) || cp == 0 || !IsValidCodePage(cp)) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  return new Conv{cp, to_utf8};
}

int iconv_close(iconv_t cd) {
  delete static_cast<Conv *>(cd);
  return 0;
}

size_t iconv(iconv_t cd, char **in, size_t *inleft, char **out, size_t *outleft) {
  if (!in || !*in) return 0; /* no state to reset or flush */
  const Conv &c = *static_cast<Conv *>(cd);
  while (*inleft > 0) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(*in);
    int n;
    wchar_t w[2];
    int nw;
    char buf[8];
    int nb;
    if (c.to_utf8) {
      n = IsDBCSLeadByteEx(c.cp, p[0]) ? 2 : 1;
      if (static_cast<size_t>(n) > *inleft) {
        errno = EINVAL;
        return static_cast<size_t>(-1);
      }
      nw = MultiByteToWideChar(c.cp, MB_ERR_INVALID_CHARS, *in, n, w, 2);
      nb = nw > 0 ? WideCharToMultiByte(CP_UTF8, 0, w, nw, buf, sizeof buf, nullptr, nullptr) : 0;
    } else {
      n = utf8_len(p, *inleft);
      if (n < 0) {
        errno = EINVAL;
        return static_cast<size_t>(-1);
      }
      nw = n > 0 ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, *in, n, w, 2) : 0;
      BOOL defaulted = FALSE;
      /* code pages such as UTF-7 and the ISO-2022 family refuse the flags */
      nb = nw > 0 ? WideCharToMultiByte(c.cp, WC_NO_BEST_FIT_CHARS, w, nw, buf, sizeof buf, nullptr, &defaulted)
                  : 0;
      if (defaulted) nb = 0;
    }
    if (nb <= 0) {
      errno = EILSEQ;
      return static_cast<size_t>(-1);
    }
    if (static_cast<size_t>(nb) > *outleft) {
      errno = E2BIG;
      return static_cast<size_t>(-1);
    }
    std::memcpy(*out, buf, static_cast<size_t>(nb));
    *out += nb;
    *outleft -= static_cast<size_t>(nb);
    *in += n;
    *inleft -= static_cast<size_t>(n);
  }
  return 0;
}
#endif
