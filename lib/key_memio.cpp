/*
** key_memio.cpp: a key file held in memory for the length of one call. While
** installed, a platform table serves one handle from a growable image built
** of fixed segments and passes every other call through to the table that
** was in use before, so the code that runs over the image is the ordinary
** key code, transfer for transfer. At the end the image is written out once,
** in order. The rebuild uses it: its new key file is ours alone while it is
** built, so nothing else can see the file lag behind the image.
*/
#include "cla_int.h"

#include <atomic>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

/* The image is a run of 8 MiB segments, each obtained once and never moved,
** so a traced allocator sees plain obtain/release pairs in stack order.
** Offsets are 32 bits, so a key file is at most 4 GiB: the segments cover
** the largest one there can be. A build meets a node at random in the image
** at every insertion; over a large image each such touch would also miss
** the address translation cache, so where the system has large pages each
** segment is placed on 2 MiB boundaries and asked for them (the spare
** bytes of the block around it are never touched, so they take no memory). */
constexpr uint32_t kSeg = 8u << 20;
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
constexpr uint32_t kMaxSegs = static_cast<uint32_t>(KEY_MEM_MAX_BYTES / kSeg);
static_assert(KEY_MEM_MAX_BYTES % kSeg == 0, "the largest image is whole segments");

/* The budget in bytes; 0 until set or first asked, then the machine's share. */
std::atomic<uint64_t> g_budget{0};
std::atomic<bool> g_budget_set{false};

uint64_t physical_memory() {
#ifdef _WIN32
  MEMORYSTATUSEX ms;
  ms.dwLength = sizeof ms;
  return GlobalMemoryStatusEx(&ms) ? ms.ullTotalPhys : 0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
#endif
}

/* A quarter of physical memory (a rebuild runs beside the programs that use
** the table, and several threads may rebuild at once), never below the
** 256 MiB that any machine running this has to spare, never above the
** largest key file. */
uint64_t machine_budget() {
  const uint64_t floor = uint64_t{256} << 20;
  uint64_t b = physical_memory() / 4;
  if (b < floor) b = floor;
  return b > KEY_MEM_MAX_BYTES ? KEY_MEM_MAX_BYTES : b;
}

uint64_t budget() {
  if (!g_budget_set.load(std::memory_order_acquire)) {
    uint64_t want = 0;
    g_budget.compare_exchange_strong(want, machine_budget());
    g_budget_set.store(true, std::memory_order_release);
  }
  return g_budget.load();
}

/*
** The image holds the file's bytes [0, limit) and the file itself holds what
** lies at limit and beyond: a key file larger than the budget keeps its
** first part in memory (the window) and works on the file past it, and a
** rebuild that outgrows the budget simply goes on with its new nodes on the
** file. The bytes the file holds in the window are stale until the image is
** written out; nobody else reads the file meanwhile.
*/
struct MemImage {
  const io_methods *prev = nullptr;
  const io_methods *outer = nullptr; /* this thread's table before the image's */
  io_methods self;     /* prev with the image's calls in place */
  int hf = 0;
  uint32_t size = 0;   /* bytes of the file, as a read at the end would see */
  uint64_t limit = 0;  /* bytes below it are served from memory, whole blocks */
  uint32_t nseg = 0;
  bool spilled = false; /* the image went to the file; pass everything on */
  uint8_t *seg[kMaxSegs];
  void *block[kMaxSegs]; /* what was obtained for each segment */
};

/* The image of the call running on this thread. */
thread_local MemImage *g_img = nullptr;
/* An image set aside (key_mem_park), with the identity of its file. */
thread_local MemImage *g_parked = nullptr;
thread_local uint64_t g_parked_dev = 0, g_parked_ino = 0;

inline bool ours(int h) { return g_img && !g_img->spilled && h == g_img->hf; }

/* The end of what the image holds of bytes [0, size). */
inline uint32_t held_end(const MemImage *m) {
  return m->size < m->limit ? m->size : static_cast<uint32_t>(m->limit);
}

/* Writes what the image holds to the file, one segment per transfer. */
int image_write_out(MemImage *m) {
  const uint32_t end = held_end(m);
  for (uint32_t s = 0; s < m->nseg; ++s) {
    uint32_t off = s * kSeg;
    if (off >= end) break;
    uint32_t n = end - off < kSeg ? end - off : kSeg;
    unsigned put = 0;
    int r = m->prev->write_at(m->hf, off, m->seg[s], n, &put);
    if (r == IO_OK && put != n) r = IO_FAIL;
    if (r != IO_OK) return r;
  }
  return IO_OK;
}

