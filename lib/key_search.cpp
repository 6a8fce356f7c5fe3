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

inline int entry_cmp(const void *v, const str_key_node *pnode, int i, unsigned kl) {
  return key_cmp(v, key_entry_at(pnode, i, kl) + 4, kl - 4);
}

/* (v, rec) against leaf entry i: by value, then by record number. */
inline int pair_cmp(const void *v, uint32_t rec, const str_key_node *pnode, int i, unsigned kl) {
  int c = entry_cmp(v, pnode, i, kl);
  if (c != 0) return c;
  uint32_t r = key_entry_rec(pnode, i, kl);
  return rec > r ? 1 : (rec == r ? 0 : -1);
}

/* One step along the leaf chain to node next, which must be a node of the
** file and not empty; more steps than the file has nodes mean a cycle. */
int16_t chain_step(int16_t hf, const str_key_hdr *h, uint32_t next, uint32_t *hops,
                   str_key_node *pnode) {
  if (++*hops > h->numnode) return ERR_FILE_CORRUPTED;
  int16_t err = key_getnode_checked(hf, h, next, pnode);
  if (err == ERR_NONE && pnode->keycnt == 0) err = ERR_FILE_CORRUPTED;
  return err;
}

/* Where a walk along the leaf chain stands: node n (in the node buffer),
** entry i, the steps taken so far, and the node the next step goes to. */
struct Walk {
  uint32_t n;
  int i;
  uint32_t hops;
  uint32_t next;
  bool passed = false; /* an entry of value v was passed; `last` is its record */
  uint32_t last = 0;
};

/*
** The forward walk over the entries of value v: from entry w.i of node w.n
** (in pnode) to the first entry not smaller than (v, rec), or to the last
** entry of the chain with cmp > 0. *pdone is false when the walk would take
** a step beyond max_hops; w.next is then the node that step goes to.
*/
int16_t walk_forward(int16_t hf, const str_key_hdr *h, const void *v, uint32_t rec,
                     str_key_node *pnode, Walk *w, uint32_t max_hops, int *pcmp, bool *pdone) {
  const unsigned kl = h->keylen;
  for (;;) {
    /* Every entry passed must hold v with a higher record number than the
    ** one before: a chain that loops back, or leaves out of order, show up
    ** at once instead of after numnode reads. */
    int cmp = entry_cmp(v, pnode, w->i, kl);
    if (cmp > 0) return ERR_FILE_CORRUPTED;
    if (cmp == 0) {
      uint32_t r = key_entry_rec(pnode, w->i, kl);
      if (w->passed && r <= w->last) return ERR_FILE_CORRUPTED;
      w->passed = true;
      w->last = r;
      cmp = rec > r ? 1 : (rec == r ? 0 : -1);
    }
    if (cmp <= 0) {
      *pcmp = cmp;
      *pdone = true;
      return ERR_NONE;
    }
    if (++w->i < pnode->keycnt) continue;
    uint32_t next = pnode->flink;
    if (next == 0) {
      w->i = pnode->keycnt - 1;
      *pcmp = 1;
      *pdone = true;
      return ERR_NONE;
    }
    if (w->hops >= max_hops) {
      w->next = next;
      *pdone = false;
      return ERR_NONE;
    }
    int16_t err = chain_step(hf, h, next, &w->hops, pnode);
    if (err != ERR_NONE) return err;
    w->n = next;
    w->i = 0;
  }
}

/* A descent towards (v, rec) that meets something a sound tree cannot hold
** gives up with this; the caller then walks the chain as it is. */
constexpr int16_t kGiveUp = ERR_FILE_CORRUPTED;

/* The node reads one descent for a pair may spend. A sound tree of L levels
** needs about L + 7 L^2 / 2; a damaged header may claim millions of levels,
** and the walk that takes over is bounded by the number of nodes anyway. */
struct Budget {
  uint32_t left;
  bool take() { return left == 0 ? false : (--left, true); }
};

/* Reads node c into pnode, a node below the root on the way to a leaf. */
int16_t get_inner(int16_t hf, const str_key_hdr *h, uint32_t c, str_key_node *pnode, Budget *b) {
  if (!b->take()) return kGiveUp;
  int16_t err = key_getnode_checked(hf, h, c, pnode);
  if (err == ERR_NONE && pnode->keycnt == 0) err = kGiveUp;
  return err;
}

