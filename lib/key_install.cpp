/*
** key_install.cpp: a rebuilt key file put into the existing one in place.
** Other programs keep their key files open for hours and never open them
** again; a new file put under the old name would never reach them, and they
** would go on writing into the old, unlinked one. So the new tree is copied
** into the very file they have open, while the caller holds the family lock
** (no update of theirs runs meanwhile): their next operation reads the new
** header and walks the new tree.
**
** The copy grows the file first: the blocks that lie beyond the old end are
** written before any block of the old tree is touched, so a full disk is met
** while the old tree is still whole, and the file is cut back to its old
** length. Then the blocks inside the old length, the header last, a sync,
** then the length. What the copy overwrites is recorded as it goes (the
** engine's undo of a failed update), so any failed transfer puts the old
** tree back.
*/
#include "cla_int.h"

namespace {

/* Bytes moved per transfer: large, so that a key file of hundreds of
** megabytes takes a few hundred transfers (and reads this large are not
** kept aside by a unit of updates: they are read once). */
constexpr uint32_t kChunk = 1024u * 1024u;

int16_t write_error(int r) { return r == IO_DENIED ? ERR_ACCESS : ERR_WRITE; }
int16_t read_error(int r) { return r == IO_DENIED ? ERR_ACCESS : ERR_READ; }

/* Copies bytes [from, to) of src into hf at the same offsets. With `same`
** (a buffer like buf) the bytes hf already holds are read first and a
** piece that holds them already is not written: a rebuild of a sound key
** changes few blocks, and what is not written needs no keeping for a
** journal or an undo either. */
int16_t copy_range(int16_t hf, int16_t src, uint32_t from, uint32_t to, uint8_t *buf, uint8_t *same) {
  for (uint32_t off = from; off < to;) {
    unsigned n = to - off < kChunk ? to - off : kChunk;
    int r = io_read_exact(src, off, buf, n);
    if (r != IO_OK) return read_error(r);
    if (same) {
      r = io_read_exact(hf, off, same, n);
      if (r != IO_OK) return read_error(r);
    }
    if (!same || std::memcmp(buf, same, n) != 0) {
      r = io_write_exact(hf, off, buf, n);
      if (r != IO_OK) return write_error(r);
    }
    off += n;
  }
  return ERR_NONE;
}

/* The check and the copy (key_install). */
int16_t install(int16_t hf, int16_t src, char *why, uint16_t whylen);

} // namespace

/*
** Makes the open key file hf hold exactly what the open key file src holds
** (src is typically a tree just built from the records). src must pass
** key_verify, else its result (ERR_FILE_CORRUPTED with the reason in why)
** and hf is not touched. The caller holds the family lock of the table hf
** belongs to. A transfer that fails (a full disk among them) is reported
** with hf holding its old tree again, byte for byte and at its old length:
** what was overwritten is put back, what grew is cut off; a sync that fails
** counts as a failed transfer. ERR_UNDO_FAIL when that putting back failed,
** or when the new tree is in place but the file cannot be cut to its length:
** hf must be installed again.
*/
int16_t key_install(int16_t hf, int16_t src, char *why, uint16_t whylen) {
  if (hf <= 0 || src <= 0 || hf == src) return ERR_INVALID_POINTER;
  if (why && whylen) why[0] = '\0';
  /* The check walks the whole tree, a block per step, and the copy reads it
  ** all again: both work on an image of src instead, the one its build set
  ** aside or one loaded in large transfers (as far as the key memory goes).
  ** src is only read, so the image goes without a write. */
  key_mem *img = nullptr;
  if (key_mem_begin(&img, src) != ERR_NONE) img = nullptr;
  const int16_t err = install(hf, src, why, whylen);
  if (img) key_mem_drop(img);
  return err;
}

