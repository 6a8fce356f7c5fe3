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

inline bool link_ok(const str_key_hdr *h, uint32_t n) { return n != 0 && n <= h->numnode; }

int16_t get_checked(int16_t hf, const str_key_hdr *h, uint32_t n, str_key_node *pnode) {
  if (!link_ok(h, n)) return ERR_FILE_CORRUPTED;
  int16_t err = key_getnode(hf, n, pnode);
  if (err == ERR_NONE) err = key_checknode(h, pnode);
  return err;
}

inline uint32_t entry_rec(const str_key_node *pnode, int i, unsigned kl) {
  return get_u32(key_entry_at(pnode, i, kl));
}

/* A copy of the key of the node's last entry, for key_change, which reuses
** the node's buffer as it climbs. */
struct LastKey {
  uint8_t v[KEY_MAX_KEYLEN];
  LastKey(const str_key_node *pnode, unsigned kl) {
    std::memcpy(v, key_entry_at(pnode, pnode->keycnt - 1, kl) + 4, kl - 4);
  }
};

/* The context's node is the root and holds fewer than two entries while
** the tree has more than one level: its only child becomes the root, and
** again while that child is itself an inner node with a single entry (with
** two or three entries per node a collapse can leave such a root). */
int16_t collapse_root(str_descr_delete *pdel) {
  str_key_hdr *h = pdel->ph;
  const unsigned kl = h->keylen;
  auto *child = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!child) return ERR_MEM;
  int16_t err = ERR_NONE;
  while (err == ERR_NONE && h->numlvls > 1 && pdel->pnode->keycnt < 2) {
    if (pdel->pnode->keycnt == 0) {
      err = ERR_FILE_CORRUPTED;
      break;
    }
    uint32_t c = entry_rec(pdel->pnode, 0, kl);
    h->root = c;
    --h->numlvls;
    if ((err = get_checked(pdel->hf, h, c, child)) != ERR_NONE) break;
    child->ulink = 0;
    if ((err = key_putnode(pdel->hf, c, child)) != ERR_NONE) break;
    /* The old root has no parent: freeing it deletes nothing further. */
    if ((err = key_freenode(pdel)) != ERR_NONE) break;
    std::memcpy(pdel->pnode, child, KEY_BLOCK);
    pdel->nn = c;
    pdel->lvl = 1;
  }
  CLA_FREE(child);
  return err;
}

} // namespace

