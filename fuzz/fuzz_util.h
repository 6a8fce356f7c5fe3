// Helpers the fuzz targets share: one scratch folder per process (made once
// with mkdtemp, removed at exit), whole-file writes into it, and a small
// reader over the input bytes that never runs past their end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fz {

// The per-process scratch folder, e.g. /tmp/clafuzz.Ab12Cd; never the tree.
const std::string &scratch();
// scratch() + "/" + name
std::string path(const std::string &name);
// Replaces the file with exactly these bytes.
void put_file(const std::string &path, const uint8_t *p, size_t n);
void remove_file(const std::string &path);

// Takes bytes and little numbers off the front of the input; past the end
// every read gives zeros, so a target never needs to check lengths itself.
class Input {
public:
  Input(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  size_t left() const { return n_; }
  uint8_t u8() {
    if (!n_) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  // Up to n bytes (fewer at the end of the input).
  std::string bytes(size_t n) {
    if (n > n_) n = n_;
    std::string s(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    n_ -= n;
    return s;
  }
  std::string rest() { return bytes(n_); }

private:
  const uint8_t *p_;
  size_t n_;
};

// The table family at the front of an input: one byte K (key files, at
// most 8), then the data file and K key files, each as a 16-bit length and
// that many bytes. They are written as t.dat and t.k01.. in the scratch
// folder, and the key files not given are removed. The data file's path;
// `names` (when given) gets the paths of t.dat and t.k01 to t.k08.
std::string put_family(Input &in, std::vector<std::string> *names = nullptr);

} // namespace fz
