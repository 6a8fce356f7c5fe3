/*
** codepage.cpp: character sets through iconv (see codepage.h).
*/
#include "codepage.h"

#include "cla_errors.h"
#include "json.h"

#include "cla_iconv.h"

#include <cctype>
#include <cerrno>

namespace cla {

namespace {

/* The short names of the code pages old tables use, as iconv spells them;
** any other name goes to iconv as it is. */
const struct {
  const char *name, *iconv_name;
} kAliases[] = {{"cp437", "IBM437"}, {"cp850", "IBM850"}, {"cp852", "IBM852"}, {"cp855", "IBM855"},
                {"cp857", "IBM857"}, {"cp860", "IBM860"}, {"cp861", "IBM861"}, {"cp862", "IBM862"},
                {"cp863", "IBM863"}, {"cp865", "IBM865"}, {"cp866", "IBM866"}, {"cp869", "IBM869"},
                {"latin1", "ISO-8859-1"}, {"latin2", "ISO-8859-2"}, {"utf8", "UTF-8"}, {"utf-8", "UTF-8"}};

const char kReplacement[] = "\xEF\xBF\xBD"; /* U+FFFD REPLACEMENT CHARACTER */

} // namespace

CodePage::CodePage(const std::string &name) {
  for (char c : name) name_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string iconv_name = name;
  for (const auto &a : kAliases)
    if (name_ == a.name) iconv_name = a.iconv_name;
  if (iconv_name == "UTF-8") {
    kind_ = Utf8;
    for (int b = 0; b < 0x80; ++b) same_[static_cast<size_t>(b)] = true;
    printable_same_ = true;
    return;
  }
  iconv_t cd = name.empty() ? reinterpret_cast<iconv_t>(-1) : iconv_open("UTF-8", iconv_name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw UsageError("cla " + g_command + ": unknown encoding '" + name +
                     "' (iconv does not know it; 'iconv -l' lists what it knows)");
  for (int b = 0; b < 256 && kind_ == SingleByte; ++b) {
    char in = static_cast<char>(b);
    char *pin = &in;
    size_t inleft = 1;
    Mapped &u = map_[static_cast<size_t>(b)];
    char *pout = u.b;
    size_t outleft = sizeof u.b;
    iconv(cd, nullptr, nullptr, nullptr, nullptr); /* reset the state */
    if (iconv(cd, &pin, &inleft, &pout, &outleft) != static_cast<size_t>(-1) && inleft == 0) {
      u.n = static_cast<uint8_t>(sizeof u.b - outleft);
    } else if (errno == EINVAL) {
      kind_ = MultiByte; /* a byte that only begins a character */
    } else {
      for (u.n = 0; u.n < 3; ++u.n) u.b[u.n] = kReplacement[u.n];
      u.unmapped = 1;
    }
  }
  for (int b = 0; b < 256; ++b) {
    const Mapped &u = map_[static_cast<size_t>(b)];
    same_[static_cast<size_t>(b)] = u.n == 1 && !u.unmapped && static_cast<uint8_t>(u.b[0]) == b;
  }
  printable_same_ = true;
  for (int b = 0x20; b < 0x7F; ++b) printable_same_ = printable_same_ && same_[static_cast<size_t>(b)];
  if (kind_ == MultiByte)
    cd_ = cd;
  else
    iconv_close(cd);
}

CodePage::~CodePage() {
  if (cd_) iconv_close(static_cast<iconv_t>(cd_));
}

size_t CodePage::append_iconv(std::string &out, const uint8_t *p, size_t n) const {
  iconv_t cd = static_cast<iconv_t>(cd_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  size_t unmapped = 0;
  char *in = const_cast<char *>(reinterpret_cast<const char *>(p));
  size_t inleft = n;
  char buf[256];
  while (inleft > 0) {
    char *pout = buf;
    size_t outleft = sizeof buf;
    const size_t r = iconv(cd, &in, &inleft, &pout, &outleft);
    const int e = errno;
    out.append(buf, static_cast<size_t>(pout - buf));
    if (r != static_cast<size_t>(-1) || e == E2BIG) continue;
    /* A byte that starts no character (or an unfinished one at the end):
    ** one U+FFFD, and on with the next byte. */
    out += kReplacement;
    ++unmapped;
    ++in;
    --inleft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char *pout = buf;
  size_t outleft = sizeof buf;
  iconv(cd, nullptr, nullptr, &pout, &outleft); /* what a stateful set still holds */
  out.append(buf, static_cast<size_t>(pout - buf));
  return unmapped;
}

size_t CodePage::append(std::string &out, const uint8_t *p, size_t n) const {
  if (kind_ == MultiByte) return append_iconv(out, p, n);
  size_t unmapped = 0;
  if (kind_ == Utf8) {
    const std::string_view s(reinterpret_cast<const char *>(p), n);
    for (size_t i = 0; i < n;) {
      size_t bad = 0;
      const size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_sequence(s, i, bad);
      if (len) {
        out.append(s.data() + i, len);
        i += len;
      } else {
        out += kReplacement;
        unmapped += bad;
        i += bad;
      }
    }
    return unmapped;
  }
  /* Text is mostly bytes that stand for themselves: each run of them goes
  ** in with one append, the others through their translation. */
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && same_[p[j]]) ++j;
    out.append(reinterpret_cast<const char *>(p + i), j - i);
    if (j == n) break;
    const Mapped &u = map_[p[j]];
    out.append(u.b, u.n);
    unmapped += u.unmapped;
    i = j + 1;
  }
  return unmapped;
}

} // namespace cla
