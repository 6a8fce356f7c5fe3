/*
** key_delete.cpp: removing one (key value, record number) entry from a key
** file. A node left below its minimum fill is refilled from a neighbour or
** merged into it (always the left one into the right one, so the last node
** of a level keeps its number); an emptied node goes on the free-node chain
** and its entry leaves the parent, so the repair climbs as far as needed; a
** root left with a single child hands the root over to it.
*/
#include "cla_int.h"

namespace {

/* A copy of the key of the node's last entry, for key_change, which reuses
** the node's buffer as it climbs. */
struct LastKey {
  uint8_t v[KEY_MAX_KEYLEN];
  LastKey(const str_key_node *pnode, unsigned kl) {
    std::memcpy(v, key_entry_at(pnode, pnode->keycnt - 1, kl) + 4, kl - 4);
  }
};

/*
** One deletion's repair. The climb from a freed node to its parent is a
** loop, not a recursion, so a deep tree (two or three entries per node let
** inner nodes hold a single entry) cannot exhaust the stack. The context's
** pnode keeps holding the node of the level in hand (each parent is read
** into it); spare is a second buffer of our own for neighbours. Separator
** updates of right nodes after a merge wait in `pending` until the levels
** above are repaired, and then run from the top down, as they would in a
** recursion.
*/
struct Repair {
  str_descr_delete *pdel;
  str_key_node *spare;
  uint32_t *pending = nullptr;
  unsigned npending = 0, cap = 0;

  ~Repair() {
    if (pending) CLA_FREE(pending);
  }

  int16_t defer(uint32_t n) {
    if (npending == cap) {
      unsigned ncap = cap ? 2 * cap : 8;
      auto *p = static_cast<uint32_t *>(CLA_REALLOC(pending, ncap * sizeof(uint32_t)));
      if (!p) return ERR_MEM;
      pending = p;
      cap = ncap;
    }
    pending[npending++] = n;
    return ERR_NONE;
  }

