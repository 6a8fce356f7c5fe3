/*
** keytree_print.cpp: prints the B-tree of one key file sideways, one line per
** leaf entry, so that the shape left by insertions and deletions can be seen.
** Reads the key file through the engine's block I/O only; never writes.
**
** Each line ends with one column per level: the leaf entry's record number,
** then, where a node ends, that node's number as its parent lists it, and so
** on up; the root's node number closes the last line. Marks after each
** number (raw bytes of the DOS box-drawing code pages): 0xBF after the first
** entry of a node, 0xB4 between, 0xC1 after the last, 0xC4 after an only entry.
*/
#include "keytree_print.h"

#include "cla_io.h"
#include "clalib.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

const unsigned char c1 = 0xBF; /* after the first of two or more entries */
const unsigned char c2 = 0xB4; /* after an entry between first and last */
const unsigned char c3 = 0xC1; /* after the last of two or more entries */
const unsigned char c4 = 0xC4; /* after the only entry */

/* A damaged file may link nodes into a cycle or a chain deeper than any
** real tree: every node is printed at most once and the recursion stops at
** this depth, both with ERR_FILE_CORRUPTED, so the program always ends. */
const int kMaxDepth = 64;

/* What one run shares between the levels of the recursion. */
struct Printer {
  std::FILE *out;
  int16_t hf;
  int16_t keylen;
  std::unordered_set<uint32_t> seen;
};

/* Prints the subtree of node n, lvl levels above the leaves (leaves = 1).
** Returns 0, or the first error: that of a node read, ERR_MEM, or
** ERR_FILE_CORRUPTED for a node whose entries overrun the block, a node
** met a second time, or the depth bound. */
int16_t print_subtree(Printer &p, int lvl, uint32_t n, int depth) {
  if (depth > kMaxDepth || !p.seen.insert(n).second) return ERR_FILE_CORRUPTED;
  auto *node = static_cast<unsigned char *>(std::malloc(KEY_BLOCK));
  if (!node) return ERR_MEM;
  auto *head = reinterpret_cast<str_key_node *>(node);
  int16_t err = key_getnode(p.hf, n, head);
  const unsigned cnt = err == ERR_NONE ? head->keycnt : 0;
  if (err == ERR_NONE && KEY_NODE_HEAD + cnt * static_cast<unsigned>(p.keylen) > KEY_BLOCK)
    err = ERR_FILE_CORRUPTED;
  for (unsigned i = 0; err == ERR_NONE && i < cnt; ++i) {
    unsigned char mark = cnt == 1 ? c4 : (i == 0 ? c1 : (i == cnt - 1 ? c3 : c2));
    uint32_t relrec;
    std::memcpy(&relrec, node + KEY_NODE_HEAD + i * static_cast<unsigned>(p.keylen), 4);
    if (lvl > 1) err = print_subtree(p, lvl - 1, relrec, depth + 1);
    /* The entry is printed even when its subtree failed, so the columns
    ** above the failure stay complete. */
    std::fprintf(p.out, "%6ld%c", static_cast<long>(static_cast<int32_t>(relrec)), mark);
    if (mark != c3 && mark != c4) std::fprintf(p.out, "\n");
  }
  std::free(node);
  return err;
}

} // namespace

int keytree_print(std::FILE *out, const char *path) {
  int h = 0;
  if (io_get()->open(path, 1, &h) != IO_OK || h <= 0) return 200;
  if (h > INT16_MAX) {
    io_get()->close(h);
    return 200;
  }
  Printer p{out, static_cast<int16_t>(h), 0, {}};

  auto *hdr = static_cast<str_key_hdr *>(std::malloc(KEY_BLOCK));
  std::fprintf(out, "\nFile : %s\n", path);
  /* An entry must at least hold its record number and fit a node twice;
  ** with any other stride no node could be walked safely. */
  int status;
  if (!hdr || key_gethdr(p.hf, hdr) != ERR_NONE || hdr->keylen < KEY_MIN_KEYLEN ||
      hdr->keylen > KEY_MAX_KEYLEN) {
    status = 300;
  } else {
    p.keylen = static_cast<int16_t>(hdr->keylen);
    const uint32_t root = hdr->root;
    /* numlvls is taken as it is: 1 or less prints the root as a leaf. */
    status = print_subtree(p, static_cast<int16_t>(hdr->numlvls), root, 1);
    std::fprintf(out, "%6ld", static_cast<long>(static_cast<int32_t>(root)));
  }
  std::fflush(out);
  std::free(hdr);
  io_get()->close(p.hf);
  return status;
}
