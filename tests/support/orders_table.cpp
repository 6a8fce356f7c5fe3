/*
 * Creates the orders table and reads it back for comparison. The field numbers used by order() and
 * the key definitions follow the declaration order in orders_table(). filled_orders() writes the
 * empty files first, then adds records with cla_put() through an open descriptor, which closes
 * when the function returns.
 */
#include "orders_table.h"

#include <gtest/gtest.h>

#include <cstring>

TableMaker orders_table(const std::string &dir, uint16_t sfatr, uint8_t grp_comptype, const std::string &name) {
  TableMaker t(dir, name);
  t.field("ORD:NUM", CLA_TYPE_LONG, 4)
      .field("ORD:NAME", CLA_TYPE_STRING, 20)
      .field("ORD:GRP", CLA_TYPE_SHORT, 2)
      .key("ORD:BYNUM", {1}, 0)
      .key("ORD:BYNAME", {2}, KEY_DUPSW | KEY_UPRSW)
      .key("ORD:BYGRP", {3}, grp_comptype)
      .attr(sfatr);
  return t;
}

std::string order(const TableMaker &t, int32_t num, const std::string &name, int16_t grp) {
  std::string r = t.blank();
  t.set_long(r, 1, num);
  t.set_text(r, 2, name);
  t.set_short(r, 3, grp);
  return r;
}

OpenTable::OpenTable(const std::string &path, int16_t repair) {
  err = cla_open(&pd, path.c_str(), repair);
}

TableMaker filled_orders(const std::string &dir, int n, const std::string &name) {
  TableMaker t = orders_table(dir, CLA_FILE_RECLAIM, KEY_DUPSW, name);
  t.write();
  OpenTable o(t.data_path());
  EXPECT_EQ(ERR_NONE, o.err);
  for (int i = 1; i <= n; ++i) {
    uint32_t r = 0;
    // Record 8 gets "name 1" and group 3, so more than seven records are sure to repeat values in
    // both keys.
    std::string rec = order(t, i, "name " + std::to_string(i % 7), static_cast<int16_t>(i % 5));
    EXPECT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &r));
  }
  return t;
}

std::map<uint32_t, int32_t> live_nums(const str_cla_filedescr *pd) {
  std::map<uint32_t, int32_t> held;
  std::string rec(pd->hdr->reclen, '\0');
  for (uint32_t r = 1; r <= pd->hdr->numrecs; ++r) {
    // A slot that does not read as ERR_NONE is left out, whatever the reason.
    if (dat_recget_phys(pd, r, rec.data()) != ERR_NONE) continue;
    int32_t num;
    // NUM comes right after the prefix, where a LONG need not be aligned, hence the copy.
    std::memcpy(&num, rec.data() + REC_PREFIX, 4);
    held[r] = num;
  }
  return held;
}
