// Builds key files in code for tests: a header and nodes laid out exactly as
// on disk, either node by node (for hand-made and damaged trees) or as a
// sound tree over sorted entries. Nothing here goes through the engine.
#pragma once
#include "clalib.h"

#include <cstdint>
#include <string>
#include <vector>

struct KeyEntry {
  uint32_t relrec;  // record number in a leaf, child node in an inner node
  std::string key;  // keylen - 4 bytes; shorter keys are padded with zero bytes
};

class KeyFileMaker {
public:
  // An empty key: root 1, lastnod 1, one level; keynode = 499 / keylen.
  explicit KeyFileMaker(uint16_t keylen, uint8_t keytyp = KEY_DUPSW);

  // Appends a node with these entries and links; returns its node number
  // (1 for the first). numnode follows the nodes added. Entries that do not
  // fit in 512 bytes throw std::invalid_argument.
  uint32_t node(const std::vector<KeyEntry> &entries, uint32_t flink = 0, uint32_t blink = 0,
                uint32_t ulink = 0);

  str_key_hdr &hdr() { return hdr_; }
  // The 512 bytes of node n (1..nodes added), for damaging a file.
  uint8_t *block(uint32_t n);
  uint32_t nodes() const { return static_cast<uint32_t>(nodes_.size()); }

  // Header + nodes, (nodes added + 1) * 512 bytes.
  void write(const std::string &path) const;

  // A sound tree over sorted leaf entries: leaves of `per_leaf` entries (the
  // last may hold fewer), inner nodes of `per_inner`, numbered leaves first
  // from left to right, then each inner level; links, parents, separators
  // and header (root, numkent, lastnod, keybof, keyeof, numlvls) all right.
  // No entries gives the empty key.
  static KeyFileMaker tree(uint16_t keylen, uint8_t keytyp, const std::vector<KeyEntry> &sorted,
                           int per_leaf, int per_inner);

private:
  str_key_hdr hdr_;
  std::vector<std::string> nodes_;
};

// 4-byte big-endian key value, so that numbers sort as their bytes do.
std::string be32(uint32_t v);