/* Compares (v, rec) with the last leaf entry below node c of level lvl,
** following the last entries down (aux is the buffer for the way). */
int16_t last_below(int16_t hf, const str_key_hdr *h, const void *v, uint32_t rec, uint32_t c,
                   unsigned lvl, str_key_node *aux, Budget *b, int *pcmp) {
  const unsigned kl = h->keylen;
  for (;; ++lvl) {
    int16_t err = get_inner(hf, h, c, aux, b);
    if (err != ERR_NONE) return err;
    int last = aux->keycnt - 1;
    if (lvl >= h->numlvls) {
      *pcmp = pair_cmp(v, rec, aux, last, kl);
      return ERR_NONE;
    }
    c = key_entry_rec(aux, last, kl);
  }
}

/*
** The position of (v, rec) found by a descent that orders by pairs. An inner
** entry holds only the largest value below its child, so a child whose value
** is below v holds nothing for the target and one whose value is above v
** holds the target if no earlier child does. Over a run of children whose
** value is v, the last entries below them ascend by record number; the
** target lies below the first child whose last entry is not smaller than
** (v, rec), found by binary search, reading each probed child's rightmost
** path. The leaf reached gives the first entry not smaller than (v, rec).
**
** The descent only proposes the position; it is then proved: the entry is
** not smaller than (v, rec) and the entry before it in chain order (in this
** leaf, or the last of the left neighbour whose flink names this leaf) is
** smaller. In a leaf chain that ascends, exactly one position has both
** properties, and it is the one the forward walk ends on; likewise a last
** leaf (no flink) whose last entry is smaller than (v, rec) is where the
** walk ends with cmp > 0. Anything else gives kGiveUp.
*/
int16_t pair_descent(int16_t hf, const str_key_hdr *h, const void *v, uint32_t rec,
                     str_key_node *pnode, str_key_node *aux, uint32_t *pn, int *pi, int *pcmp) {
  const unsigned kl = h->keylen;
  const unsigned lvls = h->numlvls;
  Budget b{2 * h->numnode + 16};
  uint32_t path[kMaxLevels];
  uint32_t n = h->root;
  bool beyond = false; /* (v, rec) lies above every entry */
  for (unsigned lvl = 1;; ++lvl) {
    int16_t err = get_inner(hf, h, n, pnode, &b);
    if (err != ERR_NONE) return err;
    const int k = pnode->keycnt;
    if (lvl < kMaxLevels) path[lvl - 1] = n;
    if (lvl >= lvls) {
      int i = 0;
      while (i < k && pair_cmp(v, rec, pnode, i, kl) > 0) ++i;
      if (i == k) {
        if (lvl > 1) return kGiveUp; /* its parent promised more */
        beyond = true;
        break;
      }
      *pn = n;
      *pi = i;
      *pcmp = pair_cmp(v, rec, pnode, i, kl);
      break;
    }
    int lo = 0;
    while (lo < k && entry_cmp(v, pnode, lo, kl) > 0) ++lo;
    int hi = lo;
    while (hi < k && entry_cmp(v, pnode, hi, kl) == 0) ++hi;
    /* Children lo..hi-1 end in value v: the first whose last entry is not
    ** smaller than (v, rec); none of them: child hi, ending above v. */
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      int c = 0;
      err = last_below(hf, h, v, rec, key_entry_rec(pnode, mid, kl), lvl + 1, aux, &b, &c);
      if (err != ERR_NONE) return err;
      if (c <= 0) hi = mid;
      else lo = mid + 1;
    }
    if (lo == k) {
      if (lvl > 1) return kGiveUp;
      beyond = true;
      break;
    }
    n = key_entry_rec(pnode, lo, kl);
    for (unsigned s = 0; s < lvl && s < kMaxLevels; ++s)
      if (path[s] == n) return kGiveUp;
  }

  int16_t err = ERR_NONE;
  if (beyond) {
    n = h->lastnod;
    if ((err = get_inner(hf, h, n, pnode, &b)) != ERR_NONE) return err;
    if (pnode->flink != 0 || pair_cmp(v, rec, pnode, pnode->keycnt - 1, kl) <= 0) return kGiveUp;
    *pn = n;
    *pi = pnode->keycnt - 1;
    *pcmp = 1;
    return ERR_NONE;
  }
  if (*pi > 0) return ERR_NONE; /* entries 0..i-1 of the leaf were smaller */
  if (pnode->blink == 0) return kGiveUp; /* the walk began further left */
  if ((err = get_inner(hf, h, pnode->blink, aux, &b)) != ERR_NONE) return err;
  if (aux->flink != *pn || pair_cmp(v, rec, aux, aux->keycnt - 1, kl) <= 0) return kGiveUp;
  return ERR_NONE;
}

