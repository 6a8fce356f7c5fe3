/*
** key_insert.cpp: adding one (key value, record number) entry to a key file.
** The entry goes into its leaf; a full node splits, the new node taking the
** lower part and going to the left of the full one, and the split climbs to
** the root, which grows a level. Also the helpers the deletion shares:
** node allocation, separator update and parent-link update.
*/
#include "cla_int.h"

namespace {

inline void put_entry(str_key_node *pnode, int i, unsigned kl, uint32_t rec, const void *key) {
  uint8_t *e = key_entry_at(pnode, i, kl);
  put_u32(e, rec);
  std::memcpy(e + 4, key, kl - 4);
}

/* Puts (rec, key) before entry j of a node with room for one more. */
void put_before(str_key_node *pnode, int j, unsigned kl, uint32_t rec, const void *key) {
  uint8_t *at = key_entry_at(pnode, j, kl);
  std::memmove(at + kl, at, unsigned(pnode->keycnt - j) * kl);
  put_entry(pnode, j, kl, rec, key);
  ++pnode->keycnt;
}

/* Index of the first entry whose relrec is rec; -1 when there is none. */
int find_rec(const str_key_node *pnode, unsigned kl, uint32_t rec) {
  for (int i = 0; i < pnode->keycnt; ++i)
    if (key_entry_rec(pnode, i, kl) == rec) return i;
  return -1;
}

/* For a key without duplicates: does (value v) collide with the entries on
** either side of the insertion point (node in pnode, index i, cmp)? */
int16_t unique_check(int16_t hf, const str_key_hdr *h, const str_key_node *pnode, int i, int cmp,
                     const void *v) {
  const unsigned kl = h->keylen;
  if (i < 0) return ERR_NONE; /* empty key */
  if (key_cmp(v, key_entry_at(pnode, i, kl) + 4, kl - 4) == 0) return ERR_KEYVIOL;
  if (cmp > 0) return ERR_NONE; /* nothing after the last entry */
  if (i > 0) return key_cmp(v, key_entry_at(pnode, i - 1, kl) + 4, kl - 4) == 0 ? ERR_KEYVIOL
                                                                              : ERR_NONE;
  if (pnode->blink == 0) return ERR_NONE;
  auto *prev = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!prev) return ERR_MEM;
  int16_t err = key_getnode_checked(hf, h, pnode->blink, prev);
  if (err == ERR_NONE && prev->keycnt == 0) err = ERR_FILE_CORRUPTED;
  if (err == ERR_NONE &&
      key_cmp(v, key_entry_at(prev, prev->keycnt - 1, kl) + 4, kl - 4) == 0)
    err = ERR_KEYVIOL;
  CLA_FREE(prev);
  return err;
}

/* A value above every entry: walk down the right edge from the root and
** make it the last separator of every inner node on the way, so that it
** arrives in the last leaf (nn, already in hand) with its separators right. */
int16_t raise_right_edge(int16_t hf, const str_key_hdr *h, const void *v, uint32_t lastleaf) {
  if (h->numlvls <= 1) return ERR_NONE;
  const unsigned kl = h->keylen;
  auto *node = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!node) return ERR_MEM;
  uint32_t n = h->root;
  int16_t err = ERR_NONE;
  for (unsigned lvl = 1; err == ERR_NONE && lvl < h->numlvls; ++lvl) {
    err = key_getnode_checked(hf, h, n, node);
    if (err == ERR_NONE && node->keycnt == 0) err = ERR_FILE_CORRUPTED;
    if (err != ERR_NONE) break;
    uint8_t *e = key_entry_at(node, node->keycnt - 1, kl);
    /* A separator that already holds v (an equal value added at the end)
    ** stays as it is on disk: nothing to write. */
    if (key_cmp(e + 4, v, kl - 4) != 0) {
      std::memcpy(e + 4, v, kl - 4);
      err = key_putnode(hf, n, node);
    }
    n = get_u32(e);
  }
  /* The right edge must end in the last leaf. */
  if (err == ERR_NONE && n != lastleaf) err = ERR_FILE_CORRUPTED;
  CLA_FREE(node);
  return err;
}

