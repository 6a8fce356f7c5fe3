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

bool slots_in_file(const str_cla_filedescr &pd, uint32_t &n) {
  uint32_t len = 0;
  if (io_get()->get_size(pd.hfile, &len) != IO_OK) return false;
  n = len <= pd.hdr->offset ? 0 : (len - pd.hdr->offset) / pd.hdr->reclen;
  return true;
}

void SlotReader::skip(uint32_t first, uint32_t last, bool past_end) {
  skipped_ += last - first + 1ull;
  if (on_skip_) on_skip_(first, last, past_end);
  next_ = last + 1;
}

/* Salvage: slot next_ alone, or past it. */
bool SlotReader::fill_one() {
  while (next_ != 0 && next_ <= last_) {
    const uint32_t reclen = pd_.hdr->reclen;
    uint32_t off = 0, in_file = 0;
    if (!slot_offset(pd_, next_, reclen, off) || (slots_in_file(pd_, in_file) && next_ > in_file)) {
      skip(next_, last_, true);
      return false;
    }
    unsigned got = 0;
    if (io_get()->read_at(pd_.hfile, off, buf_.data(), reclen, &got) == IO_OK && got == reclen) {
      first_ = next_;
      have_ = 1;
      pos_ = 0;
      ++next_;
      return true;
    }
    skip(next_, next_, false);
  }
  return false;
}

bool SlotReader::fill() {
  if (err_ != ERR_NONE || next_ > last_ || next_ == 0) return false;
  if (on_skip_ && next_ <= single_until_) return fill_one();
  uint32_t want = std::min<uint32_t>(per_block_, last_ - next_ + 1);
  const uint32_t reclen = pd_.hdr->reclen;
  uint32_t off = 0;
  if (!slot_offset(pd_, next_, static_cast<uint64_t>(want) * reclen, off)) {
    if (on_skip_) {
      single_until_ = next_ + want - 1;
      return fill_one();
    }
    err_ = ERR_READ;
    failed_ = next_;
    return false;
  }
  unsigned got = 0;
  /* A short read at the end of the file still delivers the whole slots
  ** it brought in; the first slot missing ends the pass. */
  const int r = io_get()->read_at(pd_.hfile, off, buf_.data(), want * reclen, &got);
  uint32_t whole = std::min<uint32_t>(got / reclen, want);
  if (whole < want) {
    if (on_skip_) {
      /* What the block read did not bring is read slot by slot, so each
      ** slot that fails is known by its number. */
      single_until_ = next_ + want - 1;
      if (r != IO_OK) whole = 0;
      if (whole == 0) return fill_one();
    } else {
      err_ = ERR_READ;
      failed_ = next_ + whole;
    }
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
