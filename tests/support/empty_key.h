// Empty key files and open handles for the key insertion, deletion and
// checker tests. The empty key is the 1024-byte layout a new key file has:
// header (root 1, numnode 1, lastnod 1, numlvls 1, keynode 499 / keylen)
// and node 1 all zero.
#pragma once
#include "clalib.h"

#include <string>

void write_empty_key(const std::string &path, uint16_t keylen, uint8_t keytyp);

// A key file opened read-write through the platform seam for one test.
class OpenKey {
public:
  explicit OpenKey(const std::string &path);
  ~OpenKey();
  OpenKey(const OpenKey &) = delete;
  OpenKey &operator=(const OpenKey &) = delete;
  int16_t hf() const { return hf_; }

private:
  int16_t hf_ = 0;
};

// The header and node n as they are on disk (through the seam).
str_key_hdr disk_hdr(int16_t hf);
std::string disk_node(int16_t hf, uint32_t n);
