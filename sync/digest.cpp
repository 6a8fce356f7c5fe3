/*
** digest.cpp: the slot digest, a multiply-fold hash over 8-byte words (two
** 64-bit products folded per word), fast enough that a round over a
** million slots costs little more than reading them.
*/
#include "digest.h"

#include <algorithm>

namespace cla::sync {

namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642full, kP1 = 0xe7037ed1a0b428dbull, kP2 = 0x8ebc6af09c88c6e3ull;

inline uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load_le(const uint8_t *p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  return w;
}

} // namespace

uint64_t slot_digest(const uint8_t *p, size_t n) {
  uint64_t h = kP0 ^ (static_cast<uint64_t>(n) * kP2);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = fold(load_le(p + i, 8) ^ kP1, h ^ kP0);
  if (i < n) h = fold(load_le(p + i, n - i) ^ kP1, h ^ kP2);
  h = fold(h ^ kP2, static_cast<uint64_t>(n) ^ kP1);
  return h == 0 ? 1 : h;
}

void unpack_block(std::vector<uint64_t> &digests, uint64_t block, const uint8_t *blob, size_t n) {
  const uint64_t first = block * kDigestBlock;
  if (first > 0xFFFFFFFFull) return; /* no record number lies there: nothing a sync wrote */
  n = std::min(n, kDigestBlockBytes) / 8;
  if (first + n > digests.size()) digests.resize(static_cast<size_t>(first + n), 0);
  for (size_t i = 0; i < n; ++i) digests[static_cast<size_t>(first + i)] = load_le(blob + 8 * i, 8);
}

bool pack_block(const uint64_t *digests, uint8_t *blob) {
  bool any = false;
  for (size_t i = 0; i < kDigestBlock; ++i) {
    const uint64_t d = digests[i];
    any = any || d != 0;
    for (size_t k = 0; k < 8; ++k) blob[8 * i + k] = static_cast<uint8_t>(d >> (8 * k));
  }
  return any;
}

} // namespace cla::sync
