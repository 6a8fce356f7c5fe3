/*
** cla_txn.cpp: updates as units. While the family lock is held nobody else
** writes the table's files, so an update need not write as it goes: a write
** set per descriptor holds every write in memory and answers the update's
** own reads from it (and from the blocks it has read, which cannot change
** under the lock). At the end the write set goes out as one unit:
**
**   1. a journal beside the table (the data file's name with extension
**      "jnl") receives every changed block's old and new bytes and the old
**      and new length of every file that changes length;
**   2. the blocks go to the table files, each run of adjacent bytes in one
**      write, the files that grow first;
**   3. the journal is emptied (cut to length 0): the update is done.
**
** A program stopped anywhere in 2 or 3 leaves a full journal. The next of our
** programs that takes the family lock takes the update back from it, but
** only when every block the journal names holds exactly its old or its new
** bytes; anything else means a program that never reads journals has
** written since, and then nothing is changed and the lock fails with
** ERR_JOURNAL until someone has looked at the table (cla check).
**
** A single cla_put or cla_delete is such a unit of one operation. cla_begin
** .. cla_commit makes one unit of many: the lock is held throughout, every
** operation works on the write set, and a failed operation is taken back
** alone by the undo recorder (which then records into the write set), so
** the transaction stays usable. cla_rollback drops the write set: nothing
** was written to any table file.
**
** The write set serves the descriptor's handles through a table in front of
** the program's, found by handle: a transaction belongs to its descriptor,
** not to a thread, and other descriptors' handles pass straight through.
*/
#include "cla_int.h"
#include "cla_io_sys.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace {

/* ----------------------------------------------------------- pages
**
** The write set holds a file's bytes as pages of 512 bytes (a key file's
** node is one page), found by page number through a hash table, so that a
** unit touching tens of thousands of scattered nodes finds and adds each in
** constant time. A page keeps the file's own bytes where a read gave them
** (`clean`) and the unit's written bytes (`dirty`), each with a mask of the
** bytes it holds: a data file's slots need not fill whole pages. Runs of
** adjacent bytes are formed only at the unit's end. */

constexpr uint32_t kNoEnd = 0xFFFFFFFFu;
/* Reads longer than this are not kept (a pass's 64 KiB block is). */
constexpr unsigned kKeepMax = 64u * 1024u;
constexpr unsigned kPage = 512, kPageShift = 9;
/* The span of key nodes read together (a multiple of the page). */
constexpr unsigned kCluster = 4096;
constexpr uint8_t kClean = 1, kDirty = 2;

struct Page {
  uint32_t no;
  uint8_t full;   /* kClean: cm is all set; kDirty: dm is (checked first, in
                  ** the page's first cache line, where lookups end) */
  uint8_t *clean; /* the file's bytes where cm says, or null */
  uint8_t *dirty; /* the unit's bytes where dm says, or null */
  uint64_t cm[kPage / 64], dm[kPage / 64];
};

/* Bits [a, b) of a page's mask (0 <= a <= b <= 512). */
void mask_set(uint64_t *m, unsigned a, unsigned b) {
  for (; a < b;) {
    const unsigned w = a >> 6, lo = a & 63, hi = (b - (a & ~63u)) < 64 ? (b & 63) : 64;
    const uint64_t bits = (hi == 64 ? ~uint64_t{0} : ((uint64_t{1} << hi) - 1)) & ~((uint64_t{1} << lo) - 1);
    m[w] |= bits;
    a = (a & ~63u) + 64;
  }
}

void mask_clear(uint64_t *m, unsigned a, unsigned b) {
  for (; a < b;) {
    const unsigned w = a >> 6, lo = a & 63, hi = (b - (a & ~63u)) < 64 ? (b & 63) : 64;
    const uint64_t bits = (hi == 64 ? ~uint64_t{0} : ((uint64_t{1} << hi) - 1)) & ~((uint64_t{1} << lo) - 1);
    m[w] &= ~bits;
    a = (a & ~63u) + 64;
  }
}

bool mask_all(const uint64_t *m, unsigned a, unsigned b) {
  if (a == 0 && b == kPage) { /* a whole node: the usual question */
    uint64_t all = ~uint64_t{0};
    for (unsigned w = 0; w < kPage / 64; ++w) all &= m[w];
    return all == ~uint64_t{0};
  }
  for (; a < b;) {
    const unsigned w = a >> 6, lo = a & 63, hi = (b - (a & ~63u)) < 64 ? (b & 63) : 64;
    const uint64_t bits = (hi == 64 ? ~uint64_t{0} : ((uint64_t{1} << hi) - 1)) & ~((uint64_t{1} << lo) - 1);
    if ((m[w] & bits) != bits) return false;
    a = (a & ~63u) + 64;
  }
  return true;
}

bool mask_any(const uint64_t *m) {
  uint64_t any = 0;
  for (unsigned w = 0; w < kPage / 64; ++w) any |= m[w];
  return any != 0;
}

/* The first run of set bits of m within [from, to): [*pa, *pb). */
bool mask_run(const uint64_t *m, unsigned from, unsigned to, unsigned *pa, unsigned *pb) {
  unsigned a = from;
  while (a < to && !(m[a >> 6] >> (a & 63) & 1)) {
    const uint64_t rest = m[a >> 6] >> (a & 63);
    a = rest ? a + static_cast<unsigned>(__builtin_ctzll(rest)) : (a & ~63u) + 64;
  }
  if (a >= to) return false;
  unsigned b = a;
  while (b < to && (m[b >> 6] >> (b & 63) & 1)) {
    const uint64_t rest = ~m[b >> 6] >> (b & 63);
    b = rest ? b + static_cast<unsigned>(__builtin_ctzll(rest)) : (b & ~63u) + 64;
  }
  *pa = a;
  *pb = b < to ? b : to;
  return true;
}

/* Pages of one file by number: open addressing, at most half full. */
struct PageMap {
  Page **slot = nullptr;
  unsigned cap = 0, count = 0, bits = 0;
};

inline unsigned page_hash(const PageMap &m, uint32_t no) { return (no * 0x9E3779B1u) >> (32 - m.bits); }

Page *page_find(const PageMap &m, uint32_t no) {
  if (m.count == 0) return nullptr;
  for (unsigned i = page_hash(m, no);; i = (i + 1) & (m.cap - 1)) {
    Page *p = m.slot[i];
    if (!p || p->no == no) return p;
  }
}

void page_place(PageMap &m, Page *p) {
  unsigned i = page_hash(m, p->no);
  while (m.slot[i]) i = (i + 1) & (m.cap - 1);
  m.slot[i] = p;
}

/* Room for one more page; false without memory. */
bool map_room(PageMap &m) {
  if (2 * (m.count + 1) <= m.cap) return true;
  const unsigned bits = m.bits ? m.bits + 1 : 6;
  auto *slot = static_cast<Page **>(CLA_MALLOC(sizeof(Page *) << bits));
  if (!slot) return false;
  std::memset(slot, 0, sizeof(Page *) << bits);
  PageMap grown{slot, 1u << bits, m.count, bits};
  for (unsigned i = 0; i < m.cap; ++i)
    if (m.slot[i]) page_place(grown, m.slot[i]);
  CLA_FREE(m.slot);
  m = grown;
  return true;
}

/* Pages and their buffers come from chunks of one unit, taken back whole
** at its end: a unit of ten thousand adds makes and drops tens of thousands
** of them, and one allocation each cost more than the copying they hold. A
** page or buffer given up within the unit waits in a list for the next. */
struct Pool {
  struct Chunk {
    Chunk *next;
  };
  Chunk *chunks = nullptr;
  Chunk *spare = nullptr; /* kept from the last unit, for the next */
  size_t nspare = 0;
  uint8_t *at = nullptr;
  size_t left = 0;
  void *free_pages = nullptr, *free_bufs = nullptr;
};

constexpr size_t kChunk = 64u * 1024u - 64u; /* stays below the heap's mmap threshold */
constexpr size_t kPageRec = (sizeof(Page) + 15) & ~size_t{15};

void *pool_take(Pool &pl, bool buf) {
  void *&list = buf ? pl.free_bufs : pl.free_pages;
  if (list) {
    void *p = list;
    std::memcpy(&list, p, sizeof(void *));
    return p;
  }
  const size_t n = buf ? kPage : kPageRec;
  if (pl.left < n) {
    Pool::Chunk *c = pl.spare;
    if (c) {
      pl.spare = c->next;
      --pl.nspare;
    } else if (!(c = static_cast<Pool::Chunk *>(CLA_MALLOC(kChunk)))) {
      return nullptr;
    }
    c->next = pl.chunks;
    pl.chunks = c;
    pl.at = reinterpret_cast<uint8_t *>(c) + 16;
    pl.left = kChunk - 16;
  }
  void *p = pl.at;
  pl.at += n;
  pl.left -= n;
  return p;
}

void pool_give(Pool &pl, void *p, bool buf) {
  if (!p) return;
  void *&list = buf ? pl.free_bufs : pl.free_pages;
  std::memcpy(p, &list, sizeof(void *));
  list = p;
}

/* Ends a unit's use of the pool, keeping up to `keep` bytes of chunks for
** the next unit: memory given back to the system and taken again costs a
** page fault per page, more than the unit's own work on it. */
void pool_reset(Pool &pl, size_t keep) {
  while (pl.chunks) {
    Pool::Chunk *c = pl.chunks;
    pl.chunks = c->next;
    if ((pl.nspare + 1) * kChunk <= keep) {
      c->next = pl.spare;
      pl.spare = c;
      ++pl.nspare;
    } else {
      CLA_FREE(c);
    }
  }
  while (pl.spare && pl.nspare * kChunk > keep) {
    Pool::Chunk *c = pl.spare;
    pl.spare = c->next;
    --pl.nspare;
    CLA_FREE(c);
  }
  pl.at = nullptr;
  pl.left = 0;
  pl.free_pages = pl.free_bufs = nullptr;
}

/* ------------------------------------------------------- the write set */

struct TxFile {
  int h = 0;
  uint16_t kind = 0;          /* 0 data, 1 memo, 2 + i key i */
  bool have_len0 = false;     /* len0 is known */
  uint32_t len0 = 0;          /* the file's length when the unit began */
  uint32_t floor = 0;         /* the file is known to be at least this long */
  uint32_t zero_from = kNoEnd; /* file bytes from here on were cut away */
  bool sized = false;         /* set_size was called: the length is `size` */
  uint32_t size = 0;
  uint32_t hi = 0;            /* end of the last byte written */
  uint32_t dend = 0;          /* no dirty byte lies at or past this */
  PageMap pages;              /* what reads gave and what the unit wrote */
};

/* What a change since a savepoint replaced: the unit's view of a range of
** one file, and the file's length state, just before the change. */
struct Prior {
  TxFile *f;
  uint32_t off, n;
  size_t at; /* where its bytes lie in the unit's note bytes */
  uint32_t hi, size, zero_from;
  bool sized;
};

} // namespace

struct cla_txn {
  const str_cla_filedescr *pd = nullptr;
  bool active = false;   /* a unit is under way */
  bool open = false;     /* cla_begin .. cla_commit / cla_rollback */
  bool journal = true;   /* false: no journal read or written (tests) */
  bool over = false;     /* a write found no room in the memory budget */
  bool took_back = false; /* the last lock took back a stopped update */
  /* pd's header was read under this unit's lock and pd->hdr has followed
  ** every change of it since: no other program can write it before the
  ** unit ends, so the operations of an open transaction need not read it
  ** again. Cleared by whatever puts the write set's bytes back. */
  bool hdr_read = false;
  int16_t sync = CLA_SYNC_NONE;
  int jh = 0;            /* the journal, once opened */
  char *jname = nullptr; /* the name it was opened by */
  bool jknown = false;   /* the journal holds no unit under way, and the host
                         ** follows every write of it since (no look needed) */
  size_t limit = CLA_TXN_MEMORY_DEFAULT;
  size_t used = 0;
  Pool pool;
  /* The journal's buffer, kept from unit to unit (up to half the
  ** budget, as are the pool's chunks) for the same reason. */
  uint8_t *jbuf = nullptr;
  size_t jcap = 0;
  unsigned nfiles = 0;
  TxFile files[2 + 255];
  /* Savepoints: while at least one is set, every change of the write set
  ** first notes what it replaces, so that the changes since a savepoint can
  ** be taken back without touching the ones before it. */
  Prior *log = nullptr;
  unsigned nlog = 0, caplog = 0;
  uint8_t *notes = nullptr; /* the noted bytes, one after another */
  size_t nnotes = 0, capnotes = 0;
  unsigned marks[64];
  unsigned nmarks = 0;
  /* The first `bare` savepoints were set while the unit held no change, so
  ** going back to one of them is dropping every change: they need no notes
  ** (the single add of an SQL statement, the first step of its transaction,
  ** copies nothing aside). Notes are taken while a later one is set. */
  unsigned bare = 0;
  cla_lockset locks{}; /* which files of the family are locked */
  unsigned ops = 0;    /* operations begun in the unit */
};

