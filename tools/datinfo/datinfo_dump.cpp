/*
** datinfo_dump.cpp: the header dump of the datinfo program: counts, names,
** signature and attributes, the last-changed stamp, then the fields, keys,
** pictures and array sections. The file is only read; the memo and key
** files are never opened, so a table whose companions are missing, or a
** data file with a wrong signature, can still be inspected.
*/
#include "cla_io.h"
#include "clalib.h"
#include "datinfo_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* The dump's %d values are 16 bits wide, as the files' own tools print them. */
inline int i16(unsigned v) { return static_cast<int16_t>(v); }
inline long i32(uint32_t v) { return static_cast<int32_t>(v); }

bool read_all(int h, void *buf, unsigned n) {
  unsigned got = 0;
  return io_get()->read_at(h, 0, buf, n, &got) == IO_OK && got == n;
}

/* Loads the header area like the engine's header reader, except that the
** signature is not checked (the dump shows it) and an unacceptable offset is
** ERR_UNDEFINED. On failure nothing is kept. */
int16_t load_header(int h, str_cla_hdr_file **pph) {
  void *blk = std::malloc(CLA_HDR_LEN);
  if (!blk) return ERR_MEM;
  if (!read_all(h, blk, CLA_HDR_LEN)) {
    std::free(blk);
    return ERR_READ;
  }
  uint32_t offset = static_cast<str_cla_hdr_file *>(blk)->offset;
  if ((offset >> 16) != 0 || (offset & 0xFFFFu) < CLA_MIN_OFFSET || (offset & 0xFFFFu) == 0xFFFFu) {
    std::free(blk);
    return ERR_UNDEFINED;
  }
  void *big = std::realloc(blk, offset);
  if (!big) {
    std::free(blk);
    return ERR_MEM;
  }
  if (!read_all(h, big, offset)) {
    std::free(big);
    return ERR_READ;
  }
  *pph = static_cast<str_cla_hdr_file *>(big);
  return ERR_NONE;
}

/* Fills a descriptor the way the engine's open does, without companions:
** key entries hold only their sections. A section running past `offset` is
** ERR_FILE_CORRUPTED. */
int16_t inspect(const char *name, str_cla_filedescr *pd) {
  int h = 0;
  if (io_get()->open(name, 1, &h) != IO_OK || h <= 0) return ERR_OPEN;
  pd->hfile = static_cast<int16_t>(h);
  int16_t err = load_header(h, &pd->hdr);
  if (err != ERR_NONE) return err;
  if (pd->hdr->numbkeys) {
    pd->keys = static_cast<str_cla_keydescr *>(std::calloc(pd->hdr->numbkeys, sizeof *pd->keys));
    if (!pd->keys) return ERR_MEM;
  }
  if (pd->hdr->nummars) {
    pd->arrays = static_cast<str_cla_arrsect **>(std::calloc(pd->hdr->nummars, sizeof *pd->arrays));
    if (!pd->arrays) return ERR_MEM;
  }
  pd->fname = const_cast<char *>(name);
  return cla_walk_sections(pd->hdr, &pd->hdr_field, &pd->hdr_pict, pd->keys, pd->arrays);
}

