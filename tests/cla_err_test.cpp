// Error texts: lookup, the catch-all last entry, truncation, and the size
// returned for a buffer too small or absent.
#include "clalib.h"

#include <cstring>
#include <gtest/gtest.h>

// Each row gives the code, the buffer length passed, the text expected and the size returned. That
// size counts the closing zero and ignores the buffer: ERR_READ has 8 characters, so ret stays 9
// even when len 5 leaves room for only "ERR_".
static const struct {
  int16_t err;
  int16_t len;
  const char *text;
  int16_t ret;
} kErrTexts[] = {
    {17, 60, "ERR_KEYVIOL", 12},    {0, 60, "ERR_NONE", 9},
    {15, 60, "ERR_FILE_CORRUPTED", 19}, {99, 60, "ERR_UNDEFINED", 14},
    {-1, 60, "ERR_UNDEFINED", 14},  {4, 5, "ERR_", 9},
    {4, 9, "ERR_READ", 9},          {4, 8, "ERR_REA", 9},
    {4, 1, "", 9},                  {18, 60, "ERR_UNDO_FAIL", 14},
    {19, 60, "ERR_JOURNAL", 12},    {20, 60, "ERR_TXN", 8},
               {19, 60, "ERR_JOURNAL", 12},
               {20, 60, "ERR_TXN", 8},
};

TEST(ClaErrString, CopiesTruncatesAndTellsTheSizeNeeded) {
  for (const auto &c : kErrTexts) {
    SCOPED_TRACE(c.err);
    char s[64];
    std::memset(s, 'x', sizeof s);
    EXPECT_EQ(cla_errstring(c.err, s, c.len), c.ret);
    EXPECT_STREQ(s, c.text);
    // The whole tail up to len must be zeroed, not just the byte after the text.
    for (int i = static_cast<int>(std::strlen(c.text)); i < c.len; ++i) EXPECT_EQ(s[i], 0);
    EXPECT_EQ(s[c.len], 'x'); // nothing past the buffer
  }
  // A null buffer of length 0 is a pure size query.
  EXPECT_EQ(cla_errstring(0, nullptr, 0), 9);
  char one = 'x';
  EXPECT_EQ(cla_errstring(3, &one, 0), 20);
  EXPECT_EQ(one, 'x');
  EXPECT_EQ(err_list[21].err, -1);
  EXPECT_EQ(err_list[21].dummy, 0);
}