namespace {

/* ---------------------------------------------------- handle registry */

/* Handles are positive 16-bit numbers: the file each one stands for in a
** unit under way, or null. Written by the unit's owner, read by every
** transfer of the program. */
constexpr unsigned kHandles = 32768;
std::atomic<TxFile *> g_owner[kHandles];
std::atomic<cla_txn *> g_unit[kHandles];

inline TxFile *owner_of(int h) {
  return (h > 0 && static_cast<unsigned>(h) < kHandles) ? g_owner[h].load(std::memory_order_relaxed) : nullptr;
}
inline cla_txn *unit_of(int h) { return g_unit[h].load(std::memory_order_relaxed); }

inline const io_methods *base() { return io_program(); }

/* Bytes held by the unit, against its budget. */
bool charge(cla_txn *t, size_t n) {
  if (t->used + n > t->limit) return false;
  t->used += n;
  return true;
}

/* The page of file f numbered no, added (empty) when missing; null when
** there is no room. */
Page *page_get(cla_txn *t, TxFile *f, uint32_t no) {
  if (Page *p = page_find(f->pages, no)) return p;
  if (!map_room(f->pages) || !charge(t, sizeof(Page))) return nullptr;
  auto *p = static_cast<Page *>(pool_take(t->pool, false));
  if (!p) {
    t->used -= sizeof(Page);
    return nullptr;
  }
  std::memset(p, 0, sizeof(Page));
  p->no = no;
  page_place(f->pages, p);
  ++f->pages.count;
  return p;
}

/* One of a page's two buffers, made when missing. */
bool page_buf(cla_txn *t, uint8_t **pb) {
  if (*pb) return true;
  if (!charge(t, kPage)) return false;
  *pb = static_cast<uint8_t *>(pool_take(t->pool, true));
  if (!*pb) t->used -= kPage;
  return *pb != nullptr;
}

void page_free(cla_txn *t, Page *p) {
  if (p->clean) t->used -= kPage;
  if (p->dirty) t->used -= kPage;
  pool_give(t->pool, p->clean, true);
  pool_give(t->pool, p->dirty, true);
  pool_give(t->pool, p, false);
  t->used -= sizeof(Page);
}

/* At the unit's end: the pages themselves go with the pool. */
void pages_free(TxFile *f) {
  CLA_FREE(f->pages.slot);
  f->pages = PageMap{};
}

/* Forgets what reads of f gave (they can be had again); pages left with
** nothing written go. */
void drop_clean_file(cla_txn *t, TxFile *f) {
  PageMap &m = f->pages;
  if (m.count == 0) return;
  Page **kept = static_cast<Page **>(CLA_MALLOC(sizeof(Page *) * m.count));
  unsigned nkept = 0;
  for (unsigned i = 0; i < m.cap; ++i) {
    Page *p = m.slot[i];
    if (!p) continue;
    if (p->clean) {
      pool_give(t->pool, p->clean, true);
      p->clean = nullptr;
      t->used -= kPage;
      std::memset(p->cm, 0, sizeof p->cm);
      p->full &= static_cast<uint8_t>(~kClean);
    }
    if (kept && p->dirty) kept[nkept++] = p;
    else if (kept) page_free(t, p);
  }
  if (!kept) return; /* no memory to sort them out: the empty pages stay */
  std::memset(m.slot, 0, sizeof(Page *) * m.cap);
  m.count = nkept;
  for (unsigned i = 0; i < nkept; ++i) page_place(m, kept[i]);
  CLA_FREE(kept);
}

void drop_clean(cla_txn *t) {
  for (unsigned i = 0; i < t->nfiles; ++i) drop_clean_file(t, &t->files[i]);
}

/* The file's length when the unit began, asked once. */
int need_len0(TxFile *f) {
  if (f->have_len0) return IO_OK;
  uint32_t n = 0;
  int r = base()->get_size(f->h, &n);
  if (r != IO_OK) return r;
  f->len0 = n;
  f->have_len0 = true;
  return IO_OK;
}

/* The file's length as the unit sees it; IO_OK when known. */
int logical_len(TxFile *f, uint32_t *plen) {
  if (f->sized) {
    *plen = f->size > f->hi ? f->size : f->hi;
    return IO_OK;
  }
  int r = need_len0(f);
  if (r != IO_OK) return r;
  *plen = f->len0 > f->hi ? f->len0 : f->hi;
  return IO_OK;
}

/* The file bytes that are still the unit's view: below its old length and
** below any cut. */
inline uint32_t file_limit(const TxFile *f) {
  uint32_t lim = f->have_len0 ? f->len0 : kNoEnd;
  return lim < f->zero_from ? lim : f->zero_from;
}

/* Calls fn(page number, first byte in the page, end in the page, position
** in the caller's buffer) for each page that [off, off + n) touches. */
template <class Fn> bool each_page(uint32_t off, unsigned n, Fn fn) {
  const uint64_t end = off + uint64_t{n};
  for (uint64_t at = off; at < end;) {
    const uint32_t no = static_cast<uint32_t>(at >> kPageShift);
    const unsigned a = static_cast<unsigned>(at & (kPage - 1));
    const unsigned b = end - (at - a) < kPage ? static_cast<unsigned>(end - (at - a)) : kPage;
    if (!fn(no, a, b, static_cast<size_t>(at - off))) return false;
    at += b - a;
  }
  return true;
}

/* Copies into out the written bytes of [off, off + n) (the others stay). */
void overlay(const TxFile *f, uint32_t off, unsigned n, uint8_t *out) {
  if (f->pages.count == 0 || off >= f->dend) return;
  each_page(off, n, [&](uint32_t no, unsigned a, unsigned b, size_t pos) {
    const Page *p = page_find(f->pages, no);
    if (!p || !p->dirty) return true;
    if ((p->full & kDirty) || mask_all(p->dm, a, b)) {
      std::memcpy(out + pos, p->dirty + a, b - a);
      return true;
    }
    unsigned ra = 0, rb = 0;
    for (unsigned from = a; mask_run(p->dm, from, b, &ra, &rb); from = rb)
      std::memcpy(out + pos + (ra - a), p->dirty + ra, rb - ra);
    return true;
  });
}

/* The written bytes of [off, off + n) into out when the unit wrote every
** one of them (else out holds some of them, and false). */
bool dirty_copy(const TxFile *f, uint32_t off, uint8_t *out, unsigned n) {
  if (off + uint64_t{n} > f->dend) return false;
  return each_page(off, n, [&](uint32_t no, unsigned a, unsigned b, size_t pos) {
    const Page *p = page_find(f->pages, no);
    if (!p || !p->dirty || !((p->full & kDirty) || mask_all(p->dm, a, b))) return false;
    std::memcpy(out + pos, p->dirty + a, b - a);
    return true;
  });
}

/* The file's bytes of [off, off + n) into out from what the unit read of it,
** when the kept reads hold them all. */
bool clean_copy(const TxFile *f, uint32_t off, uint8_t *out, unsigned n) {
  if (f->pages.count == 0) return false;
  return each_page(off, n, [&](uint32_t no, unsigned a, unsigned b, size_t pos) {
    const Page *p = page_find(f->pages, no);
    if (!p || !p->clean || !((p->full & kClean) || mask_all(p->cm, a, b))) return false;
    std::memcpy(out + pos, p->clean + a, b - a);
    return true;
  });
}

/* Keeps what a read of the file gave (the file does not change under the
** lock, so the bytes stay true for the whole unit). */
void keep_clean(cla_txn *t, TxFile *f, uint32_t off, const uint8_t *b, unsigned n) {
  each_page(off, n, [&](uint32_t no, unsigned a, unsigned e, size_t pos) {
    Page *p = page_get(t, f, no);
    if (!p || !page_buf(t, &p->clean)) {
      drop_clean(t); /* over the budget: start again from nothing kept */
      return false;
    }
    std::memcpy(p->clean + a, b + pos, e - a);
    if (a == 0 && e == kPage) {
      std::memset(p->cm, 0xFF, sizeof p->cm);
      p->full |= kClean;
      return true;
    }
    mask_set(p->cm, a, e);
    if (mask_all(p->cm, 0, kPage)) p->full |= kClean;
    return true;
  });
}

/* The system's own reads stand behind the write set (no table of a test or
** a program in between), so the host's kept bytes may answer for them. */
bool host_reads() { return base()->read_at == io_system()->read_at; }

/* The file's own bytes of [off, off + n) into buf, from what was kept or
** from the file. *pgot: the bytes the file holds there (all n, or fewer at
** its end). */
int file_bytes(cla_txn *t, TxFile *f, uint32_t off, uint8_t *buf, unsigned n, unsigned *pgot) {
  /* In a transaction, a key node's neighbours come in the same read: its
  ** many adds land on scattered leaves, most of them wanted soon, and one
  ** read of a few nodes costs about what a read of one does. Not in a unit's
  ** first operation: a transaction of one statement reads a path or two,
  ** which the host may answer from the pages it kept since the last lock,
  ** and a read of a whole cluster would go past them to the file.
  ** The file's length bounds the read, so a short one is a failure. */
  const bool near = t->open && f->kind >= 2 && n == kPage && (off & (kPage - 1)) == 0 &&
                    t->ops > 1 && t->used < t->limit / 2 && need_len0(f) == IO_OK;
  const uint32_t lim = file_limit(f);
  unsigned want = off >= lim ? 0 : (lim - off < n ? lim - off : n);
  *pgot = 0;
  if (want == 0) return IO_OK;
  if (clean_copy(f, off, buf, want)) {
    *pgot = want;
    return IO_OK;
  }
  unsigned got = 0;
  int r = IO_OK;
  /* A node the host kept since the last lock costs no read: its neighbours
  ** are as cheap to have when they are wanted, so only the node is taken
  ** (the unit's end fills the gaps of its joined writes the same way). */
  if (near && want == kPage && host_reads() && io_host_kept_read(f->h, off, buf, kPage, 0)) {
    keep_clean(t, f, off, buf, kPage);
    *pgot = want;
    return IO_OK;
  }
  if (near && want == kPage) {
    uint8_t span[kCluster];
    const uint32_t c0 = off & ~(kCluster - 1);
    const unsigned clen = lim - c0 < kCluster ? lim - c0 : kCluster;
    r = base()->read_at(f->h, c0, span, clen, &got);
    if (r != IO_OK || got != clen) return r == IO_OK ? IO_FAIL : r;
    std::memcpy(buf, span + (off - c0), kPage);
    if (c0 + uint64_t{clen} > f->floor) f->floor = c0 + clen;
    keep_clean(t, f, c0, span, clen);
    *pgot = want;
    return IO_OK;
  }
  r = base()->read_at(f->h, off, buf, want, &got);
  if (r == IO_OK && got == want) {
    if (off + uint64_t{got} > f->floor) f->floor = off + got;
    if (want <= kKeepMax) keep_clean(t, f, off, buf, want);
    *pgot = want;
    return IO_OK;
  }
  /* Short: the end of the file, or a failure. The length tells which. */
  if (r != IO_OK && r != IO_FAIL) return r;
  if (need_len0(f) != IO_OK) return r == IO_OK ? IO_FAIL : r;
  unsigned inside = off >= f->len0 ? 0 : (f->len0 - off < want ? f->len0 - off : want);
  if (got < inside) return r == IO_OK ? IO_FAIL : r;
  *pgot = inside;
  return IO_OK;
}

int view_read(cla_txn *t, TxFile *f, uint32_t off, uint8_t *out, unsigned n, unsigned *pgot);

int ws_read(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  return view_read(unit_of(h), owner_of(h), off, static_cast<uint8_t *>(buf), n, pgot);
}

/* The unit's view of [off, off + n): what its reads see. */
int view_read(cla_txn *t, TxFile *f, uint32_t off, uint8_t *out, unsigned n, unsigned *pgot) {
  *pgot = 0;
  if (n == 0) return IO_OK;
  if (dirty_copy(f, off, out, n)) {
    *pgot = n;
    return IO_OK;
  }
  unsigned got = 0;
  int r = file_bytes(t, f, off, out, n, &got);
  if (r != IO_OK) return r;
  std::memset(out + got, 0, n - got);
  overlay(f, off, n, out);
  uint32_t len = 0;
  if (got == n) {
    *pgot = n;
  } else {
    if (logical_len(f, &len) != IO_OK) return IO_FAIL;
    *pgot = off >= len ? 0 : (len - off < n ? len - off : n);
  }
  return *pgot == n ? IO_OK : IO_FAIL;
}

/* Puts [off, off + n) of buf among the written bytes: all of it, or (false,
** no room) none of it. */
bool dirty_put(cla_txn *t, TxFile *f, uint32_t off, const uint8_t *buf, unsigned n) {
  if (n == kPage && (off & (kPage - 1)) == 0) { /* a whole node: one page, no mask to walk */
    Page *p = page_get(t, f, off >> kPageShift);
    if (!p || !page_buf(t, &p->dirty)) return false;
    std::memcpy(p->dirty, buf, kPage);
    std::memset(p->dm, 0xFF, sizeof p->dm);
    p->full |= kDirty;
    if (off + n > f->dend) f->dend = off + n;
    return true;
  }
  if (!each_page(off, n, [&](uint32_t no, unsigned, unsigned, size_t) {
        Page *p = page_get(t, f, no);
        return p && page_buf(t, &p->dirty);
      }))
    return false;
  each_page(off, n, [&](uint32_t no, unsigned a, unsigned b, size_t pos) {
    Page *p = page_find(f->pages, no);
    std::memcpy(p->dirty + a, buf + pos, b - a);
    mask_set(p->dm, a, b);
    if (mask_all(p->dm, 0, kPage)) p->full |= kDirty;
    return true;
  });
  if (off + n > f->dend) f->dend = off + n;
  return true;
}

/* Whether the unit wrote any byte of f (that it has not cut away since). */
bool has_dirty(const TxFile *f) {
  if (f->dend == 0) return false;
  for (unsigned i = 0; i < f->pages.cap; ++i) {
    const Page *p = f->pages.slot[i];
    if (p && p->dirty && ((p->full & kDirty) || mask_any(p->dm))) return true;
  }
  return false;
}

/* The end of the last written byte (0: none). */
uint32_t dirty_end(const TxFile *f) {
  uint32_t end = 0;
  for (unsigned i = 0; i < f->pages.cap; ++i) {
    const Page *p = f->pages.slot[i];
    if (!p || !p->dirty || (p->no + uint64_t{1}) * kPage <= end) continue;
    for (unsigned w = kPage / 64; w-- > 0;)
      if (p->dm[w]) {
        const uint32_t e = p->no * kPage + w * 64 + 64 - static_cast<unsigned>(__builtin_clzll(p->dm[w]));
        if (e > end) end = e;
        break;
      }
  }
  return end;
}

/* The written bytes of f as runs of adjacent bytes, by offset, each with
** the first of its pages among the file's written pages in order (a run's
** pages follow each other there). */
struct Span {
  uint32_t off, n;
  unsigned pg;
};

/* *pspans and *ppages (the caller frees both) and *pcount; false without
** memory. */
bool dirty_spans(const TxFile *f, Span **pspans, const Page ***ppages, unsigned *pcount) {
  *pspans = nullptr;
  *ppages = nullptr;
  *pcount = 0;
  if (f->pages.count == 0) return true;
  /* One pass over the map, then a sort by number that reads no page. */
  struct Numbered {
    uint32_t no;
    const Page *p;
  };
  auto *found = static_cast<Numbered *>(CLA_MALLOC(sizeof(Numbered) * f->pages.count));
  if (!found) return false;
  unsigned np = 0;
  for (unsigned i = 0; i < f->pages.cap; ++i) {
    const Page *p = f->pages.slot[i];
    if (p && p->dirty && ((p->full & kDirty) || mask_any(p->dm))) found[np++] = Numbered{p->no, p};
  }
  if (np == 0) {
    CLA_FREE(found);
    return true;
  }
  std::sort(found, found + np, [](const Numbered &x, const Numbered &y) { return x.no < y.no; });
  auto **pages = static_cast<const Page **>(CLA_MALLOC(sizeof(Page *) * np));
  unsigned cap = np, count = 0;
  auto *spans = static_cast<Span *>(CLA_MALLOC(sizeof(Span) * cap));
  bool ok = pages && spans;
  if (ok) {
    for (unsigned k = 0; k < np; ++k) pages[k] = found[k].p;
    auto run = [&](unsigned k2, unsigned a, unsigned b) {
      const uint32_t at = found[k2].no * kPage + a;
      if (count > 0 && spans[count - 1].off + spans[count - 1].n == at) {
        spans[count - 1].n += b - a;
        return true;
      }
      if (count == cap) {
        auto *more = static_cast<Span *>(CLA_REALLOC(spans, sizeof(Span) * cap * 2));
        if (!more) return false;
        spans = more;
        cap *= 2;
      }
      spans[count++] = Span{at, b - a, k2};
      return true;
    };
    for (unsigned k2 = 0; ok && k2 < np; ++k2) {
      const Page *p = pages[k2];
      if (p->full & kDirty) { /* a whole node: no mask to walk */
        ok = run(k2, 0, kPage);
        continue;
      }
      unsigned a = 0, b = 0;
      for (unsigned from = 0; ok && mask_run(p->dm, from, kPage, &a, &b); from = b) ok = run(k2, a, b);
    }
  }
  CLA_FREE(found);
  if (!ok) {
    CLA_FREE(pages);
    CLA_FREE(spans);
    return false;
  }
  *pspans = spans;
  *ppages = pages;
  *pcount = count;
  return true;
}

/* Copies the written bytes of run r (all of them) into nb and, when every
** one of the run's first `have` bytes was read under the lock, the file's
** own bytes into ob; false when some old byte was not read (the file must
** give them). Straight from the run's pages, without looking them up. */
bool span_bytes(const Span &r, const Page *const *pages, uint32_t have, uint8_t *nb, uint8_t *ob) {
  bool olds = true;
  const uint64_t end = r.off + uint64_t{r.n};
  unsigned k = r.pg;
  for (uint64_t at = r.off; at < end; ++k) {
    const Page *p = pages[k];
    const uint64_t base = uint64_t{p->no} * kPage;
    const unsigned a = static_cast<unsigned>(at - base);
    const unsigned b = end - base < kPage ? static_cast<unsigned>(end - base) : kPage;
    const size_t pos = static_cast<size_t>(at - r.off);
    std::memcpy(nb + pos, p->dirty + a, b - a);
    if (olds && pos < have) {
      const unsigned ob_end = have - pos < b - a ? a + static_cast<unsigned>(have - pos) : b;
      if (p->clean && ((p->full & kClean) || mask_all(p->cm, a, ob_end))) std::memcpy(ob + pos, p->clean + a, ob_end - a);
      else olds = false;
    }
    at = base + b;
  }
  return olds;
}

bool note_prior(cla_txn *t, TxFile *f, uint32_t off, unsigned n) {
  if (t->nlog == t->caplog) {
    unsigned cap = t->caplog ? 2 * t->caplog : 16;
    auto *v = static_cast<Prior *>(CLA_REALLOC(t->log, sizeof(Prior) * cap));
    if (!v) return false;
    t->log = v;
    t->caplog = cap;
  }
  Prior &p = t->log[t->nlog];
  p = Prior{f, off, 0, t->nnotes, f->hi, f->size, f->zero_from, f->sized};
  /* What lies beyond the unit's length is not there to put back. */
  uint32_t len = 0;
  if (n > 0 && logical_len(f, &len) != IO_OK) return false;
  const unsigned want = off >= len ? 0 : (len - off < n ? len - off : n);
  if (want > 0) {
    /* The notes of one step are taken and dropped together, so they share
    ** one buffer that keeps its room from step to step. */
    if (t->capnotes - t->nnotes < want) {
      size_t cap = t->capnotes ? 2 * t->capnotes : 4096;
      while (cap - t->nnotes < want) cap *= 2;
      auto *b = static_cast<uint8_t *>(CLA_REALLOC(t->notes, cap));
      if (!b) return false;
      t->notes = b;
      t->capnotes = cap;
    }
    unsigned got = 0;
    if (view_read(t, f, off, t->notes + t->nnotes, want, &got) != IO_OK || got != want) return false;
    p.n = want;
    t->nnotes += want;
  }
  ++t->nlog;
  return true;
}

/* Forgets the notes from entry `from` on; with all forgotten (the unit's
** end) `all` gives their room back too. */
void log_free(cla_txn *t, unsigned from, bool all = false) {
  if (from < t->nlog) {
    t->nnotes = t->log[from].at;
    t->nlog = from;
  }
  if (all) {
    CLA_FREE(t->log);
    CLA_FREE(t->notes);
    t->log = nullptr;
    t->notes = nullptr;
    t->nlog = t->caplog = 0;
    t->nnotes = t->capnotes = 0;
  }
}

/* Drops the written bytes at or beyond end. */
void dirty_cut(cla_txn *t, TxFile *f, uint32_t end) {
  if (end >= f->dend) return;
  for (unsigned i = 0; i < f->pages.cap; ++i) {
    Page *p = f->pages.slot[i];
    if (!p || !p->dirty || (p->no + uint64_t{1}) * kPage <= end) continue;
    const uint64_t base = uint64_t{p->no} * kPage;
    mask_clear(p->dm, end > base ? static_cast<unsigned>(end - base) : 0, kPage);
    p->full &= static_cast<uint8_t>(~kDirty);
    if (!mask_any(p->dm)) {
      pool_give(t->pool, p->dirty, true);
      p->dirty = nullptr;
      t->used -= kPage;
    }
  }
  f->dend = end;
}

/* Takes back every change noted since log entry `from`, last first: the
** write set is as it was when the savepoint was set. false without memory
** for it (the unit must then be dropped whole). */
bool back_to(cla_txn *t, unsigned from) {
  bool ok = true;
  const unsigned marks = t->nmarks;
  t->hdr_read = false;
  t->nmarks = 0; /* the putting back notes nothing */
  for (unsigned i = t->nlog; i-- > from;) {
    Prior &p = t->log[i];
    TxFile *f = p.f;
    if (p.n > 0 && !dirty_put(t, f, p.off, t->notes + p.at, p.n)) ok = false;
    f->hi = p.hi;
    f->size = p.size;
    f->zero_from = p.zero_from;
    f->sized = p.sized;
    /* nothing lay in the write set past its end then */
    dirty_cut(t, f, f->hi);
  }
  t->nmarks = marks;
  log_free(t, from);
  return ok;
}

/* Whether the unit has changed anything of its files' view. */
bool holds_change(const cla_txn *t) {
  for (unsigned i = 0; i < t->nfiles; ++i) {
    const TxFile &f = t->files[i];
    if (f.dend != 0 || f.hi != 0 || f.sized || f.zero_from != kNoEnd) return true;
  }
  return false;
}

/* Takes back every change of the unit: its files' view is again what reads
** give, as when the unit began (what they gave stays kept). */
void back_to_nothing(cla_txn *t) {
  t->hdr_read = false;
  for (unsigned i = 0; i < t->nfiles; ++i) {
    TxFile &f = t->files[i];
    dirty_cut(t, &f, 0);
    f.hi = 0;
    f.size = 0;
    f.sized = false;
    f.zero_from = kNoEnd;
  }
  log_free(t, 0);
}

/* Takes back everything since savepoint i (which stays set). */
bool back_to_mark(cla_txn *t, unsigned i) {
  if (i >= t->bare) return back_to(t, t->marks[i]);
  back_to_nothing(t);
  return true;
}

int ws_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  TxFile *f = owner_of(h);
  cla_txn *t = unit_of(h);
  *pput = 0;
  if (n == 0) return IO_OK;
  if (off + uint64_t{n} > kNoEnd) return IO_NOSPACE;
  if (t->nmarks > t->bare && !note_prior(t, f, off, n)) return IO_FAIL;
  if (!dirty_put(t, f, off, static_cast<const uint8_t *>(buf), n)) {
    drop_clean(t); /* room for the writes first; the reads can be had again */
    if (!dirty_put(t, f, off, static_cast<const uint8_t *>(buf), n)) {
      t->over = true;
      return IO_NOSPACE;
    }
  }
  if (off + n > f->hi) f->hi = off + n;
  *pput = n;
  return IO_OK;
}

