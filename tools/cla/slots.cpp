/*
** slots.cpp: block reads of record slots through the platform seam.
*/
#include "slots.h"

#include "cla_io.h"

#include <algorithm>

namespace cla {

namespace {

/* File offset of slot n; false when it lies beyond what 32-bit offsets reach. */
bool slot_offset(const str_cla_filedescr &pd, uint32_t n, uint64_t len, uint32_t &off) {
  uint64_t o = pd.hdr->offset + static_cast<uint64_t>(n - 1) * pd.hdr->reclen;
  if (n == 0 || o + len > 0xFFFFFFFFull) return false;
  off = static_cast<uint32_t>(o);
  return true;
}

} // namespace

SlotReader::SlotReader(const str_cla_filedescr &pd, uint32_t last, size_t block_bytes)
    : pd_(pd), last_(last) {
  per_block_ = static_cast<uint32_t>(std::max<size_t>(1, block_bytes / pd.hdr->reclen));
  buf_.resize(static_cast<size_t>(per_block_) * pd.hdr->reclen);
}

bool SlotReader::fill() {
  if (err_ != ERR_NONE || next_ > last_ || next_ == 0) return false;
  uint32_t want = std::min<uint32_t>(per_block_, last_ - next_ + 1);
  const uint32_t reclen = pd_.hdr->reclen;
  uint32_t off = 0;
  if (!slot_offset(pd_, next_, static_cast<uint64_t>(want) * reclen, off)) {
    err_ = ERR_READ;
    failed_ = next_;
    return false;
  }
  unsigned got = 0;
  /* A short read at the end of the file still delivers the whole slots
  ** it brought in; the first slot missing ends the pass. */
  io_get()->read_at(pd_.hfile, off, buf_.data(), want * reclen, &got);
  uint32_t whole = std::min<uint32_t>(got / reclen, want);
  if (whole < want) {
    err_ = ERR_READ;
    failed_ = next_ + whole;
  }
  first_ = next_;
  have_ = whole;
  pos_ = 0;
  next_ += whole;
  return whole > 0;
}

bool SlotReader::next(uint32_t &recno, const uint8_t *&slot) {
  if (pos_ >= have_ && !fill()) return false;
  recno = first_ + pos_;
  slot = buf_.data() + static_cast<size_t>(pos_) * pd_.hdr->reclen;
  ++pos_;
  return true;
}

int16_t read_slot_bytes(const str_cla_filedescr &pd, uint32_t recno, uint32_t at, void *buf,
                        uint32_t n) {
  uint32_t off = 0;
  if (!slot_offset(pd, recno, static_cast<uint64_t>(at) + n, off)) return ERR_READ;
  unsigned got = 0;
  int r = io_get()->read_at(pd.hfile, off + at, buf, n, &got);
  return r == IO_OK && got == n ? ERR_NONE : ERR_READ;
}

} // namespace cla