/* How many steps to a further leaf the walk takes before a long run of
** equal values is crossed by a descent instead: about what the descent
** itself costs at the least (a read per level, and one for the proof), so
** that a run of a few leaves is never dearer than walking it was. */
inline uint32_t walk_hops(const str_key_hdr *h) { return uint32_t{h->numlvls} + 1; }

} // namespace

int16_t key_getnode_checked(int16_t hf, const str_key_hdr *h, uint32_t n, str_key_node *pnode) {
  if (!key_link_ok(h, n)) return ERR_FILE_CORRUPTED;
  int16_t err = key_getnode(hf, n, pnode);
  if (err == ERR_NONE) err = key_checknode(h, pnode);
  return err;
}

int16_t key_node_ref(int16_t hf, const str_key_hdr *h, uint32_t n, str_key_node *buf, const str_key_node **pat) {
  if (!key_link_ok(h, n)) return ERR_FILE_CORRUPTED;
  const uint8_t *in = hf > 0 && n <= KEY_MAX_NODE ? cla_txn_page(hf, n << 9, nullptr) : nullptr;
  if (!in) {
    *pat = buf;
    return key_getnode_checked(hf, h, n, buf);
  }
  /* The search inside the node reads a line at a time, each chosen by the
  ** one before: ask for the whole node at once, so that lines the cache does
  ** not hold come in together rather than one after another. */
  for (unsigned at = 0; at < KEY_BLOCK; at += 64) __builtin_prefetch(in + at);
  *pat = reinterpret_cast<const str_key_node *>(in);
  return key_checknode(h, *pat);
}

int16_t key_hdr_findnode(int16_t hf, str_key_hdr *h, const void *buf, uint32_t rec,
                         str_key_node *pnode, uint32_t *pn, int16_t *pi, int16_t *pcmp) {
  int16_t err = key_gethdr(hf, h);
  if (err == ERR_NONE) err = key_checkhdr(h);
  if (err == ERR_NONE) err = key_findnode_h(hf, h, buf, rec, pnode, pn, pi, pcmp);
  return err;
}

int16_t key_checkhdr(const str_key_hdr *h) {
  if (!h) return ERR_INVALID_POINTER;
  unsigned kl = h->keylen;
  if (kl < KEY_MIN_KEYLEN || kl > KEY_MAX_KEYLEN) return ERR_FILE_CORRUPTED;
  if (h->keynode < 2 || KEY_NODE_HEAD + unsigned{h->keynode} * kl > KEY_BLOCK)
    return ERR_FILE_CORRUPTED;
  if (h->numnode == 0 || h->numnode > KEY_MAX_NODE) return ERR_FILE_CORRUPTED;
  if (h->numlvls == 0 || h->numlvls > h->numnode || (h->keynode >= 4 && h->numlvls > kMaxLevels))
    return ERR_FILE_CORRUPTED;
  if (!key_link_ok(h, h->root) || !key_link_ok(h, h->lastnod)) return ERR_FILE_CORRUPTED;
  if (h->unused > h->numnode) return ERR_FILE_CORRUPTED;
  return ERR_NONE;
}

int16_t key_checknode(const str_key_hdr *h, const str_key_node *n) {
  if (!h || !n) return ERR_INVALID_POINTER;
  return n->keycnt > h->keynode ? ERR_FILE_CORRUPTED : ERR_NONE;
}