  int16_t free_one(uint32_t n, str_key_node *pnode, str_key_node *scratch, bool *up);
  int16_t merge(uint32_t n1, str_key_node *p1, uint32_t n2, str_key_node *p2, bool is_last,
                bool *up);
  int16_t collapse_root();
  int16_t delete_one(bool *up);
  int16_t climb(bool up);
};

/*
** Frees node n (in pnode): head zeroed but for flink, which takes the old
** head of the free-node chain, and n becomes the head; its neighbours are
** linked to each other through scratch (a buffer other than pnode). With a
** parent, the context is set to delete n's entry from it (parent read into
** the context's pnode, lvl one less) and *up is set.
*/
int16_t Repair::free_one(uint32_t n, str_key_node *pnode, str_key_node *scratch, bool *up) {
  str_key_hdr *h = pdel->ph;
  const uint32_t blink = pnode->blink, flink = pnode->flink, ulink = pnode->ulink;
  if ((blink && !key_link_ok(h, blink)) || (flink && !key_link_ok(h, flink)) || (ulink && !key_link_ok(h, ulink)))
    return ERR_FILE_CORRUPTED;
  /* The climb to the parent is bounded by the levels of the tree. */
  if (ulink != 0 && pdel->lvl <= 1) return ERR_FILE_CORRUPTED;

  std::memset(pnode, 0, KEY_NODE_HEAD);
  pnode->flink = h->unused;
  int16_t err = key_putnode(pdel->hf, n, pnode);
  if (err != ERR_NONE) return err;
  h->unused = n;

  if (blink) {
    if ((err = key_getnode_checked(pdel->hf, h, blink, scratch)) != ERR_NONE) return err;
    scratch->flink = flink;
    if ((err = key_putnode(pdel->hf, blink, scratch)) != ERR_NONE) return err;
  }
  if (flink) {
    if ((err = key_getnode_checked(pdel->hf, h, flink, scratch)) != ERR_NONE) return err;
    scratch->blink = blink;
    if ((err = key_putnode(pdel->hf, flink, scratch)) != ERR_NONE) return err;
  }
  if (ulink == 0) return ERR_NONE;
  pdel->rec = n;
  pdel->nn = ulink;
  --pdel->lvl;
  if ((err = key_getnode_checked(pdel->hf, h, ulink, pdel->pnode)) != ERR_NONE) return err;
  *up = true;
  return ERR_NONE;
}

/*
** Neighbours n1 (left, in p1) and n2 (right, in p2) of level lvl: above K
** entries together they share them out, the left taking total / 2, and
** their separators are brought up to date at once; otherwise the left
** node's entries go to the front of the right one and the left node is
** freed (*up: its entry is to leave the parent). is_last: the underfull
** node lost its last entry, so the right node's separators change too.
*/
int16_t Repair::merge(uint32_t n1, str_key_node *p1, uint32_t n2, str_key_node *p2, bool is_last,
                      bool *up) {
  str_key_hdr *h = pdel->ph;
  const int16_t hf = pdel->hf;
  const unsigned kl = h->keylen;
  const int c1 = p1->keycnt, c2 = p2->keycnt;
  const int total = c1 + c2;
  const bool inner = pdel->lvl < static_cast<int16_t>(h->numlvls);
  if (c1 > h->keynode || c2 > h->keynode) return ERR_FILE_CORRUPTED;
  int16_t err = ERR_NONE;

  if (total > h->keynode) {
    const int share = total / 2;
    if (c1 > share) {
      const int move = c1 - share;
      std::memmove(key_entry_at(p2, move, kl), key_entry_at(p2, 0, kl), unsigned(c2) * kl);
      std::memcpy(key_entry_at(p2, 0, kl), key_entry_at(p1, share, kl), unsigned(move) * kl);
    } else {
      const int move = share - c1;
      std::memcpy(key_entry_at(p1, c1, kl), key_entry_at(p2, 0, kl), unsigned(move) * kl);
      std::memmove(key_entry_at(p2, 0, kl), key_entry_at(p2, move, kl), unsigned(c2 - move) * kl);
    }
    p1->keycnt = static_cast<uint8_t>(share);
    p2->keycnt = static_cast<uint8_t>(total - share);
    if ((err = key_putnode(hf, n1, p1)) != ERR_NONE) return err;
    if ((err = key_putnode(hf, n2, p2)) != ERR_NONE) return err;
    if (inner) {
      if ((err = key_updatechilds(hf, p1, n1, int16_t(kl), 0, -1)) != ERR_NONE) return err;
      if ((err = key_updatechilds(hf, p2, n2, int16_t(kl), 0, -1)) != ERR_NONE) return err;
    }
    LastKey k1(p1, kl);
    if ((err = key_change(hf, h, p1, n1, k1.v)) != ERR_NONE) return err;
    if (is_last) {
      LastKey k2(p2, kl);
      err = key_change(hf, h, p2, n2, k2.v);
    }
    return err;
  }

  std::memmove(key_entry_at(p2, c1, kl), key_entry_at(p2, 0, kl), unsigned(c2) * kl);
  std::memcpy(key_entry_at(p2, 0, kl), key_entry_at(p1, 0, kl), unsigned(c1) * kl);
  p2->keycnt = static_cast<uint8_t>(total);
  if ((err = key_putnode(hf, n2, p2)) != ERR_NONE) return err;
  if (inner && (err = key_updatechilds(hf, p2, n2, int16_t(kl), 0, -1)) != ERR_NONE) return err;
  if (is_last && total > 0 && (err = defer(n2)) != ERR_NONE) return err;
  /* p2 is on disk: its buffer serves for the left node's neighbours. */
  return free_one(n1, p1, p2, up);
}

/* The context's node is the root and holds fewer than two entries while
** the tree has more than one level: its only child becomes the root, and
** again while that child is itself an inner node with a single entry (with
** two or three entries per node a collapse can leave such a root). */
int16_t Repair::collapse_root() {
  str_key_hdr *h = pdel->ph;
  const unsigned kl = h->keylen;
  str_key_node *root = pdel->pnode;
  int16_t err = ERR_NONE;
  while (err == ERR_NONE && h->numlvls > 1 && root->keycnt < 2) {
    if (root->keycnt == 0 || root->flink != 0 || root->blink != 0) return ERR_FILE_CORRUPTED;
    uint32_t c = key_entry_rec(root, 0, kl);
    h->root = c;
    --h->numlvls;
    if ((err = key_getnode_checked(pdel->hf, h, c, spare)) != ERR_NONE) break;
    spare->ulink = 0;
    if ((err = key_putnode(pdel->hf, c, spare)) != ERR_NONE) break;
    /* The old root has no parent and no neighbours: freeing it touches
    ** nothing else. */
    bool up = false;
    if ((err = free_one(pdel->nn, root, spare, &up)) != ERR_NONE) break;
    std::memcpy(root, spare, KEY_BLOCK);
    pdel->nn = c;
    pdel->lvl = 1;
  }
  return err;
}

/*
** Deletes the entry whose relrec is the context's rec from the node in its
** pnode and repairs the node when it falls below its minimum fill. *up:
** the repair freed a node whose entry is now to leave the parent, which
** the context holds.
*/
int16_t Repair::delete_one(bool *up) {
  str_key_hdr *h = pdel->ph;
  str_key_node *node = pdel->pnode;
  const int16_t hf = pdel->hf;
  const unsigned kl = h->keylen;
  if (pdel->lvl < 1 || pdel->lvl > static_cast<int16_t>(h->numlvls)) return ERR_FILE_CORRUPTED;
  if (key_checknode(h, node) != ERR_NONE) return ERR_FILE_CORRUPTED;
  /* Only the root lacks a parent. */
  if ((node->ulink == 0) != (pdel->nn == h->root)) return ERR_FILE_CORRUPTED;

  int j = -1;
  for (int i = 0; i < node->keycnt; ++i)
    if (key_entry_rec(node, i, kl) == pdel->rec) {
      j = i;
      break;
    }
  if (j < 0) return ERR_NOT_FOUND;
  uint8_t *at = key_entry_at(node, j, kl);
  std::memmove(at, at + kl, unsigned(node->keycnt - 1 - j) * kl);
  --node->keycnt;
  const bool was_last = j == node->keycnt;
  const bool root = node->ulink == 0;
  const unsigned minimum = root ? 2u : h->keynode / 2u;

  if (node->keycnt >= minimum) {
    int16_t err = key_putnode(hf, pdel->nn, node);
    if (err == ERR_NONE && was_last) {
      LastKey k(node, kl);
      err = key_change(hf, h, node, pdel->nn, k.v);
    }
    return err;
  }

  if (root) {
    if (h->numlvls > 1) return collapse_root();
    return key_putnode(hf, pdel->nn, node);
  }

  /* An emptied node is freed, except the last leaf, whose number lastnod
  ** keeps for good: its left neighbour is merged into it instead. */
  const bool last_leaf = pdel->nn == h->lastnod && pdel->lvl == static_cast<int16_t>(h->numlvls);
  if (node->keycnt == 0 && !last_leaf) return free_one(pdel->nn, node, spare, up);

  int16_t err;
  if (node->blink != 0) {
    uint32_t b = node->blink;
    err = key_getnode_checked(hf, h, b, spare);
    if (err == ERR_NONE) err = merge(b, spare, pdel->nn, node, was_last, up);
  } else if (node->flink != 0 && !last_leaf) {
    uint32_t f = node->flink;
    err = key_getnode_checked(hf, h, f, spare);
    if (err == ERR_NONE) err = merge(pdel->nn, node, f, spare, false, up);
  } else {
    err = ERR_UNDEFINED;
  }
  return err;
}

/* Goes on up while a freed node's entry is to leave its parent (each round
** one level higher, so at most numlvls rounds), then brings the deferred
** separators up to date, the highest first. Each right node is read afresh:
** the repair above may have given it another parent or made it the root. */
int16_t Repair::climb(bool up) {
  int16_t err = ERR_NONE;
  while (err == ERR_NONE && up) {
    up = false;
    err = delete_one(&up);
  }
  const unsigned kl = pdel->ph->keylen;
  while (err == ERR_NONE && npending > 0) {
    uint32_t n = pending[--npending];
    err = key_getnode_checked(pdel->hf, pdel->ph, n, spare);
    if (err == ERR_NONE && spare->keycnt == 0) err = ERR_FILE_CORRUPTED;
    if (err == ERR_NONE) {
      LastKey k(spare, kl);
      err = key_change(pdel->hf, pdel->ph, spare, n, k.v);
    }
  }
  return err;
}

bool context_ok(const str_descr_delete *pdel) {
  return pdel && pdel->ph && pdel->pnode && key_checkhdr(pdel->ph) == ERR_NONE;
}

} // namespace

