/*
** key_cursor.cpp: the key cursor (cla_cursor.h). Every pass over a key that
** other programs may change while it reads, the object layer's and the SQL
** module's, walks with these rules; they live here only.
*/
#include "cla_cursor.h"

#include "cla_int.h"

namespace {

/* Signs of a change half-way (a node split under a descent, a neighbour
** that does not link back) send a search back to the root this many times
** before they count as damage; an update holds its nodes for microseconds. */
constexpr int kRetries = 16;

/* An entry was found but lies outside the range: the pass ends there. */
constexpr int16_t kOutside = -2;

inline str_key_node *as_node(uint8_t *b) { return reinterpret_cast<str_key_node *>(b); }

/* (v, rec) against entry i of a node: by value, then by record number. */
int pos_cmp(const void *v, uint32_t rec, const str_key_node *node, int i, unsigned kl) {
  const int c = key_cmp(v, key_entry_at(node, i, kl) + 4, kl - 4);
  if (c != 0) return c;
  const uint32_t r = key_entry_rec(node, i, kl);
  return rec > r ? 1 : (rec == r ? 0 : -1);
}

int16_t handle(const str_key_cursor *c) {
  if (!c->pd) return c->hf;
  const str_cla_filedescr *pd = c->pd;
  if (!pd->hdr || !pd->keys || c->key < 1 || c->key > pd->hdr->numbkeys) return 0;
  return pd->keys[c->key - 1].hf;
}

/*
** The step that trusts the remembered leaf. The leaf is read again; only
** when its bytes equal the copy and its entry at the index is still exactly
** (v, rec) does the step answer: the pair itself (an action with
** KEY_FIND_EQUAL), the entry after it (KEY_FIND_GREATER) or before it
** (KEY_FIND_LESS), in this leaf or, across its end, in the neighbour whose
** link back names this leaf and which holds entries. An unchanged leaf that
** holds the pair is where a search from the root ends too, and the entry
** next to it in key order is its neighbour in the leaf chain. Anything else
** answers false and the caller searches from the root.
*/
bool checked_step(str_key_cursor *c, int16_t hf, const uint8_t *v, uint32_t rec, int16_t action) {
  const unsigned kl = c->keylen;
  if (kl < KEY_MIN_KEYLEN || kl > KEY_MAX_KEYLEN) return false;
  str_key_node *leaf = as_node(c->leaf), *work = as_node(c->work);
  if (key_getnode(hf, c->node, work) != ERR_NONE) return false;
  if (std::memcmp(c->work, c->leaf, KEY_BLOCK) != 0) return false;
  const int k = leaf->keycnt;
  const int i = c->index;
  if (k > c->keynode || i < 0 || i >= k || pos_cmp(v, rec, leaf, i, kl) != 0) return false;
  if (action & KEY_FIND_EQUAL) return true;
  const bool fwd = action == KEY_FIND_GREATER;
  if (!fwd && action != KEY_FIND_LESS) return false;
  int j = fwd ? i + 1 : i - 1;
  if (j < 0 || j >= k) {
    const uint32_t next = fwd ? leaf->flink : leaf->blink;
    if (next == 0 || next > KEY_MAX_NODE) return false;
    if (key_getnode(hf, next, work) != ERR_NONE) return false;
    const uint32_t back = fwd ? work->blink : work->flink;
    if (back != c->node || work->keycnt == 0 || work->keycnt > c->keynode) return false;
    j = fwd ? 0 : work->keycnt - 1;
    std::memcpy(c->leaf, c->work, KEY_BLOCK);
    c->node = next;
  }
  c->index = static_cast<int16_t>(j);
  return true;
}

/*
** The search from the root: the entry key_find chooses for (v, rec) and
** action, with the checks a pass beside other writers needs. A descent
** that lands on a node's first entry while the target lies below it reads
** the left neighbour, which must link back and end below the target: a
** node split under the descent can have sent it to the right of the place.
** A step across a leaf's end takes the neighbour only when it links back.
** Either sign, or damage met on the way down, sends the search back to the
** root; ERR_FILE_CORRUPTED when that keeps happening. On success the leaf,
** its number and the entry's index are the cursor's.
*/
int16_t root_search(str_key_cursor *c, int16_t hf, const uint8_t *v, uint32_t rec, int16_t action) {
  auto *h = reinterpret_cast<str_key_hdr *>(c->hdr);
  str_key_node *leaf = as_node(c->leaf), *work = as_node(c->work);
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    uint32_t n = 0;
    int16_t i16 = 0, cmp = 0;
    int16_t err = key_hdr_findnode(hf, h, v, rec, leaf, &n, &i16, &cmp);
    if (err == ERR_FILE_CORRUPTED) continue;
    if (err != ERR_NONE) return err;
    const unsigned kl = h->keylen;
    if (i16 < 0) return ERR_NOT_FOUND; /* the key is empty */
    int i = i16;
    int c16 = cmp;
    /* A landing on a first entry that the target lies at or below (not the
    ** exact pair, which is where it belongs) is checked against the left
    ** neighbour, which must link back: when that neighbour ends at or above
    ** the target, the place lies in it (a parent not yet told of a split
    ** sent the descent right), and the check goes on from there. */
    bool left_ok = false; /* work holds n's left neighbour, linking back, ending below the target */
    bool again = false;
    for (int hops = 0; i == 0 && (c16 < 0 || (c16 == 0 && rec == 0)) && leaf->blink != 0; ++hops) {
      const uint32_t left = leaf->blink;
      err = hops < kRetries ? key_getnode_checked(hf, h, left, work) : ERR_FILE_CORRUPTED;
      if (err == ERR_FILE_CORRUPTED || (err == ERR_NONE && (work->flink != n || work->keycnt == 0))) {
        again = true;
        break;
      }
      if (err != ERR_NONE) return err;
      if (pos_cmp(v, rec, work, work->keycnt - 1, kl) > 0) {
        left_ok = true;
        break;
      }
      std::memcpy(c->leaf, c->work, KEY_BLOCK);
      n = left;
      for (i = 0; i < leaf->keycnt; ++i) {
        c16 = rec == 0 ? key_cmp(v, key_entry_at(leaf, i, kl) + 4, kl - 4) : pos_cmp(v, rec, leaf, i, kl);
        if (c16 <= 0) break;
      }
    }
    if (again) continue;
    int move; /* 0 the entry found, 1 the one after it, -1 the one before */
    if ((c16 == 0 && (action & KEY_FIND_EQUAL)) || (c16 < 0 && (action & KEY_FIND_GREATER)) ||
        (c16 > 0 && (action & KEY_FIND_LESS)))
      move = 0;
    else if (c16 == 0 && action == KEY_FIND_GREATER)
      move = 1;
    else if (c16 <= 0 && (action & KEY_FIND_LESS))
      move = -1;
    else
      return ERR_NOT_FOUND;
    /* A step back across the leaf's start takes the left neighbour's last
    ** entry, when it links back and ends below the target. */
    if (move == -1 && i == 0 && leaf->blink != 0) {
      const uint32_t left = leaf->blink;
      if (!left_ok) {
        err = key_getnode_checked(hf, h, left, work);
        if (err == ERR_FILE_CORRUPTED) continue;
        if (err != ERR_NONE) return err;
        if (work->flink != n || work->keycnt == 0) continue;
        if (pos_cmp(v, rec, work, work->keycnt - 1, kl) <= 0) continue;
      }
      std::memcpy(c->leaf, c->work, KEY_BLOCK);
      n = left;
      i = leaf->keycnt - 1;
      move = 0;
    }
    if (move == 1 && ++i >= leaf->keycnt) {
      const uint32_t next = leaf->flink;
      if (next == 0) return ERR_NOT_FOUND;
      err = key_getnode_checked(hf, h, next, work);
      if (err == ERR_FILE_CORRUPTED) continue;
      if (err != ERR_NONE) return err;
      if (work->blink != n || work->keycnt == 0) continue;
      std::memcpy(c->leaf, c->work, KEY_BLOCK);
      n = next;
      i = 0;
    } else if (move == -1) {
      if (i == 0) return ERR_NOT_FOUND; /* the first leaf */
      --i;
    }
    if (i < 0 || i >= leaf->keycnt) continue;
    c->node = n;
    c->index = static_cast<int16_t>(i);
    c->keylen = h->keylen;
    c->keynode = h->keynode;
    return ERR_NONE;
  }
  return ERR_FILE_CORRUPTED;
}