/*
** A split that climbs takes a new node at every level it reaches, and one
** more for a new root; nodes the free-node chain cannot give come from past
** the end of the file and make it grow. The write that makes the file grow
** goes first, so that a file system that is full refuses the insertion
** before any entry has moved: when such a split will take nodes from the
** end and more than one node in all, the block of the last of them is
** written now (zeros; the split fills it in). One new node alone is the
** split's first write anyway.
*/
int16_t grow_first(int16_t hf, const str_key_hdr *h, const str_key_node *leaf) {
  if (leaf->keycnt < h->keynode) return ERR_NONE; /* no split */
  auto *node = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!node) return ERR_MEM;
  /* The levels that split: the leaf, then every full node above it. */
  unsigned needed = 1;
  uint32_t up = leaf->ulink;
  int16_t err = ERR_NONE;
  for (unsigned climbs = 0; up != 0 && err == ERR_NONE; ++climbs) {
    if (climbs >= h->numlvls) err = ERR_FILE_CORRUPTED;
    else if ((err = key_getnode_checked(hf, h, up, node)) == ERR_NONE) {
      if (node->keycnt < h->keynode) break;
      ++needed;
      up = node->ulink;
    }
  }
  if (err == ERR_NONE && up == 0) ++needed; /* the root splits too */
  /* Nodes the free-node chain gives first. */
  unsigned from_chain = 0;
  for (uint32_t n = h->unused; err == ERR_NONE && n != 0 && from_chain < needed; ++from_chain) {
    if ((err = key_getnode_checked(hf, h, n, node)) == ERR_NONE) n = node->flink;
  }
  const unsigned from_end = needed - from_chain;
  if (err == ERR_NONE && needed > 1 && from_end > 0 && h->numnode + from_end <= KEY_MAX_NODE) {
    std::memset(node, 0, KEY_BLOCK);
    err = key_putnode(hf, h->numnode + from_end, node);
  }
  CLA_FREE(node);
  return err;
}

} // namespace

extern "C" {

/*
** Takes a node for the caller: the head of the free-node chain when there is
** one (its flink becomes the head), else numnode + 1. The node's number goes
** to *prec and pnode gets a zeroed head over the entry bytes the free node
** held; a node past the end of the file is zeroed whole, so no byte of an
** earlier use of the buffer reaches the file.
** Changes unused or numnode in *ph only. ERR_FILE_CORRUPTED for a free
** chain that leads outside the file or into a node in use; ERR_WRITE when
** the file already has the most nodes its offsets can address.
*/
int16_t key_newnode(int16_t hf, str_key_hdr *ph, str_key_node *pnode, uint32_t *prec) {
  if (!ph || !pnode || !prec) return ERR_INVALID_POINTER;
  int16_t err = ERR_NONE;
  uint32_t n = ph->unused;
  if (n != 0) {
    err = key_getnode_checked(hf, ph, n, pnode);
    if (err == ERR_NONE && (pnode->keycnt != 0 || pnode->blink != 0 || pnode->ulink != 0 ||
                            pnode->flink > ph->numnode || pnode->flink == n))
      err = ERR_FILE_CORRUPTED;
    if (err == ERR_NONE) ph->unused = pnode->flink;
  } else if (ph->numnode >= KEY_MAX_NODE) {
    err = ERR_WRITE;
  } else {
    n = ++ph->numnode;
    std::memset(pnode, 0, KEY_BLOCK);
  }
  std::memset(pnode, 0, KEY_NODE_HEAD);
  *prec = n;
  return err;
}

/*
** Sets the parent link of the children named by entries i0..i1-1 of the node
** in pnode (i1 < 0: up to keycnt) to nn: in place where an image holds every
** one of them, else each read and written whole with a buffer of its own.
** Stops at the first error. ERR_FILE_CORRUPTED when the range does not lie
** inside the node.
*/
int16_t key_updatechilds(int16_t hf, const str_key_node *pnode, uint32_t nn, int16_t kl,
                         int16_t i0, int16_t i1) {
  if (!pnode) return ERR_INVALID_POINTER;
  if (i1 < 0) i1 = pnode->keycnt;
  if (kl < static_cast<int16_t>(KEY_MIN_KEYLEN) || i0 < 0 ||
      KEY_NODE_HEAD + unsigned(i1) * unsigned(kl) > KEY_BLOCK)
    return ERR_FILE_CORRUPTED;
  if (i0 >= i1) return ERR_NONE;
  /* Where a rebuild's image holds the children, each one's parent link is
  ** set where it lies: a split of a node above the leaves moves half its
  ** children, which lie anywhere in a large image, and copying each whole
  ** out and back would wait for all of its bytes in turn. A child the
  ** image does not hold is read and written whole. */
  uint8_t *at[256];
  bool all_held = true;
  for (int i = i0; i < i1; ++i) {
    const uint32_t c = key_entry_rec(pnode, i, unsigned(kl));
    at[i] = c != 0 && c <= KEY_MAX_NODE ? key_mem_at(hf, c << 9, KEY_BLOCK) : nullptr;
    all_held = all_held && at[i];
  }
  if (all_held) {
    for (int i = i0; i < i1; ++i) reinterpret_cast<str_key_node *>(at[i])->ulink = nn;
    return ERR_NONE;
  }
  auto *child = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!child) return ERR_MEM;
  int16_t err = ERR_NONE;
  for (int i = i0; err == ERR_NONE && i < i1; ++i) {
    uint32_t c = key_entry_rec(pnode, i, unsigned(kl));
    err = key_getnode(hf, c, child);
    if (err == ERR_NONE && child->ulink != nn) {
      child->ulink = nn;
      err = key_putnode(hf, c, child);
    }
  }
  CLA_FREE(child);
  return err;
}

