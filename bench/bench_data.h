// The benchmark table, the same rows for our engine and for SQLite:
//   ID     LONG        unique key 1 (values in scrambled order)
//   NAME   STRING 20   key 2, duplicates allowed (about two rows per value)
//   AMOUNT LONG
//   NOTE   STRING 40
// Row i (from 1) is a pure function of i and the table size, so every run
// and both engines see the same data.
#pragma once
#include "clalib.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace bench {

constexpr int kFieldId = 1, kFieldName = 2, kFieldAmount = 3, kFieldNote = 4;
constexpr unsigned kNameLen = 20, kNoteLen = 40;

inline uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Multiplying by an odd constant is a bijection of 32-bit values: unique ids
// in an order unrelated to the row number. Kept positive for SQLite's sake.
inline int32_t row_id(uint32_t i) { return static_cast<int32_t>((i * 2654435761u) & 0x7FFFFFFFu); }
inline int32_t row_amount(uint32_t i) { return static_cast<int32_t>(mix(i) % 100000); }

inline std::string row_name(uint32_t i, uint32_t nrows) {
  uint32_t pool = nrows / 2 ? nrows / 2 : 1;
  uint32_t v = mix(i * 7919u + 1) % pool;
  std::string s = "CUST";
  uint32_t x = mix(v);
  for (unsigned k = 4; k < kNameLen; ++k) {
    if (k % 6 == 0) x = mix(x + k);
    s += static_cast<char>('A' + x % 26);
    x /= 26;
  }
  return s;
}

inline std::string row_note(uint32_t i) {
  std::string s = "note for row " + std::to_string(i);
  s.resize(kNoteLen, ' ');
  return s;
}

// Offsets of the fields in a record buffer (5-byte prefix first).
constexpr unsigned kOffId = 5, kOffName = 9, kOffAmount = 29, kOffNote = 33;
constexpr unsigned kReclen = 73;

inline void fill_record(uint8_t *rec, uint32_t i, uint32_t nrows) {
  std::memset(rec, 0, 5);
  int32_t id = row_id(i), amount = row_amount(i);
  std::memcpy(rec + kOffId, &id, 4);
  std::string name = row_name(i, nrows), note = row_note(i);
  std::memcpy(rec + kOffName, name.data(), kNameLen);
  std::memcpy(rec + kOffAmount, &amount, 4);
  std::memcpy(rec + kOffNote, note.data(), kNoteLen);
}

} // namespace bench
