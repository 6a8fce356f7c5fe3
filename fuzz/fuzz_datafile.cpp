// fuzz_datafile: the input is a whole data file. It is opened as a table
// (missing companions tolerated), every query runs over every field and key
// (and one past each end), field bytes go out of and into a record buffer of
// exactly reclen bytes, key values are built for the first slots, and the
// header dump's own load (read-only handle, header area, section walk) runs
// too. Nothing may crash or touch memory outside its block.
#include "cla_io.h"
#include "clalib.h"
#include "fuzz_util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

unsigned g_sink; // keeps the reads of the dump loop from being dropped

void queries(str_cla_filedescr *pd) {
  uint16_t reclen = 0;
  int16_t nf = 0, nk = 0;
  if (cla_recbufsize(pd, &reclen) || cla_fldcount(pd, &nf) || cla_keycount(pd, &nk)) return;
  // Exactly reclen bytes, so the sanitizer sees any byte past the slot.
  std::vector<uint8_t> rec(reclen ? reclen : 1);
  std::vector<uint8_t> fld(65536);
  char name[40];
  char type[8];

  for (int32_t n = -1; n <= static_cast<uint16_t>(nf) + 1 && n < 400; ++n) {
    int16_t i = static_cast<int16_t>(n);
    cla_fldtype(pd, i, type);
    for (int16_t len : {1, 5, 17, 40}) cla_fldname(pd, i, name, len);
    if (cla_fldname(pd, i, name, sizeof name) == ERR_NONE) {
      int16_t back = 0;
      cla_fldnum(pd, name, &back);
    }
    cla_fldget(pd, i, rec.data(), fld.data());
    cla_fldput(pd, i, rec.data(), fld.data());
  }
  for (int16_t k = -1; k <= nk + 1; ++k) {
    int16_t sz = 0;
    cla_setkey(pd, k);
    cla_keysize(pd, -1, &sz);
    cla_keysize(pd, k, &sz);
    for (int16_t len : {1, 5, 17, 40}) cla_keyname(pd, k, name, len);
    if (cla_keyname(pd, k, name, sizeof name) == ERR_NONE) {
      int16_t back = 0;
      cla_keynum(pd, name, &back);
    }
  }
  cla_fldnum(pd, "", &nf);
  cla_keynum(pd, "X", &nk);

  // Slots: read the first few (and one past numrecs), build every key value
  // from each into a buffer as large as the longest key value can be.
  std::vector<uint8_t> key(256 > reclen ? 256 : reclen);
  uint32_t last = pd->hdr->numrecs < 8 ? pd->hdr->numrecs + 1 : 8;
  for (uint32_t r = 0; r <= last; ++r) {
    int16_t e = dat_recget_phys(pd, r, rec.data());
    if (e != ERR_NONE && e != ERR_DELETED && e != ERR_LOCKED) continue;
    for (int16_t k = 0; k <= pd->hdr->numbkeys + 1; ++k) key_fill(pd, k, rec.data(), key.data());
  }
  uint32_t got = 0;
  dat_freerec(pd, &got); // changes the header in memory only

  str_cla_date d{};
  str_cla_time t{};
  cla_date_decode(&d, pd->hdr->chgdate);
  cla_time_decode(&t, static_cast<int32_t>(pd->hdr->chgtime));
}

// The header dump's load: its own read of the header area through a
// read-only handle, then the walk that fills a descriptor without handles.
void dump_load(const char *name) {
  int h = 0;
  if (io_get()->open(name, 1, &h) != IO_OK || h <= 0) return;
  str_cla_hdr_file *hdr = nullptr;
  if (read_file_header(static_cast<int16_t>(h), &hdr) == ERR_NONE) {
    std::vector<str_cla_keydescr> keys(hdr->numbkeys + 1);
    std::vector<str_cla_arrsect *> arrays(hdr->nummars + 1);
    str_cla_hdr_field *field = nullptr;
    str_cla_hdr_pict *pict = nullptr;
    if (cla_walk_sections(hdr, &field, &pict, keys.data(), arrays.data()) == ERR_NONE) {
      char buf[20];
      unsigned sink = 0;
      for (unsigned i = 0; i < hdr->numflds; ++i) sink += cla_strcpy(buf, field[i].fldname, 16)[0];
      for (unsigned k = 0; k < hdr->numbkeys; ++k) {
        const str_cla_keysect *ks = keys[k].keysect;
        sink += cla_strcpy(buf, ks->keynams, 16)[0];
        auto *parts = reinterpret_cast<const str_cla_keypart *>(ks + 1);
        for (unsigned c = 0; c < ks->numcomps; ++c) sink += parts[c].fldnum;
      }
      for (unsigned p = 0; p < hdr->numpics; ++p) {
        const str_cla_hdr_pict &pic = pict[p];
        unsigned n = pic.piclen < sizeof pic.picstr ? pic.piclen : sizeof pic.picstr;
        sink += static_cast<unsigned>(strnlen(pic.picstr, n));
      }
      for (unsigned a = 0; a < hdr->nummars; ++a) {
        auto *dims = reinterpret_cast<const str_cla_arrpart *>(arrays[a] + 1);
        for (unsigned i = 0; i < arrays[a]->totdim; ++i) sink += dims[i].maxdim + dims[i].lendim;
      }
      g_sink += sink;
    }
    cla_mem_free(hdr);
  }
  io_get()->close(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string name = fz::path("t.dat");
  fz::put_file(name, data, size);
  str_cla_filedescr d;
  std::memset(&d, 0, sizeof d);
  if (cla_open(&d, name.c_str(), CLA_REPAIR_ALL) == ERR_NONE) {
    queries(&d);
    cla_close(&d);
  }
  // Not tolerated: the same file must fail cleanly when it names companions.
  if (cla_open(&d, name.c_str(), 0) == ERR_NONE) cla_close(&d);
  dump_load(name.c_str());
  return 0;
}
