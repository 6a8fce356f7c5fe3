/*
 * Assembles key files in memory and writes them out with plain stdio. Blocks are appended by
 * node(), which keeps numnode in step, can be altered through block(), and are put behind the
 * header by write(). For a whole tree, tree() first works out the shape and then feeds it to
 * node() in order, so that a block's index plus one is its node number. Links and record numbers
 * are copied in the machine's own byte order.
 */
#include "key_maker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

KeyFileMaker::KeyFileMaker(uint16_t keylen, uint8_t keytyp) {
  std::memset(&hdr_, 0, sizeof hdr_);
  hdr_.root = 1;
  hdr_.lastnod = 1;
  hdr_.numlvls = 1;
  hdr_.numcmps = 1;
  hdr_.keylen = keylen;
  hdr_.keytyp = keytyp;
  // The test avoids a division by zero; a keylen of 8 gives 499 / 8 = 62 entries.
  hdr_.keynode = static_cast<uint8_t>(keylen ? (KEY_BLOCK - KEY_NODE_HEAD) / keylen : 0);
}

uint32_t KeyFileMaker::node(const std::vector<KeyEntry> &entries, uint32_t flink, uint32_t blink,
                            uint32_t ulink) {
  const size_t kl = hdr_.keylen;
  // A kl below 4 would make the unsigned kl - 4 wrap around, and the entry count has only one
  // byte, hence the 255. Links are not checked, so a test can build a broken chain.
  if (kl < 4 || entries.size() > 255 || KEY_NODE_HEAD + entries.size() * kl > KEY_BLOCK)
    throw std::invalid_argument("KeyFileMaker::node: entries do not fit in a node");
  std::string b(KEY_BLOCK, '\0');
  b[0] = static_cast<char>(entries.size());
  std::memcpy(&b[1], &flink, 4);
  std::memcpy(&b[5], &blink, 4);
  std::memcpy(&b[9], &ulink, 4);
  size_t at = KEY_NODE_HEAD;
  for (const KeyEntry &e : entries) {
    if (e.key.size() > kl - 4) throw std::invalid_argument("KeyFileMaker::node: key too long");
    std::memcpy(&b[at], &e.relrec, 4);
    std::memcpy(&b[at + 4], e.key.data(), e.key.size());
    at += kl;
  }
  nodes_.push_back(b);
  hdr_.numnode = static_cast<uint32_t>(nodes_.size());
  return hdr_.numnode;
}

uint8_t *KeyFileMaker::block(uint32_t n) {
  if (n == 0 || n > nodes_.size()) throw std::out_of_range("KeyFileMaker::block");
  return reinterpret_cast<uint8_t *>(&nodes_[n - 1][0]);
}

void KeyFileMaker::write(const std::string &path) const {
  std::string out(reinterpret_cast<const char *>(&hdr_), sizeof hdr_);
  for (const std::string &b : nodes_) out += b;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("KeyFileMaker::write: cannot create " + path);
  size_t put = std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  if (put != out.size()) throw std::runtime_error("KeyFileMaker::write: short write " + path);
}

// The order of the entries is taken as given, not checked. Five entries with both fills at 2 give
// leaves 1 to 3, inner nodes 4 (children 1 and 2) and 5 (child 3), and root 6, so numlvls is 3.
KeyFileMaker KeyFileMaker::tree(uint16_t keylen, uint8_t keytyp,
                                const std::vector<KeyEntry> &sorted, int per_leaf,
                                int per_inner) {
  // With an inner fill of 1 each level would have as many nodes as the one below, and two or more
  // leaves would never narrow to a root.
  if (per_leaf < 1 || per_inner < 2) throw std::invalid_argument("KeyFileMaker::tree: fill");
  KeyFileMaker m(keylen, keytyp);
  if (sorted.empty()) {
    m.node({});
    return m;
  }

  // One level at a time: group the entries, give each group a node number
  // (consecutive, left to right), and let the next level hold one entry per
  // node, its key the node's last key. Parents are known once the next
  // level is grouped, so nodes are laid out first and written at the end.
  struct Pending {
    std::vector<KeyEntry> entries;
    uint32_t flink = 0, blink = 0, ulink = 0;
  };
  std::vector<Pending> all;
  std::vector<KeyEntry> level = sorted;
  std::vector<size_t> level_nodes;  // indices into `all` of the level below
  int per = per_leaf;
  uint16_t levels = 0;
  for (;;) {
    std::vector<size_t> mine;
    for (size_t at = 0; at < level.size(); at += static_cast<size_t>(per)) {
      Pending p;
      size_t end = std::min(level.size(), at + static_cast<size_t>(per));
      p.entries.assign(level.begin() + static_cast<long>(at), level.begin() + static_cast<long>(end));
      mine.push_back(all.size());
      all.push_back(p);
    }
    ++levels;
    for (size_t k = 0; k < mine.size(); ++k) {
      Pending &p = all[mine[k]];
      if (k > 0) p.blink = static_cast<uint32_t>(mine[k - 1] + 1);
      if (k + 1 < mine.size()) p.flink = static_cast<uint32_t>(mine[k + 1] + 1);
      // Children of this node point up to it.
      if (!level_nodes.empty())
        for (const KeyEntry &e : p.entries) all[e.relrec - 1].ulink = static_cast<uint32_t>(mine[k] + 1);
    }
    // Set on the first pass only, so it names the rightmost leaf, whatever inner nodes follow.
    if (levels == 1) m.hdr_.lastnod = static_cast<uint32_t>(mine.back() + 1);
    if (mine.size() == 1) {
      m.hdr_.root = static_cast<uint32_t>(mine[0] + 1);
      break;
    }
    std::vector<KeyEntry> up;
    for (size_t idx : mine) up.push_back({static_cast<uint32_t>(idx + 1), all[idx].entries.back().key});
    level = up;
    level_nodes = mine;
    per = per_inner;
  }
  // Must run in index order: the links already hold index + 1, the number node() is about to hand
  // out.
  for (const Pending &p : all) m.node(p.entries, p.flink, p.blink, p.ulink);
  m.hdr_.numlvls = levels;
  m.hdr_.numkent = static_cast<uint32_t>(sorted.size());
  m.hdr_.keybof = sorted.front().relrec;
  m.hdr_.keyeof = sorted.back().relrec;
  return m;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  // The shifts run 24, 16, 8, 0, so 258 becomes the bytes 0, 0, 1, 2.
  for (int k = 0; k < 4; ++k) s[static_cast<size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
  return s;
}