void image_release(MemImage *m) {
  while (m->nseg > 0) CLA_FREE(m->block[--m->nseg]);
}

/* A zeroed segment on a large-page boundary inside a block obtained with
** room to spare; null when memory runs out. */
uint8_t *segment_obtain(void **pblock) {
  auto *b = static_cast<uint8_t *>(CLA_MALLOC(kSeg + kLargePage));
  *pblock = b;
  if (!b) return nullptr;
  auto at = reinterpret_cast<uintptr_t>(b);
  auto *p = b + ((kLargePage - at % kLargePage) % kLargePage);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(p, kSeg, MADV_HUGEPAGE); /* advice only: without it, small pages */
#endif
  std::memset(p, 0, kSeg);
  return p;
}

/* Makes room for bytes up to end (at most limit), in zeroed segments (bytes
** never written read as zero, like a hole in a file). When memory runs out
** the window closes at what was obtained: the rest is the file's. */
void image_reserve(MemImage *m, uint64_t end) {
  if (end > m->limit) end = m->limit;
  while (uint64_t{m->nseg} * kSeg < end) {
    uint8_t *p = m->nseg < kMaxSegs ? segment_obtain(&m->block[m->nseg]) : nullptr;
    if (!p) {
      m->limit = uint64_t{m->nseg} * kSeg;
      return;
    }
    m->seg[m->nseg++] = p;
  }
}

void image_copy(MemImage *m, uint32_t off, void *out, const void *in, uint32_t n) {
  const uint32_t at = off % kSeg;
  if (at + n <= kSeg) { /* a block inside one segment, as every block is */
    uint8_t *p = m->seg[off / kSeg] + at;
    if (out) std::memcpy(out, p, n);
    else std::memcpy(p, in, n);
    return;
  }
  while (n > 0) {
    uint32_t s = off / kSeg, at = off % kSeg;
    uint32_t step = kSeg - at < n ? kSeg - at : n;
    if (out) {
      std::memcpy(out, m->seg[s] + at, step);
      out = static_cast<uint8_t *>(out) + step;
    } else {
      std::memcpy(m->seg[s] + at, in, step);
      in = static_cast<const uint8_t *>(in) + step;
    }
    off += step;
    n -= step;
  }
}


int mem_close(int h) {
  /* Closing the image's handle: the file must hold what was written. */
  if (ours(h) && image_write_out(g_img) == IO_OK) g_img->spilled = true;
  return g_img->prev->close(h);
}

/* As a file read: what lies before the end is copied; a read that reaches
** past the end is short and fails. What lies past the window is the file's. */
int mem_read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  if (!ours(h)) return g_img->prev->read_at(h, off, buf, n, pgot);
  MemImage *m = g_img;
  if (off >= m->limit) return m->prev->read_at(h, off, buf, n, pgot);
  uint32_t got = off >= m->size ? 0 : (m->size - off < n ? m->size - off : n);
  uint32_t here = m->limit - off < got ? static_cast<uint32_t>(m->limit - off) : got;
  image_copy(m, off, buf, nullptr, here);
  *pgot = here;
  if (here < got) { /* the rest lies past the window */
    unsigned more = 0;
    int r = m->prev->read_at(h, off + here, static_cast<uint8_t *>(buf) + here, got - here, &more);
    *pgot = here + more;
    if (r != IO_OK) return r;
  }
  return *pgot == n ? IO_OK : IO_FAIL;
}

/* A write inside the window changes the image; one past it (the image grew
** to the budget, or memory ran out) goes to the file, so the result is the
** same as if the whole rebuild had worked on the file. */
int mem_write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  if (!ours(h)) return g_img->prev->write_at(h, off, buf, n, pput);
  MemImage *m = g_img;
  const uint64_t end = uint64_t{off} + n;
  image_reserve(m, end);
  uint32_t here = 0;
  if (off < m->limit) {
    here = m->limit - off < n ? static_cast<uint32_t>(m->limit - off) : n;
    image_copy(m, off, nullptr, buf, here);
  }
  *pput = here;
  if (here < n) {
    unsigned more = 0;
    int r = m->prev->write_at(h, off + here, static_cast<const uint8_t *>(buf) + here, n - here, &more);
    *pput = here + more;
    if (r != IO_OK) return r;
    if (more != n - here) return IO_OK; /* short, as the file said */
  }
  if (end > m->size) m->size = static_cast<uint32_t>(end);
  return IO_OK;
}

