// The table clasoak and cladfs work on: a number (unique key), the owning
// worker and a name (a duplicates key that ignores case), and a key over all
// three; deleted slots are reused.
#pragma once
#include "clalib.h"
#include "table_maker.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline TableMaker soak_layout(const std::string &dir) {
  TableMaker m(dir, "soak.dat");
  m.field("NUM", CLA_TYPE_LONG, 4)
      .field("OWNER", CLA_TYPE_SHORT, 2)
      .field("NAME", CLA_TYPE_STRING, 24)
      .key("BYNUM", {1}, 0)
      .key("BYNAME", {3}, KEY_DUPSW | KEY_UPRSW)
      .key("BYOWNER", {2, 3, 1}, 0)
      .attr(CLA_FILE_RECLAIM);
  return m;
}

inline int32_t soak_num(const uint8_t *rec) {
  int32_t v;
  std::memcpy(&v, rec + REC_PREFIX, 4);
  return v;
}

inline std::string soak_name(const uint8_t *rec) {
  std::string s(reinterpret_cast<const char *>(rec) + REC_PREFIX + 6, 24);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

inline void soak_fill(const TableMaker &m, std::vector<uint8_t> &buf, int32_t num, int16_t owner,
                      const std::string &name) {
  std::string b = m.blank();
  m.set_long(b, 1, num);
  m.set_short(b, 2, owner);
  m.set_text(b, 3, name);
  std::memcpy(buf.data(), b.data(), b.size());
}