int ws_get_size(int h, uint32_t *plen) { return logical_len(owner_of(h), plen); }

/* A new length: what lies beyond it is gone from the unit's view, and what
** a growth adds reads as zero bytes. */
int ws_set_size(int h, uint32_t len) {
  TxFile *f = owner_of(h);
  cla_txn *t = unit_of(h);
  uint32_t now = 0;
  int r = logical_len(f, &now);
  if (r != IO_OK) return r;
  if (t->nmarks > t->bare && !note_prior(t, f, len, len < now ? now - len : 0)) return IO_FAIL;
  if (len < now) {
    dirty_cut(t, f, len);
    if (len < f->zero_from) f->zero_from = len;
  }
  f->sized = true;
  f->size = len;
  f->hi = dirty_end(f);
  return IO_OK;
}

int ws_sync(int) { return IO_OK; /* the unit syncs as its level says, at its end */ }

/* The table in front of the program's while any unit is under way. */
int front_read(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  return owner_of(h) ? ws_read(h, off, buf, n, pgot) : base()->read_at(h, off, buf, n, pgot);
}
int front_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  return owner_of(h) ? ws_write(h, off, buf, n, pput) : base()->write_at(h, off, buf, n, pput);
}
int front_get_size(int h, uint32_t *plen) {
  return owner_of(h) ? ws_get_size(h, plen) : base()->get_size(h, plen);
}
int front_set_size(int h, uint32_t len) {
  return owner_of(h) ? ws_set_size(h, len) : base()->set_size(h, len);
}
int front_sync(int h) { return owner_of(h) ? ws_sync(h) : base()->sync(h); }
int front_open(const char *name, int ro, int *ph) { return base()->open(name, ro, ph); }
int front_close(int h) { return base()->close(h); }
int front_create_new(const char *name, int *ph) { return base()->create_new(name, ph); }
int front_lock(int h, uint32_t off, uint32_t len) { return base()->lock(h, off, len); }
int front_unlock(int h, uint32_t off, uint32_t len) { return base()->unlock(h, off, len); }
void front_sleep_ms(unsigned ms) { base()->sleep_ms(ms); }
int front_same_file(int h, const char *name) { return base()->same_file(h, name); }
uint64_t front_now_us(void) { return base()->now_us(); }
void front_sleep_us(unsigned us) { base()->sleep_us(us); }
int front_remove(const char *name) { return base()->remove(name); }
int front_reopen(int h, const char *name, int *ph) { return base()->reopen(h, name, ph); }
int front_create_scratch(const char *beside, int *ph) { return base()->create_scratch(beside, ph); }
int front_file_id(int h, uint64_t *d, uint64_t *i) { return base()->file_id(h, d, i); }
int front_case_matches(const char *name, char *out, unsigned room, unsigned *pcount) {
  return base()->case_matches(name, out, room, pcount);
}

