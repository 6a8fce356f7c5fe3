/*
** cla_undo.cpp: taking back what a failed update wrote. While an update (or
** one key operation on its own) runs, a platform table notes for every write
** what the bytes it overwrites held before, and the length a file had before
** it first grew. When the update fails, the old bytes go back in the reverse
** order of the writes and every file that grew is cut to its old length, so
** a single failed transfer (failed, short, denied, no room) leaves the files
** exactly as they were. The old bytes come from what the update itself read:
** it reads every block before it changes it; a block it never read (a new
** node at the end of a key file, a new slot) costs one file length query.
*/
#include "cla_int.h"

namespace {

/* Bytes of one range of one file: what a read saw, or what a write was about
** to overwrite. Ranges up to one key block are held inline. */
struct Image {
  int h;
  uint32_t off;
  unsigned n;    /* the range's length */
  unsigned have; /* bytes of the range that lay inside the file (<= n) */
  uint8_t *big;  /* the bytes when n > KEY_BLOCK */
  uint8_t small[KEY_BLOCK];
  uint8_t *bytes() { return big ? big : small; }
};

/* The length of a file before the update touched it. */
struct Length {
  int h;
  uint32_t len;
  bool grew;
};

constexpr unsigned kSeen = 48;    /* recent reads kept as candidate old bytes */
constexpr unsigned kLengths = 258; /* files one update writes: data, memo, 255 keys */

struct Undo {
  const io_methods *prev;
  const io_methods *outer; /* this thread's table before the recorder's */
  io_methods self; /* prev with the recording calls in place */
  bool broken;     /* a write went out whose old bytes are not known */
  unsigned nseen, nextseen, nlen, nlog, caplog;
  Image seen[kSeen];
  Length len[kLengths];
  Image *log; /* old bytes, in the order of the writes */
};

/* The recorder of the update running on this thread: each thread runs its
** own updates, on its own descriptors, and records only their writes. */
thread_local Undo *g_undo = nullptr;
thread_local unsigned g_off = 0; /* > 0: no recording (a rebuild that owns its file) */

void image_drop(Image *im) {
  if (im->big) CLA_FREE(im->big);
  im->big = nullptr;
  im->h = 0;
}

/* Points im at a range, with room for its bytes; false without memory. */
bool image_set(Image *im, int h, uint32_t off, unsigned n) {
  image_drop(im);
  if (n > KEY_BLOCK && !(im->big = static_cast<uint8_t *>(CLA_MALLOC(n)))) return false;
  im->h = h;
  im->off = off;
  im->n = n;
  im->have = n;
  return true;
}

inline bool overlaps(const Image &im, int h, uint32_t off, unsigned n) {
  return im.h == h && im.off < off + uint64_t{n} && off < im.off + uint64_t{im.n};
}

Image *seen_find(int h, uint32_t off, unsigned n) {
  for (unsigned i = 0; i < g_undo->nseen; ++i) {
    Image &im = g_undo->seen[i];
    if (im.h == h && im.off == off && im.n == n) return &im;
  }
  return nullptr;
}

bool logged(int h, uint32_t off, unsigned n) {
  for (unsigned i = 0; i < g_undo->nlog; ++i) {
    const Image &im = g_undo->log[i];
    if (im.h == h && im.off == off && im.n == n) return true;
  }
  return false;
}

Length *length_of(int h) {
  for (unsigned i = 0; i < g_undo->nlen; ++i)
    if (g_undo->len[i].h == h) return &g_undo->len[i];
  return nullptr;
}

/* The file's length before the update: asked once, at the first write that
** may reach past the bytes already known. Every write before that one lay
** inside ranges the update had read whole, so the file had not grown yet. */
Length *length_known(int h) {
  Length *l = length_of(h);
  if (l) return l;
  if (g_undo->nlen >= kLengths) return nullptr;
  uint32_t n = 0;
  if (g_undo->prev->get_size(h, &n) != IO_OK) return nullptr;
  l = &g_undo->len[g_undo->nlen++];
  l->h = h;
  l->len = n;
  l->grew = false;
  return l;
}

/* A new log entry, or null without memory. */
Image *log_add() {
  Undo *u = g_undo;
  if (u->nlog == u->caplog) {
    unsigned cap = u->caplog ? 2 * u->caplog : 8;
    auto *grown = static_cast<Image *>(CLA_REALLOC(u->log, sizeof(Image) * cap));
    if (!grown) return nullptr;
    u->log = grown;
    u->caplog = cap;
  }
  Image *im = &u->log[u->nlog];
  im->big = nullptr;
  im->h = 0;
  return im;
}

/* Notes what the range held before this write. false when that cannot be
** known: the write is then refused before anything reaches the file. */
bool note_old_bytes(int h, uint32_t off, unsigned n) {
  if (logged(h, off, n)) return true; /* the first write's old bytes count */
  Image *im = log_add();
  if (!im || !image_set(im, h, off, n)) return false;
  if (const Image *s = seen_find(h, off, n)) {
    std::memcpy(im->bytes(), const_cast<Image *>(s)->bytes(), n);
    ++g_undo->nlog;
    return true;
  }
  /* Not read whole by this update: read what lies inside the file now. */
  Length *l = length_known(h);
  bool ok = l != nullptr;
  if (ok) {
    im->have = off >= l->len ? 0 : (l->len - off < n ? l->len - off : n);
    if (off + uint64_t{n} > l->len) l->grew = true;
    unsigned got = 0;
    if (im->have > 0) {
      int r = g_undo->prev->read_at(h, off, im->bytes(), im->have, &got);
      ok = r == IO_OK && got == im->have;
    }
  }
  if (!ok) {
    image_drop(im);
    return false;
  }
  ++g_undo->nlog;
  return true;
}

int undo_read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  int r = g_undo->prev->read_at(h, off, buf, n, pgot);
  if (r != IO_OK || *pgot != n || n == 0 || logged(h, off, n)) return r;
  Image *s = seen_find(h, off, n);
  if (!s) {
    s = &g_undo->seen[g_undo->nseen < kSeen ? g_undo->nseen++ : g_undo->nextseen++ % kSeen];
    if (!image_set(s, h, off, n)) return r; /* only a lost shortcut */
  }
  std::memcpy(s->bytes(), buf, n);
  return r;
}

