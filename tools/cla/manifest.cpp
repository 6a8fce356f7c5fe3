/*
** manifest.cpp: the export's manifest and the digest of its values (see
** manifest.h).
*/
#include "manifest.h"

#include "json.h"
#include "values.h"

#include <algorithm>
#include <cstring>

namespace cla {

namespace {

// Computes the digest of exported values and writes the manifest as JSON. DigestSink sits in front
// of the sink that does the writing: it feeds a tagged form of each value to Sha256 and passes the
// call on. Sha256 gathers bytes in a 64-byte buffer and runs block on each full one; hex adds the
// padding and so must be called once, after the last row. manifest_json only formats reports that
// are already filled in, digest included.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

} // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Mixes 64 bytes into h_. They are read as 16 big-endian words and stretched to 64, one for each
// round. The result is added to the old h_, so every block depends on those before it. The sums
// rely on uint32_t wrapping modulo 2^32.
void Sha256::block(const uint8_t *p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
           static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: each variable takes its neighbour's old value, so the moves run from h
    // down to a.
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

// A full buffer is hashed at once, so used_ is below 64 between calls. With 60 bytes held and 10
// added, the first 4 complete a block and the other 6 start the next one.
void Sha256::add(const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  bytes_ += n;
  while (n > 0) {
    const size_t take = std::min(n, sizeof buf_ - used_);
    std::memcpy(buf_ + used_, p, take);
    used_ += take, p += take, n -= take;
    if (used_ == sizeof buf_) {
      block(buf_);
      used_ = 0;
    }
  }
}

std::string Sha256::hex() {
  // Taken before the padding, because add counts the padding in bytes_ too.
  const uint64_t bits = bytes_ * 8;
  const uint8_t one = 0x80, zero = 0;
  // A 0x80 byte, then zeros until just 8 bytes of a block are free for the length. After 3 bytes
  // of data that takes 52 zeros; with 56 or more held, the zeros fill this block and run on into
  // another.
  add(&one, 1);
  while (used_ != 56) add(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // The bit length, highest byte first, completes the block, so add hashes it and h_ is final.
  add(len, 8);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint32_t x : h_)
    for (int k = 28; k >= 0; k -= 4) s += kHex[(x >> k) & 15];
  return s;
}

// The length in front keeps neighbouring values apart: "ab", "c" and "a", "bc" give different
// digests. It goes lowest byte first, so 300 is written as 44, 1, 0, 0.
void DigestSink::put(char tag, const char *p, size_t n) {
  uint8_t head[5] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  sha_.add(head, sizeof head);
  sha_.add(p, n);
}

void DigestSink::open_array() {
  sha_.add("[", 1);
  next_.open_array();
}

void DigestSink::close_array() {
  sha_.add("]", 1);
  next_.close_array();
}

// Hashes the value, then hands it on unchanged. A Bool shares the tag of an Int, so true stored as
// 1 hashes like the integer 1. Null and an empty text both have length 0 and differ by their tags
// alone.
void DigestSink::value(const Value &v) {
  switch (v.kind) {
  case Value::Null: put('N', "", 0); break;
  case Value::Int:
  case Value::Bool:
    num_ = std::to_string(v.i);
    put('I', num_.data(), num_.size());
    break;
  case Value::Real:
    num_.clear();
    format_real(v.d, num_);
    put('R', num_.data(), num_.size());
    break;
  case Value::Text: put('T', v.s.data(), v.s.size()); break;
  case Value::Decimal: put('D', v.s.data(), v.s.size()); break;
  case Value::Blob: put('B', v.s.data(), v.s.size()); break;
  }
  next_.value(v);
}

void DigestSink::end_row() {
  sha_.add("\n", 1);
  next_.end_row();
}

std::string manifest_json(const std::string &format, const std::string &encoding,
                          const std::vector<TableReport> &tables) {
  std::string out;
  Json j(out);
  j.begin_object();
  j.key("format").str(format);
  j.key("encoding").str(encoding);
  j.key("digest_method").str("SHA-256 over the exported values, as 'cla export --help' describes");
  j.key("tables").begin_array();
  for (const auto &t : tables) {
    j.begin_object();
    j.key("table").str(t.path);
    j.key("name").str(t.name);
    j.key("output").str(t.output);
    j.key("slots").num(static_cast<int64_t>(t.slots));
    j.key("slots_read").num(static_cast<int64_t>(t.read));
    j.key("exported").num(static_cast<int64_t>(t.exported));
    j.key("deleted").num(static_cast<int64_t>(t.deleted));
    j.key("deleted_exported").boolean(t.deleted_exported);
    j.key("skipped").begin_object();
    j.key("slots").num(static_cast<int64_t>(t.skipped));
    j.key("runs").begin_array();
    for (const auto &s : t.skips) {
      j.begin_object(true);
      j.key("first").num(s.first).key("last").num(s.last);
      j.key("reason").str(s.past_end ? "past the end of the data file" : "the slot cannot be read");
      j.end_object();
    }
    j.end_array();
    j.end_object();
    j.key("encoding_warnings").begin_object();
    j.key("unmapped_bytes").num(static_cast<int64_t>(t.unmapped));
    // These two keys appear only when some byte had no character, so a reader of the manifest must
    // not count on them.
    if (t.unmapped) j.key("first_record").num(t.unmapped_rec).key("first_field").str(t.unmapped_field);
    j.end_object();
    // The address tells which of the two lists is at hand and so picks its key. An empty list
    // still gives its key, with an empty object.
    for (const auto *list : {&t.bad_dates, &t.bad_decimals}) {
      j.key(list == &t.bad_dates ? "bad_dates" : "bad_decimals").begin_object(true);
      for (const auto &[field, n] : *list) j.key(field).num(static_cast<int64_t>(n));
      j.end_object();
    }
    j.key("digest").str(t.digest);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  return out;
}

} // namespace cla