void dump(std::FILE *out, const char *name, const str_cla_filedescr *pd) {
  const str_cla_hdr_file *h = pd->hdr;
  std::fprintf(out, "\nFile\t:%s", name);
  std::fprintf(out, "\nRecord   \t:%12.12s.\tMemo\t:%12.12s.", h->recname, h->memnam);
  std::fprintf(out, "\nPref.file\t:%3.3s\tPref.rec\t:%3.3s", h->filpre, h->recpre);
  std::fprintf(out, "\nSignature\t:%x\tStatus\t:%x", static_cast<unsigned>(h->filesig),
              static_cast<unsigned>(h->sfatr));
  std::fprintf(out, "\nRecords  \t:%ld\tDeleted\t:%ld\tLogical\t:%ld - %ld", i32(h->numrecs),
              i32(h->numdels), i32(h->logbof), i32(h->logeof));
  std::fprintf(out, "\nPictures \t:%d\tArrays\t:%d\tKeys\t:%d", i16(h->numpics), i16(h->nummars),
              i16(h->numbkeys));
  std::fprintf(out, "\nFields   \t:%d\tRec.len\t:%d", i16(h->numflds), i16(h->reclen));
  std::fprintf(out, "\nMemo len.\t:%d\tMemo wid.\t:%d", i16(h->memolen), i16(h->memowid));

  /* A stamp outside the decodable range prints as zeros. */
  str_cla_date d{};
  str_cla_time t{};
  cla_date_decode(&d, h->chgdate);
  cla_time_decode(&t, static_cast<int32_t>(h->chgtime));
  std::fprintf(out, "\nLast changed\t:%d/%d/%d %d:%d:%d.%d", d.day, d.month, d.year, t.hour, t.min,
              t.sec, t.hundreds);

  std::fprintf(out, "\n--------------Fields------------");
  char buf[32];
  char type[8];
  for (unsigned n = 1; n <= h->numflds; ++n) {
    const str_cla_hdr_field *f = pd->hdr_field + (n - 1);
    cla_strcpy(buf, f->fldname, 16);
    if (cla_fldtype(pd, static_cast<int16_t>(n), type) != ERR_NONE) type[0] = '\0';
    std::fprintf(out, "\n%3d|%16s|%10s|%3d.%2d|+%3d(%2d)", i16(n), buf, type, f->decsig, f->decdec,
                i16(f->foffset), i16(f->length));
    if (f->arrnum) std::fprintf(out, "|arr:%3d", i16(f->arrnum));
    if (f->picnum) std::fprintf(out, "|pic:%3d", i16(f->picnum));
  }

  int16_t nkeys = 0;
  if (cla_keycount(pd, &nkeys) == ERR_NONE) {
    std::fprintf(out, "\n-------------Indexes------------");
    for (int k = 1; k <= nkeys; ++k) {
      const str_cla_keysect *ks = pd->keys[k - 1].keysect;
      cla_strcpy(buf, ks->keynams, 16);
      std::fprintf(out, "\n%2d|%16s|", k, buf);
      const str_cla_keypart *kp = reinterpret_cast<const str_cla_keypart *>(ks + 1);
      for (unsigned c = 0; c < ks->numcomps; ++c) std::fprintf(out, " %d,", i16(kp[c].fldnum));
    }
  }

  if (h->numpics) {
    std::fprintf(out, "\n--------------Pictures-----------");
    for (unsigned p = 1; p <= h->numpics; ++p) {
      const str_cla_hdr_pict *pic = pd->hdr_pict + (p - 1);
      /* picstr is not terminated and holds at most 256 characters, whatever
      ** piclen claims. */
      char text[sizeof pic->picstr + 1];
      std::memcpy(text, pic->picstr, sizeof pic->picstr);
      text[sizeof pic->picstr] = '\0';
      int width = i16(pic->piclen);
      int prec = width < 0 ? -1 : (width > 256 ? 256 : width);
      std::fprintf(out, "\n%2d|%*.*s", i16(p), width, prec, text);
    }
  }

  if (h->nummars) {
    std::fprintf(out, "\n--------------Arrays-----------");
    for (unsigned a = 1; a <= h->nummars; ++a) {
      const str_cla_arrsect *as = pd->arrays[a - 1];
      std::fprintf(out, "\n%2d| %2d(%2d)/%3d|", i16(a), i16(as->numdim), i16(as->totdim),
                  i16(as->elmsiz));
      const str_cla_arrpart *dim = reinterpret_cast<const str_cla_arrpart *>(as + 1);
      for (unsigned i = 0; i < as->totdim; ++i)
        std::fprintf(out, " %3d*%3d,", i16(dim[i].maxdim), i16(dim[i].lendim));
    }
  }
}

} // namespace

int datinfo_dump(std::FILE *out, const char *name) {
  str_cla_filedescr fd{};
  int16_t err = inspect(name, &fd);
  if (err == ERR_NONE) dump(out, name, &fd);
  else std::fprintf(out, "\nError %d happens", err);
  std::fflush(out);
  if (fd.hfile > 0) io_get()->close(fd.hfile);
  std::free(fd.hdr);
  std::free(fd.keys);
  std::free(fd.arrays);
  return err & 0xFF;
}