/* Whether entry (ev, er) answers a move from (v, r) by action: strictly
** beyond the pair in the move's direction, or the pair itself where the
** action takes it (rec 0: any record of the value). */
bool answers(const uint8_t *ev, uint32_t er, const uint8_t *v, uint32_t r, unsigned vlen,
             int16_t action) {
  const int cv = key_cmp(ev, v, vlen);
  const int c = cv != 0 ? cv : (er > r ? 1 : (er < r ? -1 : 0));
  if ((action & KEY_FIND_EQUAL) && cv == 0 && (r == 0 || c == 0)) return true;
  if (action & KEY_FIND_GREATER) return c > 0;
  if (action & KEY_FIND_LESS) return c < 0;
  return false;
}

bool in_range(const str_key_cursor *c, const uint8_t *ev) {
  const unsigned n = c->keylen - 4u;
  if (c->range & KEY_CUR_HI) {
    const int x = key_cmp(ev, c->hi, n);
    if (x > 0 || (x == 0 && (c->range & KEY_CUR_HI_OPEN))) return false;
  }
  if (c->range & KEY_CUR_LO) {
    const int x = key_cmp(ev, c->lo, n);
    if (x < 0 || (x == 0 && (c->range & KEY_CUR_LO_OPEN))) return false;
  }
  return true;
}