extern "C" {

/*
** Frees the node in the context's pnode (number nn): its head is zeroed but
** for flink, which takes the old head of the free-node chain, and it becomes
** the head; its neighbours are linked to each other; its entry is deleted
** from its parent (read into pnode, lvl one less) by key_delete1.
*/
int16_t key_freenode(str_descr_delete *pdel) {
  if (!pdel || !pdel->ph || !pdel->pnode) return ERR_INVALID_POINTER;
  str_key_hdr *h = pdel->ph;
  str_key_node *node = pdel->pnode;
  const uint32_t blink = node->blink, flink = node->flink, ulink = node->ulink;
  const uint32_t nn = pdel->nn;
  if ((blink && !link_ok(h, blink)) || (flink && !link_ok(h, flink)) || (ulink && !link_ok(h, ulink)))
    return ERR_FILE_CORRUPTED;
  /* The climb to the parent is bounded by the levels of the tree. */
  if (ulink != 0 && pdel->lvl <= 1) return ERR_FILE_CORRUPTED;

  std::memset(node, 0, KEY_NODE_HEAD);
  node->flink = h->unused;
  int16_t err = key_putnode(pdel->hf, nn, node);
  if (err != ERR_NONE) return err;
  h->unused = nn;

  if (blink || flink) {
    auto *nb = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
    if (!nb) return ERR_MEM;
    if (blink) {
      err = get_checked(pdel->hf, h, blink, nb);
      if (err == ERR_NONE) {
        nb->flink = flink;
        err = key_putnode(pdel->hf, blink, nb);
      }
    }
    if (err == ERR_NONE && flink) {
      err = get_checked(pdel->hf, h, flink, nb);
      if (err == ERR_NONE) {
        nb->blink = blink;
        err = key_putnode(pdel->hf, flink, nb);
      }
    }
    CLA_FREE(nb);
    if (err != ERR_NONE) return err;
  }

  if (ulink == 0) return ERR_NONE;
  pdel->rec = nn;
  pdel->nn = ulink;
  --pdel->lvl;
  if ((err = get_checked(pdel->hf, h, ulink, node)) != ERR_NONE) return err;
  return key_delete1(pdel);
}

/*
** Refills or merges the neighbours n1 (left, in pnode1) and n2 (right, in
** pnode2) of level lvl. Above K entries together they share them out, the
** left taking total / 2; otherwise the left node's entries go to the front
** of the right one and the left node is freed (which removes its entry from
** the parent and may repair the level above). is_last: the underfull node
** lost its last entry, so the right node's separators need updating too.
*/
int16_t key_merge(str_descr_delete *pdel, uint32_t n1, str_key_node *pnode1, uint32_t n2,
                  str_key_node *pnode2, int16_t is_last) {
  if (!pdel || !pdel->ph || !pnode1 || !pnode2) return ERR_INVALID_POINTER;
  str_key_hdr *h = pdel->ph;
  const int16_t hf = pdel->hf;
  const unsigned kl = h->keylen;
  const int c1 = pnode1->keycnt, c2 = pnode2->keycnt;
  const int total = c1 + c2;
  const bool inner = pdel->lvl < static_cast<int16_t>(h->numlvls);
  if (c1 > h->keynode || c2 > h->keynode) return ERR_FILE_CORRUPTED;
  int16_t err = ERR_NONE;

  if (total > h->keynode) {
    const int share = total / 2;
    if (c1 > share) {
      const int move = c1 - share;
      std::memmove(key_entry_at(pnode2, move, kl), key_entry_at(pnode2, 0, kl), unsigned(c2) * kl);
      std::memcpy(key_entry_at(pnode2, 0, kl), key_entry_at(pnode1, share, kl), unsigned(move) * kl);
    } else {
      const int move = share - c1;
      std::memcpy(key_entry_at(pnode1, c1, kl), key_entry_at(pnode2, 0, kl), unsigned(move) * kl);
      std::memmove(key_entry_at(pnode2, 0, kl), key_entry_at(pnode2, move, kl),
                   unsigned(c2 - move) * kl);
    }
    pnode1->keycnt = static_cast<uint8_t>(share);
    pnode2->keycnt = static_cast<uint8_t>(total - share);
    if ((err = key_putnode(hf, n1, pnode1)) != ERR_NONE) return err;
    if ((err = key_putnode(hf, n2, pnode2)) != ERR_NONE) return err;
    if (inner) {
      if ((err = key_updatechilds(hf, pnode1, n1, int16_t(kl), 0, -1)) != ERR_NONE) return err;
      if ((err = key_updatechilds(hf, pnode2, n2, int16_t(kl), 0, -1)) != ERR_NONE) return err;
    }
    LastKey k1(pnode1, kl);
    if ((err = key_change(hf, h, pnode1, n1, k1.v)) != ERR_NONE) return err;
    if (is_last) {
      LastKey k2(pnode2, kl);
      err = key_change(hf, h, pnode2, n2, k2.v);
    }
    return err;
  }

  std::memmove(key_entry_at(pnode2, c1, kl), key_entry_at(pnode2, 0, kl), unsigned(c2) * kl);
  std::memcpy(key_entry_at(pnode2, 0, kl), key_entry_at(pnode1, 0, kl), unsigned(c1) * kl);
  pnode2->keycnt = static_cast<uint8_t>(total);
  if ((err = key_putnode(hf, n2, pnode2)) != ERR_NONE) return err;
  if (inner && (err = key_updatechilds(hf, pnode2, n2, int16_t(kl), 0, -1)) != ERR_NONE) return err;
  pdel->pnode = pnode1;
  pdel->nn = n1;
  if ((err = key_freenode(pdel)) != ERR_NONE) return err;
  if (is_last && total > 0) {
    /* Freeing the left node may have repaired the levels above, moving the
    ** right node under another parent or making it the root: its parent
    ** link is read afresh before the separators are brought up to date. */
    if ((err = get_checked(hf, h, n2, pnode2)) != ERR_NONE) return err;
    if (pnode2->keycnt == 0) return ERR_FILE_CORRUPTED;
    LastKey k2(pnode2, kl);
    err = key_change(hf, h, pnode2, n2, k2.v);
  }
  return err;
}

/*
** Deletes the entry whose relrec is the context's rec from the node in its
** pnode (number nn, level lvl) and repairs the node when it falls below
** ⌊K/2⌋ entries (the root: below 2). ERR_NOT_FOUND when the node lacks the
** entry; ERR_UNDEFINED when an underfull node has no neighbour.
*/
int16_t key_delete1(str_descr_delete *pdel) {
  if (!pdel || !pdel->ph || !pdel->pnode) return ERR_INVALID_POINTER;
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
    if (entry_rec(node, i, kl) == pdel->rec) {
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
    if (h->numlvls > 1) return collapse_root(pdel);
    return key_putnode(hf, pdel->nn, node);
  }

  /* An emptied node is freed, except the last leaf, whose number lastnod
  ** keeps for good: its left neighbour is merged into it instead. */
  const bool last_leaf = pdel->nn == h->lastnod && pdel->lvl == static_cast<int16_t>(h->numlvls);
  if (node->keycnt == 0 && !last_leaf) return key_freenode(pdel);

  auto *nb = static_cast<str_key_node *>(CLA_MALLOC(KEY_BLOCK));
  if (!nb) return ERR_MEM;
  int16_t err;
  if (node->blink != 0) {
    uint32_t b = node->blink;
    err = get_checked(hf, h, b, nb);
    if (err == ERR_NONE) err = key_merge(pdel, b, nb, pdel->nn, node, was_last);
  } else if (node->flink != 0 && !last_leaf) {
    uint32_t f = node->flink;
    err = get_checked(hf, h, f, nb);
    if (err == ERR_NONE) err = key_merge(pdel, pdel->nn, node, f, nb, 0);
  } else {
    err = ERR_UNDEFINED;
  }
  CLA_FREE(nb);
  return err;
}

/*
** Deletes the entry (value in buf, record number rec). ERR_NOT_FOUND when
** the pair is not present; a read error or damage met on the way is
** returned as it is. The header is written once, at the end, only when
** everything succeeded.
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
  int16_t err = key_gethdr(hf, h);
  if (err == ERR_NONE) err = key_checkhdr(h);
  if (err == ERR_NONE) err = key_findnode_h(hf, h, buf, rec, node, &nn, &i, &cmp);
  if (err == ERR_NONE && (cmp != 0 || i < 0)) err = ERR_NOT_FOUND;

  const unsigned kl = err == ERR_NONE ? h->keylen : 0;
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
      if (node->keycnt >= 2) bof = entry_rec(node, 1, kl);
      else if (node->flink == 0) bof = 0;
      else if ((err = get_checked(hf, h, node->flink, nb)) == ERR_NONE && nb->keycnt == 0)
        err = ERR_FILE_CORRUPTED;
      else if (err == ERR_NONE)
        bof = entry_rec(nb, 0, kl);
    }
    if (err == ERR_NONE && h->keyeof == rec) {
      if (node->keycnt >= 2) eof = entry_rec(node, node->keycnt - 2, kl);
      else if (node->blink == 0) eof = 0;
      else if ((err = get_checked(hf, h, node->blink, nb)) == ERR_NONE && nb->keycnt == 0)
        err = ERR_FILE_CORRUPTED;
      else if (err == ERR_NONE)
        eof = entry_rec(nb, nb->keycnt - 1, kl);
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
    err = key_puthdr(hf, h);
  }
  CLA_FREE(block);
  return err;
}

} // extern "C"