namespace {

int16_t install(int16_t hf, int16_t src, char *why, uint16_t whylen) {
  int16_t err = key_verify(src, why, whylen);
  if (err != ERR_NONE) return err;
  uint32_t len = 0, old = 0;
  int r = io_get()->get_size(src, &len);
  if (r != IO_OK) return read_error(r);
  r = io_get()->get_size(hf, &old);
  if (r != IO_OK) return read_error(r);
  if (len < 2 * KEY_BLOCK) return ERR_FILE_CORRUPTED; /* key_verify already insists */

  auto *buf = static_cast<uint8_t *>(CLA_MALLOC(2 * kChunk));
  if (!buf) return ERR_MEM;
  uint8_t *same = buf + kChunk;
  /* What the copy overwrites is noted as it goes, so that a failed transfer
  ** puts the old tree back whole. (Inside an update that records already,
  ** or where recording is off, there is no recorder of our own.) */
  cla_undo *undo = nullptr;
  err = cla_undo_begin(&undo);
  if (err != ERR_NONE) {
    CLA_FREE(buf);
    return err;
  }
  /* 1. What grows the file, while the old tree is untouched. */
  const uint32_t grow_from = old > KEY_BLOCK ? old : KEY_BLOCK;
  err = copy_range(hf, src, grow_from < len ? grow_from : len, len, buf, nullptr);
  const bool grew_only = err != ERR_NONE;
  /* 2. The nodes inside the old length, then the header. */
  const uint32_t inner_end = old < len ? old : len;
  if (err == ERR_NONE && inner_end > KEY_BLOCK) err = copy_range(hf, src, KEY_BLOCK, inner_end, buf, same);
  if (err == ERR_NONE) err = copy_range(hf, src, 0, KEY_BLOCK, buf, same);
  /* A write the file system took but could not finish shows in the sync of
  ** the handle that made it (a network file system reports it there): the
  ** old tree goes back then too. */
  if (err == ERR_NONE) {
    r = io_get()->sync(hf);
    if (r != IO_OK) err = write_error(r);
  }
  CLA_FREE(buf);
  if (undo) {
    err = cla_undo_end(undo, err); /* ERR_UNDO_FAIL: the old tree did not all go back */
    if (err != ERR_NONE) return err;
  } else if (err != ERR_NONE) {
    if (!grew_only) return ERR_UNDO_FAIL; /* part of each tree */
    io_get()->set_size(hf, old); /* what grew is cut off again */
    return err;
  }
  /* 3. The length: a smaller tree leaves no stale tail. The new tree is
  ** whole and on disk by now; a failure here leaves it with a stale tail,
  ** and the install must be made again. */
  if (old > len && (io_get()->set_size(hf, len) != IO_OK || io_get()->sync(hf) != IO_OK)) return ERR_UNDO_FAIL;
  return ERR_NONE;
}

} // namespace

/*
** The header of an empty key for the key section ks, whose key value length
** the caller has checked: root, numnode, lastnod and numlvls 1, keylen
** complen + 4, keynode as many entries as fit beside a node head, keytyp and
** numcmps copied, the rest 0.
*/
void key_emptyhdr(const str_cla_keysect *ks, str_key_hdr *hdr) {
  const unsigned keylen = unsigned{ks->complen} + 4;
  std::memset(hdr, 0, KEY_BLOCK);
  hdr->root = 1;
  hdr->numnode = 1;
  hdr->lastnod = 1;
  hdr->keytyp = ks->comptype;
  hdr->keynode = static_cast<uint8_t>((KEY_BLOCK - KEY_NODE_HEAD) / keylen);
  hdr->numcmps = ks->numcomps;
  hdr->keylen = static_cast<uint16_t>(keylen);
  hdr->numlvls = 1;
}

/*
** Writes the empty key of the key section ks into the open file hf, as a
** new key file holds it: the header of key_emptyhdr and node 1 all zero. A rebuild
** starts from it in a file it made for itself. ERR_FILE_CORRUPTED, with
** nothing written, for a key value of 0 bytes or of more than 245 bytes;
** ERR_WRITE / ERR_ACCESS when writing fails.
*/
int16_t key_putempty(int16_t hf, const str_cla_keysect *ks) {
  if (hf <= 0 || !ks) return ERR_INVALID_POINTER;
  const unsigned keylen = unsigned{ks->complen} + 4;
  if (keylen < KEY_MIN_KEYLEN || keylen > KEY_MAX_KEYLEN) return ERR_FILE_CORRUPTED;
  auto *hdr = static_cast<str_key_hdr *>(CLA_MALLOC(KEY_BLOCK));
  if (!hdr) return ERR_MEM;
  key_emptyhdr(ks, hdr);
  int16_t err = key_puthdr(hf, hdr);
  if (err == ERR_NONE) {
    std::memset(hdr, 0, KEY_BLOCK); /* node 1: an empty leaf without links */
    err = key_putnode(hf, 1, reinterpret_cast<str_key_node *>(hdr));
  }
  CLA_FREE(hdr);
  return err;
}
