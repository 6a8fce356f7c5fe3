// mksample writes a table the engine opens as it is: two keys, a picture
// and an array section, and 36 orders added through the engine (one of
// them deleted again), so both key files hold one entry per live order.
#ifdef CLA_TOOL_MKSAMPLE
#include "run_tool.h"
#include "table_check.h"
#include "tempdir.h"

#include "clalib.h"

#include <gtest/gtest.h>

TEST(Mksample, WritesATableTheEngineOpens) {
  TempDir d;
  ToolResult r = run_tool(CLA_TOOL_MKSAMPLE, {d.path("sample")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string data = d.path("sample/orders.dat");
  str_cla_filedescr pd{};
  ASSERT_EQ(cla_open(&pd, data.c_str(), 0), ERR_NONE);
  EXPECT_EQ(+pd.hdr->numrecs, 36u);
  EXPECT_EQ(+pd.hdr->numdels, 1u);
  EXPECT_EQ(+pd.hdr->freerec, 7u);
  EXPECT_EQ(file_size(data), static_cast<long>(pd.hdr->offset + 36u * pd.hdr->reclen));
  EXPECT_EQ(table_problem(&pd), "");
  int16_t n = 0;
  EXPECT_EQ(cla_keycount(&pd, &n), ERR_NONE);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(cla_keynum(&pd, "BYNUMBER", &n), ERR_NONE);
  EXPECT_EQ(pd.keys[0].keysect->comptype & KEY_DUPSW, 0);
  EXPECT_EQ(pd.keys[1].keysect->comptype & (KEY_DUPSW | KEY_UPRSW), KEY_DUPSW | KEY_UPRSW);
  EXPECT_EQ(cla_fldnum(&pd, "CUSTOMER", &n), ERR_NONE);
  char type[8];
  EXPECT_EQ(cla_fldtype(&pd, n, type), ERR_NONE);
  EXPECT_STREQ(type, "STRING");
  EXPECT_NE(pd.hdr_pict, nullptr);
  EXPECT_NE(pd.arrays, nullptr);
  str_key_hdr kh;
  EXPECT_EQ(key_gethdr(pd.keys[1].hf, &kh), ERR_NONE);
  EXPECT_EQ(+kh.keylen, pd.keys[1].keysect->complen + 4);
  EXPECT_EQ(+kh.numkent, 35u);
  EXPECT_EQ(cla_close(&pd), ERR_NONE);

  EXPECT_EQ(run_tool(CLA_TOOL_MKSAMPLE, {}).status, 1);
}
#endif
