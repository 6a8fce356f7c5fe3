/*
** key_create.cpp: making a missing key file anew. A new key file is a
** header taken from the key's section and one empty leaf (1024 bytes); the
** rebuild then inserts one entry per live record, in record-number order,
** through the ordinary insertion, and leaves the file open in the table's
** descriptor. A key file that exists is never overwritten.
*/
#include "cla_int.h"

/*
** The name of key file nkey (1..255) of the data file fname, formed as the
** table open forms it: everything after the last '.' of the file's own name
** is replaced by "k" and two lowercase hexadecimal digits ('.' appended first
** when there is none), so ORDERS.DAT has ORDERS.k01 .. ORDERS.kff. A new
** block the caller releases with cla_mem_free; null for a null name, a key
** number outside 1..255 or no memory.
*/
char *key_fname(const char *fname, int16_t nkey) {
  if (!fname || nkey < 1 || nkey > 255) return nullptr;
  return cla_companion_name(fname, 'k', h2c(static_cast<uint16_t>(nkey / 16)),
                            h2c(static_cast<uint16_t>(nkey % 16)));
}

/*
** Creates the key file skey for the key whose section pkd->keysect names:
** a header (root, numnode, lastnod and numlvls 1, keylen complen + 4, keynode
** as many entries as fit beside a node head, keytyp and numcmps copied, the
** rest 0) and node 1 all zero; then closes it. ERR_OPEN when the file exists
** or cannot be created (an existing file is left untouched);
** ERR_FILE_CORRUPTED, with nothing created, for a key value of 0 bytes or of
** more than 245 (a node could not hold the two entries of a new root);
** ERR_WRITE / ERR_ACCESS when writing fails (a full disk): the file this
** call created is removed again, so the key still counts as missing.
*/
int16_t key_createempty(const str_cla_keydescr *pkd, const char *skey) {
  if (!pkd || !pkd->keysect || !skey) return ERR_INVALID_POINTER;
  const str_cla_keysect *ks = pkd->keysect;
  unsigned keylen = unsigned{ks->complen} + 4;
  if (keylen < KEY_MIN_KEYLEN || keylen > KEY_MAX_KEYLEN) return ERR_FILE_CORRUPTED;

  str_key_hdr *hdr = static_cast<str_key_hdr *>(CLA_MALLOC(KEY_BLOCK));
  if (!hdr) return ERR_MEM;
  int h = 0;
  int16_t err = ERR_NONE;
  if (io_get()->create_new(skey, &h) != IO_OK || h <= 0) err = ERR_OPEN;
  if (err == ERR_NONE) {
    key_emptyhdr(ks, hdr);
    int16_t hf = static_cast<int16_t>(h);
    err = key_puthdr(hf, hdr);
    if (err == ERR_NONE) {
      std::memset(hdr, 0, KEY_BLOCK); /* node 1: an empty leaf without links */
      err = key_putnode(hf, 1, reinterpret_cast<str_key_node *>(hdr));
    }
    /* A new file whose close fails may not hold what was written. */
    if (io_get()->close(h) != IO_OK && err == ERR_NONE) err = ERR_CLOSE;
    /* A half-written key file would pass for a present one: a later open
    ** would take it and every update would fail on it. */
    if (err != ERR_NONE) io_get()->remove(skey);
  }
  CLA_FREE(hdr);
  return err;
}

