/*
 * Writes empty key files, opens them and decodes their raw blocks, so a test can look at a key's
 * structure without going through the library's search. Every view reads the file again:
 * read_leaves rests on read_node, which fetches the header for the entry length and then the node.
 */
#include "empty_key.h"

#include "cla_io.h"
#include "tempdir.h"

#include <cstring>
#include <stdexcept>

void write_empty_key(const std::string &path, uint16_t keylen, uint8_t keytyp) {
  str_key_hdr h;
  std::memset(&h, 0, sizeof h);
  h.root = 1;
  h.numnode = 1;
  h.lastnod = 1;
  h.numlvls = 1;
  h.keytyp = keytyp;
  // For keylen 12 this is 499 / 12 = 41 entries.
  h.keynode = static_cast<uint8_t>((KEY_BLOCK - KEY_NODE_HEAD) / keylen);
  h.numcmps = 1;
  h.keylen = keylen;
  std::string out(reinterpret_cast<const char *>(&h), sizeof h);
  out += std::string(KEY_BLOCK, '\0');
  write_file(path, out);
}

OpenKey::OpenKey(const std::string &path) {
  int h = 0;
  if (io_host()->open(path.c_str(), 0, &h) != IO_OK) throw std::runtime_error("cannot open " + path);
  hf_ = static_cast<int16_t>(h);
}

OpenKey::~OpenKey() {
  if (hf_ > 0) io_host()->close(hf_);
}

str_key_hdr disk_hdr(int16_t hf) {
  str_key_hdr h;
  unsigned got = 0;
  std::memset(&h, 0, sizeof h);
  io_host()->read_at(hf, 0, &h, sizeof h, &got);
  return h;
}

std::string disk_node(int16_t hf, uint32_t n) {
  std::string b(KEY_BLOCK, '\0');
  unsigned got = 0;
  // Node n starts at n * 512, so node 1 follows the header's block.
  io_host()->read_at(hf, n << 9, &b[0], KEY_BLOCK, &got);
  return b;
}

NodeView read_node(int16_t hf, uint32_t n) {
  str_key_hdr h = disk_hdr(hf);
  std::string b = disk_node(hf, n);
  NodeView v;
  v.keycnt = static_cast<uint8_t>(b[0]);
  std::memcpy(&v.flink, &b[1], 4);
  std::memcpy(&v.blink, &b[5], 4);
  std::memcpy(&v.ulink, &b[9], 4);
  const size_t kl = h.keylen;
  // keycnt comes from disk, so entries that would run past the block are left out and recs can be
  // shorter than keycnt. With keylen 12, entry 41 ends at byte 505; a 42nd would end at 517.
  for (unsigned i = 0; i < v.keycnt && kl >= 4 && KEY_NODE_HEAD + (i + 1) * kl <= KEY_BLOCK; ++i) {
    uint32_t r;
    std::memcpy(&r, &b[KEY_NODE_HEAD + i * kl], 4);
    v.recs.push_back(r);
    v.keys.push_back(b.substr(KEY_NODE_HEAD + i * kl + 4, kl - 4));
  }
  return v;
}

std::vector<std::pair<std::string, uint32_t>> read_leaves(int16_t hf) {
  str_key_hdr h = disk_hdr(hf);
  std::vector<std::pair<std::string, uint32_t>> out;
  uint32_t n = h.root;
  // Above the leaves, an entry's record number is the child's node number.
  for (unsigned lvl = 1; lvl < h.numlvls; ++lvl) {
    NodeView v = read_node(hf, n);
    if (v.recs.empty()) return out;
    n = v.recs[0];
  }
  // The hop limit ends the walk even when flink runs in a circle.
  for (uint32_t hops = 0; n != 0 && hops <= h.numnode; ++hops) {
    NodeView v = read_node(hf, n);
    for (size_t i = 0; i < v.recs.size(); ++i) out.emplace_back(v.keys[i], v.recs[i]);
    n = v.flink;
  }
  return out;
}

std::string key_value(uint32_t v, uint16_t keylen) {
  // keylen includes the 4-byte record number, so it must be at least 4; keylen 12 gives an 8-byte
  // value.
  std::string s(keylen - 4u, '\0');
  for (int k = 0; k < 4 && static_cast<size_t>(k) < s.size(); ++k)
    s[static_cast<size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
  return s;
}

int16_t insert_value(int16_t hf, uint16_t keylen, uint32_t v, uint32_t rec) {
  std::string b = key_value(v, keylen);
  return key_insert(hf, &b[0], rec);
}

int16_t delete_value(int16_t hf, uint16_t keylen, uint32_t v, uint32_t rec) {
  std::string b = key_value(v, keylen);
  return key_delete(hf, b.data(), rec);
}

int16_t verify_key(int16_t hf, std::string *why) {
  char buf[200];
  int16_t err = key_verify(hf, buf, sizeof buf);
  if (why) *why = buf;
  return err;
}