/*
** The node in pnode, number rec, has a new largest value buf: rewrite its
** parent's entry for it, and climb on while that entry was the parent's last.
** pnode is used as the climb's buffer and ends up holding the last node
** read. ERR_NOT_FOUND when a parent lacks the entry for its child;
** ERR_FILE_CORRUPTED for a climb longer than the tree is deep.
*/
int16_t key_change(int16_t hf, const str_key_hdr *ph, str_key_node *pnode, uint32_t rec,
                   const void *buf) {
  if (!ph || !pnode || !buf) return ERR_INVALID_POINTER;
  const unsigned kl = ph->keylen;
  for (unsigned climbs = 0; pnode->ulink != 0; ++climbs) {
    if (climbs >= ph->numlvls) return ERR_FILE_CORRUPTED;
    uint32_t p = pnode->ulink;
    int16_t err = key_getnode_checked(hf, ph, p, pnode);
    if (err != ERR_NONE) return err;
    int i = find_rec(pnode, kl, rec);
    if (i < 0) return ERR_NOT_FOUND;
    /* An entry that holds the value already (the new last value equals the
    ** old one, as among duplicates) is not written again. */
    uint8_t *e = key_entry_at(pnode, i, kl) + 4;
    if (key_cmp(e, buf, kl - 4) != 0) {
      std::memcpy(e, buf, kl - 4);
      if ((err = key_putnode(hf, p, pnode)) != ERR_NONE) return err;
    }
    if (i != pnode->keycnt - 1) break;
    rec = p;
  }
  return ERR_NONE;
}