/* Every call of the table is listed here: one added to the table must be
** passed on here too. */
static_assert(sizeof(io_methods) == 19 * sizeof(void (*)()), "every call of the platform table is passed on");
const io_methods kFront = {front_open,     front_close,    front_create_new, front_read,
                           front_write,    front_lock,     front_unlock,     front_sleep_ms,
                           front_get_size, front_set_size, front_sync,       front_same_file,
                           front_now_us,   front_sleep_us, front_remove,     front_reopen,
                           front_create_scratch, front_file_id, front_case_matches};

} // namespace

/* The unit's view of a whole page, where one buffer holds all of it: what a
** read of the page through kFront would copy out (the key code then reads a
** node where it lies instead of copying it). Not while a table of the
** thread's own stands in front (a rebuild's image, a recorder), whose reads
** must go through it. */
const uint8_t *cla_txn_page(int h, uint32_t off, bool *written) {
  if ((off & (kPage - 1)) != 0 || io_get() != &kFront) return nullptr;
  const TxFile *f = owner_of(h);
  if (!f || f->pages.count == 0) return nullptr;
  const Page *p = page_find(f->pages, off >> kPageShift);
  if (!p) return nullptr;
  if (p->dirty && (p->full & kDirty)) {
    if (written) *written = true;
    return p->dirty;
  }
  /* The file's own bytes, when the unit wrote none of them and no cut of the
  ** unit lies inside the page. */
  if (!p->clean || !(p->full & kClean) || (p->dirty && mask_any(p->dm)) || off + uint64_t{kPage} > file_limit(f))
    return nullptr;
  if (written) *written = false;
  return p->clean;
}

namespace {

/* ------------------------------------------------------------ journal
**
** Layout, integers little-endian:
**   OFFSET SIZE FIELD
**      0    8   magic "CLAJNL" 0x1A 0x01
**      8    4   total length of the journal in bytes
**     12    4   files named (1 .. 257)
**     16    4   blocks
**     20    2   reclen of the table       \
**     22    4   offset of the table       |  whose journal it is
**     26    1   numbkeys of the table     |
**     27    1   the checksum's form: 0 or 1 (below)
**     28   12   recname of the table      /
**     40    8   checksum of bytes 0..39 and of everything after byte 47
** then per file (12 bytes): kind (2: 0 data, 1 memo, 2 + i key i), flags
** (1: lengths recorded), 0, old length (4), new length (4); then per block
** a 16-byte head: file (2, index into the files), 0 (2), offset (4), new
** bytes n (4), old bytes `have` (4), followed by the old and the new bytes.
** A block's old bytes are what the file held at its offset before the
** update (fewer than n where the file was shorter); n 0 with old bytes is
** the part of a file that the update cut away. A 16-byte trailer ends the
** journal: the magic again and the checksum again. The journal goes out in
** one write, which reaches the file front to back, so a program stopped in
** the middle of it leaves a journal without its trailer: such a journal was
** never followed by a write to a table file, and it is dropped. A journal
** is marked done by setting the last byte of its magic to 0 (the file keeps
** its length, so the next journal overwrites room already allocated).
*/
constexpr unsigned kHead = 48, kFileRec = 12, kBlockHead = 16, kTrail = 16;
constexpr uint8_t kMagic[8] = {'C', 'L', 'A', 'J', 'N', 'L', 0x1A, 0x01};
/* The checksum's forms (byte 27): 0 sums the bytes in one chain, as the
** first journals did; 1, which this program writes, in four chains side by
** side, so that summing a journal of megabytes costs a fraction of copying
** it; both are read. */
constexpr uint8_t kSumChain = 0, kSumLanes = 1;

/* The checksum: 8 bytes at a time, multiplied and folded, so that a journal
** of megabytes is summed at memory speed (a byte-wise hash would cost more
** than the writes it guards). */
constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
inline uint64_t fold(uint64_t h, uint64_t w) {
  h = (h ^ w) * kMul;
  return h ^ (h >> 29);
}

uint64_t mix(uint64_t h, const uint8_t *p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = fold(h, w);
  }
  for (; n > 0; ++p, --n) h = fold(h, *p);
  return h;
}

/* The four-chain sum, fed piece by piece as the journal is built (each
** piece is summed while it is still in the processor's cache): chain i
** takes word i of every 32 bytes; the bytes past the last 32 and the
** length close it. */
struct LaneSum {
  uint64_t h[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  uint8_t rest[32];
  unsigned nrest = 0;
  uint64_t len = 0;

  void step(const uint8_t *p) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    for (unsigned i = 0; i < 4; ++i) h[i] = fold(h[i], w[i]);
  }
  void feed(const uint8_t *p, size_t n) {
    len += n;
    if (nrest) {
      const size_t take = 32 - nrest < n ? 32 - nrest : n;
      std::memcpy(rest + nrest, p, take);
      nrest += static_cast<unsigned>(take);
      p += take;
      n -= take;
      if (nrest < 32) return;
      step(rest);
      nrest = 0;
    }
    for (; n >= 32; p += 32, n -= 32) step(p);
    std::memcpy(rest, p, n);
    nrest = static_cast<unsigned>(n);
  }
  /* The sum, given the head's bytes 0..39. */
  uint64_t done(const uint8_t *head) const {
    uint64_t r = mix(0x243F6A8885A308D3ull, head, 40);
    for (unsigned i = 0; i < 4; ++i) r = fold(r, h[i]);
    return fold(mix(r, rest, nrest), len);
  }
};

} // namespace

/* The sum over bytes 0..39 and over everything between the head and the
** trailer, in the form byte 27 names (a form unknown gives some sum, which
** the check of the head then refuses). */
uint64_t cla_journal_sum(const uint8_t *j, size_t total) {
  if (j[27] == kSumLanes) {
    LaneSum s;
    s.feed(j + kHead, total - kHead - kTrail);
    return s.done(j);
  }
  return mix(mix(0x243F6A8885A308D3ull, j, 40), j + kHead, total - kHead - kTrail);
}

