/*
 * Checks a data file and its keys by brute force and reports what disagrees, repairing nothing.
 * One pass follows the chain of deleted slots, another looks up each live record in every open
 * key, and a third runs the structural check on each key. Findings go to the caller's string or
 * list, which may be null.
 */
#include "family_check.h"

#include "cla_io.h"

#include <cstring>
#include <vector>

int16_t check_data_file(const str_cla_filedescr *pd, std::string *why) {
  auto fail = [why](const std::string &s) {
    if (why) *why = s;
    return static_cast<int16_t>(ERR_FILE_CORRUPTED);
  };
  if (!pd || !pd->hdr || pd->hfile <= 0) return ERR_INVALID_POINTER;
  const str_cla_hdr_file h = *pd->hdr;
  uint32_t size = 0;
  if (io_get()->get_size(pd->hfile, &size) != IO_OK) return ERR_READ;
  // Computed in 64 bits: 5,000,000 records of 1,000 bytes would wrap a 32-bit product.
  const uint64_t need = uint64_t{h.offset} + uint64_t{h.numrecs} * h.reclen;
  if (size < need)
    return fail("numrecs " + std::to_string(h.numrecs) + " slots need " + std::to_string(need) +
                " bytes, the file has " + std::to_string(size));
  if (h.numdels > h.numrecs) return fail("numdels above numrecs");
  std::vector<uint8_t> rec(h.reclen);
  // Slots count from 1, so index 0 stays unused.
  std::vector<bool> seen(h.numrecs + 1u, false);
  uint32_t n = h.freerec, len = 0;
  while (n != 0) {
    if (n > h.numrecs) return fail("free chain names slot " + std::to_string(n) + " past numrecs");
    // A slot met twice means a loop; this check is what guarantees the walk ends.
    if (seen[n]) return fail("free chain meets slot " + std::to_string(n) + " twice");
    seen[n] = true;
    int16_t e = dat_recget_phys(pd, n, rec.data());
    // ERR_DELETED is the expected answer here; a slot that reads as live does not belong on the
    // chain.
    if (e != ERR_DELETED) {
      if (e == ERR_NONE || e == ERR_LOCKED) return fail("free chain slot " + std::to_string(n) + " is live");
      return e;
    }
    ++len;
    uint32_t next;
    // Bytes 1 to 4 of a deleted slot hold the next slot number, 0 at the end; memcpy because the
    // offset is unaligned.
    std::memcpy(&next, &rec[1], 4);
    n = next;
  }
  if (len != h.numdels)
    return fail("free chain has " + std::to_string(len) + " slots, numdels is " + std::to_string(h.numdels));
  return ERR_NONE;
}

namespace {

// The record number of the entry (value, r) when the key holds that very
// pair; else ERR_NOT_FOUND and *pn untouched.
int16_t find_pair(int16_t hf, const void *value, uint32_t r, uint32_t *pn) {
  str_key_hdr h;
  int16_t e = key_gethdr(hf, &h);
  if (e != ERR_NONE) return e;
  if (h.keylen < KEY_MIN_KEYLEN || h.keylen > KEY_MAX_KEYLEN) return ERR_FILE_CORRUPTED;
  std::vector<uint8_t> node(KEY_BLOCK);
  auto *pnode = reinterpret_cast<str_key_node *>(node.data());
  uint32_t nn = 0;
  int16_t i = 0, cmp = 0;
  e = key_findnode(hf, value, r, pnode, &nn, &i, &cmp);
  if (e != ERR_NONE) return e;
  // The search can also end at a position that holds another entry or none, so both index and
  // comparison must agree.
  if (i < 0 || i >= pnode->keycnt || cmp != 0) return ERR_NOT_FOUND;
  std::memcpy(pn, node.data() + KEY_NODE_HEAD + static_cast<unsigned>(i) * h.keylen, 4);
  return ERR_NONE;
}

} // namespace

// With exact, the pair of value and record number must be in the key. Otherwise the lookup is by
// value alone, and a duplicate value found under another record counts as bad.
int keycheck_pass(const str_cla_filedescr *pd, std::vector<std::string> *bad, bool exact) {
  if (!pd || !pd->hdr) return 0;
  int found_bad = 0;
  std::vector<uint8_t> rec(pd->hdr->reclen), key(256u > pd->hdr->reclen ? 256u : pd->hdr->reclen);
  for (int k = 1; k <= pd->hdr->numbkeys; ++k) {
    int16_t hf = pd->keys[k - 1].hf;
    if (hf <= 0) continue;
    for (uint32_t r = 1; r <= pd->hdr->numrecs; ++r) {
      uint32_t n = 0;
      int16_t e = dat_recget_phys(pd, r, rec.data());
      if (e == ERR_DELETED) continue;
      if (e == ERR_LOCKED) e = ERR_NONE;
      if (e == ERR_NONE) e = key_fill(pd, static_cast<int16_t>(k), rec.data(), key.data());
      if (e == ERR_NONE)
        e = exact ? find_pair(hf, key.data(), r, &n) : key_find(hf, key.data(), &n, KEY_FIND_EQUAL);
      // n is still 0 after a failed read or key build, and r starts at 1, so those failures are
      // counted too.
      if (n != r) {
        ++found_bad;
        if (bad)
          bad->push_back("key " + std::to_string(k) + " record " + std::to_string(r) + " found " +
                         std::to_string(n) + " (error " + std::to_string(e) + ")");
      }
      // Any error, ERR_NOT_FOUND from find_pair included, ends this key's pass; a wrong record
      // number without an error does not.
      if (e != ERR_NONE) break;
    }
  }
  return found_bad;
}

int verify_keys(const str_cla_filedescr *pd, std::vector<std::string> *bad) {
  if (!pd || !pd->hdr) return 0;
  int n = 0;
  for (int k = 1; k <= pd->hdr->numbkeys; ++k) {
    int16_t hf = pd->keys[k - 1].hf;
    if (hf <= 0) continue;
    char why[160] = "";
    int16_t e = key_verify(hf, why, sizeof why);
    if (e != ERR_NONE) {
      ++n;
      if (bad) bad->push_back("key " + std::to_string(k) + ": error " + std::to_string(e) + " " + why);
    }
  }
  return n;
}

// Locked records count as live; slots that fail to read are left out.
uint32_t live_records(const str_cla_filedescr *pd) {
  if (!pd || !pd->hdr) return 0;
  std::vector<uint8_t> rec(pd->hdr->reclen);
  uint32_t n = 0;
  for (uint32_t r = 1; r <= pd->hdr->numrecs; ++r) {
    int16_t e = dat_recget_phys(pd, r, rec.data());
    if (e == ERR_NONE || e == ERR_LOCKED) ++n;
  }
  return n;
}