int mem_get_size(int h, uint32_t *plen) {
  if (!ours(h)) return g_img->prev->get_size(h, plen);
  *plen = g_img->size;
  return IO_OK;
}

/* The image's length changes like a file's; bytes past a cut read as zero
** once the file grows again, because segments are cleared when cut. Once
** the file holds bytes past the window, its own length is set too. */
int mem_set_size(int h, uint32_t len) {
  if (!ours(h)) return g_img->prev->set_size(h, len);
  MemImage *m = g_img;
  if (m->size > m->limit || len > m->limit) {
    int r = m->prev->set_size(h, len);
    if (r != IO_OK) return r;
  }
  if (len > m->size) {
    image_reserve(m, len);
  } else {
    const uint32_t end = held_end(m);
    for (uint32_t off = len; off < end;) {
      uint32_t s = off / kSeg, at = off % kSeg;
      uint32_t step = kSeg - at < end - off ? kSeg - at : end - off;
      std::memset(m->seg[s] + at, 0, step);
      off += step;
    }
  }
  m->size = len;
  return IO_OK;
}

int mem_sync(int h) { return ours(h) ? IO_OK : g_img->prev->sync(h); }

/* The wrapped table with the image's handle served from memory; built when
** the image is installed, so every call it does not change passes through. */
io_methods mem_methods(const io_methods *prev) {
  io_methods m = *prev;
  m.close = mem_close;
  m.read_at = mem_read_at;
  m.write_at = mem_write_at;
  m.get_size = mem_get_size;
  m.set_size = mem_set_size;
  m.sync = mem_sync;
  return m;
}

int16_t io_error(int r, bool write) {
  if (r == IO_DENIED) return ERR_ACCESS;
  return write ? ERR_WRITE : ERR_READ;
}

} // namespace

uint8_t *key_mem_at(int16_t hf, uint32_t off, unsigned n) {
  if (!ours(hf) || off >= g_img->size || g_img->size - off < n || off % kSeg + n > kSeg ||
      uint64_t{off} + n > g_img->limit)
    return nullptr;
  return g_img->seg[off / kSeg] + off % kSeg;
}

void key_mem_prefetch(const uint8_t *const *nodes, unsigned n) {
#if defined(__GNUC__) || defined(__clang__)
  for (unsigned j = 0; j < n; ++j) __builtin_prefetch(nodes[j], 1, 3);
  for (unsigned j = 0; j < n; ++j)
    for (unsigned off = 64; off < KEY_BLOCK; off += 64) __builtin_prefetch(nodes[j] + off, 1, 3);
#else
  (void)nodes, (void)n;
#endif
}

void key_mem_set_budget(uint64_t bytes) {
  g_budget = bytes > KEY_MEM_MAX_BYTES ? KEY_MEM_MAX_BYTES : bytes;
  g_budget_set.store(true, std::memory_order_release);
}

uint64_t key_mem_budget() { return budget(); }

extern "C" void cla_set_key_memory(uint64_t bytes) {
  if (bytes == 0) key_mem_set_budget(machine_budget());
  else key_mem_set_budget(bytes);
}

extern "C" uint64_t cla_key_memory(void) { return budget(); }

