// An open-table descriptor built straight from a TableMaker, without the
// engine's open: the header area as the maker lays it out, field and key
// section pointers found by a plain walk, and the data file opened through
// the platform seam when it has been written. For tests of the slot and
// key value layers that must not depend on the open itself.
#pragma once
#include "cla_io.h"
#include "clalib.h"
#include "table_maker.h"

#include <cstring>
#include <string>
#include <vector>

struct RawTable {
  explicit RawTable(const TableMaker &t, bool open_data = true) : area(t.header_area()) {
    std::memset(&d, 0, sizeof d);
    d.hdr = reinterpret_cast<str_cla_hdr_file *>(&area[0]);
    d.hdr_field = reinterpret_cast<str_cla_hdr_field *>(&area[CLA_HDR_LEN]);
    size_t at = CLA_HDR_LEN + 27u * d.hdr->numflds;
    for (unsigned k = 0; k < d.hdr->numbkeys; ++k) {
      auto *ks = reinterpret_cast<str_cla_keysect *>(&area[at]);
      keys.push_back({ks, 0});
      at += 19u + 6u * ks->numcomps;
    }
    if (!keys.empty()) d.keys = keys.data();
    if (open_data) {
      int h = 0;
      if (io_get()->open(t.data_path().c_str(), 0, &h) == IO_OK) d.hfile = static_cast<int16_t>(h);
    }
  }
  ~RawTable() {
    if (d.hfile > 0) io_get()->close(d.hfile);
  }
  RawTable(const RawTable &) = delete;
  RawTable &operator=(const RawTable &) = delete;

  std::string area;
  std::vector<str_cla_keydescr> keys;
  str_cla_filedescr d;
};
