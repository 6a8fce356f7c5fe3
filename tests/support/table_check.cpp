/*
 * Compares an open table with what its own records imply and describes the first mismatch as text,
 * an empty string meaning none was found. table_problem reads every slot, matches the deleted ones
 * against the free chain, and then hands over to keys_problem. That one verifies each open key
 * file and compares its leaf entries with the values computed from the records. The helpers throw
 * on read errors, which keys_problem turns into text.
 */
#include "table_check.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace {

std::string node_block(int16_t hf, uint32_t n) {
  std::string b(KEY_BLOCK, '\0');
  if (key_getnode(hf, n, reinterpret_cast<str_key_node *>(b.data())) != ERR_NONE)
    throw std::runtime_error("cannot read node " + std::to_string(n));
  return b;
}

uint32_t u32(const std::string &b, size_t at) {
  uint32_t v;
  b.copy(reinterpret_cast<char *>(&v), 4, at);
  return v;
}

} // namespace

KeyPairs key_file_entries(int16_t hf) {
  str_key_hdr h;
  if (key_gethdr(hf, &h) != ERR_NONE) throw std::runtime_error("cannot read key header");
  const unsigned kl = h.keylen;
  // Each entry starts with a 4-byte record number, so 5 is the least that leaves a key byte.
  if (kl < 5 || kl > KEY_MAX_KEYLEN) throw std::runtime_error("bad keylen");
  // Down the leftmost path to the first leaf.
  uint32_t n = h.root;
  // Goes down numlvls - 1 times; with one level the root is already the leaf.
  for (unsigned lvl = 1; lvl < h.numlvls; ++lvl) {
    std::string b = node_block(hf, n);
    if (static_cast<uint8_t>(b[0]) == 0) throw std::runtime_error("empty inner node");
    n = u32(b, KEY_NODE_HEAD);
  }
  KeyPairs out;
  for (uint32_t steps = 0; n != 0; ++steps) {
    // Bounds the walk by the node count, so links that form a loop cannot keep it running.
    if (steps > h.numnode) throw std::runtime_error("leaf chain does not end");
    std::string b = node_block(hf, n);
    unsigned cnt = static_cast<uint8_t>(b[0]);
    // Keeps the reads below inside the block: with a keylen of 8, 62 entries end at byte 509, but
    // 63 would need 517.
    if (KEY_NODE_HEAD + cnt * kl > KEY_BLOCK) throw std::runtime_error("node overfull");
    for (unsigned i = 0; i < cnt; ++i) {
      size_t at = KEY_NODE_HEAD + i * kl;
      out.emplace_back(b.substr(at + 4, kl - 4), u32(b, at));
    }
    n = u32(b, 1);
  }
  return out;
}

KeyPairs expected_entries(const str_cla_filedescr *pd, int16_t k) {
  KeyPairs out;
  const unsigned complen = pd->keys[k - 1].keysect->complen;
  std::string rec(pd->hdr->reclen, '\0');
  for (uint32_t r = 1; r <= pd->hdr->numrecs; ++r) {
    int16_t err = dat_recget_phys(pd, r, rec.data());
    if (err == ERR_DELETED) continue;
    // A locked slot still holds a live record, so its key entry is expected too.
    if (err != ERR_NONE && err != ERR_LOCKED) throw std::runtime_error("cannot read slot");
    std::string v(259, '\0');
    if (key_fill(pd, k, rec.data(), v.data()) != ERR_NONE)
      throw std::runtime_error("key_fill failed");
    out.emplace_back(v.substr(0, complen), r);
  }
  // Sorted by value and then record number, so that the order among equal keys does not affect the
  // comparison.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint32_t> free_chain(const str_cla_filedescr *pd) {
  std::vector<uint32_t> chain;
  std::string rec(pd->hdr->reclen, '\0');
  for (uint32_t s = pd->hdr->freerec; s != 0;) {
    // With numrecs 3 and links 1 to 2 to 1, the chain stops as 1, 2, 1, 2, and the repeats give
    // the cycle away.
    if (chain.size() > pd->hdr->numrecs) break; // a cycle: stop, the caller sees the surplus
    chain.push_back(s);
    // The offending slot is already on the chain, so the comparison with the deleted slots shows
    // it. The range test comes first to avoid reading past numrecs.
    if (s > pd->hdr->numrecs || dat_recget_phys(pd, s, rec.data()) != ERR_DELETED) break;
    s = u32(rec, 1);
  }
  return chain;
}

std::string table_problem(str_cla_filedescr *pd) {
  if (cla_refresh(pd, 0) != ERR_NONE) return "cannot read the header";
  const str_cla_hdr_file &h = *pd->hdr;
  std::string rec(h.reclen, '\0');
  std::set<uint32_t> deleted;
  for (uint32_t r = 1; r <= h.numrecs; ++r) {
    int16_t err = dat_recget_phys(pd, r, rec.data());
    if (err == ERR_DELETED) deleted.insert(r);
    else if (err != ERR_NONE && err != ERR_LOCKED) return "slot " + std::to_string(r) + " unreadable";
  }
  std::vector<uint32_t> chain = free_chain(pd);
  std::set<uint32_t> on_chain(chain.begin(), chain.end());
  // Checked before the sets are compared, because a set hides repeated slots.
  if (on_chain.size() != chain.size()) return "free chain has a cycle";
  if (on_chain != deleted) return "free chain does not hold exactly the deleted slots";
  if (h.numdels != chain.size())
    return "numdels " + std::to_string(h.numdels) + " but " + std::to_string(chain.size()) +
           " slots on the chain";
  return keys_problem(pd);
}

std::string keys_problem(str_cla_filedescr *pd) {
  if (cla_refresh(pd, 0) != ERR_NONE) return "cannot read the header";
  for (int16_t k = 1; pd->keys && k <= pd->hdr->numbkeys; ++k) {
    int16_t hf = pd->keys[k - 1].hf;
    // Keys whose file is not open are passed over, not reported.
    if (hf <= 0) continue;
    char why[200] = "";
    if (key_verify(hf, why, sizeof why) != ERR_NONE)
      return "key " + std::to_string(k) + " unsound: " + why;
    try {
      KeyPairs got = key_file_entries(hf);
      std::sort(got.begin(), got.end());
      if (got != expected_entries(pd, k))
        return "key " + std::to_string(k) + " entries do not match the records";
    } catch (const std::exception &e) {
      return "key " + std::to_string(k) + ": " + e.what();
    }
  }
  return "";
}

str_key_hdr disk_hdr_of(int16_t hf) {
  str_key_hdr h;
  if (key_gethdr(hf, &h) != ERR_NONE) throw std::runtime_error("cannot read key header");
  return h;
}
