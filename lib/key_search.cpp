/*
** key_search.cpp: finding positions in a key file. One descent from the root
** locates a key value, or a (key value, record number) pair, among the leaf
** entries; lookup with a direction and lookup by ordinal are built on it.
** Searches only read; they take no lock. Also the header and node sanity
** checks that every key module runs on what it reads from disk.
*/
#include "cla_int.h"

namespace {

/* A tree of numnode nodes cannot have more levels than nodes, and a tree
** of 2^23 nodes with at least two entries per inner node has at most 24
** levels; anything above this bound is damage. With two or three entries
** per node an inner node other than the root may hold a single entry, so
** such a tree can be deeper: only numnode bounds it. */
constexpr unsigned kMaxLevels = 32;

/* A link read from disk names a node of this file, or it is damage. */
inline bool link_ok(const str_key_hdr *h, uint32_t n) { return n != 0 && n <= h->numnode; }

/* Reads node n and checks that its entries fit the buffer. */
int16_t get_checked(int16_t hf, const str_key_hdr *h, uint32_t n, str_key_node *pnode) {
  if (!link_ok(h, n)) return ERR_FILE_CORRUPTED;
  int16_t err = key_getnode(hf, n, pnode);
  if (err == ERR_NONE) err = key_checknode(h, pnode);
  return err;
}

inline uint32_t entry_rec(const str_key_node *pnode, int i, unsigned kl) {
  return get_u32(key_entry_at(pnode, i, kl));
}

inline int entry_cmp(const void *v, const str_key_node *pnode, int i, unsigned kl) {
  return key_cmp(v, key_entry_at(pnode, i, kl) + 4, kl - 4);
}

} // namespace

int16_t key_checkhdr(const str_key_hdr *h) {
  if (!h) return ERR_INVALID_POINTER;
  unsigned kl = h->keylen;
  if (kl < KEY_MIN_KEYLEN || kl > KEY_MAX_KEYLEN) return ERR_FILE_CORRUPTED;
  if (h->keynode < 2 || KEY_NODE_HEAD + unsigned{h->keynode} * kl > KEY_BLOCK)
    return ERR_FILE_CORRUPTED;
  if (h->numnode == 0 || h->numnode > KEY_MAX_NODE) return ERR_FILE_CORRUPTED;
  if (h->numlvls == 0 || h->numlvls > h->numnode || (h->keynode >= 4 && h->numlvls > kMaxLevels))
    return ERR_FILE_CORRUPTED;
  if (!link_ok(h, h->root) || !link_ok(h, h->lastnod)) return ERR_FILE_CORRUPTED;
  if (h->unused > h->numnode) return ERR_FILE_CORRUPTED;
  return ERR_NONE;
}

int16_t key_checknode(const str_key_hdr *h, const str_key_node *n) {
  if (!h || !n) return ERR_INVALID_POINTER;
  return n->keycnt > h->keynode ? ERR_FILE_CORRUPTED : ERR_NONE;
}