/*
** Inserts the context's entry (rec, buf) into the node in pnode (number nn,
** level lvl) before the entry whose relrec is nextrec (0: at the end). A full
** node of K entries splits: the first K/2 + 1 of the K + 1 entries go to a
** new node on its left, the rest stay; the new node's entry then goes into
** the parent before the full node's, level by level; a split root gets a new
** root above it. buf ends up holding the last separator passed up.
** Nodes are written new root first (when the root splits), then the new
** node, then the full one, then the new node's left neighbour, then its
** children's parent links: a write that makes the file grow comes before
** the writes that move entries out of the full node. ERR_FILE_CORRUPTED for a
** parent that lacks the entry of its child or a climb past the root;
** ERR_READ when no node can be had for a new root.
*/
int16_t key_insbefore(str_descr_insert *pins) {
  if (!pins || !pins->ph || !pins->pnode || !pins->buf) return ERR_INVALID_POINTER;
  str_key_hdr *h = pins->ph;
  str_key_node *node = pins->pnode;
  const unsigned kl = h->keylen;
  const int k = h->keynode;
  const int lo = k / 2 + 1; /* entries of the new left node */
  if (pins->lvl < 1 || pins->lvl > static_cast<int16_t>(h->numlvls)) return ERR_INVALID_POINTER;
  str_key_node *left = nullptr, *root = nullptr;
  int16_t err = ERR_NONE;

  for (;;) {
    int j = pins->nextrec ? find_rec(node, kl, pins->nextrec) : node->keycnt;
    if (j < 0) {
      err = ERR_FILE_CORRUPTED;
      break;
    }
    if (node->keycnt < k) {
      put_before(node, j, kl, pins->rec, pins->buf);
      err = key_putnode(pins->hf, pins->nn, node);
      break;
    }

    /* Split. The root has no neighbours and no parent; any other node has
    ** a parent. Checked before anything is written. */
    if (pins->lvl == 1 ? (node->blink != 0 || node->flink != 0 || node->ulink != 0)
                       : node->ulink == 0) {
      err = ERR_FILE_CORRUPTED;
      break;
    }
    /* Bytes past a node's last entry go to disk as they are: start them at
    ** zero rather than at whatever the heap held. */
    if (!left && !(left = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK)))) {
      err = ERR_MEM;
      break;
    }
    std::memset(left, 0, KEY_BLOCK);
    uint32_t m = 0;
    if ((err = key_newnode(pins->hf, h, left, &m)) != ERR_NONE) break;
    left->keycnt = static_cast<uint8_t>(lo);
    left->blink = node->blink;
    left->ulink = node->ulink;
    left->flink = pins->nn;
    node->blink = m;
    /* Lay out the K + 1 entries: old[0..j-1], new, old[j..K-1]; the first
    ** lo go left, the rest stay at the front of the full node. */
    if (j < lo) {
      std::memcpy(key_entry_at(left, 0, kl), key_entry_at(node, 0, kl), unsigned(j) * kl);
      put_entry(left, j, kl, pins->rec, pins->buf);
      std::memcpy(key_entry_at(left, j + 1, kl), key_entry_at(node, j, kl),
                  unsigned(lo - 1 - j) * kl);
      std::memmove(key_entry_at(node, 0, kl), key_entry_at(node, lo - 1, kl),
                   unsigned(k - lo + 1) * kl);
    } else {
      std::memcpy(key_entry_at(left, 0, kl), key_entry_at(node, 0, kl), unsigned(lo) * kl);
      std::memmove(key_entry_at(node, 0, kl), key_entry_at(node, lo, kl), unsigned(j - lo) * kl);
      std::memmove(key_entry_at(node, j - lo + 1, kl), key_entry_at(node, j, kl),
                   unsigned(k - j) * kl);
      put_entry(node, j - lo, kl, pins->rec, pins->buf);
    }
    node->keycnt = static_cast<uint8_t>(k + 1 - lo);

    if (pins->lvl == 1) {
      /* The root split: a new root over the two halves, taken before
      ** anything is written and written first, so that the write that makes
      ** the file grow comes before the ones that move entries. Both halves
      ** name it as their parent from the start. */
      if (!(root = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK)))) {
        err = ERR_MEM;
        break;
      }
      std::memset(root, 0, KEY_BLOCK);
      uint32_t r = 0;
      if (key_newnode(pins->hf, h, root, &r) != ERR_NONE) {
        err = ERR_READ;
        break;
      }
      root->keycnt = 2;
      std::memcpy(key_entry_at(root, 0, kl), key_entry_at(left, lo - 1, kl), kl);
      std::memcpy(key_entry_at(root, 1, kl), key_entry_at(node, node->keycnt - 1, kl), kl);
      put_u32(key_entry_at(root, 0, kl), m);
      put_u32(key_entry_at(root, 1, kl), pins->nn);
      left->ulink = node->ulink = r;
      h->root = r;
      ++h->numlvls;
      if ((err = key_putnode(pins->hf, r, root)) != ERR_NONE) break;
    }
    /* The new node first: when it lies past the end of the file, a write
    ** that cannot grow the file fails before any entry has left the full
    ** node. */
    if ((err = key_putnode(pins->hf, m, left)) != ERR_NONE) break;
    if ((err = key_putnode(pins->hf, pins->nn, node)) != ERR_NONE) break;
    if (left->blink != 0) {
      /* The left neighbour now links to the new node; node's buffer is
      ** free until the parent is read into it. */
      uint32_t lb = left->blink;
      if ((err = key_getnode_checked(pins->hf, h, lb, node)) != ERR_NONE) break;
      node->flink = m;
      if ((err = key_putnode(pins->hf, lb, node)) != ERR_NONE) break;
    }
    /* Below the leaves' level the new node's children name it as parent;
    ** the level count already includes a new root. */
    if (pins->lvl + (pins->lvl == 1 ? 1 : 0) < static_cast<int16_t>(h->numlvls) &&
        (err = key_updatechilds(pins->hf, left, m, static_cast<int16_t>(kl), 0, -1)) != ERR_NONE)
      break;
    /* The entry for the new node goes into the parent, before the full
    ** node's own entry, whose value has not changed. */
    std::memcpy(pins->buf, key_entry_at(left, lo - 1, kl) + 4, kl - 4);
    if (pins->lvl == 1) break; /* the root split: done */
    pins->rec = m;
    pins->nextrec = pins->nn;
    --pins->lvl;
    pins->nn = left->ulink;
    if ((err = key_getnode_checked(pins->hf, h, pins->nn, node)) != ERR_NONE) break;
  }
  if (root) CLA_FREE(root);
  if (left) CLA_FREE(left);
  return err;
}

} // extern "C"

