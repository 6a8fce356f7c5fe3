// fuzz_table: the input is a whole table family and a script. Layout: one
// byte K (key files, at most 8), then the data file and K key files, each
// as a 16-bit length and that many bytes, then steps of 4 bytes (operation,
// flag, 16-bit argument), at most 16. The files are written as t.dat and
// t.k01.. and opened as a table (missing companions tolerated); the steps
// add, rewrite and delete records built from the table's own slots, run
// keycheck's check of every key and key_verify, or delete a key file and
// rebuild it.
//
// Besides staying inside its buffers, the engine must keep a sound table
// sound: when the data file's header and free chain, every key file and
// every record's entries check out before a step that then succeeds, they
// must all check out after it.
#include "clalib.h"
#include "fuzz_util.h"
#include "keycheck_check.h"
#include "family_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum Op { kAdd, kRewrite, kDelete, kCheck, kRebuild, kOps };

// The checks and the rebuild visit every slot up to numrecs, which a
// mutated header (and an add at the end, which extends the file sparsely)
// can make millions: honest work, but too slow to fuzz. Above this many
// slots those steps and the soundness oracle are left out.
constexpr uint32_t kMaxWalk = 4096;

bool table_sound(const str_cla_filedescr *pd, std::string *why) {
  if (pd->hdr->numrecs > kMaxWalk) return false;
  if (check_data_file(pd, why) != ERR_NONE) return false;
  std::vector<std::string> bad;
  if (verify_keys(pd, &bad) || keycheck_pass(pd, &bad, true)) {
    *why = bad.empty() ? "keys" : bad[0];
    return false;
  }
  return true;
}

// A record to add or write: slot `from` of the table as it stands (or a
// zero slot), with one byte changed, status bits cleared unless flag bit 7.
std::vector<uint8_t> make_record(const str_cla_filedescr *pd, uint32_t from, uint8_t flag, uint16_t arg) {
  std::vector<uint8_t> rec(pd->hdr->reclen, 0);
  if (from) dat_recget_phys(pd, from, rec.data());
  if (rec.size() > REC_PREFIX) rec[REC_PREFIX + arg % (rec.size() - REC_PREFIX)] ^= static_cast<uint8_t>(flag | 1);
  if (!(flag & 0x80)) rec[0] = 0;
  return rec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Input in(data, size);
  std::vector<std::string> names;
  const std::string dat = fz::put_family(in, &names);

  str_cla_filedescr d;
  std::memset(&d, 0, sizeof d);
  if (cla_open(&d, dat.c_str(), CLA_REPAIR_ALL) != ERR_NONE) return 0;
  std::string why;
  bool sound = table_sound(&d, &why);
  for (unsigned s = 0; s < 16 && !in.empty(); ++s) {
    const uint8_t op = in.u8() % kOps, flag = in.u8();
    const uint16_t arg = in.u16();
    const uint32_t numrecs = d.hdr->numrecs;
    // a slot of the table or the one past its end (numrecs may be 2^32 - 1)
    const uint32_t pick = static_cast<uint32_t>(numrecs ? 1 + arg % (uint64_t{numrecs} + 1) : arg % 2);
    int16_t e = ERR_NONE;
    switch (op) {
    case kAdd: {
      std::vector<uint8_t> rec = make_record(&d, pick <= numrecs ? pick : 0, flag, arg);
      uint32_t no = 0;
      e = cla_put(&d, rec.data(), &no);
      break;
    }
    case kRewrite: {
      std::vector<uint8_t> rec = make_record(&d, flag & 1 ? pick : 0, flag, arg);
      uint32_t no = pick;
      e = cla_put(&d, rec.data(), &no);
      break;
    }
    case kDelete:
      e = cla_delete(&d, pick);
      break;
    case kCheck: {
      // keycheck's own check of every key whose file is open, then key_verify.
      if (numrecs > kMaxWalk) break;
      static std::FILE *sink = std::fopen("/dev/null", "w");
      if (!sink) std::abort();
      const uint16_t reclen = d.hdr->reclen;
      const size_t klen = (reclen > 255 ? reclen : 255) + 4u;
      std::vector<uint8_t> rbuf(reclen), kbuf(klen);
      for (int16_t k = 1; k <= d.hdr->numbkeys; ++k)
        if (d.keys[k - 1].hf > 0) keycheck_key(sink, &d, k, numrecs, rbuf.data(), kbuf.data(), klen);
      std::vector<std::string> bad;
      verify_keys(&d, &bad);
      break;
    }
    case kRebuild: {
      if (!d.hdr->numbkeys || numrecs > kMaxWalk) break;
      const int16_t k = static_cast<int16_t>(1 + flag % d.hdr->numbkeys);
      cla_close(&d);
      if (k <= 8) fz::remove_file(names[static_cast<size_t>(k)]);
      if (cla_open(&d, dat.c_str(), CLA_REPAIR_ALL) != ERR_NONE) return 0;
      e = key_create(&d, k);
      break;
    }
    }
    if (e == ERR_NONE && sound && op != kCheck) {
      if (!table_sound(&d, &why)) {
        std::fprintf(stderr, "step %u (op %u flag %u arg %u) left a sound table unsound: %s\n", s, op,
                     flag, arg, why.c_str());
        std::abort();
      }
    } else {
      sound = table_sound(&d, &why);
    }
  }
  cla_close(&d);
  return 0;
}
