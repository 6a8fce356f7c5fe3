/*
** slots.h: reading record slots in large blocks. One transfer brings in
** about 64 KiB of consecutive slots, so a pass over a big table costs a few
** thousand calls instead of one per record, in constant memory.
*/
#ifndef CLA_SLOTS_H
#define CLA_SLOTS_H

#include "clalib.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cla {

class SlotReader {
public:
  /* Slots first to last, numbered from `first`: what is skipped, and why. */
  using SkipFn = std::function<void(uint32_t first, uint32_t last, bool past_end)>;

  /* Slots 1 to `last` of the open table. */
  SlotReader(const str_cla_filedescr &pd, uint32_t last, size_t block_bytes = 64 * 1024);

  /* The next slot (reclen bytes, prefix included) and its number; false
  ** at the end. A slot the file does not hold whole ends the pass: next()
  ** then returns false and error() is ERR_READ, with failed_at() the slot.
  ** In salvage mode the pass goes on instead, past every slot that cannot
  ** be read, and tells `on_skip` about each run of them: slots whose read
  ** failed one by one, and the slots past the end of a short file at once. */
  bool next(uint32_t &recno, const uint8_t *&slot);
  int16_t error() const { return err_; }
  uint32_t failed_at() const { return failed_; }
  void salvage(SkipFn on_skip) { on_skip_ = std::move(on_skip); }
  uint64_t skipped() const { return skipped_; }

private:
  bool fill();
  bool fill_one();
  void skip(uint32_t first, uint32_t last, bool past_end);

  const str_cla_filedescr &pd_;
  uint32_t last_, next_ = 1;
  uint32_t per_block_;
  std::vector<uint8_t> buf_;
  uint32_t have_ = 0, pos_ = 0, first_ = 1; /* slots in buf_, next index, first number */
  int16_t err_ = ERR_NONE;
  uint32_t failed_ = 0;
  SkipFn on_skip_;
  uint32_t single_until_ = 0; /* after a failed block read, slots up to this one are read one by one */
  uint64_t skipped_ = 0;
};

/* How many whole slots the data file holds behind its header area; false
** when its length cannot be read. */
bool slots_in_file(const str_cla_filedescr &pd, uint32_t &n);

/* Reads n bytes of slot `recno` from `at` within it; ERR_READ when the
** file does not hold them. */
int16_t read_slot_bytes(const str_cla_filedescr &pd, uint32_t recno, uint32_t at, void *buf,
                        uint32_t n);

} // namespace cla

#endif /* CLA_SLOTS_H */
