// fuzz_journal: the input is a journal for a sound table. Layout: one mode
// byte, then the journal's bytes. Mode bit 0 puts the head's total length to
// the journal's size and bit 1 makes its checksum anew (head and trailer), so
// that the fuzzer reaches the checks behind them. The table is the one of
// journal_case (files as after its update); the journal is written as its
// t.jnl, the table opened and its family lock taken, which takes the journal
// back when it is pending and sound.
//
// Oracle: the table files end either byte for byte as they were (the
// journal refused, or nothing to do) or, when the lock reports the journal
// taken back, byte for byte as the journal's old bytes make them (worked out
// here apart from the engine); for the genuine journal that is the table as
// before the update, and then every key verifies. A refusal writes nothing
// to the table.
#include "clalib.h"
#include "fuzz_util.h"
#include "journal_case.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const fz::JournalCase &the_case() {
  static const fz::JournalCase c = fz::make_journal_case(fz::scratch());
  return c;
}

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool files_are(const fz::JournalCase &c, const std::vector<std::string> &want) {
  for (size_t i = 0; i < c.names.size(); ++i)
    if (slurp(fz::path(c.names[i])) != want[i]) return false;
  return true;
}

uint32_t u32at(const std::string &j, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, j.data() + at, 4);
  return v;
}

// The table as the journal's old bytes make it, worked out apart from the
// engine from the files after the update: every block's old bytes put back
// (last block first), every recorded length set. False when the journal
// does not describe this table's files (the engine should have refused it).
bool old_state(const fz::JournalCase &c, const std::string &j, std::vector<std::string> *out) {
  *out = c.after;
  if (j.size() < 64) return false;
  const uint32_t nf = u32at(j, 12), nb = u32at(j, 16);
  if (nf == 0 || nf > 257 || 48 + size_t{nf} * 12 > j.size() - 16) return false;
  std::vector<int> file(nf);
  std::vector<bool> lens(nf);
  std::vector<uint32_t> oldlen(nf);
  for (uint32_t k = 0; k < nf; ++k) {
    const size_t at = 48 + size_t{k} * 12;
    const uint16_t kind = static_cast<uint16_t>(static_cast<uint8_t>(j[at]) | static_cast<uint8_t>(j[at + 1]) << 8);
    file[k] = kind == 0 ? 0 : kind == 2 ? 1 : kind == 3 ? 2 : -1;
    if (file[k] < 0) return false;
    lens[k] = j[at + 2] == 1;
    oldlen[k] = u32at(j, at + 4);
  }
  struct B { uint32_t file, off, have; size_t ob; };
  std::vector<B> blocks;
  size_t at = 48 + size_t{nf} * 12;
  for (uint32_t i = 0; i < nb; ++i) {
    if (j.size() - 16 - at < 16) return false;
    const uint32_t f = u32at(j, at) & 0xFFFF, off = u32at(j, at + 4), n = u32at(j, at + 8), have = u32at(j, at + 12);
    if (f >= nf || j.size() - 16 - at - 16 < uint64_t{n} + have) return false;
    blocks.push_back({f, off, have, at + 16});
    at += 16 + size_t{have} + n;
  }
  for (size_t i = blocks.size(); i-- > 0;) {
    const B &b = blocks[i];
    std::string &s = (*out)[static_cast<size_t>(file[b.file])];
    if (uint64_t{b.off} + b.have > (1u << 24)) return false; // far beyond this small table
    if (s.size() < b.off + size_t{b.have}) s.resize(b.off + size_t{b.have}, '\0');
    s.replace(b.off, b.have, j, b.ob, b.have);
  }
  for (uint32_t k = 0; k < nf; ++k) {
    if (!lens[k]) continue;
    // Bytes past the end that no old bytes gave would be made up.
    std::string &s = (*out)[static_cast<size_t>(file[k])];
    if (oldlen[k] > s.size()) return false;
    s.resize(oldlen[k]);
  }
  return true;
}

[[noreturn]] void fail(const char *what, int16_t e) {
  std::fprintf(stderr, "fuzz_journal: %s (lock %d)\n", what, e);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fz::JournalCase &c = the_case();
  fz::Input in(data, size);
  const uint8_t mode = in.u8();
  std::string j = in.rest();
  if (mode & 1) fz::journal_fix_length(j);
  if (mode & 2) fz::journal_reseal(j);

  for (size_t i = 0; i < c.names.size(); ++i)
    fz::put_file(fz::path(c.names[i]), reinterpret_cast<const uint8_t *>(c.after[i].data()), c.after[i].size());
  fz::put_file(fz::path("t.jnl"), reinterpret_cast<const uint8_t *>(j.data()), j.size());

  const std::string dat = fz::path(c.names[0]);
  str_cla_filedescr d{};
  if (cla_open(&d, dat.c_str(), 0) != ERR_NONE) fail("the sound table does not open", 0);
  const int16_t e = cla_lockfamily(&d, 1);
  const bool took_back = cla_journal_taken_back(&d) != 0;
  if (e == ERR_NONE) cla_lockfamily(&d, 0);
  cla_close(&d);

  if (files_are(c, c.after)) {
    // Refused or nothing pending; a journal with no blocks and no length
    // change may also be taken back without touching a byte.
    return 0;
  }
  if (e != ERR_NONE || !took_back) fail("the table changed but the lock reported no journal taken back", e);
  // A journal made consistent by the fuzzer (resealed) is one the engine
  // cannot tell from a genuine one of another unit: it must then have done
  // exactly what the journal says, and nothing else.
  std::vector<std::string> want;
  if (!old_state(c, j, &want)) fail("a journal for other files was taken back", e);
  if (!files_are(c, want)) fail("the table is not as the journal's old bytes make it", e);
  if (!files_are(c, c.before)) return 0;
  // The genuine journal's old bytes: the table as before the update, sound.
  if (cla_open(&d, dat.c_str(), 0) != ERR_NONE) fail("the table taken back does not open", 0);
  for (int16_t k = 1; k <= d.hdr->numbkeys; ++k) {
    char why[200] = "";
    if (key_verify(d.keys[k - 1].hf, why, sizeof why) != ERR_NONE) {
      std::fprintf(stderr, "key %d: %s\n", k, why);
      fail("a key of the table taken back does not verify", 0);
    }
  }
  cla_close(&d);
  return 0;
}
