/*
 * Builds a small two-key table through the engine, runs one transaction on it and keeps the file
 * images from both sides along with the journal. The steps run in a fixed order: six plain adds,
 * the first snapshot, the unit from begin to commit, then close and the second snapshot. A failed
 * step aborts, so a caller never gets a half-built case. The two journal helpers edit a journal in
 * memory and leave one too short for their fields unchanged.
 */
#include "journal_case.h"

#include "clalib.h"
#include "cla_int.h"
#include "table_maker.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fz {

namespace {

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) std::abort();
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void check(int16_t e, const char *what) {
  if (e != ERR_NONE) {
    std::fprintf(stderr, "journal case: %s: error %d\n", what, e);
    std::abort();
  }
}

} // namespace

JournalCase make_journal_case(const std::string &dir) {
  JournalCase c;
  TableMaker m(dir, "t.dat");
  m.field("T:ID", CLA_TYPE_LONG, 4).field("T:NAME", CLA_TYPE_STRING, 12);
  m.key("T:BYID", {1}, 0).key("T:BYNAME", {2, 1}, KEY_DUPSW | KEY_UPRSW);
  std::remove((dir + "/t.jnl").c_str());
  m.write();
  const std::vector<std::string> paths{m.data_path(), m.key_path(1), m.key_path(2)};
  for (const std::string &p : paths) c.names.push_back(p.substr(p.rfind('/') + 1));
  auto rec = [&](int32_t id, const std::string &name) {
    std::string r = m.blank();
    m.set_long(r, 1, id);
    m.set_text(r, 2, name);
    return r;
  };

  str_cla_filedescr d;
  std::memset(&d, 0, sizeof d);
  check(cla_open(&d, m.data_path().c_str(), CLA_REPAIR_ALL), "open");
  // i % 3 gives name1, name2, name0 and round again, so each name occurs twice and T:BYNAME holds
  // duplicates told apart by T:ID.
  for (int32_t i = 1; i <= 6; ++i) {
    uint32_t no = 0;
    check(cla_put(&d, rec(i, "name" + std::to_string(i % 3)).data(), &no), "add");
  }
  for (const std::string &p : paths) c.before.push_back(slurp(p));
  // One unit: records added (the data file and both key files grow), one
  // rewritten under a new name, one deleted.
  check(cla_begin(&d), "begin");
  for (int32_t i = 7; i <= 9; ++i) {
    uint32_t no = 0;
    check(cla_put(&d, rec(i, "later" + std::to_string(i)).data(), &no), "add in the unit");
  }
  // A nonzero number names the record to rewrite; the adds pass 0.
  uint32_t no = 2;
  check(cla_put(&d, rec(2, "renamed").data(), &no), "rewrite");
  check(cla_delete(&d, 4), "delete");
  check(cla_commit(&d), "commit");
  cla_close(&d);
  for (const std::string &p : paths) c.after.push_back(slurp(p));
  c.journal = slurp(dir + "/t.jnl");
  if (c.journal.size() < 64 || c.journal[7] != 0) {
    std::fprintf(stderr, "journal case: no journal marked done\n");
    std::abort();
  }
  uint32_t total = 0;
  std::memcpy(&total, &c.journal[8], 4);
  // Both bounds matter to the resize below: it may neither cut into the 64-byte head nor pad the
  // journal with zeros.
  if (total < 64 || total > c.journal.size()) std::abort();
  c.journal.resize(total); // the file keeps room an earlier, longer journal took
  c.journal[7] = 1; // the done mark undone: the unit's end as it stood before it
  return c;
}

void journal_fix_length(std::string &j) {
  if (j.size() < 12) return;
  const uint32_t n = static_cast<uint32_t>(j.size());
  std::memcpy(&j[8], &n, 4);
}

void journal_reseal(std::string &j) {
  // At 64 bytes the trailer starts at 48, just past the head's checksum in bytes 40 to 47, so the
  // writes cannot overlap.
  if (j.size() < 64) return;
  const uint64_t sum = cla_journal_sum(reinterpret_cast<const uint8_t *>(j.data()), j.size());
  std::memcpy(&j[40], &sum, 8);
  std::memcpy(&j[j.size() - 16], j.data(), 8);
  std::memcpy(&j[j.size() - 8], &sum, 8);
}

} // namespace fz