namespace {

inline void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
inline uint16_t get16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void put64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint64_t get64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void put_identity(uint8_t *j, const str_cla_hdr_file *h) {
  put16(j + 20, h->reclen);
  put_u32(j + 22, h->offset);
  j[26] = h->numbkeys;
  j[27] = kSumLanes;
  std::memcpy(j + 28, h->recname, 12);
}

bool same_identity(const uint8_t *j, const str_cla_hdr_file *h) {
  return get16(j + 20) == h->reclen && get_u32(j + 22) == h->offset && j[26] == h->numbkeys &&
         std::memcmp(j + 28, h->recname, 12) == 0;
}

int16_t write_error(int r, bool data) {
  if (data) return ERR_READ; /* the data file reports every failed transfer so */
  return r == IO_DENIED ? ERR_ACCESS : ERR_WRITE;
}

/* The handle of the journal, opened (or with `make`, created) on first use;
** 0 when there is none. */
int journal_handle(cla_txn *t, bool make) {
  if (t->jh > 0) return t->jh;
  char *name = nullptr;
  /* Named like the other companions, in the data file's case (ORDERS.DAT:
  ** ORDERS.JNL), or as found in the folder; where several names differ
  ** only in case, none is taken for the table's. */
  int16_t found = cla_companion(t->pd->fname, "jnl", &name);
  if (found == ERR_OPEN || !name) {
    CLA_FREE(name);
    return 0;
  }
  int h = 0;
  if (found != ERR_NONE || base()->open(name, 0, &h) != IO_OK || h <= 0) {
    h = 0;
    if (make) {
      int r = base()->create_new(name, &h);
      if (r == IO_EXISTS) r = base()->open(name, 0, &h);
      if (r != IO_OK || h <= 0) h = 0;
    }
  }
  CLA_FREE(t->jname);
  t->jname = h > 0 ? name : nullptr;
  if (h <= 0) CLA_FREE(name);
  t->jh = h;
  t->jknown = false;
  return h;
}

/* The journal's handle came from the system's own table, so the host's
** watch over it may stand in for reading it; with the system's own writes
** too, the done mark may go through the host's mapping of it. A table put
** in front by a program or a test sees every transfer as before. */
bool host_journal() { return base()->open == io_system()->open; }
bool host_writes() { return host_journal() && base()->write_at == io_system()->write_at; }

/* One block of a unit's end: where it goes, and its bytes. */
struct Block {
  TxFile *f;
  unsigned file; /* index among the journal's files */
  uint32_t off, n, have;
  const uint8_t *nb; /* new bytes (in the journal buffer) */
  uint8_t *ob;       /* old bytes (in the journal buffer) */
};

/* The file's own bytes of [off, off + want) (want already inside the file). */
int old_bytes(TxFile *f, uint32_t off, uint8_t *out, uint32_t want) {
  if (want == 0 || clean_copy(f, off, out, want)) return IO_OK;
  unsigned got = 0;
  int r = base()->read_at(f->h, off, out, want, &got);
  return r == IO_OK && got == want ? IO_OK : (r == IO_OK ? IO_FAIL : r);
}

/* The unit's end, built: the journal's bytes and the blocks it names. */
struct Plan {
  uint8_t *j = nullptr;
  size_t total = 0;
  Block *b = nullptr;
  unsigned nb = 0;
  unsigned nf = 0;
  TxFile *files[2 + 255];
  uint32_t newlen[2 + 255];
  bool lens[2 + 255]; /* old and new length known and recorded */
  Span *spans[2 + 255] = {}; /* the written runs of each file */
  const Page **pages[2 + 255] = {}; /* and its written pages, in order */
  unsigned nspans[2 + 255] = {};
  ~Plan() {
    CLA_FREE(b);
    for (unsigned k = 0; k < nf; ++k) {
      CLA_FREE(spans[k]);
      CLA_FREE(pages[k]);
    }
  }
};

/* Works out every changed block with its old bytes. ERR_NONE with p->nb 0
** and no length change: nothing to write. */
int16_t plan_end(cla_txn *t, Plan *p) {
  size_t total = kHead + kTrail, nblocks = 0;
  for (unsigned i = 0; i < t->nfiles; ++i) {
    TxFile *f = &t->files[i];
    if (f->dend == 0 && !f->sized) continue;
    Span *spans = nullptr;
    const Page **pages = nullptr;
    unsigned nspans = 0;
    if (!dirty_spans(f, &spans, &pages, &nspans)) return ERR_MEM;
    if (nspans == 0 && !f->sized) continue;
    /* A file that may change length needs its old length recorded. */
    if ((f->sized || f->hi > f->floor) && need_len0(f) != IO_OK) {
      CLA_FREE(spans);
      CLA_FREE(pages);
      return ERR_READ;
    }
    uint32_t len = 0;
    if (f->have_len0 || f->sized) logical_len(f, &len);
    const unsigned k = p->nf++;
    p->spans[k] = spans;
    p->pages[k] = pages;
    p->nspans[k] = nspans;
    p->files[k] = f;
    p->lens[k] = f->have_len0;
    p->newlen[k] = f->have_len0 ? len : 0;
    total += kFileRec;
    for (unsigned r = 0; r < nspans; ++r) {
      const Span &run = spans[r];
      uint32_t have = run.n;
      if (f->have_len0) have = run.off >= f->len0 ? 0 : (f->len0 - run.off < run.n ? f->len0 - run.off : run.n);
      total += kBlockHead + have + run.n;
      ++nblocks;
    }
    if (f->have_len0 && len < f->len0) {
      total += kBlockHead + (f->len0 - len);
      ++nblocks;
    }
  }
  if (p->nf == 0) return ERR_NONE;
  if (total > 0xFFFFFFF0u) return ERR_MEM;
  if (t->jcap < total) {
    /* Journals grow with the table: room for some growth saves taking new
    ** memory (and its page faults) at nearly every unit. */
    const size_t cap = total + total / 2;
    CLA_FREE(t->jbuf);
    t->jcap = 0;
    if ((t->jbuf = static_cast<uint8_t *>(CLA_MALLOC(cap)))) t->jcap = cap;
    else if ((t->jbuf = static_cast<uint8_t *>(CLA_MALLOC(total)))) t->jcap = total;
  }
  p->j = t->jbuf;
  p->b = static_cast<Block *>(CLA_MALLOC(sizeof(Block) * (nblocks ? nblocks : 1)));
  if (!p->j || !p->b) return ERR_MEM;
  uint8_t *j = p->j;
  std::memcpy(j, kMagic, 8);
  put_identity(j, t->pd->hdr);
  uint8_t *at = j + kHead;
  /* Summed piece by piece as it is built, while each piece is fresh. */
  LaneSum sum;
  for (unsigned k = 0; k < p->nf; ++k, at += kFileRec) {
    TxFile *f = p->files[k];
    put16(at, f->kind);
    at[2] = p->lens[k] ? 1 : 0;
    at[3] = 0;
    put_u32(at + 4, p->lens[k] ? f->len0 : 0);
    put_u32(at + 8, p->newlen[k]);
  }
  sum.feed(j + kHead, kFileRec * size_t{p->nf});
  for (unsigned k = 0; k < p->nf; ++k) {
    TxFile *f = p->files[k];
    /* A block of run r, or (r null) the part [off, off + have) cut away. */
    auto add = [&](const Span *run, uint32_t off, uint32_t n, uint32_t have) -> int16_t {
      Block &b = p->b[p->nb];
      uint8_t *nb = at + kBlockHead + have;
      b = Block{f, k, off, n, have, nb, at + kBlockHead};
      if (!run || !span_bytes(*run, p->pages[k], have, nb, b.ob)) {
        int r = old_bytes(f, off, b.ob, have);
        if (r != IO_OK) return r == IO_DENIED ? ERR_ACCESS : ERR_READ;
      }
      if (have == n && n > 0 && std::memcmp(b.ob, nb, n) == 0) return ERR_NONE; /* unchanged */
      put16(at, static_cast<uint16_t>(k));
      put16(at + 2, 0);
      put_u32(at + 4, off);
      put_u32(at + 8, n);
      put_u32(at + 12, have);
      sum.feed(at, kBlockHead + size_t{have} + n);
      at += kBlockHead + have + n;
      ++p->nb;
      return ERR_NONE;
    };
    for (unsigned r = 0; r < p->nspans[k]; ++r) {
      const Span &run = p->spans[k][r];
      uint32_t have = run.n;
      if (f->have_len0) have = run.off >= f->len0 ? 0 : (f->len0 - run.off < run.n ? f->len0 - run.off : run.n);
      int16_t err = add(&run, run.off, run.n, have);
      if (err != ERR_NONE) return err;
    }
    if (p->lens[k] && p->newlen[k] < f->len0) {
      int16_t err = add(nullptr, p->newlen[k], 0, f->len0 - p->newlen[k]);
      if (err != ERR_NONE) return err;
    }
  }
  p->total = static_cast<size_t>(at - j) + kTrail;
  put_u32(j + 8, static_cast<uint32_t>(p->total));
  put_u32(j + 12, p->nf);
  put_u32(j + 16, p->nb);
  const uint64_t total_sum = sum.done(j);
  put64(j + 40, total_sum);
  std::memcpy(at, kMagic, 8);
  put64(at + 8, total_sum);
  return ERR_NONE;
}

/* Whether the plan changes anything at all. */
bool plan_changes(const Plan &p) {
  if (p.nb > 0) return true;
  for (unsigned k = 0; k < p.nf; ++k)
    if (p.lens[k] && p.newlen[k] != p.files[k]->len0) return true;
  return false;
}

int write_all(int h, uint32_t off, const uint8_t *b, uint32_t n) {
  unsigned put = 0;
  int r = base()->write_at(h, off, b, n, &put);
  return r == IO_OK && put != n ? IO_FAIL : r;
}

/* Marks the journal done: the last byte of its magic goes to 0, in a write
** of one byte that lands whole or not at all. */
int mark_done(int jh, bool full) {
  static const uint8_t zero = 0;
  int r = write_all(jh, 7, &zero, 1);
  if (r == IO_OK && full) r = base()->sync(jh);
  return r;
}

/* Puts the old bytes of blocks [0, upto) back, last first, and every file
** whose length changed back to its old length. false when a step failed. A
** file whose old bytes did not all go back keeps its length: its header may
** still count what lies past the old end (a new slot), and a slot that is
** counted but gone would make every later pass over the table fail. */
bool take_back(const Plan &p, unsigned upto) {
  bool ok = true;
  bool kept[2 + 255] = {};
  for (unsigned i = upto; i-- > 0;) {
    const Block &b = p.b[i];
    if (b.have && write_all(b.f->h, b.off, b.ob, b.have) != IO_OK) {
      ok = false;
      kept[b.file] = true;
    }
  }
  for (unsigned k = 0; k < p.nf; ++k)
    if (p.lens[k] && !kept[k] && p.newlen[k] != p.files[k]->len0 &&
        base()->set_size(p.files[k]->h, p.files[k]->len0) != IO_OK)
      ok = false;
  return ok;
}

bool sync_files(const Plan &p) {
  bool ok = true;
  for (unsigned k = 0; k < p.nf; ++k)
    if (base()->sync(p.files[k]->h) != IO_OK) ok = false;
  return ok;
}

/* The file's own bytes of [off, off + n) into out, page by page from what
** the unit read or (with `kept`) from what the host kept, without a
** transfer; false when some byte is in neither. */
bool gap_bytes(const TxFile *f, uint32_t off, uint8_t *out, uint32_t n, bool kept) {
  kept = kept && host_reads();
  /* Most gaps the host kept whole: the pages the unit read there hold the
  ** same bytes as the host's, which the writes so far kept in step. */
  if (kept && io_host_kept_read(f->h, off, out, n, 1) == 1) return true;
  return each_page(off, n, [&](uint32_t no, unsigned a, unsigned b, size_t pos) {
    const Page *p = page_find(f->pages, no);
    if (p && p->clean && ((p->full & kClean) || mask_all(p->cm, a, b))) {
      std::memcpy(out + pos, p->clean + a, b - a);
      return true;
    }
    return kept && io_host_kept_read(f->h, no * kPage + a, out + pos, b - a, 1) == 1;
  });
}

/* Writes a planned end: journal, table files, journal marked done. */
int16_t carry_out(cla_txn *t, const Plan &p) {
  const bool full = t->sync == CLA_SYNC_FULL;
  int jh = t->journal ? journal_handle(t, true) : 0;
  t->jknown = false;
  if (jh > 0) {
    int r = write_all(jh, 0, p.j, static_cast<uint32_t>(p.total));
    if (r == IO_OK && full) r = base()->sync(jh);
    if (r != IO_OK) {
      mark_done(jh, false);
      return write_error(r, false);
    }
  }
  /* The files in family order; in each, the blocks that make it grow first,
  ** so a full disk stops the update before any block inside the old length
  ** changed. */
  int16_t err = ERR_NONE;
  unsigned done = 0;
  Block *order = static_cast<Block *>(CLA_MALLOC(sizeof(Block) * (p.nb ? p.nb : 1)));
  if (!order) err = ERR_MEM;
  unsigned no = 0;
  for (unsigned k = 0; err == ERR_NONE && k < p.nf; ++k) {
    for (int pass = 0; pass < 2; ++pass)
      for (unsigned i = 0; i < p.nb; ++i)
        if (p.b[i].file == k && (p.b[i].have < p.b[i].n) == (pass == 0)) order[no++] = p.b[i];
  }
  /* Blocks inside the file with only a few kilobytes between them go out in
  ** one write when the unit read those bytes or the host kept them: they
  ** are the file's own, and writing them again changes nothing, while each
  ** write saved is a system call (a transaction's scattered nodes are most
  ** of its writes). */
  constexpr uint32_t kJoinGap = 8192, kJoinMax = 256u * 1024u;
  /* The host's kept pages fill gaps only in a transaction: its scattered
  ** nodes are worth it, while for a single operation asking the host costs
  ** a look at the watch queue for every file it locked since it read. */
  const bool kept = t->open;
  uint8_t *joined = nullptr;
  for (unsigned i = 0; err == ERR_NONE && i < no;) {
    const Block &b = order[i];
    if (b.n == 0) {
      ++done;
      ++i;
      continue;
    }
    unsigned j = i + 1;
    uint64_t end = b.off + uint64_t{b.n};
    while (b.have == b.n && j < no && b.n <= kJoinMax) {
      const Block &c = order[j];
      /* (below any cut of the unit: bytes past one are gone from its view) */
      if (c.f != b.f || c.n == 0 || c.have != c.n || c.off < end || c.off - end > kJoinGap ||
          c.off + uint64_t{c.n} - b.off > kJoinMax || c.off > file_limit(b.f))
        break;
      if (!joined && !(joined = static_cast<uint8_t *>(CLA_MALLOC(kJoinMax)))) break;
      if (j == i + 1) std::memcpy(joined, b.nb, b.n);
      const uint32_t gap = static_cast<uint32_t>(c.off - end);
      if (gap && !gap_bytes(b.f, static_cast<uint32_t>(end), joined + (end - b.off), gap, kept)) break;
      std::memcpy(joined + (c.off - b.off), c.nb, c.n);
      end = c.off + uint64_t{c.n};
      ++j;
    }
    int r = j == i + 1 ? write_all(b.f->h, b.off, b.nb, b.n)
                       : write_all(b.f->h, b.off, joined, static_cast<uint32_t>(end - b.off));
    done += j - i;
    i = j;
    if (r != IO_OK) err = write_error(r, b.f->kind == 0);
  }
  CLA_FREE(joined);
  /* A file cut, or grown past its last written byte, gets its length. */
  for (unsigned k = 0; err == ERR_NONE && k < p.nf; ++k) {
    TxFile *f = p.files[k];
    if (!p.lens[k]) continue;
    uint32_t reach = f->len0;
    for (unsigned i = 0; i < p.nb; ++i)
      if (p.b[i].file == k && p.b[i].off + p.b[i].n > reach) reach = p.b[i].off + p.b[i].n;
    int r = reach == p.newlen[k] ? IO_OK : base()->set_size(f->h, p.newlen[k]);
    if (r != IO_OK) err = write_error(r, f->kind == 0);
  }
  if (err == ERR_NONE && full && !sync_files(p)) err = ERR_WRITE;
  if (err == ERR_NONE && jh > 0) {
    /* The table holds the update, but while the journal says it is under
    ** way the next lock would take it back: the update failed, and goes
    ** back now. The journal was written whole just now, so its first page
    ** is inside the file and the host may set the mark without a write. */
    int r = !full && host_writes() ? io_host_journal_mark(jh, 7, 0) : IO_FAIL;
    if (r != IO_OK) r = mark_done(jh, full);
    if (r != IO_OK) err = write_error(r, false);
    /* Every write of the journal since the lock was granted is this
    ** update's: the next lock need not read it. */
    if (err == ERR_NONE && host_journal()) {
      int hs[2 + 255];
      for (unsigned i = 0; i < t->nfiles; ++i) hs[i] = t->files[i].h;
      t->jknown = io_host_settle(jh, hs, t->nfiles) == 1;
    }
  }
  if (err != ERR_NONE && order) {
    Plan back;
    back.nf = p.nf;
    for (unsigned k = 0; k < p.nf; ++k) {
      back.files[k] = p.files[k];
      back.lens[k] = p.lens[k];
      back.newlen[k] = p.newlen[k];
    }
    back.b = order;
    bool ok = take_back(back, done);
    if (ok && full) ok = sync_files(p);
    back.b = nullptr;
    if (ok && jh > 0 && mark_done(jh, full) != IO_OK) ok = false;
    if (!ok) err = ERR_UNDO_FAIL;
  }
  CLA_FREE(order);
  return err;
}

/* ---------------------------------------------------- units under way */

void unit_start(cla_txn *t, str_cla_filedescr *pd) {
  t->pd = pd;
  t->nfiles = 0;
  t->used = 0;
  t->over = false;
  t->hdr_read = false;
  t->ops = 0;
  auto add = [t](int h, uint16_t kind) {
    if (h <= 0 || static_cast<unsigned>(h) >= kHandles) return;
    TxFile &f = t->files[t->nfiles++];
    f = TxFile{};
    f.h = h;
    f.kind = kind;
    g_unit[h].store(t, std::memory_order_relaxed);
    g_owner[h].store(&f, std::memory_order_relaxed);
  };
  add(pd->hfile, 0);
  add(pd->hmemo, 1);
  if (pd->keys && pd->hdr)
    for (unsigned k = 0; k < pd->hdr->numbkeys; ++k) add(pd->keys[k].hf, static_cast<uint16_t>(2 + k));
  t->active = true;
  io_front_hold(&kFront);
}

/* What stays with the descriptor for its next unit: up to half the budget
** of chunks, and the journal's buffer when it is no larger. */
void keep_memory(cla_txn *t) {
  pool_reset(t->pool, t->limit / 2);
  if (t->jcap > t->limit / 2) {
    CLA_FREE(t->jbuf);
    t->jbuf = nullptr;
    t->jcap = 0;
  }
}

void unit_stop(cla_txn *t) {
  if (!t->active) return;
  for (unsigned i = 0; i < t->nfiles; ++i) {
    TxFile &f = t->files[i];
    g_owner[f.h].store(nullptr, std::memory_order_relaxed);
    g_unit[f.h].store(nullptr, std::memory_order_relaxed);
    pages_free(&f);
  }
  log_free(t, 0, true);
  keep_memory(t);
  t->nmarks = t->bare = 0;
  t->nfiles = 0;
  t->used = 0;
  t->active = false;
  t->open = false;
  io_front_release();
}

/* Ends a unit: writes it (commit) or drops it. */
int16_t unit_end(cla_txn *t, bool commit) {
  int16_t err = ERR_NONE;
  if (commit) {
    /* The files the unit writes are locked before their old bytes are read
    ** for the journal; the others stay free for readers that honour locks. */
    uint8_t want[2 + 255] = {};
    for (unsigned i = 0; i < t->nfiles; ++i)
      if (has_dirty(&t->files[i]) || t->files[i].sized) want[t->files[i].kind] = 1;
    err = cla_lock_need(const_cast<str_cla_filedescr *>(t->pd), want);
    Plan p;
    if (err == ERR_NONE) err = plan_end(t, &p);
    if (err == ERR_NONE && plan_changes(p)) {
      /* Stop serving the handles from the write set, but keep its bytes
      ** (the plan points into them) until the writes are done. */
      for (unsigned i = 0; i < t->nfiles; ++i) g_owner[t->files[i].h].store(nullptr, std::memory_order_relaxed);
      err = carry_out(t, p);
    }
  }
  unit_stop(t);
  return err;
}

cla_txn *txn_of(str_cla_filedescr *pd) {
  if (!pd->txn) {
    auto *t = static_cast<cla_txn *>(CLA_MALLOC(sizeof(cla_txn)));
    if (!t) return nullptr;
    new (t) cla_txn();
    t->pd = pd;
    pd->txn = t;
  }
  return pd->txn;
}

/* --------------------------------------------------------- recovery */

/* What a block of a journal's file holds now. */
enum Holds { kOld, kNew, kOther };

/* Reads and checks a journal of n bytes at j against the table. On success
** the blocks (pointing into j) in *pb. */
struct Parsed {
  unsigned nf = 0;
  int h[2 + 255];
  uint16_t kind[2 + 255];
  bool lens[2 + 255];
  uint32_t oldlen[2 + 255], newlen[2 + 255];
  Block *b = nullptr;
  unsigned nb = 0;
  ~Parsed() { CLA_FREE(b); }
};

int handle_of_kind(const str_cla_filedescr *pd, uint16_t kind) {
  if (kind == 0) return pd->hfile;
  if (kind == 1) return pd->hmemo;
  unsigned k = kind - 2u;
  if (!pd->keys || !pd->hdr || k >= pd->hdr->numbkeys) return 0;
  return pd->keys[k].hf;
}

bool parse(const str_cla_filedescr *pd, const uint8_t *j, size_t n, Parsed *p) {
  if (n < kHead + kTrail || get_u32(j + 8) != n) return false;
  if ((j[27] != kSumChain && j[27] != kSumLanes) || get64(j + 40) != cla_journal_sum(j, n) ||
      !same_identity(j, pd->hdr))
    return false;
  const uint32_t nf = get_u32(j + 12), nb = get_u32(j + 16);
  if (nf == 0 || nf > 2 + 255u || (n - kHead - kTrail) / kFileRec < nf) return false;
  if (nb > (n - kHead - kTrail - nf * kFileRec) / kBlockHead) return false;
  const uint8_t *at = j + kHead;
  for (unsigned k = 0; k < nf; ++k, at += kFileRec) {
    uint16_t kind = get16(at);
    for (unsigned i = 0; i < k; ++i)
      if (p->kind[i] == kind) return false;
    int h = handle_of_kind(pd, kind);
    if (h <= 0 || at[2] > 1 || at[3] != 0) return false;
    p->h[k] = h;
    p->kind[k] = kind;
    p->lens[k] = at[2] == 1;
    p->oldlen[k] = get_u32(at + 4);
    p->newlen[k] = get_u32(at + 8);
    if (!p->lens[k] && (p->oldlen[k] || p->newlen[k])) return false;
  }
  p->nf = nf;
  p->b = static_cast<Block *>(CLA_MALLOC(sizeof(Block) * (nb ? nb : 1)));
  if (!p->b) return false;
  const uint8_t *end = j + n - kTrail;
  uint64_t last_end[2 + 255] = {};
  /* A file that the unit cut (old length above the new) gets back the
  ** bytes it lost from one block's old bytes, which run from at or before
  ** the new length up to the old; a length alone would make them up. */
  bool cut_kept[2 + 255] = {};
  for (unsigned i = 0; i < nb; ++i) {
    if (static_cast<size_t>(end - at) < kBlockHead) return false;
    unsigned file = get16(at);
    uint32_t off = get_u32(at + 4), bn = get_u32(at + 8), have = get_u32(at + 12);
    if (file >= nf || get16(at + 2) != 0) return false;
    if (static_cast<size_t>(end - at - kBlockHead) < uint64_t{have} + bn) return false;
    if (uint64_t{off} + bn > kNoEnd || uint64_t{off} + have > kNoEnd || (bn == 0 && have == 0)) return false;
    if (off < last_end[file]) return false; /* blocks of a file in order, apart */
    last_end[file] = off + uint64_t{bn > have ? bn : have};
    if (p->lens[file]) {
      const uint32_t ol = p->oldlen[file], nl = p->newlen[file];
      if (off + uint64_t{have} > ol || off + uint64_t{bn} > nl) return false;
      if (have < bn && off + uint64_t{have} != ol) return false;
      if (bn < have && off + uint64_t{bn} != nl) return false;
      if (off <= nl && off + uint64_t{have} == ol) cut_kept[file] = true;
    } else if (have != bn) {
      return false;
    }
    Block &b = p->b[i];
    b = Block{nullptr, file, off, bn, have, at + kBlockHead + have, const_cast<uint8_t *>(at + kBlockHead)};
    at += kBlockHead + have + bn;
  }
  if (at != end) return false;
  for (unsigned k = 0; k < nf; ++k)
    if (p->lens[k] && p->oldlen[k] > p->newlen[k] && !cut_kept[k]) return false;
  p->nb = nb;
  return true;
}

bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

/* What block b of file handle h (now `len` bytes long) holds. */
Holds holds(int h, uint32_t len, const Block &b, uint8_t *tmp) {
  const uint32_t span = b.n > b.have ? b.n : b.have;
  const uint32_t inside = b.off >= len ? 0 : (len - b.off < span ? len - b.off : span);
  unsigned got = 0;
  if (inside > 0) {
    int r = base()->read_at(h, b.off, tmp, inside, &got);
    if (r != IO_OK || got != inside) return kOther;
  }
  bool is_new = inside >= b.n && (b.n == 0 || std::memcmp(tmp, b.nb, b.n) == 0);
  if (b.n == 0) is_new = inside == 0;
  bool is_old = inside >= b.have && std::memcmp(tmp, b.ob, b.have) == 0 &&
                all_zero(tmp + b.have, inside > b.have ? inside - b.have : 0);
  if (is_new) return kNew;
  return is_old ? kOld : kOther;
}

/* Whether bytes [from, to) of handle h are all zero. */
bool zero_span(int h, uint64_t from, uint64_t to) {
  uint8_t buf[4096];
  while (from < to) {
    const unsigned want = static_cast<unsigned>(to - from < sizeof buf ? to - from : sizeof buf);
    unsigned got = 0;
    if (base()->read_at(h, static_cast<uint32_t>(from), buf, want, &got) != IO_OK || got != want ||
        !all_zero(buf, want))
      return false;
    from += want;
  }
  return true;
}

/* Whether the bytes of file k from its old length to `len` that no block
** names are zero, as a unit that grew the file without writing there left
** them: cutting the file back to its old length loses only those and the
** blocks' own, which holds() has checked. */
bool unnamed_zero(const Parsed &p, unsigned k, uint32_t len) {
  uint64_t at = p.oldlen[k];
  for (unsigned i = 0; i < p.nb && at < len; ++i) {
    const Block &b = p.b[i];
    if (b.file != k) continue;
    if (b.off > at && !zero_span(p.h[k], at, b.off < len ? b.off : len)) return false;
    const uint64_t b_end = uint64_t{b.off} + (b.n > b.have ? b.n : b.have);
    if (b_end > at) at = b_end;
  }
  return at >= len || zero_span(p.h[k], at, len);
}

/* Reads the journal of handle jh and says what it is: CLA_JOURNAL_NONE
** (empty, or marked done), _TORN (its writing stopped), _DAMAGED (not ours,
** not this table's, or not whole), -ERR_MEM, or _PENDING with the journal
** in *pj (the caller frees it) and its blocks in *p. */
int read_journal(int jh, const str_cla_filedescr *pd, uint8_t **pj, Parsed *p) {
  *pj = nullptr;
  uint8_t head[kHead];
  unsigned got = 0;
  int r = base()->read_at(jh, 0, head, kHead, &got);
  if (r != IO_OK && r != IO_FAIL) return CLA_JOURNAL_DAMAGED;
  if (got == 0 || (got >= 8 && (all_zero(head, 8) || (std::memcmp(head, kMagic, 7) == 0 && head[7] == 0))))
    return CLA_JOURNAL_NONE; /* new, or marked done */
  if (std::memcmp(head, kMagic, got < 8 ? got : 8) != 0) return CLA_JOURNAL_DAMAGED;
  if (got < kHead) return CLA_JOURNAL_TORN;
  uint32_t len = 0;
  if (base()->get_size(jh, &len) != IO_OK) return CLA_JOURNAL_DAMAGED;
  const uint32_t total = get_u32(head + 8);
  if (total < kHead + kTrail) return CLA_JOURNAL_DAMAGED;
  if (total > len) return CLA_JOURNAL_TORN;
  auto *j = static_cast<uint8_t *>(CLA_MALLOC(total));
  if (!j) return -ERR_MEM;
  if (base()->read_at(jh, 0, j, total, &got) != IO_OK || got != total) {
    CLA_FREE(j);
    return CLA_JOURNAL_DAMAGED;
  }
  /* Without its trailer the journal was not written whole. */
  if (std::memcmp(j + total - kTrail, kMagic, 8) != 0 || get64(j + total - 8) != get64(j + 40)) {
    CLA_FREE(j);
    return CLA_JOURNAL_TORN;
  }
  if (!parse(pd, j, total, p)) {
    CLA_FREE(j);
    return CLA_JOURNAL_DAMAGED;
  }
  *pj = j;
  return CLA_JOURNAL_PENDING;
}

/* Whether recovery may take the parsed journal back: every file's length
** lies between its two lengths, every block holds exactly its old or its
** new bytes, and what a file grew by beyond its blocks is zero. ERR_NONE
** when it may, ERR_JOURNAL when another program has written since, ERR_MEM.
** cur receives the files' lengths; with `look`, every block is looked at
** (not only up to the first that holds something else) and counted there. */
int16_t applies(const Parsed &p, uint32_t *cur, cla_journal_file *look) {
  int16_t err = ERR_NONE;
  for (unsigned k = 0; (err == ERR_NONE || look) && k < p.nf; ++k) {
    cur[k] = 0;
    if (base()->get_size(p.h[k], &cur[k]) != IO_OK) err = ERR_JOURNAL;
    /* A length outside the unit's own two means another program grew or
    ** cut the file. */
    const uint32_t lo = p.oldlen[k] < p.newlen[k] ? p.oldlen[k] : p.newlen[k];
    const uint32_t hi = p.oldlen[k] < p.newlen[k] ? p.newlen[k] : p.oldlen[k];
    if (p.lens[k] && (cur[k] < lo || cur[k] > hi)) err = ERR_JOURNAL;
  }
  uint32_t biggest = 1;
  for (unsigned i = 0; i < p.nb; ++i) {
    uint32_t span = p.b[i].n > p.b[i].have ? p.b[i].n : p.b[i].have;
    if (span > biggest) biggest = span;
  }
  uint8_t *tmp = static_cast<uint8_t *>(CLA_MALLOC(biggest));
  if (!tmp) return ERR_MEM;
  for (unsigned i = 0; (err == ERR_NONE || look) && i < p.nb; ++i) {
    const Holds now = holds(p.h[p.b[i].file], cur[p.b[i].file], p.b[i], tmp);
    if (now == kOther) err = ERR_JOURNAL;
    if (look) {
      cla_journal_file &f = look[p.b[i].file];
      ++(now == kOld ? f.hold_old : now == kNew ? f.hold_new : f.hold_other);
    }
  }
  for (unsigned k = 0; (err == ERR_NONE || look) && k < p.nf; ++k)
    if (p.lens[k] && cur[k] > p.oldlen[k] && !unnamed_zero(p, k, cur[k])) {
      err = ERR_JOURNAL;
      if (look) look[k].grown_other = 1;
    }
  CLA_FREE(tmp);
  return err;
}

/* The journal's inspection and setting aside: the descriptor whose next
** family lock leaves the journal alone (so that it can be looked at under
** the lock even when it is refused). */
thread_local const str_cla_filedescr *t_leave_journal = nullptr;

/* Copies the whole of handle jh into a new file `name` (made exclusively),
** synced: the one record of a journal about to be emptied. */
int16_t copy_journal(int jh, const char *name) {
  uint32_t len = 0;
  if (base()->get_size(jh, &len) != IO_OK) return ERR_READ;
  int ch = 0;
  int r = base()->create_new(name, &ch);
  if (r == IO_EXISTS) return ERR_ACCESS;
  if (r != IO_OK || ch <= 0) return r == IO_DENIED ? ERR_ACCESS : ERR_WRITE;
  int16_t err = ERR_NONE;
  uint8_t buf[16384];
  for (uint32_t at = 0; err == ERR_NONE && at < len;) {
    const unsigned want = len - at < sizeof buf ? len - at : static_cast<unsigned>(sizeof buf);
    unsigned got = 0;
    if (base()->read_at(jh, at, buf, want, &got) != IO_OK || got != want) err = ERR_READ;
    else if (write_all(ch, at, buf, want) != IO_OK) err = ERR_WRITE;
    at += want;
  }
  if (err == ERR_NONE && base()->sync(ch) != IO_OK) err = ERR_WRITE;
  base()->close(ch);
  if (err != ERR_NONE) base()->remove(name);
  return err;
}

/* The journal's state and, for one whose blocks it names, its files and
** what their blocks hold now; with `copy`, a journal recovery refuses is
** copied there and emptied. Under the family lock, taken here without the
** recovery. */
int16_t journal_look(str_cla_filedescr *pd, cla_journal_info *pi, const char *copy) {
  if (!pd || !pi || !pd->hdr || !pd->fname) return ERR_INVALID_POINTER;
  std::memset(pi, 0, sizeof *pi);
  cla_txn *t = txn_of(pd);
  if (!t) return ERR_MEM;
  if (t->open || pd->lockdepth > 0) return ERR_TXN;
  t_leave_journal = pd;
  int16_t err = cla_lockfamily(pd, 1);
  t_leave_journal = nullptr;
  if (err != ERR_NONE) return err;
  int jh = journal_handle(t, false);
  uint8_t *j = nullptr;
  Parsed p;
  int state = jh > 0 ? read_journal(jh, pd, &j, &p) : CLA_JOURNAL_NONE;
  if (state < 0) err = ERR_MEM;
  pi->state = static_cast<int16_t>(state < 0 ? CLA_JOURNAL_NONE : state);
  if (jh > 0) base()->get_size(jh, &pi->size);
  /* A torn journal never reached the table: dropping it is recovery's. */
  pi->applies = state == CLA_JOURNAL_TORN;
  if (state == CLA_JOURNAL_PENDING) {
    uint32_t cur[2 + 255];
    pi->nfiles = static_cast<uint16_t>(p.nf);
    for (unsigned k = 0; k < p.nf; ++k) {
      cla_journal_file &f = pi->files[k];
      f.kind = p.kind[k];
      f.lengths = p.lens[k];
      f.oldlen = p.oldlen[k];
      f.newlen = p.newlen[k];
    }
    for (unsigned i = 0; i < p.nb; ++i) ++pi->files[p.b[i].file].blocks;
    const int16_t a = applies(p, cur, pi->files);
    for (unsigned k = 0; k < p.nf; ++k) pi->files[k].curlen = cur[k];
    if (a == ERR_MEM) err = ERR_MEM;
    pi->applies = a == ERR_NONE;
  }
  CLA_FREE(j);
  const bool refused = state == CLA_JOURNAL_DAMAGED || (state == CLA_JOURNAL_PENDING && !pi->applies);
  if (err == ERR_NONE && copy && refused) {
    err = copy_journal(jh, copy);
    /* Emptied through its own handle: a name may since stand for another
    ** file, the handle is the journal that was read. */
    if (err == ERR_NONE && (base()->set_size(jh, 0) != IO_OK || base()->sync(jh) != IO_OK)) err = ERR_WRITE;
    if (err == ERR_NONE) pi->set_aside = 1;
  }
  const int16_t unl = cla_lockfamily(pd, 0);
  return err != ERR_NONE ? err : unl;
}

} // namespace

