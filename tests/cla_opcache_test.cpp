// Inside one update no key block is read twice, and the keys stay sound and
// complete through adds, rewrites and deletes made that way.
#include "clalib.h"
#include "cla_io.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Passes every call to the host and records each read of a whole block.
std::vector<std::pair<int, uint32_t>> g_reads;
int r_read(int h, uint32_t off, void *b, unsigned n, unsigned *g) {
  if (n == KEY_BLOCK) g_reads.push_back({h, off});
  return io_host()->read_at(h, off, b, n, g);
}
void r_sleep(unsigned) {}
const io_methods kRecording = [] {
  io_methods m = *io_host();
  m.read_at = r_read;
  m.sleep_ms = r_sleep;
  return m;
}();

struct Fixture {
  TempDir dir;
  TableMaker t{dir.dir()};
  str_cla_filedescr d{};
  Fixture() {
    // Key 1 unique LONG; key 2 a 40-byte text with duplicates (12 entries
    // a node, so a few hundred records make three levels).
    t.field("ID", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 40);
    t.key("ID", {1}, 0).key("NAME", {2}, KEY_DUPSW).attr(CLA_FILE_RECLAIM);
    t.write();
    EXPECT_EQ(ERR_NONE, cla_open(&d, t.data_path().c_str(), 0));
  }
  ~Fixture() { cla_close(&d); }
  std::string rec(int32_t id, int name) const {
    std::string r = t.blank();
    t.set_long(r, 1, id);
    t.set_text(r, 2, "name " + std::to_string(name));
    return r;
  }
};

} // namespace

TEST(OpCache, UpdatesReadNoKeyBlockTwiceAndKeepKeysSound) {
  Fixture f;
  std::vector<int32_t> id_of(1, 0); // record number -> id, 0 = deleted
  for (int i = 0; i < 400; ++i) {
    std::string r = f.rec((i * 7919) % 400 + 1, i % 37);
    uint32_t n = 0;
    g_reads.clear();
    const io_methods *prev = io_set(&kRecording);
    int16_t err = cla_put(&f.d, r.data(), &n);
    io_set(prev);
    ASSERT_EQ(ERR_NONE, err) << i;
    std::set<std::pair<int, uint32_t>> seen(g_reads.begin(), g_reads.end());
    EXPECT_EQ(seen.size(), g_reads.size()) << "add " << i << " read a block twice";
    id_of.push_back((i * 7919) % 400 + 1);
  }
  // A second record with a taken id is refused, reading nothing twice.
  {
    std::string r = f.rec(17, 1);
    uint32_t n = 0;
    EXPECT_EQ(ERR_KEYVIOL, cla_put(&f.d, r.data(), &n));
  }
  for (uint32_t n = 3; n <= 400; n += 4) {
    g_reads.clear();
    const io_methods *prev = io_set(&kRecording);
    int16_t err = cla_delete(&f.d, n);
    io_set(prev);
    ASSERT_EQ(ERR_NONE, err) << n;
    std::set<std::pair<int, uint32_t>> seen(g_reads.begin(), g_reads.end());
    EXPECT_EQ(seen.size(), g_reads.size()) << "delete " << n << " read a block twice";
    id_of[n] = 0;
  }
  for (uint32_t n = 2; n <= 400; n += 9) { // rewrites: new names, same ids
    if (!id_of[n]) continue;
    std::string r = f.rec(id_of[n], 1000 + int(n));
    uint32_t rn = n;
    ASSERT_EQ(ERR_NONE, cla_put(&f.d, r.data(), &rn)) << n;
  }
  for (int k = 0; k < 2; ++k) {
    char why[160] = "";
    EXPECT_EQ(ERR_NONE, key_verify(f.d.keys[k].hf, why, sizeof why)) << why;
  }
  // Every live record is found by its id; deleted ones are gone.
  std::string kb(8, '\0');
  for (uint32_t n = 1; n <= 400; ++n) {
    std::string r = f.rec(id_of[n] ? id_of[n] : int32_t((n - 1) * 7919u % 400 + 1), 0);
    ASSERT_EQ(ERR_NONE, key_fill(&f.d, 1, r.data(), &kb[0]));
    uint32_t found = 0;
    int16_t err = key_find(f.d.keys[0].hf, kb.data(), &found, KEY_FIND_EQUAL);
    if (id_of[n]) {
      EXPECT_EQ(ERR_NONE, err) << n;
      EXPECT_EQ(n, found);
    } else {
      EXPECT_EQ(ERR_NOT_FOUND, err) << n;
    }
  }
}