extern "C" {

/*
** Frees the node in the context's pnode (number nn) onto the free-node
** chain, links its neighbours to each other, and deletes its entry from its
** parent (read into pnode), repairing upwards as key_delete1 does.
*/
int16_t key_freenode(str_descr_delete *pdel) {
  if (!context_ok(pdel)) return ERR_INVALID_POINTER;
  auto *spare = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!spare) return ERR_MEM;
  Repair r{pdel, spare};
  bool up = false;
  int16_t err = r.free_one(pdel->nn, pdel->pnode, spare, &up);
  if (err == ERR_NONE) err = r.climb(up);
  CLA_FREE(spare);
  return err;
}

/*
** Refills or merges the neighbours n1 (left, in pnode1) and n2 (right, in
** pnode2) of the context's level. Above K entries together they share them
** out, the left taking total / 2; otherwise the left node's entries go to
** the front of the right one and the left node is freed, which removes its
** entry from the parent (read into pnode1, which becomes the context's
** pnode) and may repair the levels above. is_last: the underfull node lost
** its last entry, so the right node's largest value changed as well.
*/
int16_t key_merge(str_descr_delete *pdel, uint32_t n1, str_key_node *pnode1, uint32_t n2,
                  str_key_node *pnode2, int16_t is_last) {
  if (!context_ok(pdel) || !pnode1 || !pnode2 || pnode1 == pnode2) return ERR_INVALID_POINTER;
  auto *spare = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!spare) return ERR_MEM;
  pdel->pnode = pnode1;
  Repair r{pdel, spare};
  bool up = false;
  int16_t err = r.merge(n1, pnode1, n2, pnode2, is_last != 0, &up);
  if (err == ERR_NONE) err = r.climb(up);
  CLA_FREE(spare);
  return err;
}

