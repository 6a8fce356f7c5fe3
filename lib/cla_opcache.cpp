/*
** cla_opcache.cpp: key file blocks remembered for the length of one update.
** An update holds the lock of the whole family from its start to its end,
** so no other program changes a key file meanwhile: a block read twice in
** that time (the uniqueness check's descent and the insertion's, the
** header each key operation reads) has the same bytes both times. The
** cache sits behind the platform table between lock and unlock, serves
** repeated whole-block reads of the table's key files, writes through and
** keeps what it wrote; it is emptied before the unlock, so nothing survives
** the call.
*/
#include "cla_int.h"

namespace {

constexpr unsigned kSlots = 32; /* more than one update ever reads */

struct Slot {
  int h;
  uint32_t off;
  uint8_t data[KEY_BLOCK];
};

struct OpCache {
  const io_methods *prev;
  const io_methods *outer; /* this thread's table before the cache's */
  io_methods self; /* prev with the cached calls in place */
  const str_cla_filedescr *pd;
  unsigned used, next;
  Slot slot[kSlots];
};

/* The cache of the update running on this thread. */
thread_local OpCache *g_oc = nullptr;

bool is_key_handle(int h) {
  const str_cla_filedescr *pd = g_oc->pd;
  if (h <= 0 || !pd->keys || !pd->hdr) return false;
  for (unsigned k = 0; k < pd->hdr->numbkeys; ++k)
    if (pd->keys[k].hf == h) return true;
  return false;
}

Slot *find(int h, uint32_t off) {
  for (unsigned i = 0; i < g_oc->used; ++i)
    if (g_oc->slot[i].h == h && g_oc->slot[i].off == off) return &g_oc->slot[i];
  return nullptr;
}

void keep(int h, uint32_t off, const void *buf) {
  Slot *s = find(h, off);
  if (!s) {
    if (g_oc->used < kSlots) s = &g_oc->slot[g_oc->used++];
    else s = &g_oc->slot[g_oc->next++ % kSlots];
    s->h = h;
    s->off = off;
  }
  std::memcpy(s->data, buf, KEY_BLOCK);
}

void forget(int h, uint32_t off) {
  if (Slot *s = find(h, off)) s->h = 0;
}

void forget_file(int h) {
  for (unsigned i = 0; i < g_oc->used; ++i)
    if (g_oc->slot[i].h == h) g_oc->slot[i].h = 0;
}

int oc_read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  bool block = n == KEY_BLOCK && off % KEY_BLOCK == 0 && is_key_handle(h);
  if (block) {
    if (const Slot *s = find(h, off)) {
      std::memcpy(buf, s->data, KEY_BLOCK);
      *pgot = KEY_BLOCK;
      return IO_OK;
    }
  }
  int r = g_oc->prev->read_at(h, off, buf, n, pgot);
  if (block && r == IO_OK && *pgot == KEY_BLOCK) keep(h, off, buf);
  return r;
}

int oc_write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  int r = g_oc->prev->write_at(h, off, buf, n, pput);
  if (n == KEY_BLOCK && off % KEY_BLOCK == 0 && is_key_handle(h)) {
    /* What failed to go out whole is not known to be on disk. */
    if (r == IO_OK && *pput == KEY_BLOCK) keep(h, off, buf);
    else forget(h, off);
  } else if (is_key_handle(h)) {
    forget_file(h);
  }
  return r;
}

/* A file whose length changes keeps none of its blocks. */
int oc_set_size(int h, uint32_t len) {
  forget_file(h);
  return g_oc->prev->set_size(h, len);
}

} // namespace

/* Installs the cache for an update of pd whose family lock is held. Without
** memory for it, or inside another update, the update simply reads again. */
key_opcache *cla_opcache_begin(const str_cla_filedescr *pd) {
  if (g_oc || !pd) return nullptr;
  auto *oc = static_cast<OpCache *>(CLA_MALLOC(sizeof(OpCache)));
  if (!oc) return nullptr;
  oc->prev = io_get();
  oc->self = *oc->prev;
  oc->self.read_at = oc_read_at;
  oc->self.write_at = oc_write_at;
  oc->self.set_size = oc_set_size;
  oc->pd = pd;
  oc->used = oc->next = 0;
  g_oc = oc;
  oc->outer = io_thread_set(&oc->self);
  return reinterpret_cast<key_opcache *>(oc);
}

/* Empties and removes the cache; call before the family is unlocked. */
void cla_opcache_end(key_opcache *p) {
  auto *oc = reinterpret_cast<OpCache *>(p);
  if (!oc || oc != g_oc) return;
  io_thread_set(oc->outer);
  g_oc = nullptr;
  CLA_FREE(oc);
}
