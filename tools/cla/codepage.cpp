/*
** codepage.cpp: builds the byte-to-UTF-8 table of a code page from the
** code pages' own tables (codepage_tables.inc), the same on every system.
*/
#include "codepage.h"

#include "cla_tool.h"

#include <cctype>

namespace cla {

namespace {

#include "codepage_tables.inc"

const struct {
  const char *name;
  const uint16_t *upper; /* null: Latin-1, byte b is U+00b */
} kPages[] = {{"cp437", kCp437}, {"cp850", kCp850}, {"cp866", kCp866}, {"cp1252", kCp1252}, {"latin1", nullptr}};

} // namespace

CodePage::CodePage(const std::string &name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool known = false;
  const uint16_t *upper = nullptr;
  for (const auto &p : kPages)
    if (lower == p.name) {
      known = true;
      upper = p.upper;
      name_ = p.name;
    }
  if (!known)
    throw UsageError("cla " + g_command + ": unknown encoding '" + name + "' (use " + names() + ")");

  for (unsigned b = 0; b < 256; ++b) {
    unsigned cp = b < 0x80 || !upper ? b : upper[b - 0x80];
    Utf8 &u = map_[b];
    if (cp == 0 && b != 0) {
      cp = 0xFFFD; /* REPLACEMENT CHARACTER for an undefined byte */
      u.unmapped = 1;
    }
    if (cp < 0x80) {
      u.b[0] = static_cast<char>(cp);
      u.n = 1;
    } else if (cp < 0x800) {
      u.b[0] = static_cast<char>(0xC0 | (cp >> 6));
      u.b[1] = static_cast<char>(0x80 | (cp & 0x3F));
      u.n = 2;
    } else {
      u.b[0] = static_cast<char>(0xE0 | (cp >> 12));
      u.b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      u.b[2] = static_cast<char>(0x80 | (cp & 0x3F));
      u.n = 3;
    }
  }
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