/*
** The descent: at each level find the node's first entry whose key is not
** less than v and go down its child; at the leaf level that entry is the
** position. A value above every entry ends on the last entry of the last
** leaf with cmp > 0 (i = -1 when the key is empty). With rec != 0 the
** position then moves forward over the entries of value v whose record
** number is below rec, across leaves if need be (a long run is crossed by a
** second descent, see pair_descent).
** The nodes above the leaf are only read on the way: they are used where
** the write set holds them, and only the leaf is copied into pnode.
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
  const str_key_node *at = pnode;
  int16_t err = lvls > 1 ? key_node_ref(hf, h, n, pnode, &at) : key_getnode_checked(hf, h, n, pnode);
  if (err != ERR_NONE) return err;

  /* The first nodes on the way down; a node met twice means the child links
  ** form a cycle (the depth is bounded by numlvls anyway). */
  uint32_t path[kMaxLevels];
  path[0] = n;
  int i = 0;
  int cmp = 1;
  for (unsigned lvl = 1;; ++lvl) {
    const int k = at->keycnt;
    /* Only the root may be empty (an empty key). */
    if (k == 0 && lvl > 1) return ERR_FILE_CORRUPTED;
    /* In a node in order, the first entry not below v; the halving does not
    ** branch on the comparison. */
    i = key_lower_by_value(at, kl, buf);
    if (i == k) {
      cmp = 1; /* above every entry of the node */
      break;
    }
    cmp = entry_cmp(buf, at, i, kl);
    if (lvl >= lvls) break;
    n = key_entry_rec(at, i, kl);
    for (unsigned s = 0; s < lvl && s < kMaxLevels; ++s)
      if (path[s] == n) return ERR_FILE_CORRUPTED;
    if (lvl < kMaxLevels) path[lvl] = n;
    /* The leaf is the caller's copy; the nodes above it are only looked at. */
    err = lvl + 1 < lvls ? key_node_ref(hf, h, n, pnode, &at) : key_getnode_checked(hf, h, n, pnode);
    if (lvl + 1 >= lvls) at = pnode;
    if (err != ERR_NONE) return err;
  }

  if (cmp > 0) {
    /* v lies beyond every entry: the last entry of the last leaf. */
    n = h->lastnod;
    if ((err = key_getnode_checked(hf, h, n, pnode)) != ERR_NONE) return err;
    i = pnode->keycnt - 1;
  } else if (rec != 0 && cmp == 0) {
    /* Among equal values the entries ascend by record number. A short run
    ** is walked along the leaf chain; a longer one is crossed by a descent
    ** ordered by pairs, which ends on the same position in a logarithmic
    ** number of reads. When that descent meets damage, or memory is short,
    ** the walk goes on from where it stopped; it is bounded by the number
    ** of nodes, so the result is then exactly that of walking the chain. */
    Walk w{n, i, 0, 0};
    bool done = false;
    int c = 1;
    if ((err = walk_forward(hf, h, buf, rec, pnode, &w, walk_hops(h), &c, &done)) != ERR_NONE)
      return err;
    if (!done) {
      uint32_t jn = 0;
      int ji = 0, jc = 0;
      auto *aux = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
      err = aux ? pair_descent(hf, h, buf, rec, pnode, aux, &jn, &ji, &jc) : ERR_MEM;
      if (aux) CLA_FREE(aux);
      if (err == ERR_NONE) {
        w.n = jn;
        w.i = ji;
        c = jc;
      } else if (err == kGiveUp || err == ERR_MEM) {
        if ((err = chain_step(hf, h, w.next, &w.hops, pnode)) != ERR_NONE) return err;
        w.n = w.next;
        w.i = 0;
        err = walk_forward(hf, h, buf, rec, pnode, &w, UINT32_MAX, &c, &done);
        if (err != ERR_NONE) return err;
      } else {
        return err;
      }
    }
    n = w.n;
    i = w.i;
    cmp = c;
  }

  *pn = n;
  *pi = static_cast<int16_t>(i);
  *pcmp = static_cast<int16_t>(cmp > 0 ? 1 : (cmp < 0 ? -1 : 0));
  return ERR_NONE;
}