namespace {

/*
** The insertion proper, once the position of the new pair is known: leaf
** nn in node, entry i, cmp as the search gave them (cmp < 0: before entry
** i; cmp > 0: after the last entry). Checks a key without duplicates, sets
** keybof / keyeof, makes a climbing split grow the file first, raises the
** right edge, inserts, and counts the entry in *h (which the caller
** writes). With `in_image` node is the leaf itself where the rebuild's
** image holds it, with room for the entry: it is put there, the very bytes
** the leaf's write would have carried.
*/
int16_t insert_at(int16_t hf, str_key_hdr *h, str_key_node *node, uint32_t nn, int16_t i,
                  int16_t cmp, void *buf, uint32_t rec, bool in_image, bool unique = false) {
  int16_t err = ERR_NONE;
  if (unique || !(h->keytyp & KEY_DUPSW)) err = unique_check(hf, h, node, i, cmp, buf);
  if (err != ERR_NONE) return err;
  const unsigned kl = h->keylen;
  uint32_t nextrec = cmp < 0 ? key_entry_rec(node, i, kl) : 0;
  /* The entry to insert before is named by its record number; a leaf that
  ** holds that number twice (two entries for one record, which no table
  ** makes) would put the new entry before the wrong one. */
  if (cmp < 0 && find_rec(node, kl, nextrec) != i) return ERR_FILE_CORRUPTED;
  if (i < 0 || h->keybof == 0 || (cmp < 0 && nextrec == h->keybof)) h->keybof = rec;
  err = grow_first(hf, h, node);
  if (err == ERR_NONE && cmp > 0) {
    h->keyeof = rec;
    err = raise_right_edge(hf, h, buf, nn);
  }
  if (err == ERR_NONE && in_image) {
    put_before(node, cmp < 0 ? i : node->keycnt, kl, rec, buf);
  } else if (err == ERR_NONE) {
    str_descr_insert ins{hf, static_cast<int16_t>(h->numlvls), h, node, nn, rec, buf, nextrec};
    err = key_insbefore(&ins);
  }
  if (err == ERR_NONE) ++h->numkent;
  return err;
}

/* Node n of the tree the rebuild is making, checked: where its image holds
** the node, *pat points there; otherwise it is read into buf and *pat is
** buf. */
int16_t build_node(int16_t hf, const str_key_hdr *h, uint32_t n, str_key_node *buf, str_key_node **pat) {
  uint8_t *in = key_link_ok(h, n) ? key_mem_at(hf, n * KEY_BLOCK, KEY_BLOCK) : nullptr;
  if (!in) {
    *pat = buf;
    return key_getnode_checked(hf, h, n, buf);
  }
  *pat = reinterpret_cast<str_key_node *>(in);
  return key_checknode(h, *pat);
}

} // namespace

extern "C" {

/*
** Inserts the entry (value in buf, record number rec). ERR_UNDEFINED when
** this very pair is present; ERR_KEYVIOL when the key forbids duplicates
** and the value is present; ERR_INVALID_POINTER for a null value or record
** number 0. buf serves as working storage and holds a separator afterwards.
** The header is written once, at the end, only when everything succeeded;
** a failure after some nodes were written puts them back as they were
** (ERR_UNDO_FAIL when that fails too), so the file is unchanged.
*/
int16_t key_insert(int16_t hf, void *buf, uint32_t rec) { return key_insert_new(hf, buf, rec, false); }

} // extern "C"