/*
** Creates key file i (1..numbkeys) of the open table pd and fills it with one
** entry per live record, in record-number order. On success the file is open
** in pd->keys[i - 1].hf. ERR_INVALID_POINTER for missing descriptor parts or
** i out of range; ERR_OPEN, with nothing changed, when the key's file is
** open in the descriptor or exists on disk; after the file was created,
** ERR_OPEN when it cannot be opened again (hf is then negative), ERR_READ for
** a slot that cannot be read, ERR_LOCKED for a held record, ERR_KEYVIOL for
** a second record with the value of a unique key, ERR_WRITE when the file
** cannot be written (a full disk). A failed rebuild closes and removes the
** file it created and the key counts as missing again (hf negative): a key
** file that lacks entries would pass for a sound one. Takes no lock: meant
** for maintenance while no other program changes the table.
*/
int16_t key_create(str_cla_filedescr *pd, int16_t i) {
  if (!pd || !pd->hdr || !pd->keys || !pd->fname) return ERR_INVALID_POINTER;
  if (i < 1 || i > pd->hdr->numbkeys) return ERR_INVALID_POINTER;
  str_cla_keydescr *kd = &pd->keys[i - 1];
  if (!kd->keysect) return ERR_INVALID_POINTER;
  /* An open handle stays as it is; replacing it would lose that file. */
  if (kd->hf > 0) return ERR_OPEN;

  /* the name the open found or gave the missing file (ORDERS.K01 beside
  ** ORDERS.DAT), else as formed */
  const char *found = cla_companion_of(pd, i);
  char *name = found ? static_cast<char *>(CLA_MALLOC(std::strlen(found) + 1)) : key_fname(pd->fname, i);
  if (!name) return ERR_MEM;
  if (found) std::strcpy(name, found);
  int16_t err = key_createempty(kd, name);
  if (err != ERR_NONE) {
    CLA_FREE(name);
    return err;
  }

  int h = 0;
  if (io_get()->open(name, 0, &h) != IO_OK || h <= 0) {
    kd->hf = -1; /* the key counts as missing */
    err = ERR_OPEN;
  } else {
    kd->hf = static_cast<int16_t>(h);
    err = key_build(pd, i, kd->hf, 0, nullptr);
  }
  if (err != ERR_NONE) {
    if (kd->hf > 0) io_get()->close(kd->hf);
    kd->hf = -1;
    io_get()->remove(name);
  }
  CLA_FREE(name);
  return err;
}

namespace {

/* Records read ahead of the one being inserted. */
constexpr unsigned kAhead = 8;
/* Room for the longest key value there is (complen is one byte) and an
** entry head. */
constexpr size_t kKeyRoom = 255 + 4;

/* A record read ahead: its number, the result of reading it and building
** its value, the value, and how far down the tree its way has been looked
** up. */
struct Ahead {
  uint32_t rec;
  int16_t err;
  uint16_t lvl;  /* level of node on the way down; 0: nothing more to look up */
  uint32_t node;
  uint32_t parent, leaf; /* the way's last two nodes once known, else 0 */
  uint32_t upper, lower; /* the build's changes (Changes) when the way began */
  uint8_t key[kKeyRoom];
};

/* What the build has changed above the leaves: `upper` counts insertions
** that changed a node above the leaves' parents (a split that climbed, a
** new root, a new largest value raising the right edge, a node from the
** free chain), `lower` those that changed a leaves' parent (a split of a
** leaf alone, whose new node goes into the parent). A way looked up while
** neither moved still leads to its leaf; one looked up while only `lower`
** moved still leads to its leaf's parent. */
struct Changes {
  /* The header fields that tell, before an insertion. */
  struct Mark {
    uint32_t root, unused, keyeof, numnode;
    uint16_t numlvls;
  };
  uint32_t upper = 0, lower = 0;
  static Mark mark(const str_key_hdr &h) { return {h.root, h.unused, h.keyeof, h.numnode, h.numlvls}; }
  void count(const Mark &was, const str_key_hdr &now) {
    if (now.root != was.root || now.numlvls != was.numlvls || now.unused != was.unused ||
        now.keyeof != was.keyeof || now.numnode - was.numnode > 1)
      ++upper;
    else if (now.numnode != was.numnode)
      ++lower;
  }
};

/* The nodes the ways want next, asked for together once every way has
** taken its step (key_mem_prefetch): asked for one by one, between the
** searches, their waits for an address translation would come one after
** the other. */
struct Wanted {
  static constexpr unsigned kMax = 2 * kAhead;
  const uint8_t *node[kMax];
  unsigned n = 0;
  void add(int16_t hf, const str_key_hdr *h, uint32_t at) {
    const uint8_t *p = key_link_ok(h, at) ? key_mem_at(hf, at * KEY_BLOCK, KEY_BLOCK) : nullptr;
    if (p && n < kMax) node[n++] = p;
  }
  void fetch() {
    key_mem_prefetch(node, n);
    n = 0;
  }
};

/*
** Over a large tree every insertion meets its leaf, and the node above it,
** at random in memory, and waits for each in turn. So the way of each record
** read ahead is looked up one level per insertion before its own turn comes:
** the node reached was asked for one insertion earlier and has arrived, the
** place of the value in it names the node below, which is asked for in
** turn. By its turn the whole way is in the cache, and where no insertion
** in between has changed a node above the way's leaf (Changes), the
** insertion's search starts at that leaf (or at its parent, where only
** leaves' parents changed) instead of at the root: the nodes above are the
** very nodes the way searched, so the search would take the same way. A way
** that leads outside the image (or into a node that cannot be sound)
** simply ends, and its record is searched from the root.
*/
/* Only the nodes of the two lowest levels above the leaves, the leaves and
** a splitting leaf's neighbour are asked for: the levels above hold few
** nodes, which the searches of every record keep in the cache. */
void way_start(int16_t hf, const str_key_hdr *h, const Changes &c, Ahead *a, Wanted *w) {
  a->node = h->root;
  a->lvl = 1;
  a->upper = c.upper;
  a->lower = c.lower;
  if (h->numlvls <= 3) w->add(hf, h, a->node);
}

void way_step(int16_t hf, const str_key_hdr *h, Ahead *a, Wanted *w) {
  const unsigned kl = h->keylen;
  const uint8_t *p = key_link_ok(h, a->node) ? key_mem_at(hf, a->node * KEY_BLOCK, KEY_BLOCK) : nullptr;
  const auto *n = reinterpret_cast<const str_key_node *>(p);
  if (!n || n->keycnt == 0 || n->keycnt > h->keynode) {
    a->lvl = 0;
    return;
  }
  if (a->lvl >= h->numlvls) {
    /* The leaf: a full one splits, and the split links its left neighbour
    ** to the new node. */
    if (n->keycnt >= h->keynode && n->blink) w->add(hf, h, n->blink);
    a->leaf = a->node;
    a->lvl = 0;
    return;
  }
  const int i = key_upper_by_value(n, kl, a->key);
  uint32_t next = 0;
  if (i == n->keycnt) { /* above every entry: the insertion goes to the last leaf */
    next = h->lastnod;
    a->lvl = h->numlvls;
  } else {
    next = key_entry_rec(n, i, kl);
    if (++a->lvl >= h->numlvls) a->parent = a->node;
  }
  if (a->lvl + 2u >= h->numlvls) w->add(hf, h, next);
  a->node = next;
}

} // namespace

