/*
** codepage.h: the character set of a table's text, to UTF-8. Any set iconv
** knows can be named. For a single-byte set (the code pages of old tables)
** the 256 translations are built once, so decoding a field is a lookup per
** byte rather than a conversion call per value; a multi-byte set goes
** through iconv field by field; "utf8" passes text already in UTF-8.
*/
#ifndef CLA_CODEPAGE_H
#define CLA_CODEPAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace cla {

class CodePage {
public:
  /* A name iconv knows (cp437, cp852, cp1251, latin2, koi8-r, ..., any
  ** case), or utf8; a UsageError for a name it does not know. */
  explicit CodePage(const std::string &name);
  ~CodePage();
  CodePage(const CodePage &) = delete;
  CodePage &operator=(const CodePage &) = delete;

  /* Appends the UTF-8 text of n bytes. Bytes without a character in the
  ** set become U+FFFD; the result is how many there were. */
  size_t append(std::string &out, const uint8_t *p, size_t n) const;
  /* Whether the n bytes are their own UTF-8 text (no byte needs a
  ** translation): the text can then be used where it lies. */
  bool plain(const uint8_t *p, size_t n) const {
    if (kind_ == MultiByte) return false;
    size_t i = 0;
    /* Text is mostly printable ASCII: eight bytes at a time while it is. */
    for (; printable_same_ && i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!printable_ascii(w)) break;
    }
    for (; i < n; ++i)
      if (!same_[p[i]]) return false;
    return true;
  }
  /* Whether every byte of w lies in 0x20..0x7E: none has its top bit, none
  ** is below 0x20, none is 0x7F (each test exact for "some byte is"). */
  static bool printable_ascii(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    const uint64_t del = w ^ (ones * 0x7F);
    return ((w & high) | ((w - ones * 0x20) & ~w & high) | ((del - ones) & ~del & high)) == 0;
  }
  std::string decode(const uint8_t *p, size_t n) const {
    std::string s;
    append(s, p, n);
    return s;
  }
  const std::string &name() const { return name_; }

private:
  enum Kind { SingleByte, MultiByte, Utf8 };
  struct Mapped {
    char b[4];
    uint8_t n;
    uint8_t unmapped; /* 1: the set has no character for the byte */
  };
  size_t append_iconv(std::string &out, const uint8_t *p, size_t n) const;

  std::array<Mapped, 256> map_{};
  std::array<bool, 256> same_{}; /* the byte is its own UTF-8 (most of ASCII): copied in runs */
  bool printable_same_ = false;  /* every byte of 0x20..0x7E is */
  std::string name_;
  Kind kind_ = SingleByte;
  void *cd_ = nullptr; /* iconv_t of a multi-byte set */
};

} // namespace cla

#endif /* CLA_CODEPAGE_H */