/*
** The descent: at each level scan the node's entries in order for the first
** one whose key is not less than v and go down its child; at the leaf level
** that entry is the position. A value above every entry ends on the last
** entry of the last leaf with cmp > 0 (i = -1 when the key is empty). With
** rec != 0 the position then moves forward over the entries of value v
** whose record number is below rec, across leaves if need be.
** Results through pn, pi, pcmp only on success; pnode holds the node.
** ERR_FILE_CORRUPTED for a link outside 1..numnode, a node holding more
** entries than keynode, or an empty node below the root.
*/
int16_t key_findnode_h(int16_t hf, const str_key_hdr *h, const void *buf, uint32_t rec,
                       str_key_node *pnode, uint32_t *pn, int16_t *pi, int16_t *pcmp) {
  if (hf <= 0 || !h || !buf || !pnode || !pn || !pi || !pcmp) return ERR_INVALID_POINTER;
  const unsigned kl = h->keylen;
  const unsigned lvls = h->numlvls;
  uint32_t n = h->root;
  int16_t err = get_checked(hf, h, n, pnode);
  if (err != ERR_NONE) return err;

  /* The first nodes on the way down; a node met twice means the child links
  ** form a cycle (the depth is bounded by numlvls anyway). */
  uint32_t path[kMaxLevels];
  path[0] = n;
  unsigned lvl = 1;
  int i = 0;
  int cmp = 1;
  while (lvl <= lvls && i < pnode->keycnt) {
    cmp = entry_cmp(buf, pnode, i, kl);
    if (cmp > 0) {
      ++i;
      continue;
    }
    if (lvl < lvls) {
      n = entry_rec(pnode, i, kl);
      for (unsigned k = 0; k < lvl && k < kMaxLevels; ++k)
        if (path[k] == n) return ERR_FILE_CORRUPTED;
      if (lvl < kMaxLevels) path[lvl] = n;
      if ((err = get_checked(hf, h, n, pnode)) != ERR_NONE) return err;
      i = 0;
    }
    ++lvl;
  }

  if (cmp > 0) {
    /* v lies beyond every entry: the last entry of the last leaf. */
    n = h->lastnod;
    if ((err = get_checked(hf, h, n, pnode)) != ERR_NONE) return err;
    i = pnode->keycnt - 1;
  } else if (lvl <= lvls) {
    /* The scan stopped in an empty node below the root: not a sound tree. */
    return ERR_FILE_CORRUPTED;
  } else if (rec != 0 && cmp == 0) {
    /* Among equal values the entries ascend by record number; the walk
    ** along the leaf chain is bounded by the number of nodes. */
    uint32_t hops = 0;
    for (;;) {
      cmp = entry_cmp(buf, pnode, i, kl);
      if (cmp == 0) {
        uint32_t r = entry_rec(pnode, i, kl);
        cmp = rec > r ? 1 : (rec == r ? 0 : -1);
      }
      if (cmp <= 0) break;
      if (++i < pnode->keycnt) continue;
      uint32_t next = pnode->flink;
      if (next == 0) {
        i = pnode->keycnt - 1;
        break;
      }
      if (++hops > h->numnode) return ERR_FILE_CORRUPTED;
      n = next;
      if ((err = get_checked(hf, h, n, pnode)) != ERR_NONE) return err;
      if (pnode->keycnt == 0) return ERR_FILE_CORRUPTED;
      i = 0;
    }
  }

  *pn = n;
  *pi = static_cast<int16_t>(i);
  *pcmp = static_cast<int16_t>(cmp > 0 ? 1 : (cmp < 0 ? -1 : 0));
  return ERR_NONE;
}

