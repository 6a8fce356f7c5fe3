// fuzz_datafile: the input is a whole data file. It is opened as a table
// (missing companions tolerated), every query runs over every field and key
// (and one past each end), field bytes go out of and into a record buffer of
// exactly reclen bytes, key values are built for the first slots, and
// datinfo's dump runs over the same file. Nothing may crash or touch memory
// outside its block.
#include "cla_io.h"
#include "clalib.h"
#include "datinfo_dump.h"
#include "fuzz_util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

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
  static std::FILE *sink = std::fopen("/dev/null", "w");
  if (!sink) std::abort();
  datinfo_dump(sink, name.c_str());
  return 0;
}