/*
** key_insert for the entry of a record the table is adding. With `unique`
** (the table's key section admits no duplicate value) a value already
** present is ERR_KEYVIOL whatever the key file's own type bits say, and so
** is the very pair (value, rec), which only a damaged key holds: the one
** search of the insertion then serves as the table's uniqueness check, and
** the refusal comes before the key file changes.
*/
int16_t key_insert_new(int16_t hf, void *buf, uint32_t rec, bool unique) {
  if (hf <= 0 || !buf || rec == 0) return ERR_INVALID_POINTER;
  auto *block = static_cast<uint8_t *>(CLA_MALLOC(2 * KEY_BLOCK));
  if (!block) return ERR_MEM;
  auto *h = reinterpret_cast<str_key_hdr *>(block);
  auto *node = reinterpret_cast<str_key_node *>(block + KEY_BLOCK);

  uint32_t nn = 0;
  int16_t i = 0, cmp = 0;
  cla_undo *undo = nullptr;
  int16_t err = cla_undo_begin(&undo);
  if (err == ERR_NONE) err = key_hdr_findnode(hf, h, buf, rec, node, &nn, &i, &cmp);
  if (err == ERR_NONE && cmp == 0) err = unique ? ERR_KEYVIOL : ERR_UNDEFINED;
  if (err == ERR_NONE) err = insert_at(hf, h, node, nn, i, cmp, buf, rec, false, unique);
  if (err == ERR_NONE) err = key_puthdr_fields(hf, h);
  err = cla_undo_end(undo, err);
  CLA_FREE(block);
  return err;
}

/*
** The rebuild's insertion: as key_insert, write for write, into a tree the
** rebuild makes itself from an empty key, with two things known that
** key_insert must find out. The header is the caller's (*h, read once and
** written once at the end, where key_insert reads and writes it for every
** entry). And rec lies above every record number in the key (the rebuild
** goes in record order), so the new pair goes after every entry of its
** value: in a tree that is in order, the first entry whose value is above
** it, found by binary search in each node on the way down, which is the
** position key_insert's search ends on. With `from` not 0 the search
** starts at that node, on level from_lvl, which the caller knows to lie on
** the value's way (the rebuild looked it up ahead and no node above it has
** changed since); a value above every entry of a node other than the root
** shows that it does not, and the search starts again at the root. On
** failure *h may hold part of the change; the caller puts back what it held.
*/
int16_t key_build_insert(int16_t hf, str_key_hdr *h, str_key_node *node, void *buf, uint32_t rec, uint32_t from,
                         unsigned from_lvl) {
  const unsigned kl = h->keylen;
  bool hinted = from != 0 && from_lvl >= 1 && from_lvl <= h->numlvls;
  uint32_t n = hinted ? from : h->root;
  int i = 0;
  int16_t cmp = 1;
  /* Nodes are used where the build's image holds them, without a copy; a
  ** node the image does not hold is read into the node buffer. */
  str_key_node *at = node;
  int16_t err = ERR_NONE;
  for (unsigned lvl = hinted ? from_lvl : 1;; ++lvl) {
    if ((err = build_node(hf, h, n, node, &at)) != ERR_NONE) break;
    i = key_upper_by_value(at, kl, buf);
    if (i == at->keycnt && hinted && lvl > 1) { /* not the value's way after all */
      hinted = false;
      n = h->root;
      lvl = 0;
      continue;
    }
    if (i == at->keycnt) break; /* above every entry */
    if (lvl >= h->numlvls) {
      cmp = -1;
      break;
    }
    n = key_entry_rec(at, i, kl);
  }
  if (err == ERR_NONE && cmp > 0) {
    n = h->lastnod;
    err = build_node(hf, h, n, node, &at);
    i = at->keycnt - 1;
  }
  if (err != ERR_NONE) return err;
  /* A leaf with room changes where it lies; one that splits, or that the
  ** image does not hold, goes through its copy and the ordinary insertion. */
  if (at != node && at->keycnt >= h->keynode) {
    std::memcpy(node, at, KEY_BLOCK);
    at = node;
  }
  return insert_at(hf, h, at, n, static_cast<int16_t>(i), cmp, buf, rec, at != node);
}