extern "C" {

int16_t key_findnode(int16_t hf, const void *buf, uint32_t rec, str_key_node *pnode, uint32_t *pn,
                     int16_t *pi, int16_t *pcmp) {
  if (hf <= 0 || !buf || !pnode || !pn || !pi || !pcmp) return ERR_INVALID_POINTER;
  auto *h = static_cast<str_key_hdr *>(CLA_MALLOC(KEY_BLOCK));
  int16_t err = h ? key_gethdr(hf, h) : ERR_MEM;
  if (err == ERR_NONE) err = key_checkhdr(h);
  if (err == ERR_NONE) err = key_findnode_h(hf, h, buf, rec, pnode, pn, pi, pcmp);
  if (h) CLA_FREE(h);
  return err;
}

/*
** Moves a position that has fallen off its node (index -1 or keycnt) onto
** the last entry of the left neighbour or the first of the right one.
** ERR_NOT_FOUND at the end of the level; the buffer and index are then as
** they were. A read error leaves the buffer undefined and the index as it was.
*/
int16_t confirm_entry(int16_t hf, str_key_node *pnode, int16_t *pi) {
  if (!pnode || !pi) return ERR_INVALID_POINTER;
  int16_t err = ERR_NONE;
  if (*pi < 0) {
    err = key_prev_node(hf, pnode);
    if (err == ERR_NONE) *pi = static_cast<int16_t>(pnode->keycnt - 1);
  } else if (*pi >= pnode->keycnt) {
    err = key_next_node(hf, pnode);
    if (err == ERR_NONE) *pi = 0;
  }
  return err;
}

/*
** Finds the entry for the value in buf, the record number in *pn (0 = any)
** and the direction bits of action (KEY_FIND_*), and replaces *pn by that
** entry's record number. ERR_NOT_FOUND when the action accepts no entry;
** *pn is written only on success.
*/
int16_t key_find(int16_t hf, const void *buf, uint32_t *pn, int16_t action) {
  if (hf <= 0 || !buf || !pn) return ERR_INVALID_POINTER;
  /* Header and node share one allocation. */
  auto *block = static_cast<uint8_t *>(CLA_MALLOC(2 * KEY_BLOCK));
  if (!block) return ERR_MEM;
  auto *h = reinterpret_cast<str_key_hdr *>(block);
  auto *node = reinterpret_cast<str_key_node *>(block + KEY_BLOCK);

  uint32_t n = 0;
  int16_t i = 0, cmp = 0;
  int16_t err = key_gethdr(hf, h);
  if (err == ERR_NONE) err = key_checkhdr(h);
  if (err == ERR_NONE) err = key_findnode_h(hf, h, buf, *pn, node, &n, &i, &cmp);
  if (err == ERR_NONE && i < 0) err = ERR_NOT_FOUND; /* the key is empty */
  if (err == ERR_NONE) {
    if ((cmp == 0 && (action & KEY_FIND_EQUAL)) || (cmp < 0 && (action & KEY_FIND_GREATER)) ||
        (cmp > 0 && (action & KEY_FIND_LESS))) {
      /* entry i itself */
    } else if (cmp == 0 && action == KEY_FIND_GREATER) {
      ++i;
      if (i >= node->keycnt && node->flink > h->numnode) err = ERR_FILE_CORRUPTED;
      else err = confirm_entry(hf, node, &i);
    } else if (cmp <= 0 && (action & KEY_FIND_LESS)) {
      --i;
      if (i < 0 && node->blink > h->numnode) err = ERR_FILE_CORRUPTED;
      else err = confirm_entry(hf, node, &i);
    } else {
      err = ERR_NOT_FOUND;
    }
  }
  /* A neighbour came from a link: make sure the index lies in it. */
  if (err == ERR_NONE) err = key_checknode(h, node);
  if (err == ERR_NONE && (i < 0 || i >= node->keycnt)) err = ERR_FILE_CORRUPTED;
  if (err == ERR_NONE) *pn = entry_rec(node, i, h->keylen);
  CLA_FREE(block);
  return err;
}

/*
** Stores through pn the record number of the ord-th entry (from 1) in key
** order: down the first children to the first leaf, then along the leaf
** chain. ERR_INVALID_POINTER for ord 0 or above numkent; ERR_NOT_FOUND when
** the chain ends early; ERR_FILE_CORRUPTED for a bad link or node.
*/
int16_t key_order(int16_t hf, uint32_t ord, uint32_t *pn) {
  if (hf <= 0 || !pn) return ERR_INVALID_POINTER;
  auto *block = static_cast<uint8_t *>(CLA_MALLOC(2 * KEY_BLOCK));
  if (!block) return ERR_MEM;
  auto *h = reinterpret_cast<str_key_hdr *>(block);
  auto *node = reinterpret_cast<str_key_node *>(block + KEY_BLOCK);

  int16_t err = key_gethdr(hf, h);
  if (err == ERR_NONE) err = key_checkhdr(h);
  if (err == ERR_NONE && (ord == 0 || ord > h->numkent)) err = ERR_INVALID_POINTER;
  if (err == ERR_NONE) err = get_checked(hf, h, h->root, node);
  for (unsigned lvl = 1; err == ERR_NONE && lvl < h->numlvls; ++lvl) {
    if (node->keycnt == 0) err = ERR_FILE_CORRUPTED;
    else err = get_checked(hf, h, entry_rec(node, 0, h->keylen), node);
  }
  for (uint32_t hops = 0; err == ERR_NONE && node->keycnt < ord;) {
    ord -= node->keycnt;
    uint32_t next = node->flink;
    if (next == 0) err = ERR_NOT_FOUND;
    else if (++hops > h->numnode) err = ERR_FILE_CORRUPTED;
    else err = get_checked(hf, h, next, node);
    /* Only the root may be empty: an empty leaf further on is damage. */
    if (err == ERR_NONE && node->keycnt == 0) err = ERR_FILE_CORRUPTED;
  }
  if (err == ERR_NONE) *pn = entry_rec(node, static_cast<int>(ord - 1), h->keylen);
  CLA_FREE(block);
  return err;
}

} // extern "C"
