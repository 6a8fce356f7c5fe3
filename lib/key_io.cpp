/*
** key_io.cpp: block transfers of key files. The header is block 0 and node n
** is block n at n * 512; every transfer is one whole 512-byte block in one
** call of the platform seam. These functions neither open, close nor lock.
*/
#include "cla_int.h"

namespace {

int16_t block_io(int16_t hf, uint32_t n, void *buf, bool write, bool node) {
  if (hf <= 0 || !buf) return ERR_INVALID_POINTER;
  if (node && n == 0) return ERR_INVALID_POINTER;
  /* Node numbers must stay below 2^23 for n * 512 to fit in 32 bits; a
  ** larger link can only come from a damaged file. */
  if (n > KEY_MAX_NODE) return write ? ERR_WRITE : ERR_READ;
  uint32_t off = n << 9;
  /* A block the unit under way holds whole is copied from where it lies,
  ** without the trip through the platform table. */
  const uint8_t *in = write ? nullptr : cla_txn_page(hf, off, nullptr);
  if (in) {
    std::memcpy(buf, in, KEY_BLOCK);
    return ERR_NONE;
  }
  int r = write ? io_write_exact(hf, off, buf, KEY_BLOCK) : io_read_exact(hf, off, buf, KEY_BLOCK);
  if (r == IO_OK) return ERR_NONE;
  if (r == IO_DENIED) return ERR_ACCESS;
  return write ? ERR_WRITE : ERR_READ;
}

} // namespace

extern "C" {

int16_t key_gethdr(int16_t hf, str_key_hdr *phdr) { return block_io(hf, 0, phdr, false, false); }

int16_t key_puthdr(int16_t hf, const str_key_hdr *phdr) {
  return block_io(hf, 0, const_cast<str_key_hdr *>(phdr), true, false);
}

int16_t key_getnode(int16_t hf, uint32_t n, str_key_node *buf) {
  return block_io(hf, n, buf, false, true);
}

int16_t key_putnode(int16_t hf, uint32_t n, const str_key_node *buf) {
  return block_io(hf, n, const_cast<str_key_node *>(buf), true, true);
}

int16_t key_next_node(int16_t hf, str_key_node *pnode) {
  if (!pnode) return ERR_INVALID_POINTER;
  uint32_t link = pnode->flink;
  if (link == 0) return ERR_NOT_FOUND;
  return key_getnode(hf, link, pnode);
}

int16_t key_prev_node(int16_t hf, str_key_node *pnode) {
  if (!pnode) return ERR_INVALID_POINTER;
  uint32_t link = pnode->blink;
  if (link == 0) return ERR_NOT_FOUND;
  return key_getnode(hf, link, pnode);
}

} // extern "C"

/* Where the unit under way holds the header block as its own writes, the
** bytes after the header's fields are what the unit wrote last, which the
** operation read and carries unchanged: only the fields need go to it. A
** transaction that adds thousands of entries then notes and copies a few
** dozen bytes per operation instead of the whole block. */
int16_t key_puthdr_fields(int16_t hf, const str_key_hdr *phdr) {
  bool written = false;
  if (hf <= 0 || !phdr || !cla_txn_page(hf, 0, &written) || !written) return key_puthdr(hf, phdr);
  int r = io_write_exact(hf, 0, phdr, offsetof(str_key_hdr, cvoid));
  if (r == IO_OK) return ERR_NONE;
  return r == IO_DENIED ? ERR_ACCESS : ERR_WRITE;
}