/* One try of a move without the lock's help: the remembered leaf when it
** may answer, else the root. *certain: an end of the range that was seen
** as the neighbour of an entry in a leaf that read back unchanged, which no
** retry can change. */
int16_t attempt(str_key_cursor *c, int16_t hf, const uint8_t *v, uint32_t r, int16_t action,
                bool use_leaf, bool *certain) {
  *certain = false;
  const bool by_leaf =
      use_leaf && c->node != 0 && checked_step(c, hf, v, r, action);
  if (!by_leaf) {
    const int16_t err = root_search(c, hf, v, r, action);
    if (err != ERR_NONE) {
      c->node = 0;
      return err;
    }
  }
  const unsigned kl = c->keylen;
  const uint8_t *e = key_entry_at(as_node(c->leaf), c->index, kl);
  if (!answers(e + 4, get_u32(e), v, r, kl - 4, action)) {
    /* The cursor keeps its pair but stays at this entry: where a damaged
    ** key holds the pair twice, the move asked for again steps on from the
    ** second copy instead of meeting it for ever. */
    return ERR_FILE_CORRUPTED;
  }
  std::memcpy(c->value, e + 4, kl - 4);
  c->rec = get_u32(e);
  if (c->range && !in_range(c, c->value)) {
    *certain = by_leaf;
    return kOutside;
  }
  return ERR_NONE;
}

int16_t run(str_key_cursor *c, const void *value, uint32_t r, int16_t action, bool use_leaf) {
  if (!c || !value) return ERR_INVALID_POINTER;
  if (c->vlen == 0 || c->vlen > KEY_MAX_KEYLEN - 4) return ERR_INVALID_POINTER;
  /* The value is the caller's vlen bytes; a key file whose entries are
  ** longer compares the bytes past them as zeros. The cursor's own value
  ** (a step from its entry) is the entry's whole. */
  uint8_t v[KEY_MAX_KEYLEN];
  const unsigned own = c->keylen >= KEY_MIN_KEYLEN ? c->keylen - 4u : 0u;
  const unsigned n = value == c->value && own > c->vlen ? own : c->vlen;
  std::memcpy(v, value, n);
  if (own != n) std::memset(v + n, 0, sizeof v - n); /* first move, or longer entries */
  int16_t hf = handle(c);
  if (hf <= 0) return ERR_INVALID_POINTER;
  bool certain = false;
  int16_t err = attempt(c, hf, v, r, action, use_leaf, &certain);
  if (err == ERR_NONE && c->fetch) err = c->fetch(c->fetch_ctx, c->rec, c->value);
  /* A miss, a tree that cannot be followed or an entry the caller refuses
  ** may be another program's update caught half-way. Under the family lock
  ** no update is under way: the same move once more there is the answer.
  ** Where the lock cannot be had the first answer stands. The lock may have
  ** opened a replaced key file anew, so the handle is taken again. */
  if (err != ERR_NONE && err != ERR_INVALID_POINTER && err != ERR_MEM && !certain && c->pd &&
      !c->held && cla_lockfamily(c->pd, 1) == ERR_NONE) {
    hf = handle(c);
    err = hf > 0 ? attempt(c, hf, v, r, action, false, &certain) : ERR_INVALID_POINTER;
    if (err == ERR_NONE && c->fetch) err = c->fetch(c->fetch_ctx, c->rec, c->value);
    cla_lockfamily(c->pd, 0);
  }
  return err == kOutside ? ERR_NOT_FOUND : err;
}

void reset(str_key_cursor *c) {
  c->pd = nullptr;
  c->key = 0;
  c->hf = 0;
  c->held = 0;
  c->vlen = 0;
  c->fetch = nullptr;
  c->fetch_ctx = nullptr;
  c->rec = 0;
  c->index = 0;
  c->node = 0;
  c->keylen = 0;
  c->keynode = 0;
  c->range = 0;
}

} // namespace

