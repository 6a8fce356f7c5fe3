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

#include <atomic>
#include <new>

namespace {

/* ------------------------------------------------------------ runs */

/* Bytes of one range of one file. */
struct Run {
  uint32_t off;
  uint32_t n;
  uint32_t cap;
  uint8_t *b;
};

/* Runs of one file sorted by offset, none overlapping another. */
struct RunSet {
  Run *v = nullptr;
  unsigned count = 0, cap = 0;
};

constexpr uint32_t kNoEnd = 0xFFFFFFFFu;
/* Reads longer than this are not kept (a pass's 64 KiB block is). */
constexpr unsigned kKeepMax = 64u * 1024u;

inline uint64_t end_of(const Run &r) { return uint64_t{r.off} + r.n; }

/* The first run that ends after off (it may start after off + anything). */
unsigned first_ending_after(const RunSet &s, uint32_t off) {
  unsigned lo = 0, hi = s.count;
  while (lo < hi) {
    unsigned mid = (lo + hi) / 2;
    if (end_of(s.v[mid]) <= off) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

void runs_free(RunSet &s) {
  for (unsigned i = 0; i < s.count; ++i) CLA_FREE(s.v[i].b);
  CLA_FREE(s.v);
  s = RunSet{};
}

bool runs_room(RunSet &s) {
  if (s.count < s.cap) return true;
  unsigned cap = s.cap ? 2 * s.cap : 8;
  auto *v = static_cast<Run *>(CLA_REALLOC(s.v, sizeof(Run) * cap));
  if (!v) return false;
  s.v = v;
  s.cap = cap;
  return true;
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
  RunSet clean;               /* what reads from the file gave */
  RunSet dirty;               /* what the unit wrote */
};

/* What a change since a savepoint replaced: the unit's view of a range of
** one file, and the file's length state, just before the change. */
struct Prior {
  TxFile *f;
  uint32_t off, n;
  uint8_t *b;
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
  int16_t sync = CLA_SYNC_NONE;
  int jh = 0;            /* the journal, once opened */
  char *jname = nullptr; /* the name it was opened by */
  bool jknown = false;   /* the journal holds no unit under way, and the host
                         ** follows every write of it since (no look needed) */
  size_t limit = CLA_TXN_MEMORY_DEFAULT;
  size_t used = 0;
  unsigned nfiles = 0;
  TxFile files[2 + 255];
  /* Savepoints: while at least one is set, every change of the write set
  ** first notes what it replaces, so that the changes since a savepoint can
  ** be taken back without touching the ones before it. */
  Prior *log = nullptr;
  unsigned nlog = 0, caplog = 0;
  unsigned marks[64];
  unsigned nmarks = 0;
  cla_lockset locks{}; /* which files of the family are locked */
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

void drop_clean(cla_txn *t) {
  for (unsigned i = 0; i < t->nfiles; ++i) {
    RunSet &c = t->files[i].clean;
    for (unsigned j = 0; j < c.count; ++j) t->used -= c.v[j].cap;
    runs_free(c);
  }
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

/* Copies into out what the runs of s hold of [off, off + n); marks in
** `covered` (when not null) the bytes found. */
void overlay(const RunSet &s, uint32_t off, unsigned n, uint8_t *out) {
  for (unsigned i = first_ending_after(s, off); i < s.count && s.v[i].off < off + uint64_t{n}; ++i) {
    const Run &r = s.v[i];
    uint32_t a = r.off > off ? r.off : off;
    uint64_t e = end_of(r) < off + uint64_t{n} ? end_of(r) : off + uint64_t{n};
    std::memcpy(out + (a - off), r.b + (a - r.off), static_cast<size_t>(e - a));
  }
}

/* The run of s that holds all of [off, off + n), or null. */
const Run *holding(const RunSet &s, uint32_t off, unsigned n) {
  unsigned i = first_ending_after(s, off);
  if (i < s.count && s.v[i].off <= off && end_of(s.v[i]) >= off + uint64_t{n}) return &s.v[i];
  return nullptr;
}

/* The file's bytes of [off, off + n) into out from what the unit read of it,
** when one kept read holds them all. */
bool clean_copy(const TxFile *f, uint32_t off, uint8_t *out, unsigned n) {
  const Run *r = holding(f->clean, off, n);
  if (r) std::memcpy(out, r->b + (off - r->off), n);
  return r != nullptr;
}

/* Keeps what a read of the file gave (the file does not change under the
** lock, so the bytes stay true for the whole unit). Overlapping reads are
** not kept twice. */
void keep_clean(cla_txn *t, TxFile *f, uint32_t off, const uint8_t *b, unsigned n) {
  RunSet &c = f->clean;
  unsigned i = first_ending_after(c, off);
  if (i < c.count && c.v[i].off < off + uint64_t{n}) return; /* overlaps one kept */
  if (!runs_room(c)) return;
  if (!charge(t, n)) {
    drop_clean(t);
    return;
  }
  auto *p = static_cast<uint8_t *>(CLA_MALLOC(n));
  if (!p) {
    t->used -= n;
    return;
  }
  std::memcpy(p, b, n);
  std::memmove(&c.v[i + 1], &c.v[i], sizeof(Run) * (c.count - i));
  c.v[i] = Run{off, n, n, p};
  ++c.count;
}

/* The file's own bytes of [off, off + n) into buf, from what was kept or
** from the file. *pgot: the bytes the file holds there (all n, or fewer at
** its end). */
int file_bytes(cla_txn *t, TxFile *f, uint32_t off, uint8_t *buf, unsigned n, unsigned *pgot) {
  const uint32_t lim = file_limit(f);
  unsigned want = off >= lim ? 0 : (lim - off < n ? lim - off : n);
  *pgot = 0;
  if (want == 0) return IO_OK;
  if (clean_copy(f, off, buf, want)) {
    *pgot = want;
    return IO_OK;
  }
  unsigned got = 0;
  int r = base()->read_at(f->h, off, buf, want, &got);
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
  if (const Run *r = holding(f->dirty, off, n)) {
    std::memcpy(out, r->b + (off - r->off), n);
    *pgot = n;
    return IO_OK;
  }
  unsigned got = 0;
  int r = file_bytes(t, f, off, out, n, &got);
  if (r != IO_OK) return r;
  std::memset(out + got, 0, n - got);
  overlay(f->dirty, off, n, out);
  uint32_t len = 0;
  if (got == n) {
    *pgot = n;
  } else {
    if (logical_len(f, &len) != IO_OK) return IO_FAIL;
    *pgot = off >= len ? 0 : (len - off < n ? len - off : n);
  }
  return *pgot == n ? IO_OK : IO_FAIL;
}

/* Puts [off, off + n) of buf into the dirty runs, joining every run it
** touches or meets into one. */
bool dirty_put(cla_txn *t, TxFile *f, uint32_t off, const uint8_t *buf, unsigned n) {
  RunSet &d = f->dirty;
  const uint64_t end = off + uint64_t{n};
  unsigned i = first_ending_after(d, off == 0 ? 0 : off - 1); /* a run ending at off meets it */
  if (i < d.count && end_of(d.v[i]) < off) ++i;
  unsigned j = i;
  while (j < d.count && d.v[j].off <= end) ++j; /* runs i..j-1 touch or meet */
  if (j == i + 1 && d.v[i].off <= off && end_of(d.v[i]) >= end) {
    std::memcpy(d.v[i].b + (off - d.v[i].off), buf, n);
    return true;
  }
  const uint32_t start = (j > i && d.v[i].off < off) ? d.v[i].off : off;
  const uint64_t stop = (j > i && end_of(d.v[j - 1]) > end) ? end_of(d.v[j - 1]) : end;
  const uint32_t len = static_cast<uint32_t>(stop - start);
  /* One run that grows at its end (slots added one after another). */
  if (j == i + 1 && d.v[i].off == start) {
    Run &r = d.v[i];
    if (len > r.cap) {
      uint32_t cap = r.cap * 2 > len ? r.cap * 2 : len;
      if (!charge(t, cap - r.cap)) return false;
      auto *p = static_cast<uint8_t *>(CLA_REALLOC(r.b, cap));
      if (!p) {
        t->used -= cap - r.cap;
        return false;
      }
      r.b = p;
      r.cap = cap;
    }
    r.n = len;
    std::memcpy(r.b + (off - start), buf, n);
    return true;
  }
  if (j == i && !runs_room(d)) return false;
  if (!charge(t, len)) return false;
  auto *p = static_cast<uint8_t *>(CLA_MALLOC(len));
  if (!p) {
    t->used -= len;
    return false;
  }
  for (unsigned k = i; k < j; ++k) {
    std::memcpy(p + (d.v[k].off - start), d.v[k].b, d.v[k].n);
    t->used -= d.v[k].cap;
    CLA_FREE(d.v[k].b);
  }
  std::memcpy(p + (off - start), buf, n);
  if (j == i) {
    std::memmove(&d.v[i + 1], &d.v[i], sizeof(Run) * (d.count - i));
    ++d.count;
  } else if (j > i + 1) {
    std::memmove(&d.v[i + 1], &d.v[j], sizeof(Run) * (d.count - j));
    d.count -= j - i - 1;
  }
  d.v[i] = Run{start, len, len, p};
  return true;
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
  p = Prior{f, off, 0, nullptr, f->hi, f->size, f->zero_from, f->sized};
  /* What lies beyond the unit's length is not there to put back. */
  uint32_t len = 0;
  if (n > 0 && logical_len(f, &len) != IO_OK) return false;
  const unsigned want = off >= len ? 0 : (len - off < n ? len - off : n);
  if (want > 0) {
    p.b = static_cast<uint8_t *>(CLA_MALLOC(want));
    unsigned got = 0;
    if (!p.b || view_read(t, f, off, p.b, want, &got) != IO_OK || got != want) {
      CLA_FREE(p.b);
      return false;
    }
    p.n = want;
  }
  ++t->nlog;
  return true;
}

void log_free(cla_txn *t, unsigned from) {
  while (t->nlog > from) CLA_FREE(t->log[--t->nlog].b);
  if (t->nlog == 0) {
    CLA_FREE(t->log);
    t->log = nullptr;
    t->caplog = 0;
  }
}

/* Drops the dirty runs (and parts of runs) at or beyond end. */
void dirty_cut(cla_txn *t, TxFile *f, uint32_t end) {
  RunSet &d = f->dirty;
  while (d.count > 0 && d.v[d.count - 1].off >= end) {
    Run &last = d.v[--d.count];
    t->used -= last.cap;
    CLA_FREE(last.b);
  }
  if (d.count > 0 && end_of(d.v[d.count - 1]) > end) d.v[d.count - 1].n = end - d.v[d.count - 1].off;
}

/* Takes back every change noted since log entry `from`, last first: the
** write set is as it was when the savepoint was set. false without memory
** for it (the unit must then be dropped whole). */
bool back_to(cla_txn *t, unsigned from) {
  bool ok = true;
  const unsigned marks = t->nmarks;
  t->nmarks = 0; /* the putting back notes nothing */
  for (unsigned i = t->nlog; i-- > from;) {
    Prior &p = t->log[i];
    TxFile *f = p.f;
    if (p.n > 0 && !dirty_put(t, f, p.off, p.b, p.n)) ok = false;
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

int ws_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  TxFile *f = owner_of(h);
  cla_txn *t = unit_of(h);
  *pput = 0;
  if (n == 0) return IO_OK;
  if (off + uint64_t{n} > kNoEnd) return IO_NOSPACE;
  if (t->nmarks > 0 && !note_prior(t, f, off, n)) return IO_FAIL;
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
  if (t->nmarks > 0 && !note_prior(t, f, len, len < now ? now - len : 0)) return IO_FAIL;
  if (len < now) {
    dirty_cut(t, f, len);
    if (len < f->zero_from) f->zero_from = len;
  }
  f->sized = true;
  f->size = len;
  f->hi = f->dirty.count ? static_cast<uint32_t>(end_of(f->dirty.v[f->dirty.count - 1])) : 0;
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
**     27    1   0                         |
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

/* The checksum: 8 bytes at a time, multiplied and folded, so that a journal
** of megabytes is summed at memory speed (a byte-wise hash would cost more
** than the writes it guards). */
uint64_t mix(uint64_t h, const uint8_t *p, size_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  for (; n > 0; ++p, --n) {
    h = (h ^ *p) * kMul;
    h ^= h >> 29;
  }
  return h;
}

} // namespace

/* The sum over bytes 0..39 and over everything between the head and the
** trailer. */
uint64_t cla_journal_sum(const uint8_t *j, size_t total) {
  return mix(mix(0x243F6A8885A308D3ull, j, 40), j + kHead, total - kHead - kTrail);
}

namespace {

uint64_t journal_sum(const uint8_t *j, size_t total) { return cla_journal_sum(j, total); }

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
  j[27] = 0;
  std::memcpy(j + 28, h->recname, 12);
}

bool same_identity(const uint8_t *j, const str_cla_hdr_file *h) {
  return get16(j + 20) == h->reclen && get_u32(j + 22) == h->offset && j[26] == h->numbkeys &&
         j[27] == 0 && std::memcmp(j + 28, h->recname, 12) == 0;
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
  const uint8_t *nb; /* new bytes (in the write set) */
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
  ~Plan() {
    CLA_FREE(j);
    CLA_FREE(b);
  }
};

/* Works out every changed block with its old bytes. ERR_NONE with p->nb 0
** and no length change: nothing to write. */
int16_t plan_end(cla_txn *t, Plan *p) {
  size_t total = kHead + kTrail, nblocks = 0;
  for (unsigned i = 0; i < t->nfiles; ++i) {
    TxFile *f = &t->files[i];
    if (f->dirty.count == 0 && !f->sized) continue;
    /* A file that may change length needs its old length recorded. */
    if ((f->sized || f->hi > f->floor) && need_len0(f) != IO_OK) return ERR_READ;
    uint32_t len = 0;
    if (f->have_len0 || f->sized) logical_len(f, &len);
    const unsigned k = p->nf++;
    p->files[k] = f;
    p->lens[k] = f->have_len0;
    p->newlen[k] = f->have_len0 ? len : 0;
    total += kFileRec;
    for (unsigned r = 0; r < f->dirty.count; ++r) {
      const Run &run = f->dirty.v[r];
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
  p->j = static_cast<uint8_t *>(CLA_MALLOC(total));
  p->b = static_cast<Block *>(CLA_MALLOC(sizeof(Block) * (nblocks ? nblocks : 1)));
  if (!p->j || !p->b) return ERR_MEM;
  uint8_t *j = p->j;
  std::memcpy(j, kMagic, 8);
  put_identity(j, t->pd->hdr);
  uint8_t *at = j + kHead;
  for (unsigned k = 0; k < p->nf; ++k, at += kFileRec) {
    TxFile *f = p->files[k];
    put16(at, f->kind);
    at[2] = p->lens[k] ? 1 : 0;
    at[3] = 0;
    put_u32(at + 4, p->lens[k] ? f->len0 : 0);
    put_u32(at + 8, p->newlen[k]);
  }
  for (unsigned k = 0; k < p->nf; ++k) {
    TxFile *f = p->files[k];
    auto add = [&](uint32_t off, uint32_t n, uint32_t have, const uint8_t *nb) -> int16_t {
      Block &b = p->b[p->nb];
      b = Block{f, k, off, n, have, nb, at + kBlockHead};
      int r = old_bytes(f, off, b.ob, have);
      if (r != IO_OK) return r == IO_DENIED ? ERR_ACCESS : ERR_READ;
      if (have == n && n > 0 && std::memcmp(b.ob, nb, n) == 0) return ERR_NONE; /* unchanged */
      put16(at, static_cast<uint16_t>(k));
      put16(at + 2, 0);
      put_u32(at + 4, off);
      put_u32(at + 8, n);
      put_u32(at + 12, have);
      if (n) std::memcpy(at + kBlockHead + have, nb, n);
      at += kBlockHead + have + n;
      ++p->nb;
      return ERR_NONE;
    };
    for (unsigned r = 0; r < f->dirty.count; ++r) {
      const Run &run = f->dirty.v[r];
      uint32_t have = run.n;
      if (f->have_len0) have = run.off >= f->len0 ? 0 : (f->len0 - run.off < run.n ? f->len0 - run.off : run.n);
      int16_t err = add(run.off, run.n, have, run.b);
      if (err != ERR_NONE) return err;
    }
    if (p->lens[k] && p->newlen[k] < f->len0) {
      int16_t err = add(p->newlen[k], 0, f->len0 - p->newlen[k], nullptr);
      if (err != ERR_NONE) return err;
    }
  }
  p->total = static_cast<size_t>(at - j) + kTrail;
  put_u32(j + 8, static_cast<uint32_t>(p->total));
  put_u32(j + 12, p->nf);
  put_u32(j + 16, p->nb);
  const uint64_t sum = journal_sum(j, p->total);
  put64(j + 40, sum);
  std::memcpy(at, kMagic, 8);
  put64(at + 8, sum);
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
  for (unsigned i = 0; err == ERR_NONE && i < no; ++i) {
    const Block &b = order[i];
    ++done;
    if (b.n == 0) continue;
    int r = write_all(b.f->h, b.off, b.nb, b.n);
    if (r != IO_OK) err = write_error(r, b.f->kind == 0);
  }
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

void unit_stop(cla_txn *t) {
  if (!t->active) return;
  for (unsigned i = 0; i < t->nfiles; ++i) {
    TxFile &f = t->files[i];
    g_owner[f.h].store(nullptr, std::memory_order_relaxed);
    g_unit[f.h].store(nullptr, std::memory_order_relaxed);
    runs_free(f.clean);
    runs_free(f.dirty);
  }
  log_free(t, 0);
  t->nmarks = 0;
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
      if (t->files[i].dirty.count || t->files[i].sized) want[t->files[i].kind] = 1;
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
  if (get64(j + 40) != journal_sum(j, n) || !same_identity(j, pd->hdr)) return false;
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

cla_lockset *cla_txn_lockset(str_cla_filedescr *pd) {
  cla_txn *t = txn_of(pd);
  return t ? &t->locks : nullptr;
}

/* A savepoint of pd's open unit: the log position to go back to. */
int16_t cla_txn_mark(str_cla_filedescr *pd) {
  cla_txn *t = pd->txn;
  if (!t || !t->active) return ERR_TXN;
  if (t->nmarks >= sizeof t->marks / sizeof t->marks[0]) return ERR_MEM;
  t->marks[t->nmarks++] = t->nlog;
  return ERR_NONE;
}

/* Takes back everything since the last savepoint and removes it (back) or
** only removes it, keeping the changes (!back). false when taking back
** found no memory. */
bool cla_txn_unmark(str_cla_filedescr *pd, bool back) {
  cla_txn *t = pd->txn;
  if (!t || t->nmarks == 0) return true;
  const unsigned at = t->marks[--t->nmarks];
  bool ok = true;
  if (back) ok = back_to(t, at);
  else if (t->nmarks == 0) log_free(t, 0); /* no savepoint needs the notes now */
  return ok;
}

int16_t cla_txn_op_begin(str_cla_filedescr *pd, bool *implicit) {
  *implicit = false;
  if (pd->txn && pd->txn->open) return ERR_NONE;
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
  return err != ERR_NONE ? err : end;
}

int16_t cla_journal_taken_back(const str_cla_filedescr *pd) { return pd && pd->txn && pd->txn->took_back ? 1 : 0; }

int16_t cla_reread_data(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  cla_txn *t = pd->txn;
  if (!t || !t->active) return ERR_NONE;
  for (unsigned i = 0; i < t->nfiles; ++i) {
    if (t->files[i].kind != 0) continue;
    RunSet &c = t->files[i].clean;
    for (unsigned j = 0; j < c.count; ++j) t->used -= c.v[j].cap;
    runs_free(c);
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
  if (!back_to(t, t->marks[level])) return ERR_UNDO_FAIL;
  /* the savepoint stays set; the header in memory follows the write set */
  return cla_refresh(pd, 0);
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
