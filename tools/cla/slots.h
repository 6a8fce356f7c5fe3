/*
** slots.h: reading record slots in large blocks. One transfer brings in
** about 64 KiB of consecutive slots, so a pass over a big table costs a few
** thousand calls instead of one per record, in constant memory.
*/
#ifndef CLA_SLOTS_H
#define CLA_SLOTS_H

#include "clalib.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cla {

class SlotReader {
public:
  /* Slots 1 to `last` of the open table. */
  SlotReader(const str_cla_filedescr &pd, uint32_t last, size_t block_bytes = 64 * 1024);

  /* The next slot (reclen bytes, prefix included) and its number; false
  ** at the end. A slot the file does not hold whole ends the pass: next()
  ** then returns false and error() is ERR_READ, with failed_at() the slot. */
  bool next(uint32_t &recno, const uint8_t *&slot);
  int16_t error() const { return err_; }
  uint32_t failed_at() const { return failed_; }

private:
  bool fill();

  const str_cla_filedescr &pd_;
  uint32_t last_, next_ = 1;
  uint32_t per_block_;
  std::vector<uint8_t> buf_;
  uint32_t have_ = 0, pos_ = 0, first_ = 1; /* slots in buf_, next index, first number */
  int16_t err_ = ERR_NONE;
  uint32_t failed_ = 0;
};

/* Reads n bytes of slot `recno` from `at` within it; ERR_READ when the
** file does not hold them. */
int16_t read_slot_bytes(const str_cla_filedescr &pd, uint32_t recno, uint32_t at, void *buf,
                        uint32_t n);

} // namespace cla

#endif /* CLA_SLOTS_H */