extern "C" {

int16_t key_cur_open(str_key_cursor *c, str_cla_filedescr *pd, int16_t key) {
  if (!c) return ERR_INVALID_POINTER;
  reset(c);
  if (!pd || !pd->hdr || !pd->keys || key < 1 || key > pd->hdr->numbkeys) return ERR_INVALID_POINTER;
  const str_cla_keydescr &kd = pd->keys[key - 1];
  if (kd.hf <= 0 || !kd.keysect) return ERR_INVALID_POINTER;
  c->pd = pd;
  c->key = key;
  c->vlen = kd.keysect->complen;
  return ERR_NONE;
}

int16_t key_cur_open_file(str_key_cursor *c, int16_t hf) {
  if (!c) return ERR_INVALID_POINTER;
  reset(c);
  if (hf <= 0) return ERR_INVALID_POINTER;
  auto *h = reinterpret_cast<str_key_hdr *>(c->hdr);
  int16_t err = key_gethdr(hf, h);
  if (err == ERR_NONE) err = key_checkhdr(h);
  if (err != ERR_NONE) return err;
  c->hf = hf;
  c->vlen = static_cast<uint16_t>(h->keylen - 4u);
  return ERR_NONE;
}

void key_cur_set_fetch(str_key_cursor *c, key_cur_fetch fetch, void *ctx) {
  if (!c) return;
  c->fetch = fetch;
  c->fetch_ctx = ctx;
}

void key_cur_forget(str_key_cursor *c) {
  if (c) c->node = 0;
}

int16_t key_cur_find(str_key_cursor *c, const void *value, uint32_t rec, int16_t action) {
  return run(c, value, rec, action, false);
}

int16_t key_cur_move(str_key_cursor *c, const void *value, uint32_t rec, int16_t action) {
  return run(c, value, rec, action, true);
}

int16_t key_cur_next(str_key_cursor *c) {
  return c ? run(c, c->value, c->rec, KEY_FIND_GREATER, true) : ERR_INVALID_POINTER;
}

int16_t key_cur_prev(str_key_cursor *c) {
  return c ? run(c, c->value, c->rec, KEY_FIND_LESS, true) : ERR_INVALID_POINTER;
}

const uint8_t *key_cur_value(const str_key_cursor *c) { return c ? c->value : nullptr; }
uint32_t key_cur_record(const str_key_cursor *c) { return c ? c->rec : 0; }

void key_cur_range(str_key_cursor *c, const void *lo, int lo_open, const void *hi, int hi_open,
                   int desc) {
  if (!c) return;
  c->range = KEY_CUR_RANGED;
  const unsigned n = c->vlen <= KEY_MAX_KEYLEN - 4 ? c->vlen : 0;
  std::memset(c->lo, 0, sizeof c->lo);
  std::memset(c->hi, 0, sizeof c->hi);
  if (lo) {
    std::memcpy(c->lo, lo, n);
    c->range |= KEY_CUR_LO | (lo_open ? KEY_CUR_LO_OPEN : 0);
  }
  if (hi) {
    std::memcpy(c->hi, hi, n);
    c->range |= KEY_CUR_HI | (hi_open ? KEY_CUR_HI_OPEN : 0);
  }
  if (desc) c->range |= KEY_CUR_DESC;
  c->node = 0;
}

/* The range's first entry: from below its low bound upwards (the pair with
** record 0 lies below every entry of the value, 0xFFFFFFFF above them), or
** from above its high bound downwards. */
int16_t key_cur_first(str_key_cursor *c) {
  if (!c) return ERR_INVALID_POINTER;
  uint8_t v[KEY_MAX_KEYLEN];
  const unsigned n = c->vlen <= KEY_MAX_KEYLEN - 4 ? c->vlen : 0;
  if (!(c->range & KEY_CUR_DESC)) {
    const bool lo = c->range & KEY_CUR_LO, open = c->range & KEY_CUR_LO_OPEN;
    if (lo) std::memcpy(v, c->lo, n);
    else std::memset(v, 0x00, n);
    return run(c, v, lo && open ? 0xFFFFFFFFu : 0u,
               lo && open ? KEY_FIND_GREATER : KEY_FIND_GREATER | KEY_FIND_EQUAL, false);
  }
  const bool hi = c->range & KEY_CUR_HI, open = c->range & KEY_CUR_HI_OPEN;
  if (hi) std::memcpy(v, c->hi, n);
  else std::memset(v, 0xFF, n);
  return run(c, v, hi && open ? 0u : 0xFFFFFFFFu,
             hi && open ? KEY_FIND_LESS : KEY_FIND_LESS | KEY_FIND_EQUAL, false);
}

int16_t key_cur_step(str_key_cursor *c) {
  if (!c) return ERR_INVALID_POINTER;
  return (c->range & KEY_CUR_DESC) ? key_cur_prev(c) : key_cur_next(c);
}

} // extern "C"
