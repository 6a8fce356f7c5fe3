// Empty key files and open handles for the key insertion, deletion and
// checker tests. The empty key is the 1024-byte layout a new key file has:
// header (root 1, numnode 1, lastnod 1, numlvls 1, keynode 499 / keylen)
// and node 1 all zero.
#pragma once
#include "clalib.h"

#include <string>
#include <utility>
#include <vector>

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

// Node n as the tests look at it.
struct NodeView {
  unsigned keycnt = 0;
  uint32_t flink = 0, blink = 0, ulink = 0;
  std::vector<uint32_t> recs;     // relrec of each entry
  std::vector<std::string> keys;  // key value of each entry
};
NodeView read_node(int16_t hf, uint32_t n);

// Every leaf entry in chain order, (key value, record number), from the
// first leaf (first children down from the root) along flink. At most
// numnode leaves are visited.
std::vector<std::pair<std::string, uint32_t>> read_leaves(int16_t hf);

// The key value of number v for entries of keylen bytes: v big-endian in the
// first four bytes (so values sort as numbers), zero bytes after.
std::string key_value(uint32_t v, uint16_t keylen);
// key_insert / key_delete of (key_value(v, keylen), rec) from a fresh buffer,
// since insertion may overwrite the value it is given.
int16_t insert_value(int16_t hf, uint16_t keylen, uint32_t v, uint32_t rec);
int16_t delete_value(int16_t hf, uint16_t keylen, uint32_t v, uint32_t rec);
// key_verify with its reason in *why (when not null).
int16_t verify_key(int16_t hf, std::string *why = nullptr);
