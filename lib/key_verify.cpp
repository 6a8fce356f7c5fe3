/*
** key_verify.cpp: the soundness check of a key file. Walks the tree level
** by level, each level's chain in step with the level above, then the
** free-node chain, and checks every invariant of the format. Only reads;
** memory is three node buffers and a bitmap of numnode bits.
*/
#include "cla_int.h"

#include <cstdarg>
#include <cstdio>

namespace {

/* Entries ascend by key value, equal values by record number. Inner
** entries order by value alone, so equal separators are allowed there. */
int entry_order(const uint8_t *a, const uint8_t *b, unsigned kl, bool leaf) {
  int c = key_cmp(a + 4, b + 4, kl - 4);
  if (c != 0 || !leaf) return c;
  uint32_t ra = get_u32(a), rb = get_u32(b);
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

struct Verify {
  int16_t hf;
  const str_key_hdr *h;
  char *why;
  uint16_t whylen;
  uint8_t *seen;          /* one bit per node: met in the tree or the free chain */
  str_key_node *parent;   /* node of the level above, walked along its chain */
  str_key_node *child;    /* node of the level in hand */
  uint8_t *prev_last;     /* last entry of the previous node on this level */
  uint32_t tree_nodes = 0;
  uint32_t leaf_entries = 0;
  uint32_t first_rec = 0, last_rec = 0;

  int16_t fail(const char *fmt, ...) {
    if (why && whylen > 0) {
      va_list ap;
      va_start(ap, fmt);
      std::vsnprintf(why, whylen, fmt, ap);
      va_end(ap);
    }
    return ERR_FILE_CORRUPTED;
  }

  bool mark(uint32_t n) {
    uint8_t bit = static_cast<uint8_t>(1u << (n & 7));
    if (seen[n >> 3] & bit) return false;
    seen[n >> 3] |= bit;
    return true;
  }

  /* Reads node n of the tree into buf: a link inside 1..numnode, met once. */
  int16_t read_tree_node(uint32_t n, str_key_node *buf, const char *what) {
    if (n == 0 || n > h->numnode) return fail("%s link %lu outside nodes 1..%lu", what,
                                              (unsigned long)n, (unsigned long)h->numnode);
    if (!mark(n)) return fail("node %lu reached twice", (unsigned long)n);
    ++tree_nodes;
    int16_t err = key_getnode(hf, n, buf);
    if (err != ERR_NONE) return err;
    if (key_checknode(h, buf) != ERR_NONE)
      return fail("node %lu holds %u entries, more than keynode %u", (unsigned long)n,
                  unsigned{buf->keycnt}, unsigned{h->keynode});
    return ERR_NONE;
  }

  /* Checks one node of level lvl: fill, order inside it and after the
  ** previous node of its level, and the leaf counters. */
  int16_t check_node(uint32_t n, const str_key_node *nd, unsigned lvl, bool first) {
    const unsigned kl = h->keylen;
    const bool leaf = lvl == h->numlvls;
    const bool root = lvl == 1;
    const unsigned k = h->keynode;
    unsigned lo = root ? (leaf ? 0 : 2) : k / 2;
    if (nd->keycnt < lo)
      return fail("node %lu holds %u entries, fewer than %u", (unsigned long)n,
                  unsigned{nd->keycnt}, lo);
    for (int i = 0; i < nd->keycnt; ++i) {
      const uint8_t *e = key_entry_at(nd, i, kl);
      const uint8_t *before = i > 0 ? key_entry_at(nd, i - 1, kl) : (first ? nullptr : prev_last);
      if (before) {
        int c = entry_order(before, e, kl, leaf);
        if (c > 0 || (leaf && c == 0))
          return fail("node %lu entry %d out of key order", (unsigned long)n, i);
        if (leaf && !(h->keytyp & KEY_DUPSW) && key_cmp(before + 4, e + 4, kl - 4) == 0)
          return fail("node %lu entry %d repeats a value of a unique key", (unsigned long)n, i);
      }
      if (leaf) {
        if (leaf_entries == 0) first_rec = get_u32(e);
        last_rec = get_u32(e);
        ++leaf_entries;
      }
    }
    if (nd->keycnt > 0) std::memcpy(prev_last, key_entry_at(nd, nd->keycnt - 1, kl), kl);
    return ERR_NONE;
  }

  /* Where the tree is held in memory, the children of the parent in hand
  ** are asked for at once: over a large tree each lies anywhere in memory,
  ** and met one after the other each would be waited for in turn. */
  void prefetch_children() {
    const uint8_t *at[256];
    unsigned n = 0;
    for (int i = 0; i < parent->keycnt && i < 256; ++i) {
      const uint32_t c = get_u32(key_entry_at(parent, i, h->keylen));
      const uint8_t *p = key_link_ok(h, c) ? key_mem_at(hf, c * KEY_BLOCK, KEY_BLOCK) : nullptr;
      if (!p) break;
      at[n++] = p;
    }
    key_mem_prefetch(at, n);
  }

  /* Level lvl + 1 against level lvl: walking the entries of every node of
  ** level lvl from its first node on, each child must be the next node of
  ** the level below, link back to the previous one, name its parent, and
  ** end with the separator's value. */
  int16_t check_level_below(uint32_t first_parent, unsigned lvl, uint32_t *plast) {
    const unsigned kl = h->keylen;
    uint32_t p = first_parent;
    uint32_t prev = 0;      /* previous child on the level below */
    uint32_t expect = 0;    /* its flink: the next child must be this one */
    int16_t err = key_getnode(hf, p, parent);
    for (uint32_t hops = 0; err == ERR_NONE; ++hops) {
      if (hops > h->numnode) return fail("level %u chain does not end", lvl);
      prefetch_children();
      for (int i = 0; i < parent->keycnt && err == ERR_NONE; ++i) {
        const uint8_t *e = key_entry_at(parent, i, kl);
        uint32_t c = get_u32(e);
        if (prev != 0 && c != expect)
          return fail("node %lu entry %d names node %lu, but the level chain goes on to %lu",
                      (unsigned long)p, i, (unsigned long)c, (unsigned long)expect);
        if ((err = read_tree_node(c, child, "child")) != ERR_NONE) return err;
        if (child->blink != prev)
          return fail("node %lu blink %lu, expected %lu", (unsigned long)c,
                      (unsigned long)child->blink, (unsigned long)prev);
        if (child->ulink != p)
          return fail("node %lu ulink %lu, expected %lu", (unsigned long)c,
                      (unsigned long)child->ulink, (unsigned long)p);
        if ((err = check_node(c, child, lvl + 1, prev == 0)) != ERR_NONE) return err;
        if (child->keycnt == 0) return fail("node %lu below the root is empty", (unsigned long)c);
        if (key_cmp(e + 4, key_entry_at(child, child->keycnt - 1, kl) + 4, kl - 4) != 0)
          return fail("separator for node %lu in node %lu differs from its last key",
                      (unsigned long)c, (unsigned long)p);
        prev = c;
        expect = child->flink;
      }
      if (parent->flink == 0) break;
      p = parent->flink;
      err = key_getnode(hf, p, parent);
      if (err == ERR_NONE && key_checknode(h, parent) != ERR_NONE)
        return fail("node %lu holds more entries than keynode", (unsigned long)p);
    }
    if (err != ERR_NONE) return err;
    if (prev == 0) return fail("level %u has no nodes", lvl + 1);
    if (expect != 0)
      return fail("level %u chain goes on past its last parent's child, to node %lu", lvl + 1,
                  (unsigned long)expect);
    *plast = prev;
    return ERR_NONE;
  }

  /* The first node of each level is the first child of the level above;
  ** each level is then checked against the level above it. */
  int16_t check_tree() {
    const unsigned kl = h->keylen;
    uint32_t first = h->root;
    int16_t err = read_tree_node(first, child, "root");
    if (err != ERR_NONE) return err;
    if (child->ulink != 0 || child->flink != 0 || child->blink != 0)
      return fail("root %lu has links", (unsigned long)first);
    if ((err = check_node(first, child, 1, true)) != ERR_NONE) return err;
    uint32_t last = first;
    for (unsigned lvl = 1; lvl < h->numlvls; ++lvl) {
      /* child holds the first node of level lvl: its first entry's child is
      ** the first node of the level below. */
      uint32_t below = get_u32(key_entry_at(child, 0, kl));
      if ((err = check_level_below(first, lvl, &last)) != ERR_NONE) return err;
      first = below;
      if ((err = key_getnode(hf, first, child)) != ERR_NONE) return err;
      if (key_checknode(h, child) != ERR_NONE)
        return fail("node %lu holds more entries than keynode", (unsigned long)first);
    }
    if (last != h->lastnod)
      return fail("last leaf is node %lu, lastnod is %lu", (unsigned long)last,
                  (unsigned long)h->lastnod);
    return ERR_NONE;
  }

  /* Free nodes: a head of zeros but for flink, each met once. */
  int16_t check_free(uint32_t *pfree) {
    uint32_t n = h->unused;
    uint32_t count = 0;
    while (n != 0) {
      if (n > h->numnode) return fail("free chain link %lu outside nodes 1..%lu",
                                      (unsigned long)n, (unsigned long)h->numnode);
      if (!mark(n)) return fail("free node %lu is in the tree or met twice", (unsigned long)n);
      int16_t err = key_getnode(hf, n, child);
      if (err != ERR_NONE) return err;
      if (child->keycnt != 0 || child->blink != 0 || child->ulink != 0)
        return fail("free node %lu has a head in use", (unsigned long)n);
      ++count;
      n = child->flink;
    }
    *pfree = count;
    return ERR_NONE;
  }

  /* The file is exactly (numnode + 1) blocks: its last byte is there and
  ** nothing follows it. */
  int16_t check_length() {
    uint8_t b = 0;
    unsigned got = 0;
    uint32_t end = (h->numnode + 1) << 9; /* numnode < 2^23, so this wraps only at the limit */
    io_get()->read_at(hf, end - 1, &b, 1, &got);
    if (got != 1) return fail("file shorter than %lu nodes", (unsigned long)h->numnode);
    if (end != 0) {
      got = 0;
      io_get()->read_at(hf, end, &b, 1, &got);
      if (got != 0) return fail("file longer than %lu nodes", (unsigned long)h->numnode);
    }
    return ERR_NONE;
  }

  int16_t run() {
    if (key_checkhdr(h) != ERR_NONE) return fail("impossible header");
    int16_t err = check_length();
    if (err == ERR_NONE) err = check_tree();
    uint32_t nfree = 0;
    if (err == ERR_NONE) err = check_free(&nfree);
    if (err != ERR_NONE) return err;
    if (tree_nodes + nfree != h->numnode)
      return fail("%lu nodes neither in the tree nor free",
                  (unsigned long)(h->numnode - tree_nodes - nfree));
    if (leaf_entries != h->numkent)
      return fail("numkent %lu, leaves hold %lu", (unsigned long)h->numkent,
                  (unsigned long)leaf_entries);
    if (h->keybof != first_rec || h->keyeof != last_rec)
      return fail("keybof/keyeof %lu/%lu, entries run from %lu to %lu", (unsigned long)h->keybof,
                  (unsigned long)h->keyeof, (unsigned long)first_rec, (unsigned long)last_rec);
    return ERR_NONE;
  }
};

} // namespace

extern "C" int16_t key_verify(int16_t hf, char *why, uint16_t whylen) {
  if (hf <= 0) return ERR_INVALID_POINTER;
  if (why && whylen > 0) why[0] = '\0';
  /* header, two node buffers and the previous entry in one block */
  auto *block = static_cast<uint8_t *>(CLA_MALLOC(4 * KEY_BLOCK));
  if (!block) return ERR_MEM;
  auto *h = reinterpret_cast<str_key_hdr *>(block);
  int16_t err = key_gethdr(hf, h);
  uint8_t *seen = nullptr;
  if (err == ERR_NONE && key_checkhdr(h) == ERR_NONE) {
    seen = static_cast<uint8_t *>(CLA_MALLOC(h->numnode / 8 + 1));
    if (!seen) err = ERR_MEM;
    else std::memset(seen, 0, h->numnode / 8 + 1);
  }
  if (err == ERR_NONE) {
    Verify v{hf,
             h,
             why,
             whylen,
             seen,
             reinterpret_cast<str_key_node *>(block + KEY_BLOCK),
             reinterpret_cast<str_key_node *>(block + 2 * KEY_BLOCK),
             block + 3 * KEY_BLOCK};
    err = v.run();
  }
  if (seen) CLA_FREE(seen);
  CLA_FREE(block);
  return err;
}