int undo_write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  if (n > 0 && !note_old_bytes(h, off, n)) {
    *pput = 0;
    return IO_FAIL;
  }
  /* What a read saw of these bytes is no longer what the file holds. */
  for (unsigned i = 0; i < g_undo->nseen; ++i)
    if (overlaps(g_undo->seen[i], h, off, n)) image_drop(&g_undo->seen[i]);
  return g_undo->prev->write_at(h, off, buf, n, pput);
}

/* A cut cannot be taken back (its bytes are gone); a growth can. */
int undo_set_size(int h, uint32_t len) {
  Length *l = length_known(h);
  if (!l || len < l->len) g_undo->broken = true;
  else if (len > l->len) l->grew = true;
  for (unsigned i = 0; i < g_undo->nseen; ++i)
    if (g_undo->seen[i].h == h) image_drop(&g_undo->seen[i]);
  return g_undo->prev->set_size(h, len);
}

/* Puts every noted range back, last write first, then cuts the files that
** grew. Every step is tried; false when any of them failed. A file whose
** old bytes did not all go back keeps its length: its header may still
** count what lies past the old end (a new slot), and a slot that is
** counted but gone would make every later pass over the table fail. */
bool roll_back(Undo *u) {
  bool ok = !u->broken;
  for (unsigned i = u->nlog; i-- > 0;) {
    Image &im = u->log[i];
    if (im.have == 0) continue;
    unsigned put = 0;
    if (u->prev->write_at(im.h, im.off, im.bytes(), im.have, &put) != IO_OK || put != im.have) {
      ok = false;
      if (Length *l = length_of(im.h)) l->grew = false;
    }
  }
  for (unsigned i = 0; i < u->nlen; ++i)
    if (u->len[i].grew && u->prev->set_size(u->len[i].h, u->len[i].len) != IO_OK) ok = false;
  return ok;
}

} // namespace

int16_t cla_undo_begin(cla_undo **pu) {
  *pu = nullptr;
  if (g_undo || g_off) return ERR_NONE; /* an outer update records, or none should */
  auto *u = static_cast<Undo *>(CLA_MALLOC(sizeof(Undo)));
  if (!u) return ERR_MEM;
  u->prev = io_get();
  u->self = *u->prev;
  u->self.read_at = undo_read_at;
  u->self.write_at = undo_write_at;
  u->self.set_size = undo_set_size;
  u->broken = false;
  u->nseen = u->nextseen = u->nlen = u->nlog = u->caplog = 0;
  for (Image &im : u->seen) {
    im.h = 0;
    im.big = nullptr;
  }
  u->log = nullptr;
  g_undo = u;
  u->outer = io_thread_set(&u->self);
  *pu = reinterpret_cast<cla_undo *>(u);
  return ERR_NONE;
}

int16_t cla_undo_end(cla_undo *p, int16_t err) {
  auto *u = reinterpret_cast<Undo *>(p);
  if (!u || u != g_undo) return err;
  io_thread_set(u->outer);
  if (err != ERR_NONE && !roll_back(u)) err = ERR_UNDO_FAIL;
  g_undo = nullptr;
  for (Image &im : u->seen) image_drop(&im);
  for (unsigned i = 0; i < u->nlog; ++i) image_drop(&u->log[i]);
  if (u->log) CLA_FREE(u->log);
  CLA_FREE(u);
  return err;
}

void cla_undo_off(bool off) {
  if (off) ++g_off;
  else if (g_off > 0) --g_off;
}
