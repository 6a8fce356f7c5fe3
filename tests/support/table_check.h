// Whole-table consistency for the record operation tests: the header
// counters and the free chain against the slots, and every open key file
// against the live records (one entry per live record, nothing else) and
// against key_verify. Reads only; every walk is bounded.
#pragma once
#include "clalib.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// (key value, record number) pairs.
using KeyPairs = std::vector<std::pair<std::string, uint32_t>>;

// The leaf entries of an open key file in chain order, key values cut to
// keylen - 4 bytes. Throws std::runtime_error when the tree cannot be walked.
KeyPairs key_file_entries(int16_t hf);

// The entries key k (from 1) should hold for the live (and held) records of
// the table, in key order.
KeyPairs expected_entries(const str_cla_filedescr *pd, int16_t k);

// Re-reads the header and checks: the free chain from freerec holds exactly
// the deleted slots, numdels of them, none twice; every open key file
// passes key_verify and holds exactly expected_entries. "" when all holds,
// else the first discrepancy.
std::string table_problem(str_cla_filedescr *pd);
// The key part of table_problem alone.
std::string keys_problem(str_cla_filedescr *pd);

// The slots on the free chain, head first (bounded by numrecs).
std::vector<uint32_t> free_chain(const str_cla_filedescr *pd);

// The header of an open key file (throws when it cannot be read).
str_key_hdr disk_hdr_of(int16_t hf);
