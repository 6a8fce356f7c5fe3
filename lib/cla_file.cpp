/*
** cla_file.cpp: opening and closing a table. cla_open loads the data file's
** header area whole, locates its sections, and opens the memo file and every
** key file beside the data file; the descriptor owns what it obtains, and
** cla_close releases all of it. cla_refresh re-reads or re-writes the fixed
** 85-byte header under the caller's family lock.
*/
#include "cla_int.h"

/* The names of the companion files replace everything after the last '.'
** of the given name (a '.' is appended when there is none) with three
** characters: "mem" for the memo file, "k" and two lowercase hex digits for
** key k. Only the file's own name is searched for the '.': a dot in a folder
** name ("v1.2/orders") must not send the companions into another folder.
** Returns a new buffer of the name's length + 5 bytes, or null. */
char *cla_companion_name(const char *fname, char c0, char c1, char c2) {
  char *s = static_cast<char *>(CLA_MALLOC(std::strlen(fname) + 5));
  if (s) companion_into(s, fname, c0, c1, c2);
  return s;
}

/* The companion name into s, which has room for fname's length + 5 bytes. */
void companion_into(char *s, const char *fname, char c0, char c1, char c2) {
  size_t n = std::strlen(fname);
  std::memcpy(s, fname, n + 1);
  char *base = s;
  for (char *p = s; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  char *dot = std::strrchr(base, '.');
  if (!dot) {
    dot = s + n;
    *dot = '.';
  }
  dot[1] = c0;
  dot[2] = c1;
  dot[3] = c2;
  dot[4] = '\0';
}

namespace {

/* Whether the data file's name is written in upper case, as systems that
** ignore case write names: the letters of its extension (of its whole
** file name when the extension has none) are all capitals, and there is
** at least one. A companion created for it is named in the same case. */
bool upper_named(const char *fname) {
  const char *base = fname;
  for (const char *p = fname; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  const char *dot = std::strrchr(base, '.');
  auto letters = [](const char *b, const char *e, int *up, int *low) {
    for (; b < e; ++b) {
      if (*b >= 'A' && *b <= 'Z') ++*up;
      if (*b >= 'a' && *b <= 'z') ++*low;
    }
  };
  int up = 0, low = 0;
  if (dot) letters(dot + 1, dot + std::strlen(dot), &up, &low);
  if (up + low == 0) letters(base, dot ? dot : base + std::strlen(base), &up, &low);
  return up > 0 && low == 0;
}

/* Opens a companion file read-write; a file that cannot be opened gets the
** handle -1 (missing), which is an error unless the caller tolerates it. A
** file the system refuses to open for this user is not missing: that is
** ERR_ACCESS, tolerated or not. */
int16_t open_companion(const char *name, bool tolerated, int ro, int16_t *ph) {
  int h = 0;
  int r = io_get()->open(name, ro, &h);
  if (r == IO_OK && h > 0) {
    *ph = static_cast<int16_t>(h);
    return ERR_NONE;
  }
  *ph = -1;
  if (r == IO_DENIED) return ERR_ACCESS;
  return tolerated ? ERR_NONE : ERR_FILE_CORRUPTED;
}

/* The file open in *ph is still the one `name` names, or another program
** has replaced it (a rename over it): then the new file is opened in its
** place and the old handle closed, so that nothing is written again into a
** file nobody will read. When the name cannot be opened (the file was
** removed, or what stands there now is no regular file) the handle stays
** and the result is ERR_OPEN (ERR_ACCESS when access is denied): an update
** must not go into a file that has left the table. *changed is set when a
** handle changed. */
int16_t follow_name(const char *name, int16_t *ph, bool *changed) {
  if (*ph <= 0 || io_get()->same_file(*ph, name) == IO_OK) return ERR_NONE;
  int h = 0;
  int r = io_get()->reopen(*ph, name, &h);
  if (r != IO_OK || h <= 0) return r == IO_DENIED ? ERR_ACCESS : ERR_OPEN;
  io_get()->close(*ph);
  *ph = static_cast<int16_t>(h);
  *changed = true;
  return ERR_NONE;
}

/* Where the open keeps companion k's name (0 the memo file, k key k):
** every entry is as long as the data file's name plus 5 bytes, the room
** any name formed from it, or matching one ignoring case, needs. */
char *name_slot(str_cla_filedescr *pd, unsigned k) {
  return pd->names ? pd->names + k * (std::strlen(pd->fname ? pd->fname : "") + 5) : nullptr;
}

/* Finds and opens the companion of fname with extension ext (see
** cla_companion) into *ph, and keeps the name found (or the name a missing
** file would take) in `keep`, which has room for fname's length + 5. A
** missing file is an error unless tolerated; two names that match ignoring
** case are ERR_OPEN, tolerated or not: which one the other programs use
** cannot be told. */
int16_t open_found(const char *fname, const char *ext, bool tolerated, int ro, int16_t *ph, char *keep) {
  char *name = nullptr;
  int16_t err = cla_companion(fname, ext, &name);
  *ph = -1;
  if ((err == ERR_NONE || err == ERR_NOT_FOUND) && keep) std::strcpy(keep, name);
  if (err == ERR_NONE)
    err = open_companion(name, tolerated, ro, ph);
  else if (err == ERR_NOT_FOUND)
    err = tolerated ? ERR_NONE : ERR_FILE_CORRUPTED;
  CLA_FREE(name);
  return err;
}

/* The values that fix the layout of the loaded header area. */
bool same_layout(const str_cla_hdr_file *a, const str_cla_hdr_file *b) {
  return a->filesig == b->filesig && a->numbkeys == b->numbkeys && a->numflds == b->numflds &&
         a->numpics == b->numpics && a->nummars == b->nummars && a->reclen == b->reclen &&
         a->offset == b->offset;
}

} // namespace

/* Follows every file of the family that another program replaced since it
** was opened (see follow_name): data file, memo file, key files. The first
** error ends it. */
int16_t cla_follow_replaced(str_cla_filedescr *pd, bool *changed) {
  if (!pd || !pd->fname || !pd->hdr) return ERR_NONE;
  const size_t room = std::strlen(pd->fname) + 5;
  char small[256];
  char *name = room <= sizeof small ? small : static_cast<char *>(CLA_MALLOC(room));
  if (!name) return ERR_MEM;
  /* the names the open found, or (a descriptor filled by hand) as formed */
  auto name_of = [&](unsigned k) -> const char * {
    const char *found = cla_companion_of(pd, static_cast<int16_t>(k));
    if (found) return found;
    if (k == 0)
      companion_into(name, pd->fname, 'm', 'e', 'm');
    else
      companion_into(name, pd->fname, 'k', h2c(static_cast<uint16_t>(k / 16)),
                     h2c(static_cast<uint16_t>(k % 16)));
    return name;
  };
  int16_t err = follow_name(pd->fname, &pd->hfile, changed);
  if (err == ERR_NONE && pd->hmemo > 0) err = follow_name(name_of(0), &pd->hmemo, changed);
  for (unsigned k = 1; err == ERR_NONE && pd->keys && k <= pd->hdr->numbkeys; ++k) {
    if (pd->keys[k - 1].hf <= 0) continue;
    err = follow_name(name_of(k), &pd->keys[k - 1].hf, changed);
  }
  if (name != small) CLA_FREE(name);
  return err;
}

extern "C" {

char h2c(uint16_t h) { return static_cast<char>(h <= 9 ? h + 0x30 : h + 0x57); }

int16_t cla_companion(const char *fname, const char *ext, char **pname) {
  if (!pname) return ERR_INVALID_POINTER;
  *pname = nullptr;
  if (!fname || !ext || std::strlen(ext) != 3) return ERR_INVALID_POINTER;
  char *name = cla_companion_name(fname, ext[0], ext[1], ext[2]);
  if (!name) return ERR_MEM;
  const size_t n = std::strlen(name);
  /* Room for two names tells one match from several; several are then
  ** listed whole (matches ignoring ASCII case are all as long as name).
  ** One byte more than the names hold ends the list. */
  unsigned room = static_cast<unsigned>(2 * (n + 1) + 1), count = 0;
  char *found = static_cast<char *>(CLA_MALLOC(room));
  if (!found) {
    CLA_FREE(name);
    return ERR_MEM;
  }
  if (io_get()->case_matches(name, found, room - 1, &count) != IO_OK) count = 0;
  if (count > 2) {
    room = static_cast<unsigned>(count * (n + 1) + 1);
    char *more = static_cast<char *>(CLA_REALLOC(found, room));
    if (!more) {
      CLA_FREE(found);
      CLA_FREE(name);
      return ERR_MEM;
    }
    found = more;
    unsigned again = 0;
    if (io_get()->case_matches(name, found, room - 1, &again) != IO_OK) again = 0;
    count = again < count ? again : count; /* the folder may have changed meanwhile */
  }
  if (count == 1) {
    std::memcpy(name, found, n + 1);
    CLA_FREE(found);
    *pname = name;
    return ERR_NONE;
  }
  if (count == 0) {
    CLA_FREE(found);
    if (upper_named(fname))
      for (char *p = name + n - 3; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
    *pname = name;
    return ERR_NOT_FOUND;
  }
  CLA_FREE(name);
  found[count * (n + 1)] = '\0';
  *pname = found;
  return ERR_OPEN;
}

const char *cla_companion_of(const str_cla_filedescr *pd, int16_t k) {
  if (!pd || !pd->names || !pd->fname || !pd->hdr || k < 0 || k > pd->hdr->numbkeys) return nullptr;
  if (k == 0 && !(pd->hdr->sfatr & CLA_FILE_MEMO)) return nullptr;
  const char *s = pd->names + static_cast<size_t>(k) * (std::strlen(pd->fname) + 5);
  return *s ? s : nullptr;
}

/* Loads the header area (`offset` bytes from 0) of the open data file hfile
** into a new block handed out through *pph. ERR_READ for a short read,
** ERR_FILE_CORRUPTED for a wrong signature or an offset outside 85..65534,
** ERR_MEM. On failure the block is released and *pph left unchanged. */
int16_t read_file_header(int16_t hfile, str_cla_hdr_file **pph) {
  if (!pph) return ERR_INVALID_POINTER;
  if (hfile <= 0) return ERR_READ;
  void *blk = CLA_MALLOC(CLA_HDR_LEN);
  if (!blk) return ERR_MEM;
  int16_t err = ERR_NONE;
  if (io_read_exact(hfile, 0, blk, CLA_HDR_LEN) != IO_OK) err = ERR_READ;
  uint32_t offset = 0;
  if (err == ERR_NONE) {
    const str_cla_hdr_file *h = static_cast<const str_cla_hdr_file *>(blk);
    offset = h->offset;
    if (h->filesig != CLA_FILESIG || offset < CLA_MIN_OFFSET || offset > CLA_MAX_OFFSET)
      err = ERR_FILE_CORRUPTED;
  }
  if (err == ERR_NONE) {
    void *big = CLA_REALLOC(blk, offset);
    if (big)
      blk = big;
    else
      err = ERR_MEM;
  }
  if (err == ERR_NONE && io_read_exact(hfile, 0, blk, offset) != IO_OK) err = ERR_READ;
  if (err != ERR_NONE) {
    CLA_FREE(blk);
    return err;
  }
  *pph = static_cast<str_cla_hdr_file *>(blk);
  return ERR_NONE;
}

/* Walks the sections of a loaded header area of hdr->offset bytes. Every
** section, and every count read on the way, must lie inside the area: the
** area comes from an untrusted file and nothing past it was loaded. */
int16_t cla_walk_sections(str_cla_hdr_file *hdr, str_cla_hdr_field **pfield,
                          str_cla_hdr_pict **ppict, str_cla_keydescr *keys,
                          str_cla_arrsect **arrays) {
  if (!hdr) return ERR_INVALID_POINTER;
  if ((hdr->numbkeys && !keys) || (hdr->nummars && !arrays)) return ERR_INVALID_POINTER;
  const uint32_t end = hdr->offset;
  if (end < CLA_MIN_OFFSET || end > CLA_MAX_OFFSET) return ERR_FILE_CORRUPTED;
  uint8_t *base = reinterpret_cast<uint8_t *>(hdr);

  uint32_t pos = CLA_HDR_LEN + static_cast<uint32_t>(sizeof(str_cla_hdr_field)) * hdr->numflds;
  if (pos > end) return ERR_FILE_CORRUPTED;
  for (unsigned k = 0; k < hdr->numbkeys; ++k) {
    if (pos + sizeof(str_cla_keysect) > end) return ERR_FILE_CORRUPTED;
    str_cla_keysect *ks = reinterpret_cast<str_cla_keysect *>(base + pos);
    pos += static_cast<uint32_t>(sizeof(str_cla_keysect) + sizeof(str_cla_keypart) * ks->numcomps);
    if (pos > end) return ERR_FILE_CORRUPTED;
    keys[k].keysect = ks;
  }
  str_cla_hdr_pict *pict = nullptr;
  if (hdr->numpics) {
    pict = reinterpret_cast<str_cla_hdr_pict *>(base + pos);
    pos += static_cast<uint32_t>(sizeof(str_cla_hdr_pict)) * hdr->numpics;
    if (pos > end) return ERR_FILE_CORRUPTED;
  }
  for (unsigned a = 0; a < hdr->nummars; ++a) {
    if (pos + sizeof(str_cla_arrsect) > end) return ERR_FILE_CORRUPTED;
    str_cla_arrsect *as = reinterpret_cast<str_cla_arrsect *>(base + pos);
    /* the layout follows totdim; numdim is only shown */
    pos += static_cast<uint32_t>(sizeof(str_cla_arrsect) + sizeof(str_cla_arrpart) * as->totdim);
    if (pos > end) return ERR_FILE_CORRUPTED;
    arrays[a] = as;
  }
  if (pfield) *pfield = reinterpret_cast<str_cla_hdr_field *>(base + CLA_HDR_LEN);
  if (ppict) *ppict = pict;
  return ERR_NONE;
}

/* Closes every open handle (data, memo, keys in key order), releases what
** the descriptor owns and zero-fills it. ERR_CLOSE when a close failed;
** everything is released either way. */
int16_t cla_close(str_cla_filedescr *pd) {
  if (!pd) return ERR_INVALID_POINTER;
  cla_txn_release(pd); /* an open transaction rolls back */
  bool failed = false;
  if (pd->hfile > 0 && io_get()->close(pd->hfile) != IO_OK) failed = true;
  if (pd->hmemo > 0 && io_get()->close(pd->hmemo) != IO_OK) failed = true;
  if (pd->keys && pd->hdr)
    for (unsigned k = 0; k < pd->hdr->numbkeys; ++k)
      if (pd->keys[k].hf > 0 && io_get()->close(pd->keys[k].hf) != IO_OK) failed = true;
  CLA_FREE(pd->hdr);
  CLA_FREE(pd->fname);
  CLA_FREE(pd->keys);
  CLA_FREE(pd->arrays);
  CLA_FREE(pd->names);
  std::memset(pd, 0, sizeof *pd);
  return failed ? ERR_CLOSE : ERR_NONE;
}

/* Opens the table whose data file is fname into *pd (closing whatever pd
** held first). repair tolerates missing companions: CLA_REPAIR_KEYS key
** files, CLA_REPAIR_MEMO the memo file, CLA_REPAIR_ALL both; a tolerated
** file keeps a negative handle. CLA_OPEN_READ_ONLY opens every file of the
** family for reading only; a handle the engine opens again after another
** program's rename keeps its access. On failure pd is left empty with no file
** open. Besides the header checks, a table whose sections run past `offset`
** or whose reclen cannot hold the 5-byte slot prefix is ERR_FILE_CORRUPTED. */
int16_t cla_open(str_cla_filedescr *pd, const char *fname, int16_t repair) {
  if (!pd || !fname) return ERR_INVALID_POINTER;
  int16_t err = cla_close(pd);
  if (err != ERR_NONE) return err;

  const int ro = (repair & CLA_OPEN_READ_ONLY) != 0;
  int h = 0;
  if (io_get()->open(fname, ro, &h) != IO_OK || h <= 0) return ERR_OPEN;
  pd->hfile = static_cast<int16_t>(h);

  err = read_file_header(pd->hfile, &pd->hdr);
  if (err == ERR_NONE && pd->hdr->reclen < REC_PREFIX) err = ERR_FILE_CORRUPTED;
  if (err == ERR_NONE && pd->hdr->numbkeys) {
    pd->keys = static_cast<str_cla_keydescr *>(
        CLA_MALLOC(sizeof(str_cla_keydescr) * pd->hdr->numbkeys));
    if (pd->keys)
      std::memset(pd->keys, 0, sizeof(str_cla_keydescr) * pd->hdr->numbkeys);
    else
      err = ERR_MEM;
  }
  if (err == ERR_NONE && pd->hdr->nummars) {
    pd->arrays = static_cast<str_cla_arrsect **>(
        CLA_MALLOC(sizeof(str_cla_arrsect *) * pd->hdr->nummars));
    if (!pd->arrays) err = ERR_MEM;
  }
  if (err == ERR_NONE)
    err = cla_walk_sections(pd->hdr, &pd->hdr_field, &pd->hdr_pict, pd->keys, pd->arrays);

  if (err == ERR_NONE) {
    size_t n = std::strlen(fname) + 1;
    pd->fname = static_cast<char *>(CLA_MALLOC(n));
    if (pd->fname)
      std::memcpy(pd->fname, fname, n);
    else
      err = ERR_MEM;
  }
  if (err == ERR_NONE && ((pd->hdr->sfatr & CLA_FILE_MEMO) || pd->hdr->numbkeys)) {
    const size_t room = (std::strlen(fname) + 5) * (1u + pd->hdr->numbkeys);
    pd->names = static_cast<char *>(CLA_MALLOC(room));
    if (pd->names)
      std::memset(pd->names, 0, room);
    else
      err = ERR_MEM;
  }
  if (err == ERR_NONE && (pd->hdr->sfatr & CLA_FILE_MEMO))
    err = open_found(fname, "mem", (repair & (CLA_REPAIR_ALL | CLA_REPAIR_MEMO)) != 0, ro, &pd->hmemo,
                     name_slot(pd, 0));
  if (err == ERR_NONE && pd->hdr->numbkeys) {
    bool tolerated = (repair & (CLA_REPAIR_ALL | CLA_REPAIR_KEYS)) != 0;
    for (unsigned k = 1; err == ERR_NONE && k <= pd->hdr->numbkeys; ++k) {
      const char ext[] = {'k', h2c(static_cast<uint16_t>(k / 16)), h2c(static_cast<uint16_t>(k % 16)), 0};
      err = open_found(fname, ext, tolerated, ro, &pd->keys[k - 1].hf, name_slot(pd, k));
    }
  }
  if (err != ERR_NONE) {
    cla_close(pd);
    return err;
  }
  pd->current_key = 0;
  return ERR_NONE;
}

/* wr == 0: re-reads the 85 header bytes into hdr; else writes them back.
** Every short transfer, writes included, is ERR_READ. A re-read header whose
** layout values (signature, counts, reclen, offset) differ from the loaded
** area is refused with ERR_FILE_CORRUPTED and hdr is left as it was: the
** sections in memory were located with the old values. */
int16_t cla_refresh(str_cla_filedescr *pd, int16_t wr) {
  if (!pd) return ERR_INVALID_POINTER;
  if (pd->hfile <= 0 || !pd->hdr) return ERR_NOT_FOUND;
  if (wr) return io_write_exact(pd->hfile, 0, pd->hdr, CLA_HDR_LEN) == IO_OK ? ERR_NONE : ERR_READ;
  str_cla_hdr_file fresh;
  if (io_read_exact(pd->hfile, 0, &fresh, CLA_HDR_LEN) != IO_OK) return ERR_READ;
  if (!same_layout(&fresh, pd->hdr)) return ERR_FILE_CORRUPTED;
  std::memcpy(pd->hdr, &fresh, CLA_HDR_LEN);
  return ERR_NONE;
}

} // extern "C"
