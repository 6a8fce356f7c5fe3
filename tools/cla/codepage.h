/*
** codepage.h: single-byte code pages to UTF-8. The table of 256 byte
** translations is built once through iconv, so decoding a field is a lookup
** per byte rather than a conversion call per value.
*/
#ifndef CLA_CODEPAGE_H
#define CLA_CODEPAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cla {

class CodePage {
public:
  /* cp437, cp850, cp866, cp1252 or latin1 (any case); a UsageError for
  ** other names, a Failure when the system lacks the conversion. */
  explicit CodePage(const std::string &name);

  /* Appends the UTF-8 text of n bytes. Bytes the code page leaves
  ** undefined become U+FFFD; the result is how many there were. */
  size_t append(std::string &out, const uint8_t *p, size_t n) const;
  std::string decode(const uint8_t *p, size_t n) const {
    std::string s;
    append(s, p, n);
    return s;
  }
  const std::string &name() const { return name_; }

  static const char *names() { return "cp437, cp850, cp866, cp1252 or latin1"; }

private:
  struct Utf8 {
    char b[4];
    uint8_t n;
    uint8_t unmapped; /* 1: the code page has no character for the byte */
  };
  std::array<Utf8, 256> map_{};
  std::string name_;
};

} // namespace cla

#endif /* CLA_CODEPAGE_H */