namespace {

/*
** key_find over caller's buffers: h for the header, node for the node; on
** success also the chosen entry's node number and index (*pnn, *pi), with
** that node in `node`.
*/
int16_t find_entry(int16_t hf, str_key_hdr *h, str_key_node *node, const void *buf, uint32_t *pn,
                   int16_t action, uint32_t *pnn, int16_t *pi) {
  uint32_t n = 0;
  int16_t i = 0, cmp = 0;
  int16_t err = key_hdr_findnode(hf, h, buf, *pn, node, &n, &i, &cmp);
  if (err == ERR_NONE && i < 0) err = ERR_NOT_FOUND; /* the key is empty */
  if (err == ERR_NONE) {
    if ((cmp == 0 && (action & KEY_FIND_EQUAL)) || (cmp < 0 && (action & KEY_FIND_GREATER)) ||
        (cmp > 0 && (action & KEY_FIND_LESS))) {
      /* entry i itself */
    } else if (cmp == 0 && action == KEY_FIND_GREATER) {
      ++i;
      if (i >= node->keycnt) {
        if (node->flink > h->numnode) err = ERR_FILE_CORRUPTED;
        else n = node->flink;
      }
      if (err == ERR_NONE) err = confirm_entry(hf, node, &i);
    } else if (cmp <= 0 && (action & KEY_FIND_LESS)) {
      --i;
      if (i < 0) {
        if (node->blink > h->numnode) err = ERR_FILE_CORRUPTED;
        else n = node->blink;
      }
      if (err == ERR_NONE) err = confirm_entry(hf, node, &i);
    } else {
      err = ERR_NOT_FOUND;
    }
  }
  /* A neighbour came from a link: make sure the index lies in it. */
  if (err == ERR_NONE) err = key_checknode(h, node);
  if (err == ERR_NONE && (i < 0 || i >= node->keycnt)) err = ERR_FILE_CORRUPTED;
  if (err == ERR_NONE) {
    *pn = key_entry_rec(node, i, h->keylen);
    *pnn = n;
    *pi = i;
  }
  return err;
}

} // namespace

extern "C" {

int16_t key_findnode(int16_t hf, const void *buf, uint32_t rec, str_key_node *pnode, uint32_t *pn,
                     int16_t *pi, int16_t *pcmp) {
  if (hf <= 0 || !buf || !pnode || !pn || !pi || !pcmp) return ERR_INVALID_POINTER;
  auto *h = static_cast<str_key_hdr *>(CLA_MALLOC(KEY_BLOCK));
  int16_t err = h ? key_hdr_findnode(hf, h, buf, rec, pnode, pn, pi, pcmp) : ERR_MEM;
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
  uint32_t n = 0;
  int16_t i = 0;
  int16_t err = find_entry(hf, reinterpret_cast<str_key_hdr *>(block),
                           reinterpret_cast<str_key_node *>(block + KEY_BLOCK), buf, pn, action,
                           &n, &i);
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
  if (err == ERR_NONE) err = key_getnode_checked(hf, h, h->root, node);
  for (unsigned lvl = 1; err == ERR_NONE && lvl < h->numlvls; ++lvl) {
    if (node->keycnt == 0) err = ERR_FILE_CORRUPTED;
    else err = key_getnode_checked(hf, h, key_entry_rec(node, 0, h->keylen), node);
  }
  /* Along the leaf chain each node's first entry must follow the last
  ** entry of the node before in key order, so a chain that loops back ends
  ** at once instead of after numnode reads. */
  uint8_t last[KEY_MAX_KEYLEN];
  const unsigned kl = err == ERR_NONE ? h->keylen : 0;
  for (uint32_t hops = 0; err == ERR_NONE && node->keycnt < ord;) {
    ord -= node->keycnt;
    if (node->keycnt) std::memcpy(last, key_entry_at(node, node->keycnt - 1, kl), kl);
    uint32_t next = node->flink;
    if (next == 0) err = ERR_NOT_FOUND;
    else if (++hops > h->numnode) err = ERR_FILE_CORRUPTED;
    else err = key_getnode_checked(hf, h, next, node);
    /* Only the root may be empty: an empty leaf further on is damage. */
    if (err == ERR_NONE && node->keycnt == 0) err = ERR_FILE_CORRUPTED;
    if (err == ERR_NONE) {
      const uint8_t *first = key_entry_at(node, 0, kl);
      int c = key_cmp(last + 4, first + 4, kl - 4);
      if (c > 0 || (c == 0 && get_u32(last) >= get_u32(first))) err = ERR_FILE_CORRUPTED;
    }
  }
  if (err == ERR_NONE) *pn = key_entry_rec(node, static_cast<int>(ord - 1), h->keylen);
  CLA_FREE(block);
  return err;
}

} // extern "C"
