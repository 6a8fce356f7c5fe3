// Blank-padded text: content bounds (bytes 0x00..0x20 are blanks), copies
// in and out, and the two comparisons with their "followed by a blank" rule.
#include "clalib.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {
int16_t len16(const std::string &s) { return static_cast<int16_t>(s.size()); }
} // namespace

static const struct {
  std::string field;
  int16_t len;
  const char *content;
} kContents[] = {
    {"  AB CD         ", 5, "AB CD"},
    {std::string(16, ' '), 0, ""},
    {std::string(16, '\0'), 0, ""},
    {std::string("\t\x01 X\x1f\x20", 6), 1, "X"},
    {"", 0, ""},
    {"\x80\xe9t\xe9\xff", 5, "\x80\xe9t\xe9\xff"}, // national letters are no blanks
};

TEST(ClaStr, ContentLengthAndCopyOut) {
  for (const auto &c : kContents) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(cla_strlen(c.field.data(), len16(c.field)), c.len);
    char out[20];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(cla_strcpy(out, c.field.data(), len16(c.field)), out);
    EXPECT_STREQ(out, c.content);
    EXPECT_EQ(out[c.len + 1], 'x'); // exactly content + 1 bytes
  }
  // only maxlen bytes are read
  EXPECT_EQ(cla_strlen("AB  CD", 4), 2);
  EXPECT_EQ(cla_strlen("ABC", 0), 0);
  EXPECT_EQ(cla_strlen("ABC", -3), 0);
}

TEST(ClaStr, CopyInPadsWithSpacesAndWritesNoZero) {
  char d[8];
  std::memset(d, 'x', sizeof d);
  cla_strcpy1(d, "ABC", 6);
  EXPECT_EQ(std::string(d, 8), "ABC   xx");
  std::memset(d, 'x', sizeof d);
  cla_strcpy1(d, "ABC", 2);
  EXPECT_EQ(std::string(d, 8), "ABxxxxxx");
  std::memset(d, 'x', sizeof d);
  EXPECT_EQ(cla_strcpy1(d, "ABC", 0), d);
  cla_strcpy1(d, "ABC", -1);
  EXPECT_EQ(std::string(d, 8), "xxxxxxxx");
}

static const struct {
  std::string a, b;
  int16_t cmp;
} kFieldCompares[] = {
    {"ABC       ", "ABC ", 0},
    {"  ABC", "ABC", 0},
    {"AB", "ABC", static_cast<int16_t>(32 - 'C')},
    {"ABC", "AB", static_cast<int16_t>('C' - 32)},
    {"AB", "AB CD", 0}, // only the next byte of the longer one counts
    {"AB CD", "AB", 0},
    {"ABD", "ABC", 1},
    {"", "   ", 0},
    {"", "A", static_cast<int16_t>(32 - 'A')},
    {"\xe9", "z", static_cast<int16_t>(0xe9 - 'z')}, // unsigned: above ASCII
    {"A\x01", "A", 0}, // control characters are blanks
};

TEST(ClaStr, FieldComparison) {
  for (const auto &c : kFieldCompares) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(cla_strcmp(c.a.data(), len16(c.a), c.b.data(), len16(c.b)), c.cmp);
  }
}

static const struct {
  const char *text;
  std::string field;
  int16_t cmp;
} kTextCompares[] = {
    {"ABC", "  ABC   ", 0},
    {"ABD", "  ABC   ", 1},
    {"", "        ", 0},
    {"", "A", static_cast<int16_t>(32 - 'A')},
    {"ABC xyz", "ABC", 0},
    {"ABCD", "ABC", static_cast<int16_t>('D' - 32)},
    {"AB", "ABC", static_cast<int16_t>(32 - 'C')},
    {" ABC", "ABC", static_cast<int16_t>(' ' - 'A')}, // the text's blanks count
    {"\xff", "\x7f", 0x80},
};

TEST(ClaStr, TextAgainstField) {
  for (const auto &c : kTextCompares) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cla_strcmp1(c.text, c.field.data(), len16(c.field)), c.cmp);
  }
}
