// Tables as users bring them rather than as our own tools write them:
// copied from systems that write upper-case names, read-only copies,
// damaged headers, memo fields; and the cla command's ending when its reader
// goes away. Every table is built in code.
#include "clalib.h"
#include "orders_table.h"
#include "run_tool.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> cla_names(const std::string &data, const char *ext, int16_t *perr) {
  char *name = nullptr;
  *perr = cla_companion(data.c_str(), ext, &name);
  std::vector<std::string> out;
  if (*perr == ERR_OPEN)
    for (const char *p = name; p && *p; p += std::strlen(p) + 1) out.push_back(p);
  else if (name)
    out.push_back(name);
  cla_mem_free(name);
  return out;
}

// The orders table of the record tests under the name a DOS program gives
// it, ORDERS.DAT, with a memo file, three records and its three key files
// built by the engine (which names them as the data file is named).
struct DosOrders {
  explicit DosOrders(const std::string &dir) : t(dir, "ORDERS.DAT") {
    t.field("ORD:NUM", CLA_TYPE_LONG, 4)
        .field("ORD:NAME", CLA_TYPE_STRING, 20)
        .field("ORD:GRP", CLA_TYPE_SHORT, 2)
        .key("ORD:BYNUM", {1}, 0)
        .key("ORD:BYNAME", {2}, KEY_DUPSW | KEY_UPRSW)
        .key("ORD:BYGRP", {3}, KEY_DUPSW)
        .attr(CLA_FILE_RECLAIM | CLA_FILE_MEMO);
    for (int k = 1; k <= 3; ++k) t.skip_keyfile(k);
    t.record(order(t, 1, "SMITH", 7)).record(order(t, 2, "JONES", 7)).record(order(t, 3, "BROWN", 8));
    t.write();
    std::rename(t.memo_path().c_str(), (dir + "/ORDERS.MEM").c_str());
    str_cla_filedescr pd{};
    EXPECT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), CLA_REPAIR_KEYS));
    for (int16_t k = 1; k <= 3; ++k) EXPECT_EQ(ERR_NONE, key_create(&pd, k)) << k;
    cla_close(&pd);
  }
  TableMaker t;
};

} // namespace

// ------------------------------------------------- upper-case DOS names

TEST(DosNames, CompanionsAreFoundIgnoringCaseAndNewOnesTakeTheDataFilesCase) {
  TempDir d;
  DosOrders o(d.dir());
  // key_create named the new files as the data file is named
  EXPECT_EQ((std::vector<std::string>{"ORDERS.DAT", "ORDERS.K01", "ORDERS.K02", "ORDERS.K03", "ORDERS.MEM"}),
            entries_of(d.dir()));
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, o.t.data_path().c_str(), 0)); // nothing tolerated
  EXPECT_GT(pd.hmemo, 0);
  for (int k = 0; k < 3; ++k) EXPECT_GT(pd.keys[k].hf, 0) << k;
  EXPECT_STREQ(d.path("ORDERS.MEM").c_str(), cla_companion_of(&pd, 0));
  EXPECT_STREQ(d.path("ORDERS.K02").c_str(), cla_companion_of(&pd, 2));
  EXPECT_EQ(nullptr, cla_companion_of(&pd, 4));
  // an update keeps every key, through the files found
  uint32_t rec = 0;
  EXPECT_EQ(ERR_NONE, cla_put(&pd, order(o.t, 4, "GREEN", 9).data(), &rec));
  EXPECT_EQ(4u, rec);
  cla_close(&pd);

  struct Case {
    const char *data, *ext;
    std::vector<const char *> present;
    int16_t err;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"A.DAT", "k01", {"A.K01"}, ERR_NONE, {"A.K01"}},
      {"a.dat", "k01", {"A.K01"}, ERR_NONE, {"A.K01"}},         // the whole file name ignores case
      {"b.dat", "k01", {"b.k01", "B.K01"}, ERR_NONE, {"b.k01"}}, // the exact name wins
      {"C.DAT", "k0a", {}, ERR_NOT_FOUND, {"C.K0A"}},          // a new one in the data file's case
      {"c.Dat", "mem", {}, ERR_NOT_FOUND, {"c.mem"}},          // mixed case: as the format writes it
      {"D", "k01", {}, ERR_NOT_FOUND, {"D.K01"}},              // no extension: the name's own case
      {"E.DAT", "k01", {"E.K01", "e.K01"}, ERR_OPEN, {"E.K01", "e.K01"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.data) + " " + c.ext);
    TempDir e;
    for (const char *p : c.present) write_file(e.path(p), "x");
    int16_t err = 0;
    std::vector<std::string> got = cla_names(e.path(c.data), c.ext, &err);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (const auto &n : c.names) want.push_back(e.path(n));
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(want, got);
  }
}

#ifdef CLA_TOOL_CLA
TEST(DosNames, EveryCommandUsesTheUpperCaseFilesAndRebuildMakesNoSecondSet) {
  TempDir d;
  DosOrders o(d.dir());
  std::remove(d.path("ORDERS.K02").c_str());
  ToolResult check = run_tool(CLA_TOOL_CLA, {"check", "ORDERS.DAT"}, "", d.dir());
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos, check.out.find("key 1 BYNUM (ORDERS.K01): ok, 3 entries")) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("ORDERS.K02")) << check.out;

  ToolResult rebuild = run_tool(CLA_TOOL_CLA, {"rebuild", "ORDERS.DAT", "--key", "2"}, "", d.dir());
  EXPECT_EQ(0, rebuild.status) << rebuild.err;
  EXPECT_NE(std::string::npos, rebuild.out.find("rebuilt ORDERS.K02, 3 entries")) << rebuild.out;
  EXPECT_EQ((std::vector<std::string>{"ORDERS.DAT", "ORDERS.K01", "ORDERS.K02", "ORDERS.K03", "ORDERS.MEM"}),
            entries_of(d.dir()));

  ToolResult sql = run_tool(CLA_TOOL_CLA,
                            {"sql", "ORDERS.DAT", "insert into orders(num, name, grp) values (9, 'WHITE', 1);"
                                                  "select count(*) from orders where num = 9"},
                            "", d.dir());
  EXPECT_EQ(0, sql.status) << sql.err;
  EXPECT_EQ("count(*)\r\n1\r\n", sql.out);
  check = run_tool(CLA_TOOL_CLA, {"check", "ORDERS.DAT"}, "", d.dir());
  EXPECT_EQ(0, check.status) << check.out;

  // two files that could be key 1, neither named exactly
  std::rename(d.path("ORDERS.K01").c_str(), d.path("ORDERS.k01").c_str());
  write_file(d.path("Orders.K01"), read_file(d.path("ORDERS.K03")));
  std::rename(d.path("ORDERS.k01").c_str(), d.path("ORDERS.K01").c_str());
  for (const char *cmd : {"info", "check", "rebuild", "export"}) {
    SCOPED_TRACE(cmd);
    ToolResult r = run_tool(CLA_TOOL_CLA, {cmd, "ORDERS.DAT"}, "", d.dir());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string("cla ") + cmd +
                  ": ORDERS.DAT: key file 1 could be any of ORDERS.K01, Orders.K01 (their names differ only in "
                  "case); keep the one the table's programs use: ERR_OPEN\n",
              r.err);
  }
  str_cla_filedescr pd{};
  EXPECT_EQ(ERR_OPEN, cla_open(&pd, o.t.data_path().c_str(), CLA_REPAIR_ALL));
}
#endif