/* ------------------------------------------------------ engine calls */

/* Under the family lock, before anything reads the table: a journal left
** by a unit that did not end is taken back, when the table still holds
** exactly what that unit wrote or what was there before it. */
int16_t cla_txn_recover(str_cla_filedescr *pd) {
  cla_txn *t = pd->txn;
  if (t && (!t->journal || t->active)) return ERR_NONE;
  if (!pd->fname || !pd->hdr || t_leave_journal == pd) return ERR_NONE;
  if (!t && !(t = txn_of(pd))) return ERR_MEM;
  t->took_back = false;
  int jh = journal_handle(t, false);
  if (jh <= 0) return ERR_NONE;
  if (host_journal()) {
    /* Free on a local file system: the host's watch says whether anything
    ** wrote the journal since this descriptor last knew it held nothing
    ** under way (its own done mark, or its last look). */
    const int same = io_host_journal_unchanged(jh, pd->hfile);
    if (same == 1 && t->jknown) return ERR_NONE;
    if (same == 2 && t->jname && base()->same_file(jh, t->jname) != IO_OK) {
      /* the name leads to another journal now: that one is the table's */
      base()->close(jh);
      t->jh = 0;
      if ((jh = journal_handle(t, false)) <= 0) return ERR_NONE;
    }
  }
  t->jknown = false;
  const bool watched = host_journal() && io_host_journal_arm(jh) == 1;
  const bool full = t->sync == CLA_SYNC_FULL;
  uint8_t *j = nullptr;
  Parsed p;
  int state = read_journal(jh, pd, &j, &p);
  if (state == CLA_JOURNAL_NONE) {
    t->jknown = watched;
    return ERR_NONE;
  }
  if (state == CLA_JOURNAL_TORN) return mark_done(jh, full) == IO_OK ? ERR_NONE : ERR_JOURNAL;
  if (state != CLA_JOURNAL_PENDING) {
    CLA_FREE(j);
    return state == -ERR_MEM ? ERR_MEM : ERR_JOURNAL;
  }
  /* Taking it back may write any file of the family: an update that holds
  ** only the data file's lock takes the others now, in order. */
  int16_t err = cla_lock_rest(pd) == ERR_NONE ? ERR_NONE : ERR_LOCK_FAIL;
  uint32_t cur[2 + 255];
  if (err == ERR_NONE) err = applies(p, cur, nullptr);
  /* Every block holds its old or its new bytes: the old ones go back. */
  for (unsigned i = p.nb; err == ERR_NONE && i-- > 0;) {
    const Block &b = p.b[i];
    if (b.have && write_all(p.h[b.file], b.off, b.ob, b.have) != IO_OK) err = ERR_UNDO_FAIL;
  }
  for (unsigned k = 0; err == ERR_NONE && k < p.nf; ++k)
    if (p.lens[k] && cur[k] != p.oldlen[k] && base()->set_size(p.h[k], p.oldlen[k]) != IO_OK) err = ERR_UNDO_FAIL;
  for (unsigned k = 0; err == ERR_NONE && full && k < p.nf; ++k)
    if (base()->sync(p.h[k]) != IO_OK) err = ERR_UNDO_FAIL;
  if (err == ERR_NONE && mark_done(jh, full) != IO_OK) err = ERR_UNDO_FAIL;
  t->took_back = err == ERR_NONE;
  CLA_FREE(j);
  return err;
}

