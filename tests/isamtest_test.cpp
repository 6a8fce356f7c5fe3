// isamtest: the real program in a folder holding "tst.dat"; standard error,
// exit status and the records and key entries it leaves behind.
#ifdef CLA_TOOL_ISAMTEST
#include "clalib.h"
#include "run_tool.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char kPrompt[] = "\nElem. count>";

// VAL (LONG) and NAME (STRING 8); key 1 on VAL, key 2 on NAME.
TableMaker demo_table(const TempDir &d, uint8_t key1 = KEY_DUPSW) {
  TableMaker t(d.dir());
  t.field("VAL", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 8);
  t.key("BYVAL", {1}, key1).key("BYNAME", {2});
  return t;
}

ToolResult run(const TempDir &d, const std::string &input) {
  return run_tool(CLA_TOOL_ISAMTEST, {}, input, d.dir());
}

// Records of the table: every one live, field 1 = 2000, the rest zero; and
// every key file sound and holding exactly those records.
uint32_t check_records(const TempDir &d) {
  str_cla_filedescr pd{};
  EXPECT_EQ(cla_open(&pd, d.path("tst.dat").c_str(), 0), ERR_NONE);
  if (pd.hdr == nullptr) return 0;
  const uint32_t n = pd.hdr->numrecs;
  std::string rec(pd.hdr->reclen, '\x55');
  for (uint32_t r = 1; r <= n; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(dat_recget_phys(&pd, r, rec.data()), ERR_NONE);
    int32_t v;
    std::memcpy(&v, rec.data() + REC_PREFIX, 4);
    EXPECT_EQ(v, 2000);
    EXPECT_EQ(rec.substr(REC_PREFIX + 4), std::string(8, '\0'));
    for (int16_t k = 1; k <= 2; ++k) {
      std::string key(static_cast<size_t>(pd.keys[k - 1].keysect->complen), '\0');
      EXPECT_EQ(key_fill(&pd, k, rec.data(), key.data()), ERR_NONE);
      uint32_t found = r;
      EXPECT_EQ(key_find(pd.keys[k - 1].hf, key.data(), &found, KEY_FIND_EQUAL), ERR_NONE) << k;
      EXPECT_EQ(found, r);
    }
  }
  for (int k = 0; k < 2; ++k) {
    char why[120] = "";
    EXPECT_EQ(key_verify(pd.keys[k].hf, why, sizeof why), ERR_NONE) << why;
    str_key_hdr kh{};
    EXPECT_EQ(key_gethdr(pd.keys[k].hf, &kh), ERR_NONE);
    EXPECT_EQ(kh.numkent, n);
  }
  cla_close(&pd);
  return n;
}

} // namespace

TEST(Isamtest, AddsCountLessOneRecords) {
  const struct {
    const char *input;
    uint32_t added;
  } cases[] = {{"5\n", 4},  {"  5", 4},    {"1\n", 0},     {"0", 0},     {"-3\n", 0},
               {"+3", 2},   {"65541", 4},  {"65536", 0},   {"abc\n", 100}, {"", 100},
               {"-", 100}, {"12abc", 11}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "input '" << c.input << "'");
    TempDir d;
    demo_table(d).write();
    ToolResult r = run(d, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kPrompt);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(check_records(d), c.added);
  }
}

TEST(Isamtest, ReportsEachFailureWithTheEngineErrorName) {
  TempDir none;
  ToolResult r = run(none, "5\n");
  EXPECT_EQ(r.err, "Error opening .dat\nERR_OPEN\n");
  EXPECT_EQ(r.status, 1);

  TempDir nokeys;
  TableMaker t(nokeys.dir());
  t.field("VAL", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 8).write();
  r = run(nokeys, "5\n");
  EXPECT_EQ(r.err, "Error SetFirst!\nERR_NOT_FOUND\n");
  EXPECT_EQ(r.status, 1);

  TempDir onefield;
  TableMaker o(onefield.dir());
  o.field("VAL", CLA_TYPE_LONG, 4).key("K", {1}).write();
  r = run(onefield, "5\n");
  EXPECT_EQ(r.err, "Cant set field 2!\nERR_INVALID_POINTER\n");
  EXPECT_EQ(r.status, 1);

  // a key without duplicates on field 1: the second record violates it
  TempDir unique;
  demo_table(unique, 0).write();
  r = run(unique, "5\n");
  EXPECT_EQ(r.err, std::string(kPrompt) + "cant put to tst!\nERR_KEYVIOL\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(check_records(unique), 1u);
}
#endif