/*
** Loads the file hf into a new image, as far as the budget reaches (the
** rest stays the file's), and installs the table that serves it, in
** transfers of a segment each. ERR_READ / ERR_ACCESS when the file cannot
** be read, ERR_MEM when no memory is to be had, ERR_UNDEFINED when an image
** is already installed; nothing is installed then and the caller works on
** the file.
*/
int16_t key_mem_begin(key_mem **pm, int16_t hf) {
  if (!pm || hf <= 0) return ERR_INVALID_POINTER;
  if (g_img) return ERR_UNDEFINED;
  if (g_parked) {
    /* The image set aside for this very file is taken up again as it is;
    ** one for any other file can never be (its handle may since name
    ** another file). */
    uint64_t dev = 0, ino = 0;
    MemImage *p = g_parked;
    const bool same = p->hf == hf && io_get()->file_id(hf, &dev, &ino) == IO_OK && dev == g_parked_dev &&
                      ino == g_parked_ino;
    g_parked = nullptr;
    if (!same) {
      image_release(p);
      CLA_FREE(p);
    } else {
      p->prev = io_get();
      p->self = mem_methods(p->prev);
      g_img = p;
      p->outer = io_thread_set(&p->self);
      *pm = reinterpret_cast<key_mem *>(p);
      return ERR_NONE;
    }
  }
  const uint64_t limit = budget() / KEY_BLOCK * KEY_BLOCK;
  if (limit == 0) return ERR_MEM;
  auto *m = static_cast<MemImage *>(CLA_MALLOC(sizeof(MemImage)));
  if (!m) return ERR_MEM;
  new (m) MemImage();
  m->prev = io_get();
  m->hf = hf;
  m->limit = limit;
  int16_t err = ERR_NONE;
  uint32_t len = 0;
  int r = m->prev->get_size(hf, &len);
  if (r != IO_OK) err = io_error(r, false);
  m->size = len;
  /* The window's part of the file, a segment per transfer. */
  for (uint32_t off = 0; err == ERR_NONE && off < held_end(m);) {
    image_reserve(m, uint64_t{off} + 1);
    if (off >= m->limit) break; /* memory ran out: the window ends here */
    const uint32_t end = held_end(m);
    const unsigned n = end - off < kSeg ? end - off : kSeg;
    unsigned got = 0;
    r = m->prev->read_at(hf, off, m->seg[off / kSeg], n, &got);
    if (r != IO_OK || got != n) err = r == IO_OK || r == IO_FAIL ? ERR_READ : io_error(r, false);
    off += n;
  }
  if (err == ERR_NONE && m->nseg == 0 && m->size > 0) err = ERR_MEM;
  if (err != ERR_NONE) {
    image_release(m);
    CLA_FREE(m);
    return err;
  }
  g_img = m;
  m->self = mem_methods(m->prev);
  m->outer = io_thread_set(&m->self);
  *pm = reinterpret_cast<key_mem *>(m);
  return ERR_NONE;
}

namespace {

/* Puts the previous table back and releases the image; r is the result so
** far. */
int16_t image_finish(MemImage *m, int r) {
  io_thread_set(m->outer);
  g_img = nullptr;
  image_release(m);
  CLA_FREE(m);
  return r == IO_OK ? ERR_NONE : io_error(r, true);
}

} // namespace

/*
** Writes the image to its file (unless it already went there), puts the
** previous table back and releases the image. ERR_WRITE / ERR_ACCESS when
** the write-out fails.
*/
int16_t key_mem_end(key_mem *pm) {
  auto *m = reinterpret_cast<MemImage *>(pm);
  if (!m || m != g_img) return ERR_INVALID_POINTER;
  return image_finish(m, m->spilled ? IO_OK : image_write_out(m));
}

/* Ends an image without writing it: for one that was only read. */
void key_mem_drop(key_mem *pm) {
  auto *m = reinterpret_cast<MemImage *>(pm);
  if (m && m == g_img) image_finish(m, IO_OK);
}

/*
** Sets an image aside without writing it: the previous table goes back and
** the memory stays, so that key_mem_begin for the same file takes it up
** again instead of loading the file. Meanwhile the file does not hold what
** the image holds: only for a file that nobody reads in between (the
** rebuild's scratch file, built, then checked and copied by key_install).
** One image at a time is set aside; an earlier one is released. Where the
** file cannot be known again, the image is written out as key_mem_end does,
** with its result.
*/
int16_t key_mem_park(key_mem *pm) {
  auto *m = reinterpret_cast<MemImage *>(pm);
  if (!m || m != g_img) return ERR_INVALID_POINTER;
  key_mem_discard(0);
  uint64_t dev = 0, ino = 0;
  /* A file that cannot be told apart from another gets the image written
  ** out, as key_mem_end does. */
  if (m->spilled || m->prev->file_id(m->hf, &dev, &ino) != IO_OK) return key_mem_end(pm);
  io_thread_set(m->outer);
  g_img = nullptr;
  g_parked = m;
  g_parked_dev = dev;
  g_parked_ino = ino;
  return ERR_NONE;
}

/* Releases the image set aside for hf (0: whichever there is). */
void key_mem_discard(int16_t hf) {
  MemImage *p = g_parked;
  if (!p || (hf != 0 && p->hf != hf)) return;
  g_parked = nullptr;
  image_release(p);
  CLA_FREE(p);
}