/*
** Inserts one entry of key i (1..numbkeys) for every live record of the open
** table pd, in record-number order, into the open key file hf, which holds
** an empty key of its own (the table's file for key i is not touched). With
** `held` 0 a held record ends the build with ERR_LOCKED; otherwise it is
** indexed like any other. The file is ours alone until the call returns, so
** its nodes are worked on in memory (the same insertions, in the same order)
** and the file is written once at the end, also after a failure, so that it
** holds what working on the file would have left; without the memory the
** work simply stays on the file. The slots are read in large blocks, a few
** records ahead of the insertions (see way_step). key_build_kept (for a
** scratch file that key_install copies next) keeps a successful build's
** image aside instead of writing it (key_mem_park).
** ERR_MEM, ERR_FILE_CORRUPTED for a record length below the slot prefix,
** else the first error of a read, a key value or an insertion (ERR_KEYVIOL
** for a second record with the value of a unique key), with the record's
** number in *pat (when not null).
*/
namespace {

int16_t build(str_cla_filedescr *pd, int16_t i, int16_t hf, int16_t held, uint32_t *pat, bool keep) {
  if (!pd || !pd->hdr || !pd->keys || hf <= 0) return ERR_INVALID_POINTER;
  if (i < 1 || i > pd->hdr->numbkeys) return ERR_INVALID_POINTER;
  if (pat) *pat = 0;
  void *rbuf = CLA_MALLOC(pd->hdr->reclen ? pd->hdr->reclen : 1);
  auto *ring = static_cast<Ahead *>(CLA_MALLOC(kAhead * sizeof(Ahead)));
  /* The key's header, read at the first entry and written once at the end,
  ** and the insertions' node buffer. */
  auto *block = static_cast<uint8_t *>(CLA_MALLOC(2 * KEY_BLOCK));
  auto *h = reinterpret_cast<str_key_hdr *>(block);
  auto *node = reinterpret_cast<str_key_node *>(block + KEY_BLOCK);
  bool have_hdr = false;
  int16_t err = ERR_NONE;
  if (!rbuf || !ring || !block) err = ERR_MEM;
  else if (pd->hdr->reclen < REC_PREFIX) err = ERR_FILE_CORRUPTED;
  key_mem *img = nullptr;
  dat_scan scan{};
  /* The file is the caller's alone and goes when the build fails (or is
  ** never used), so its insertions need no taking back one by one. */
  cla_undo_off(true);
  if (err == ERR_NONE) {
    /* Obtained in this order and released in the reverse one. */
    if (dat_scan_open(&scan, pd) != ERR_NONE) dat_scan_close(&scan);
    if (key_mem_begin(&img, hf) != ERR_NONE) img = nullptr;
  }
  /* The ring holds the records read and not yet inserted, in order from
  ** ring[first]; reading stops after one that failed, whose error ends the
  ** build in its turn. */
  const size_t complen = pd->keys[i - 1].keysect ? pd->keys[i - 1].keysect->complen : kKeyRoom;
  uint64_t next = 1;
  unsigned first = 0, count = 0;
  bool reading = err == ERR_NONE;
  Changes changes;
  Wanted wanted;
  /* The ways are looked up where the image holds the tree. */
  auto ahead = [&] { return have_hdr && img; };
  while (err == ERR_NONE) {
    for (; reading && count < kAhead; ++next) {
      if (next > pd->hdr->numrecs) {
        reading = false;
        break;
      }
      const uint32_t r = static_cast<uint32_t>(next);
      int16_t e = scan.blk ? dat_scan_get(&scan, r, rbuf) : dat_recget_phys(pd, r, rbuf);
      if (e == ERR_DELETED) continue;
      if (e == ERR_LOCKED && held) e = ERR_NONE; /* the record's bytes are in the buffer */
      Ahead *a = &ring[(first + count++) % kAhead];
      a->rec = r;
      a->lvl = 0;
      a->parent = a->leaf = 0;
      if (e == ERR_NONE) {
        /* The value's bytes and whatever the insertion reads past them
        ** start at zero for every record; before the header is read the
        ** key's length is not known, so all of the room. */
        std::memset(a->key, 0, !have_hdr ? sizeof a->key : h->keylen > complen ? h->keylen : complen);
        e = key_fill(pd, i, rbuf, a->key);
      }
      a->err = e;
      if (e != ERR_NONE) reading = false;
      else if (ahead()) way_start(hf, h, changes, a, &wanted);
    }
    if (count == 0) break;
    if (ahead()) {
      for (unsigned j = 1; j < count; ++j) {
        Ahead *a = &ring[(first + j) % kAhead];
        if (a->lvl) way_step(hf, h, a, &wanted);
      }
      wanted.fetch();
    }
    Ahead *a = &ring[first];
    first = (first + 1) % kAhead;
    --count;
    int16_t e = a->err;
    if (e == ERR_NONE && !have_hdr) {
      e = key_gethdr(hf, h);
      if (e == ERR_NONE) e = key_checkhdr(h);
      have_hdr = e == ERR_NONE;
    }
    if (e == ERR_NONE) {
      /* What the file's header held before this entry, for a failure: the
      ** entries before it are in, this one is not. */
      uint8_t head[offsetof(str_key_hdr, cvoid)];
      std::memcpy(head, h, sizeof head);
      /* Where the way looked up ahead still holds, the search starts at
      ** its leaf, or at the leaf's parent. */
      uint32_t from = 0;
      unsigned from_lvl = 0;
      if (a->leaf && a->upper == changes.upper) {
        if (a->lower == changes.lower) from = a->leaf, from_lvl = h->numlvls;
        else if (a->parent) from = a->parent, from_lvl = h->numlvls - 1u;
      }
      const Changes::Mark was = Changes::mark(*h);
      e = key_build_insert(hf, h, node, a->key, a->rec, from, from_lvl);
      if (e != ERR_NONE) std::memcpy(h, head, sizeof head);
      else changes.count(was, *h);
    }
    err = e;
    if (err != ERR_NONE && pat) *pat = a->rec;
  }
  if (have_hdr) {
    int16_t e = key_puthdr(hf, h);
    if (err == ERR_NONE) err = e;
  }
  if (img && keep && err == ERR_NONE) {
    err = key_mem_park(img);
  } else if (img) {
    int16_t e = key_mem_end(img);
    if (err == ERR_NONE) err = e;
  }
  cla_undo_off(false);
  dat_scan_close(&scan);
  CLA_FREE(block);
  CLA_FREE(ring);
  CLA_FREE(rbuf);
  return err;
}

} // namespace

int16_t key_build(str_cla_filedescr *pd, int16_t i, int16_t hf, int16_t held, uint32_t *pat) {
  return build(pd, i, hf, held, pat, false);
}

int16_t key_build_kept(str_cla_filedescr *pd, int16_t i, int16_t hf, int16_t held, uint32_t *pat) {
  return build(pd, i, hf, held, pat, true);
}

void key_build_release(int16_t hf) {
  if (hf > 0) key_mem_discard(hf);
}