bool cla_txn_holds_lock(const str_cla_filedescr *pd) { return pd->txn && pd->txn->active; }

bool cla_txn_hdr_known(const str_cla_filedescr *pd) {
  return pd->txn && pd->txn->open && pd->txn->active && pd->txn->hdr_read;
}

void cla_txn_hdr_set(str_cla_filedescr *pd, bool known) {
  if (pd->txn && pd->txn->open && pd->txn->active) pd->txn->hdr_read = known;
}

cla_lockset *cla_txn_lockset(str_cla_filedescr *pd) {
  cla_txn *t = txn_of(pd);
  return t ? &t->locks : nullptr;
}

/* A savepoint of pd's open unit: the log position to go back to. */
int16_t cla_txn_mark(str_cla_filedescr *pd) {
  cla_txn *t = pd->txn;
  if (!t || !t->active) return ERR_TXN;
  if (t->nmarks >= sizeof t->marks / sizeof t->marks[0]) return ERR_MEM;
  if (t->nmarks == t->bare && !holds_change(t)) ++t->bare;
  t->marks[t->nmarks++] = t->nlog;
  return ERR_NONE;
}

/* Takes back everything since the last savepoint and removes it (back) or
** only removes it, keeping the changes (!back). false when taking back
** found no memory. */
bool cla_txn_unmark(str_cla_filedescr *pd, bool back) {
  cla_txn *t = pd->txn;
  if (!t || t->nmarks == 0) return true;
  bool ok = true;
  if (back) ok = back_to_mark(t, t->nmarks - 1);
  if (--t->nmarks < t->bare) t->bare = t->nmarks;
  if (!back && t->nmarks == t->bare) log_free(t, 0); /* no savepoint needs the notes now */
  return ok;
}

