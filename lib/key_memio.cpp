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

namespace {

/* The image is a run of 1 MiB segments, each obtained once and never moved,
** so a traced allocator sees plain obtain/release pairs in stack order. */
constexpr uint32_t kSeg = 1u << 20;
constexpr uint32_t kMaxSegs = KEY_MEM_MAX_BYTES / kSeg;
static_assert(KEY_MEM_MAX_BYTES % kSeg == 0, "the budget is whole segments");

std::atomic<uint32_t> g_budget{KEY_MEM_MAX_BYTES};

struct MemImage {
  const io_methods *prev = nullptr;
  const io_methods *outer = nullptr; /* this thread's table before the image's */
  io_methods self;     /* prev with the image's calls in place */
  int hf = 0;
  uint32_t size = 0;   /* bytes of the file, as a read at the end would see */
  uint32_t nseg = 0;
  bool spilled = false; /* the image went to the file; pass everything on */
  uint8_t *seg[kMaxSegs];
};

/* The image of the call running on this thread. */
thread_local MemImage *g_img = nullptr;

inline bool ours(int h) { return g_img && !g_img->spilled && h == g_img->hf; }

/* Writes bytes [0, size) of the image to the file, one segment per transfer. */
int image_write_out(MemImage *m) {
  for (uint32_t s = 0; s < m->nseg; ++s) {
    uint32_t off = s * kSeg;
    if (off >= m->size) break;
    uint32_t n = m->size - off < kSeg ? m->size - off : kSeg;
    unsigned put = 0;
    int r = m->prev->write_at(m->hf, off, m->seg[s], n, &put);
    if (r == IO_OK && put != n) r = IO_FAIL;
    if (r != IO_OK) return r;
  }
  return IO_OK;
}

void image_release(MemImage *m) {
  while (m->nseg > 0) CLA_FREE(m->seg[--m->nseg]);
}

/* Makes room for bytes up to end, in zeroed segments (bytes never written
** read as zero, like a hole in a file). false above the budget or when
** memory runs out. */
bool image_reserve(MemImage *m, uint64_t end) {
  if (end > g_budget) return false;
  while (uint64_t{m->nseg} * kSeg < end) {
    if (m->nseg >= kMaxSegs) return false;
    auto *p = static_cast<uint8_t *>(CLA_MALLOC(kSeg));
    if (!p) return false;
    std::memset(p, 0, kSeg);
    m->seg[m->nseg++] = p;
  }
  return true;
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
** past the end is short and fails. */
int mem_read_at(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  if (!ours(h)) return g_img->prev->read_at(h, off, buf, n, pgot);
  uint32_t got = off >= g_img->size ? 0 : (g_img->size - off < n ? g_img->size - off : n);
  image_copy(g_img, off, buf, nullptr, got);
  *pgot = got;
  return got == n ? IO_OK : IO_FAIL;
}

/* A write that would take the image past its budget (or memory that runs
** out) moves the key file to disk: the image is written out as it stands,
** and from then on every transfer goes to the file, so the result is the
** same as if the whole rebuild had worked on the file. */
int mem_write_at(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  if (!ours(h)) return g_img->prev->write_at(h, off, buf, n, pput);
  uint64_t end = uint64_t{off} + n;
  if (!image_reserve(g_img, end)) {
    int r = image_write_out(g_img);
    if (r != IO_OK) {
      *pput = 0;
      return r;
    }
    g_img->spilled = true;
    image_release(g_img);
    return g_img->prev->write_at(h, off, buf, n, pput);
  }
  image_copy(g_img, off, nullptr, buf, n);
  if (end > g_img->size) g_img->size = static_cast<uint32_t>(end);
  *pput = n;
  return IO_OK;
}

int mem_get_size(int h, uint32_t *plen) {
  if (!ours(h)) return g_img->prev->get_size(h, plen);
  *plen = g_img->size;
  return IO_OK;
}

/* The image's length changes like a file's; bytes past a cut read as zero
** once the file grows again, because segments are cleared when cut. */
int mem_set_size(int h, uint32_t len) {
  if (!ours(h)) return g_img->prev->set_size(h, len);
  if (len > g_img->size) {
    if (!image_reserve(g_img, len)) return IO_NOSPACE;
  } else {
    for (uint32_t off = len; off < g_img->size;) {
      uint32_t s = off / kSeg, at = off % kSeg;
      uint32_t step = kSeg - at < g_img->size - off ? kSeg - at : g_img->size - off;
      std::memset(g_img->seg[s] + at, 0, step);
      off += step;
    }
  }
  g_img->size = len;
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
  if (!ours(hf) || off >= g_img->size || g_img->size - off < n || off % kSeg + n > kSeg)
    return nullptr;
  return g_img->seg[off / kSeg] + off % kSeg;
}

void key_mem_set_budget(uint32_t bytes) {
  g_budget = bytes > KEY_MEM_MAX_BYTES ? KEY_MEM_MAX_BYTES : bytes;
}

/*
** Loads the whole file hf into a new image and installs the table that
** serves it. ERR_READ / ERR_ACCESS when the file cannot be read, ERR_MEM
** when it does not fit the budget, ERR_UNDEFINED when an image is already
** installed; nothing is installed then and the caller works on the file.
*/
int16_t key_mem_begin(key_mem **pm, int16_t hf) {
  if (!pm || hf <= 0) return ERR_INVALID_POINTER;
  if (g_img) return ERR_UNDEFINED;
  auto *m = static_cast<MemImage *>(CLA_MALLOC(sizeof(MemImage)));
  if (!m) return ERR_MEM;
  new (m) MemImage();
  m->prev = io_get();
  m->hf = hf;
  int16_t err = ERR_NONE;
  for (;;) {
    if (!image_reserve(m, uint64_t{m->size} + kSeg)) {
      err = ERR_MEM;
      break;
    }
    unsigned got = 0;
    int r = m->prev->read_at(hf, m->size, m->seg[m->size / kSeg], kSeg, &got);
    m->size += got;
    if (r == IO_OK && got == kSeg) continue;
    /* A short read is the end of the file; a failure with nothing read is
    ** an error unless it is the end as well (an empty tail segment). */
    if (r != IO_OK && r != IO_FAIL) err = io_error(r, false);
    break;
  }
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

/*
** Writes the image to its file (unless it already went there), puts the
** previous table back and releases the image. ERR_WRITE / ERR_ACCESS when
** the write-out fails.
*/
int16_t key_mem_end(key_mem *pm) {
  auto *m = reinterpret_cast<MemImage *>(pm);
  if (!m || m != g_img) return ERR_INVALID_POINTER;
  int r = m->spilled ? IO_OK : image_write_out(m);
  io_thread_set(m->outer);
  g_img = nullptr;
  image_release(m);
  CLA_FREE(m);
  return r == IO_OK ? ERR_NONE : io_error(r, true);
}
