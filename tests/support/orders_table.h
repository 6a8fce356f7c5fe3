// A small table for the record operation, rebuild and checker tests:
//   field 1 NUM  LONG        key 1 BYNUM  unique
//   field 2 NAME STRING 20   key 2 BYNAME duplicates allowed, upper-cased
//   field 3 GRP  SHORT       key 3 BYGRP  comptype chosen by the test
// plus an open descriptor that closes itself.
#pragma once
#include "clalib.h"
#include "table_maker.h"

#include <cstdint>
#include <map>
#include <string>

TableMaker orders_table(const std::string &dir, uint16_t sfatr = CLA_FILE_RECLAIM,
                        uint8_t grp_comptype = KEY_DUPSW, const std::string &name = "tst.dat");

// The orders table written with n records added through the engine (NUM i,
// NAME "name " + i % 7, GRP i % 5), so every key holds them.
TableMaker filled_orders(const std::string &dir, int n, const std::string &name = "tst.dat");
// A record buffer (prefix zero) with the three fields set.
std::string order(const TableMaker &t, int32_t num, const std::string &name, int16_t grp);

// Record number -> NUM (the first field, a LONG) of every live slot that
// is not held.
std::map<uint32_t, int32_t> live_nums(const str_cla_filedescr *pd);

struct OpenTable {
  explicit OpenTable(const std::string &path, int16_t repair = 0);
  ~OpenTable() { cla_close(&pd); }
  OpenTable(const OpenTable &) = delete;
  OpenTable &operator=(const OpenTable &) = delete;
  str_cla_filedescr pd{};
  int16_t err;
};
