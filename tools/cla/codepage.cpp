/*
** codepage.cpp: builds the byte-to-UTF-8 table of a code page with iconv.
*/
#include "codepage.h"

#include "cla_tool.h"

#include <iconv.h>

#include <cctype>

namespace cla {

namespace {

// Turns single-byte text into UTF-8 through a 256-entry table, which the constructor fills by
// converting each byte value once with iconv. In each pair the left name is the one users give and
// name_ keeps; the right one goes to iconv_open. append makes no iconv call: it copies the stored
// bytes for each input byte and adds up the marks of those without a character.
const struct {
  const char *name, *iconv_name;
} kPages[] = {{"cp437", "IBM437"},
              {"cp850", "IBM850"},
              {"cp866", "IBM866"},
              {"cp1252", "CP1252"},
              {"latin1", "ISO-8859-1"}};

} // namespace

CodePage::CodePage(const std::string &name) {
  std::string lower;
  // tolower is undefined for negative values other than EOF, so a char above 127 goes through
  // unsigned char first.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char *iconv_name = nullptr;
  for (const auto &p : kPages)
    if (lower == p.name) {
      iconv_name = p.iconv_name;
      name_ = p.name;
    }
  if (!iconv_name)
    throw UsageError("cla " + g_command + ": unknown encoding '" + name + "' (use " + names() + ")");

  iconv_t cd = iconv_open("UTF-8", iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw Failure("cla " + g_command + ": the system cannot convert from " + name_ + " (iconv)");
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char *pin = &in;
    size_t inleft = 1;
    Utf8 &u = map_[static_cast<size_t>(b)];
    char *pout = u.b;
    size_t outleft = sizeof u.b;
    iconv(cd, nullptr, nullptr, nullptr, nullptr); /* reset the state */
    if (iconv(cd, &pin, &inleft, &pout, &outleft) == static_cast<size_t>(-1) || inleft != 0) {
      u.b[0] = static_cast<char>(0xEF); /* U+FFFD REPLACEMENT CHARACTER */
      u.b[1] = static_cast<char>(0xBF);
      u.b[2] = static_cast<char>(0xBD);
      u.n = 3;
      u.unmapped = 1;
    } else {
      // iconv lowers outleft by what it wrote: a two-byte character leaves 2 of the 4 bytes, so n
      // is 4 - 2 = 2.
      u.n = static_cast<uint8_t>(sizeof u.b - outleft);
    }
  }
  iconv_close(cd);
}

size_t CodePage::append(std::string &out, const uint8_t *p, size_t n) const {
  size_t unmapped = 0;
  for (size_t i = 0; i < n; ++i) {
    const Utf8 &u = map_[p[i]];
    if (u.n == 1)
      out += u.b[0];
    else
      out.append(u.b, u.n);
    unmapped += u.unmapped;
  }
  return unmapped;
}

} // namespace cla
