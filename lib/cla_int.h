/*
** cla_int.h: what the engine modules share and callers never see: the memory
** hook macros (each call tagged with this file's base name and line), the
** transfer helpers over the platform seam, and the key entry accessor.
*/
#ifndef CLA_INT_H
#define CLA_INT_H

#include "cla_io.h"
#include "clalib.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

/* Base name of the current source file: logs never show a build path. */
#if defined(__FILE_NAME__)
#define CLA_SRC __FILE_NAME__
#else
#define CLA_SRC cla_basename(__FILE__)
#endif

extern "C" const char *cla_basename(const char *path);

void *cla_obtain(size_t n, const char *file, int line);
void *cla_resize(void *p, size_t n, const char *file, int line);
void cla_release(void *p, const char *file, int line);

#define CLA_MALLOC(n) cla_obtain((n), CLA_SRC, __LINE__)
#define CLA_REALLOC(p, n) cla_resize((p), (n), CLA_SRC, __LINE__)
#define CLA_FREE(p) cla_release((p), CLA_SRC, __LINE__)

/* Name of a companion file: the data file name with what follows the last
** '.' of its file name replaced by c0 c1 c2 ("mem", "k01"); a '.' is added
** when the file name has none. A new block (CLA_FREE), or null. */
char *cla_companion_name(const char *fname, char c0, char c1, char c2);

/* Exactly n bytes at off, in one call of the seam; the IO_* result. */
inline int io_read_exact(int h, uint32_t off, void *buf, unsigned n) {
  unsigned got = 0;
  int r = io_get()->read_at(h, off, buf, n, &got);
  return (r == IO_OK && got != n) ? IO_FAIL : r;
}

inline int io_write_exact(int h, uint32_t off, const void *buf, unsigned n) {
  unsigned put = 0;
  int r = io_get()->write_at(h, off, buf, n, &put);
  return (r == IO_OK && put != n) ? IO_FAIL : r;
}

/* Entry i of a node buffer (KEY_BLOCK bytes) with entries of kl bytes. The
** caller has checked that 13 + (i + 1) * kl <= KEY_BLOCK. */
inline uint8_t *key_entry_at(str_key_node *n, int i, unsigned kl) {
  return reinterpret_cast<uint8_t *>(n) + KEY_NODE_HEAD + static_cast<unsigned>(i) * kl;
}
inline const uint8_t *key_entry_at(const str_key_node *n, int i, unsigned kl) {
  return reinterpret_cast<const uint8_t *>(n) + KEY_NODE_HEAD + static_cast<unsigned>(i) * kl;
}

/* Little-endian 32-bit values at any address (entries are not aligned). */
inline uint32_t get_u32(const void *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void put_u32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }


/* ---- shared by the key modules (search, insertion, deletion, rebuild) ----
** A key operation reads the header once and passes it down; these take it. */

/* ERR_FILE_CORRUPTED when a key header is impossible: keylen outside 5..249,
** keynode below 2 or more entries than fit in a node, numlvls 0 or more
** levels than numnode nodes can form, root, lastnod, numnode or unused out
** of range. */
int16_t key_checkhdr(const str_key_hdr *h);
/* ERR_FILE_CORRUPTED when a node read from disk holds more than keynode
** entries (so an entry would lie outside the 512-byte buffer). */
int16_t key_checknode(const str_key_hdr *h, const str_key_node *n);
/* key_findnode over a header the caller has read and checked. */
int16_t key_findnode_h(int16_t hf, const str_key_hdr *h, const void *buf, uint32_t rec,
                       str_key_node *pnode, uint32_t *pn, int16_t *pi, int16_t *pcmp);
/* Key values compare as unsigned bytes. */
inline int key_cmp(const void *a, const void *b, unsigned len) { return std::memcmp(a, b, len); }

#endif /* CLA_INT_H */
