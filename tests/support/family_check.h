// Consistency checks of a whole open table, shared by the robustness tests,
// the soak program and the fuzz targets: the data file header against the
// file, the free chain, and keycheck's pass (every live record's key value
// looked up in every open key file must lead back to the record itself).
#pragma once
#include "clalib.h"

#include <cstdint>
#include <string>
#include <vector>

// ERR_NONE when numrecs slots fit in the file, the free chain from freerec
// has exactly numdels slots, all inside 1..numrecs, each marked deleted and
// none met twice; else ERR_FILE_CORRUPTED (or the read error) with the
// reason in *why. The walk is bounded by numrecs.
int16_t check_data_file(const str_cla_filedescr *pd, std::string *why);

// keycheck's per-key loop over every key whose file is open: for each live
// (or held) slot r, key_fill and key_find(.., 1) must give r. With `exact`
// the lookup is of the pair (value, r) instead, so that records sharing a
// value of a key with duplicates are each found. A mismatch or a lookup that
// fails is one entry of *bad ("key k record r found n"); the loop over a key
// stops at the first error, as keycheck's does. Returns the number of
// mismatches. Slots are read up to numrecs of the header held.
int keycheck_pass(const str_cla_filedescr *pd, std::vector<std::string> *bad, bool exact = false);

// Live (and held) slots of the table, by reading 1..numrecs.
uint32_t live_records(const str_cla_filedescr *pd);

// key_verify over every open key file; the reasons of those that fail.
int verify_keys(const str_cla_filedescr *pd, std::vector<std::string> *bad);