int16_t cla_txn_op_begin(str_cla_filedescr *pd, bool *implicit) {
  *implicit = false;
  if (pd->txn && pd->txn->open) {
    ++pd->txn->ops;
    return ERR_NONE;
  }
  cla_txn *t = txn_of(pd);
  if (!t) return ERR_MEM;
  int16_t err = cla_lock_update(pd);
  if (err != ERR_NONE) return err;
  unit_start(t, pd);
  cla_undo_off(true); /* nothing reaches the files before the unit's end */
  *implicit = true;
  return ERR_NONE;
}

int16_t cla_txn_op_end(str_cla_filedescr *pd, bool implicit, int16_t err) {
  cla_txn *t = pd->txn;
  if (t && t->over && err != ERR_NONE && err != ERR_UNDO_FAIL) err = ERR_MEM;
  if (t) t->over = false;
  if (!implicit) return err;
  cla_undo_off(false);
  int16_t end = unit_end(t, err == ERR_NONE);
  if (err == ERR_NONE) err = end;
  int16_t unl = cla_lockfamily(pd, 0);
  return err != ERR_NONE ? err : unl;
}

void cla_txn_release(str_cla_filedescr *pd) {
  cla_txn *t = pd->txn;
  if (!t) return;
  if (t->active) {
    unit_stop(t);
    cla_lockfamily(pd, 0);
  }
  if (t->jh > 0) base()->close(t->jh);
  CLA_FREE(t->jname);
  pool_reset(t->pool, 0);
  CLA_FREE(t->jbuf);
  t->~cla_txn();
  CLA_FREE(t);
  pd->txn = nullptr;
}

void cla_txn_journal(str_cla_filedescr *pd, bool on) {
  if (cla_txn *t = txn_of(pd)) {
    t->journal = on;
    t->jknown = false;
  }
}

extern "C" {

int16_t cla_begin(str_cla_filedescr *pd) {
  if (!pd || !pd->hdr) return ERR_INVALID_POINTER;
  if (pd->txn && pd->txn->active) return ERR_TXN;
  cla_txn *t = txn_of(pd);
  if (!t) return ERR_MEM;
  int16_t err = cla_lock_update(pd);
  if (err != ERR_NONE) return err;
  unit_start(t, pd);
  t->open = true;
  /* The header as the files hold it now, under the lock. */
  err = cla_refresh(pd, 0);
  t->hdr_read = err == ERR_NONE;
  if (err != ERR_NONE) {
    unit_stop(t);
    cla_lockfamily(pd, 0);
  }
  return err;
}

int16_t cla_commit(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  cla_txn *t = pd->txn;
  if (!t || !t->open) return ERR_TXN;
  int16_t err = unit_end(t, true);
  /* A failed end put the files back: the header in memory follows them. */
  if (err != ERR_NONE && err != ERR_UNDO_FAIL) cla_refresh(pd, 0);
  int16_t unl = cla_lockfamily(pd, 0);
  return err != ERR_NONE ? err : unl;
}

int16_t cla_rollback(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  cla_txn *t = pd->txn;
  if (!t || !t->open) return ERR_TXN;
  unit_end(t, false);
  int16_t err = cla_refresh(pd, 0);
  int16_t unl = cla_lockfamily(pd, 0);
  return err != ERR_NONE ? err : unl;
}

/* The install of a rebuilt key as one unit: its old and new bytes go into
** the journal before the key file changes, so a stop at any write leaves
** the old tree or the new one. The family lock is the caller's. The unit
** holds the whole new file and the journal the old and the new bytes, so
** this needs memory for about three times the key file. */
int16_t key_install_journaled(str_cla_filedescr *pd, int16_t k, int16_t src, char *why, uint16_t whylen) {
  if (!pd || !pd->hdr || !pd->keys || k < 1 || k > pd->hdr->numbkeys) return ERR_INVALID_POINTER;
  const int16_t hf = pd->keys[k - 1].hf;
  cla_txn *t = txn_of(pd);
  if (!t) return ERR_MEM;
  if (t->active) return ERR_TXN;
  if (!t->journal) return key_install(hf, src, why, whylen);
  const size_t limit = t->limit;
  const int16_t sync = t->sync;
  unit_start(t, pd);
  t->limit = static_cast<size_t>(-1);
  t->sync = CLA_SYNC_FULL; /* an install has always been on the disk when it returns */
  cla_undo_off(true);      /* the unit takes back a failed install whole */
  int16_t err = key_install(hf, src, why, whylen);
  cla_undo_off(false);
  int16_t end = unit_end(t, err == ERR_NONE);
  t->limit = limit;
  t->sync = sync;
  keep_memory(t); /* the install's unit had no bound: keep no more than others do */
  return err != ERR_NONE ? err : end;
}

int16_t cla_journal_taken_back(const str_cla_filedescr *pd) { return pd && pd->txn && pd->txn->took_back ? 1 : 0; }

int16_t cla_reread_data(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  cla_txn *t = pd->txn;
  if (!t || !t->active) return ERR_NONE;
  t->hdr_read = false;
  for (unsigned i = 0; i < t->nfiles; ++i) {
    if (t->files[i].kind != 0) continue;
    drop_clean_file(t, &t->files[i]);
  }
  return ERR_NONE;
}

int16_t cla_savepoint(str_cla_filedescr *pd, uint16_t *plevel) {
  if (!pd || !plevel) return ERR_INVALID_POINTER;
  if (!pd->txn || !pd->txn->open) return ERR_TXN;
  int16_t err = cla_txn_mark(pd);
  if (err == ERR_NONE) *plevel = static_cast<uint16_t>(pd->txn->nmarks - 1);
  return err;
}

int16_t cla_rollback_to(str_cla_filedescr *pd, uint16_t level) {
  if (!pd) return ERR_INVALID_POINTER;
  cla_txn *t = pd->txn;
  if (!t || !t->open || level >= t->nmarks) return ERR_TXN;
  while (t->nmarks > level + 1u) cla_txn_unmark(pd, false);
  if (!back_to_mark(t, level)) return ERR_UNDO_FAIL;
  /* the savepoint stays set; the header in memory follows the write set,
  ** and the next operation need not read it again */
  const int16_t err = cla_refresh(pd, 0);
  t->hdr_read = err == ERR_NONE;
  return err;
}

int16_t cla_release(str_cla_filedescr *pd, uint16_t level) {
  if (!pd) return ERR_INVALID_POINTER;
  cla_txn *t = pd->txn;
  if (!t || !t->open || level >= t->nmarks) return ERR_TXN;
  while (t->nmarks > level) cla_txn_unmark(pd, false);
  return ERR_NONE;
}

int16_t cla_in_txn(const str_cla_filedescr *pd) { return pd && pd->txn && pd->txn->open ? 1 : 0; }

int16_t cla_set_sync(str_cla_filedescr *pd, int16_t level) {
  if (!pd) return ERR_INVALID_POINTER;
  if (level != CLA_SYNC_NONE && level != CLA_SYNC_FULL) return ERR_INVALID_POINTER;
  cla_txn *t = txn_of(pd);
  if (!t) return ERR_MEM;
  t->sync = level;
  return ERR_NONE;
}

int16_t cla_set_txn_memory(str_cla_filedescr *pd, uint32_t bytes) {
  if (!pd) return ERR_INVALID_POINTER;
  cla_txn *t = txn_of(pd);
  if (!t) return ERR_MEM;
  t->limit = bytes < 64u * 1024u ? 64u * 1024u : bytes;
  return ERR_NONE;
}

/* Reads the journal without applying it (the caller holds the family lock
** or accepts a look at a moment's state). */
int16_t cla_journal_state(str_cla_filedescr *pd, int16_t *pstate) {
  if (!pd || !pstate || !pd->hdr || !pd->fname) return ERR_INVALID_POINTER;
  *pstate = CLA_JOURNAL_NONE;
  char *name = nullptr;
  int16_t found = cla_companion(pd->fname, "jnl", &name);
  if (found != ERR_NONE) {
    CLA_FREE(name);
    return found == ERR_NOT_FOUND ? ERR_NONE : found;
  }
  int h = 0;
  int r = io_get()->open(name, 1, &h);
  CLA_FREE(name);
  if (r != IO_OK || h <= 0) return ERR_NONE;
  uint8_t *j = nullptr;
  Parsed p;
  int state = read_journal(h, pd, &j, &p);
  CLA_FREE(j);
  io_get()->close(h);
  if (state < 0) return ERR_MEM;
  *pstate = static_cast<int16_t>(state);
  return ERR_NONE;
}

int16_t cla_journal_inspect(str_cla_filedescr *pd, cla_journal_info *pi) { return journal_look(pd, pi, nullptr); }

int16_t cla_journal_set_aside(str_cla_filedescr *pd, const char *copy, cla_journal_info *pi) {
  if (!copy || !*copy) return ERR_INVALID_POINTER;
  return journal_look(pd, pi, copy);
}

} // extern "C"
