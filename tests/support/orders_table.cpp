#include "orders_table.h"

#include <cstring>

TableMaker orders_table(const std::string &dir, uint16_t sfatr, uint8_t grp_comptype) {
  TableMaker t(dir);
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

std::map<uint32_t, int32_t> live_nums(const str_cla_filedescr *pd) {
  std::map<uint32_t, int32_t> held;
  std::string rec(pd->hdr->reclen, '\0');
  for (uint32_t r = 1; r <= pd->hdr->numrecs; ++r) {
    if (dat_recget_phys(pd, r, rec.data()) != ERR_NONE) continue;
    int32_t num;
    std::memcpy(&num, rec.data() + REC_PREFIX, 4);
    held[r] = num;
  }
  return held;
}
