// The allocation log: one line per request and release in "alloc.log" of the
// current directory, indented by depth, with release order checked.
#include "my_alloc.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs a test inside a fresh folder (the log goes to the current directory)
// with no block outstanding.
class AllocLog : public ::testing::Test {
protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
    old_ = buf;
    ASSERT_EQ(0, chdir(dir_.dir().c_str()));
    my_alloc_reset();
  }
  void TearDown() override {
    my_alloc_reset();
    EXPECT_EQ(0, chdir(old_.c_str()));
  }
  std::string log() const { return read_file(dir_.path("alloc.log")); }

  TempDir dir_;
  std::string old_;
};

std::string addr(const void *p) {
  char b[64];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// One expected line, leading line break included.
std::string line(int dots, const void *p, const char *marker, const std::string &size,
                 const char *file, int nf) {
  return "\n" + std::string(static_cast<size_t>(dots), '.') + addr(p) + "\t" + marker + "\t" +
         size + "\t" + file + "\t[" + std::to_string(nf) + "]";
}

} // namespace

TEST_F(AllocLog, ReverseOrderReleasesMatchTheirRequests) {
  void *a = my_malloc1(512, "key_cmp.cpp", 21);
  void *b = my_malloc1(40, "cla_file.cpp", 7);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(2, my_alloc_depth());
  my_free1(b, "cla_file.cpp", 9);
  my_free1(a, "key_cmp.cpp", 30);
  EXPECT_EQ(0, my_alloc_depth());
  // The file begins with an empty line and ends without a line break; a
  // release has no size, so its marker is followed by two tabs.
  EXPECT_EQ(line(0, a, "+   ", "512", "key_cmp.cpp", 21) + line(1, b, "+   ", "40", "cla_file.cpp", 7) +
                line(1, b, "   -", "", "cla_file.cpp", 9) + line(0, a, "   -", "", "key_cmp.cpp", 30),
            log());
}

TEST_F(AllocLog, OutOfOrderAndSurplusReleasesAreFlagged) {
  void *a = my_malloc1(8, "x.cpp", 1);
  void *b = my_malloc1(8, "x.cpp", 2);
  my_free1(a, "x.cpp", 3);   // not the latest block: flagged, depth still falls
  my_free1(b, "x.cpp", 4);   // compared with the wrong entry now: flagged too
  void *c = my_malloc1(8, "x.cpp", 5);
  my_free1(c, "x.cpp", 6);
  void *d = std::malloc(8); // never logged as obtained
  my_free1(d, "x.cpp", 7);  // nothing outstanding: "<<" form, never a match
  std::string expect = line(0, a, "+   ", "8", "x.cpp", 1) + line(1, b, "+   ", "8", "x.cpp", 2) +
                       line(1, a, "????", "", "x.cpp", 3) + line(0, b, "????", "", "x.cpp", 4) +
                       line(0, c, "+   ", "8", "x.cpp", 5) + line(0, c, "   -", "", "x.cpp", 6) +
                       "\n<<" + addr(d) + "\t????\t\tx.cpp\t[7]";
  EXPECT_EQ(expect, log());
  EXPECT_EQ(-1, my_alloc_depth());
}

TEST_F(AllocLog, IndentStopsAtFiftyTwoDots) {
  std::vector<void *> blocks;
  for (int i = 0; i < 60; ++i) blocks.push_back(my_malloc1(1, "d.cpp", i));
  std::string text = log();
  std::string last = text.substr(text.rfind('\n') + 1);
  EXPECT_EQ(std::string(52, '.') + addr(blocks.back()) + "\t+   \t1\td.cpp\t[59]", last);
  for (size_t i = blocks.size(); i-- > 0;) my_free1(blocks[i], "d.cpp", 100);
  EXPECT_EQ(0, my_alloc_depth());
}

TEST_F(AllocLog, BeyondAThousandOutstandingBlocksItStillLogsAndServes) {
  std::vector<void *> blocks;
  for (int i = 0; i < 1003; ++i) {
    blocks.push_back(my_malloc1(4, "m.cpp", 1));
    ASSERT_NE(nullptr, blocks.back());
  }
  // The three deepest were served but not remembered: their releases are
  // flagged; from depth 999 down the depths agree again.
  std::vector<std::string> markers;
  for (size_t i = blocks.size(); i-- > 0;) {
    my_free1(blocks[i], "m.cpp", 2);
    std::string text = log();
    std::string last = text.substr(text.rfind('\n') + 1);
    markers.push_back(last.substr(last.find('\t') + 1, 4));
  }
  EXPECT_EQ(0, my_alloc_depth());
  EXPECT_EQ("????", markers[0]);
  EXPECT_EQ("????", markers[2]);
  EXPECT_EQ("   -", markers[3]);
  EXPECT_EQ("   -", markers.back());
  std::string text = log();
  EXPECT_EQ(2006, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(AllocLog, AppendsToAnExistingLog) {
  write_file(dir_.path("alloc.log"), "\nold line");
  void *a = my_malloc1(3, "k.cpp", 4);
  my_free1(a, "k.cpp", 5);
  EXPECT_EQ("\nold line" + line(0, a, "+   ", "3", "k.cpp", 4) + line(0, a, "   -", "", "k.cpp", 5), log());
}

TEST(AllocLogSource, BaseNameDropsTheDirectory) {
  EXPECT_STREQ("key_cmp.cpp", my_alloc_basename("/build/tools/keycheck/key_cmp.cpp"));
  EXPECT_STREQ("a.cpp", my_alloc_basename("a.cpp"));
  EXPECT_STREQ("alloc_log_test.cpp", MY_SRC);
}