/*
** Deletes the entry whose relrec is the context's rec from the node in its
** pnode (number nn, level lvl) and repairs a node that falls below ⌊K/2⌋
** entries (the root: below 2), climbing as far as needed. ERR_NOT_FOUND
** when a node lacks the entry; ERR_UNDEFINED when an underfull node has no
** neighbour; ERR_FILE_CORRUPTED for links and levels that do not fit.
*/
int16_t key_delete1(str_descr_delete *pdel) {
  if (!context_ok(pdel)) return ERR_INVALID_POINTER;
  auto *spare = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!spare) return ERR_MEM;
  Repair r{pdel, spare};
  int16_t err = r.climb(true);
  CLA_FREE(spare);
  return err;
}

/*
** Deletes the entry (value in buf, record number rec). ERR_NOT_FOUND when
** the pair is not present; a read error or damage met on the way is
** returned as it is. The header is written once, at the end, only when
** everything succeeded; a failure after some nodes were written puts them
** back as they were (ERR_UNDO_FAIL when that fails too).
*/
int16_t key_delete(int16_t hf, const void *buf, uint32_t rec) {
  if (hf <= 0 || !buf) return ERR_INVALID_POINTER;
  if (rec == 0) return ERR_NOT_FOUND; /* 0 names no record */
  auto *block = static_cast<uint8_t *>(CLA_MALLOC(2 * KEY_BLOCK));
  if (!block) return ERR_MEM;
  auto *h = reinterpret_cast<str_key_hdr *>(block);
  auto *node = reinterpret_cast<str_key_node *>(block + KEY_BLOCK);

  uint32_t nn = 0;
  int16_t i = 0, cmp = 0;
  cla_undo *undo = nullptr;
  int16_t err = cla_undo_begin(&undo);
  if (err == ERR_NONE) err = key_hdr_findnode(hf, h, buf, rec, node, &nn, &i, &cmp);
  if (err == ERR_NONE && (cmp != 0 || i < 0)) err = ERR_NOT_FOUND;

  const unsigned kl = err == ERR_NONE ? h->keylen : 0;
  /* The entry leaves its leaf by its record number; a leaf that holds that
  ** number twice (two entries for one record, which no table makes) would
  ** lose the wrong one. */
  if (err == ERR_NONE)
    for (int j = 0; j < i; ++j)
      if (key_entry_rec(node, j, kl) == rec) err = ERR_FILE_CORRUPTED;
  if (err == ERR_NONE && (h->keybof == rec || h->keyeof == rec)) {
    /* The new ends of the key order: the neighbour in this leaf, or the
    ** nearest entry of the next or previous leaf. */
    uint32_t bof = h->keybof, eof = h->keyeof;
    str_key_node *nb = nullptr;
    if (node->keycnt < 2 && (node->flink || node->blink)) {
      nb = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
      if (!nb) err = ERR_MEM;
    }
    if (err == ERR_NONE && h->keybof == rec) {
      if (node->keycnt >= 2) bof = key_entry_rec(node, 1, kl);
      else if (node->flink == 0) bof = 0;
      else if ((err = key_getnode_checked(hf, h, node->flink, nb)) == ERR_NONE && nb->keycnt == 0)
        err = ERR_FILE_CORRUPTED;
      else if (err == ERR_NONE)
        bof = key_entry_rec(nb, 0, kl);
    }
    if (err == ERR_NONE && h->keyeof == rec) {
      if (node->keycnt >= 2) eof = key_entry_rec(node, node->keycnt - 2, kl);
      else if (node->blink == 0) eof = 0;
      else if ((err = key_getnode_checked(hf, h, node->blink, nb)) == ERR_NONE && nb->keycnt == 0)
        err = ERR_FILE_CORRUPTED;
      else if (err == ERR_NONE)
        eof = key_entry_rec(nb, nb->keycnt - 1, kl);
    }
    h->keybof = bof;
    h->keyeof = eof;
    if (nb) CLA_FREE(nb);
  }
  if (err == ERR_NONE) {
    str_descr_delete del{hf, static_cast<int16_t>(h->numlvls), h, node, nn, rec};
    err = key_delete1(&del);
  }
  if (err == ERR_NONE) {
    --h->numkent;
    err = key_puthdr_fields(hf, h);
  }
  err = cla_undo_end(undo, err);
  CLA_FREE(block);
  return err;
}

} // extern "C"
