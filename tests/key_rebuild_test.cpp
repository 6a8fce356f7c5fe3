// The rebuild works on the new key file in memory and writes it once; these
// tests hold it to the file that one insertion per record on disk gives,
// byte for byte, and to the fallback to the file above the memory budget.
#include "cla_int.h"
#include "clalib.h"
#include "fault_io.h"
#include "table_maker.h"
#include "tempdir.h"
#include "test_scale.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace {

struct Shape {
  const char *name;
  uint16_t textlen;  // length of the text key field
  uint8_t comptype;  // of the text key
  int records;
  int distinct;      // distinct text values; 0: every record its own
  int dup_at;        // with distinct 0: this record repeats record 10's text
};

// Key 1: unique LONG (4-byte value, 62 entries a node). Key 2: a text field
// of the shape's length. A few deleted slots, and a held record.
TableMaker random_table(const std::string &dir, const Shape &s, unsigned seed) {
  TableMaker t(dir);
  t.field("ID", CLA_TYPE_LONG, 4).field("TEXT", CLA_TYPE_STRING, s.textlen);
  t.key("ID", {1}, 0).key("TEXT", {2}, s.comptype);
  std::mt19937 rng(seed);
  std::vector<int32_t> ids(s.records);
  for (int i = 0; i < s.records; ++i) ids[i] = i * 3 - s.records;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int r = 0; r < s.records; ++r) {
    std::string rec = t.blank();
    t.set_long(rec, 1, ids[r]);
    // Distinct values are distinct texts: base-26 digits, most significant first.
    unsigned v = s.distinct ? rng() % unsigned(s.distinct) : unsigned(r) * 7919u % unsigned(s.records);
    if (!s.distinct && s.dup_at && r == s.dup_at) v = 10u * 7919u % unsigned(s.records);
    std::string text(s.textlen, 'a');
    for (int k = s.textlen - 1; k >= 0 && v; --k, v /= 26) text[k] = char('a' + v % 26);
    t.set_text(rec, 2, text);
    t.record(rec);
  }
  t.chain_free({2, unsigned(s.records / 2), unsigned(s.records)});
  t.skip_keyfile(1).skip_keyfile(2);
  t.write();
  return t;
}

// Rebuilds both keys of the table with the given memory budget; the result
// of each and the key files' bytes.
struct Built {
  int16_t err1, err2;
  std::string k1, k2;
};

Built rebuild(const TableMaker &t, uint64_t budget) {
  key_mem_set_budget(budget);
  str_cla_filedescr d{};
  Built b{};
  EXPECT_EQ(ERR_NONE, cla_open(&d, t.data_path().c_str(), CLA_REPAIR_KEYS));
  b.err1 = key_create(&d, 1);
  b.err2 = key_create(&d, 2);
  if (b.err1 == ERR_NONE) {
    EXPECT_EQ(ERR_NONE, key_verify(d.keys[0].hf, nullptr, 0));
  }
  if (b.err2 == ERR_NONE) {
    EXPECT_EQ(ERR_NONE, key_verify(d.keys[1].hf, nullptr, 0));
  }
  cla_close(&d);
  key_mem_set_budget(KEY_MEM_MAX_BYTES);
  b.k1 = read_file(t.key_path(1));
  b.k2 = read_file(t.key_path(2));
  return b;
}

const Shape kShapes[] = {
    {"short unique text", 3, 0, 600, 0, 0},
    {"20-byte text with duplicates", 20, KEY_DUPSW, 1500, 300, 0},
    {"60-byte upper-cased text", 60, KEY_DUPSW | KEY_UPRSW, 800, 50, 0},
    {"unique text meeting a duplicate", 6, 0, 700, 0, 650},
};

} // namespace

// In memory (the default), on the file (budget 0) and in a window of a few
// blocks with the rest on the file give the same bytes, also when the
// rebuild stops at a duplicate value of a unique key.
TEST(KeyRebuild, MemoryImageMatchesInsertionsOnDisk) {
  for (const Shape &s : kShapes) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(s.name) + " seed " + std::to_string(seed));
      TempDir a, b, c;
      TableMaker ta = random_table(a.dir(), s, seed), tb = random_table(b.dir(), s, seed);
      TableMaker tc = random_table(c.dir(), s, seed);
      Built mem = rebuild(ta, KEY_MEM_MAX_BYTES), disk = rebuild(tb, 0), window = rebuild(tc, 5 * KEY_BLOCK);
      EXPECT_EQ(disk.err2, window.err2);
      EXPECT_TRUE(disk.k1 == window.k1 && disk.k2 == window.k2) << "the window differs";
      EXPECT_EQ(ERR_NONE, mem.err1);
      EXPECT_EQ(disk.err1, mem.err1);
      EXPECT_EQ(disk.err2, mem.err2);
      if (s.dup_at) {
        EXPECT_EQ(ERR_KEYVIOL, mem.err2);
      }
      EXPECT_TRUE(disk.k1 == mem.k1) << "key 1 differs";
      EXPECT_TRUE(disk.k2 == mem.k2) << "key 2 differs";
      if (mem.err2 == ERR_NONE) {
        EXPECT_GT(mem.k2.size(), 1024u);
      } else {
        EXPECT_EQ(0u, mem.k2.size()) << "a failed rebuild removes its file";
      }
    }
  }
}

// An image that outgrows its budget goes to the file part-way and the
// rebuild finishes there, with the same bytes.
TEST(KeyRebuild, FallbackToTheFileAboveTheBudget) {
  // A 120-byte key holds 4 entries a node: about 2600 nodes for 6000
  // records, more than the 2048 of a 1 MiB budget. A lighter run
  // (CLA_TEST_SCALE) has fewer records and a budget smaller alike.
  const int records = scaled(6000, 1500);
  const uint32_t budget = static_cast<uint32_t>((uint64_t{1} << 20) * static_cast<unsigned>(records) / 6000u);
  const Shape big = {"long key", 120, KEY_DUPSW, records, records, 0};
  TempDir a, b;
  TableMaker ta = random_table(a.dir(), big, 7), tb = random_table(b.dir(), big, 7);
  Built small = rebuild(ta, budget), disk = rebuild(tb, 0);
  ASSERT_EQ(ERR_NONE, small.err2);
  EXPECT_GT(small.k2.size(), budget);
  EXPECT_TRUE(disk.k2 == small.k2);
  EXPECT_TRUE(disk.k1 == small.k1);
}

// Writing the image out is the rebuild's only write after the empty file:
// its failure is the rebuild's result, and the platform table is restored.
TEST(KeyRebuild, FailedWriteOutIsReported) {
  const Shape s = {"small", 8, KEY_DUPSW, 300, 300, 0};
  TempDir a;
  TableMaker t = random_table(a.dir(), s, 3);
  str_cla_filedescr d{};
  ASSERT_EQ(ERR_NONE, cla_open(&d, t.data_path().c_str(), CLA_REPAIR_KEYS));
  const io_methods *before = io_get();
  {
    // Writes 1 and 2 make the empty key file; 3 is the image going out.
    FaultIo io(FaultIo::kWrite, 3, FaultIo::kDenied);
    EXPECT_EQ(ERR_ACCESS, key_create(&d, 2));
    EXPECT_TRUE(io.hit());
    EXPECT_EQ(3, io.writes());
  }
  EXPECT_EQ(before, io_get());
  cla_close(&d);
}

namespace {

// The bytes of key k built into a new empty file at `path` by `fill`, and
// its result.
std::pair<int16_t, std::string> built_with(str_cla_filedescr *d, int16_t k, const std::string &path,
                                           const std::function<int16_t(int16_t)> &fill) {
  EXPECT_EQ(ERR_NONE, key_createempty(&d->keys[k - 1], path.c_str()));
  int h = 0;
  EXPECT_EQ(IO_OK, io_get()->open(path.c_str(), 0, &h));
  const int16_t err = fill(static_cast<int16_t>(h));
  io_get()->close(h);
  return {err, read_file(path)};
}

// One key_insert per live record below `below`, in record order, stopping
// at the first failure: the insertion every update makes.
int16_t insert_each(str_cla_filedescr *d, int16_t k, int16_t hf, uint32_t below = UINT32_MAX) {
  std::string rec(d->hdr->reclen, '\0'), key(259, '\0');
  for (uint32_t r = 1; r <= d->hdr->numrecs && r < below; ++r) {
    int16_t e = dat_recget_phys(d, r, rec.data());
    if (e == ERR_DELETED) continue;
    std::fill(key.begin(), key.end(), '\0');
    if (e == ERR_NONE) e = key_fill(d, k, rec.data(), key.data());
    if (e == ERR_NONE) e = key_insert(hf, key.data(), r);
    if (e != ERR_NONE) return e;
  }
  return ERR_NONE;
}

} // namespace

// The rebuild holds the header itself and finds each position by binary
// search; the file it writes is byte for byte the one that one ordinary
// insertion per record gives, for large trees, long runs of one value that
// span many leaves, and a rebuild stopped by a duplicate in a unique key.
TEST(KeyRebuild, GivesTheBytesOfOneInsertionPerRecord) {
  // 20,000 records; 5,000 at least in a lighter run (CLA_TEST_SCALE).
  const int large = scaled(20000, 5000);
  const Shape shapes[] = {
      kShapes[1],
      kShapes[3],
      {"many records, 20-byte text in five long runs", 20, KEY_DUPSW, large, 5, 0},
      {"many records, unique 12-byte text", 12, 0, large, 0, 0},
  };
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.name);
    TempDir a;
    TableMaker t = random_table(a.dir(), s, 11);
    str_cla_filedescr d{};
    ASSERT_EQ(ERR_NONE, cla_open(&d, t.data_path().c_str(), CLA_REPAIR_KEYS));
    for (int16_t k = 1; k <= 2; ++k) {
      SCOPED_TRACE("key " + std::to_string(k));
      auto build = built_with(&d, k, a.path("build.key"), [&](int16_t hf) { return key_build(&d, k, hf, 0, nullptr); });
      auto plain = built_with(&d, k, a.path("plain.key"), [&](int16_t hf) { return insert_each(&d, k, hf); });
      EXPECT_EQ(plain.first, build.first);
      EXPECT_EQ(k == 2 && s.dup_at ? ERR_KEYVIOL : ERR_NONE, build.first);
      // Key 1 (a LONG, 62 entries a node): a leaf for every 62 records at
      // least, so more leaves than one node can point to: three levels.
      EXPECT_GT(build.second.size(), k == 1 && s.records >= 5000 ? size_t(s.records / 62) * 512 : size_t{1024});
      EXPECT_TRUE(plain.second == build.second) << "the files differ";
      std::filesystem::remove(a.path("build.key"));
      std::filesystem::remove(a.path("plain.key"));
    }
    cla_close(&d);
  }
}

// A rebuild larger than its memory image (a tiny budget: the image goes to
// the file early and the work goes on there), with each write failing in
// turn. The file it leaves has the header of the entries that went in, as
// one insertion per record up to the failed one gives it: a split that
// failed half-way does not count its new nodes. A failing last write (the
// header) is the rebuild's result too.
TEST(KeyRebuild, AFailedWriteOnTheFileLeavesTheHeaderOfTheEntriesThatWentIn) {
  const Shape s = {"long key", 120, KEY_DUPSW, 120, 120, 0}; // 4 entries a node: many splits
  TempDir a;
  TableMaker t = random_table(a.dir(), s, 5);
  str_cla_filedescr d{};
  ASSERT_EQ(ERR_NONE, cla_open(&d, t.data_path().c_str(), CLA_REPAIR_KEYS));
  constexpr size_t kHead = offsetof(str_key_hdr, cvoid);
  auto head_of = [](const std::string &file) { return file.substr(0, kHead); };
  // Builds into a new empty file with write k failing (0: none); the result,
  // the record it stopped at, the file's bytes and the writes made.
  struct Run {
    int16_t err;
    uint32_t at;
    std::string file;
    int writes;
    bool hit;
  };
  auto run = [&](int k) {
    const std::string path = a.path("build.key");
    std::filesystem::remove(path);
    EXPECT_EQ(ERR_NONE, key_createempty(&d.keys[1], path.c_str()));
    int h = 0;
    EXPECT_EQ(IO_OK, io_get()->open(path.c_str(), 0, &h));
    Run out{};
    key_mem_set_budget(8 * KEY_BLOCK);
    {
      FaultIo io(k ? FaultIo::kWrite : FaultIo::kNone, k, FaultIo::kFail);
      out.err = key_build(&d, 2, static_cast<int16_t>(h), 0, &out.at);
      out.writes = io.writes();
      out.hit = io.hit();
    }
    key_mem_set_budget(KEY_MEM_MAX_BYTES);
    io_get()->close(h);
    out.file = read_file(path);
    return out;
  };
  std::map<uint32_t, std::string> want; // the header after the records below r
  auto want_below = [&](uint32_t r) {
    if (!want.count(r))
      want[r] = head_of(built_with(&d, 2, a.path("plain.key"), [&](int16_t hf) {
                          return insert_each(&d, 2, hf, r);
                        }).second);
    std::filesystem::remove(a.path("plain.key"));
    return want[r];
  };
  const Run whole = run(0);
  ASSERT_EQ(ERR_NONE, whole.err);
  ASSERT_GT(whole.file.size(), size_t{16 * KEY_BLOCK}) << "the image did not go to the file";
  for (int k = 1; k <= whole.writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(whole.writes) + " fails");
    const Run r = run(k);
    ASSERT_TRUE(r.hit);
    EXPECT_EQ(ERR_WRITE, r.err);
    if (k == whole.writes) {
      EXPECT_EQ(0u, r.at) << "the last write is the header, after every entry";
      continue;
    }
    if (r.at == 0) continue; // the image going out: no entry was under way
    EXPECT_TRUE(want_below(r.at) == head_of(r.file)) << "stopped at record " << r.at;
  }
  cla_close(&d);
}

// A unique key meets a value again: at the top of the key (the build's
// shortcut for a value above every entry), at the bottom, in the middle and
// across a leaf end. The rebuild refuses it at the repeat, as one insertion
// per record does, and the two files agree.
TEST(KeyRebuild, AUniqueKeyRefusesARepeatOfAnyValue) {
  struct Case {
    std::vector<int32_t> vals;
    uint32_t repeat; // the record that repeats a value
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 4}, 5}, {{4, 4}, 2}, {{1, 1, 2}, 2}, {{1, 2, 2, 3}, 3}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 9}, 10}};
  for (const auto &[vals, repeat] : cases) {
    std::string name;
    for (int32_t v : vals) name += std::to_string(v) + " ";
    SCOPED_TRACE(name);
    TempDir a;
    TableMaker t(a.dir());
    t.field("ID", CLA_TYPE_LONG, 4).field("PAD", CLA_TYPE_STRING, 100);
    t.key("ID", {1, 2}, 0); // 108-byte entries: four a leaf
    for (int32_t v : vals) {
      std::string rec = t.blank();
      t.set_long(rec, 1, v);
      t.record(rec);
    }
    t.skip_keyfile(1);
    t.write();
    str_cla_filedescr d{};
    ASSERT_EQ(ERR_NONE, cla_open(&d, t.data_path().c_str(), CLA_REPAIR_KEYS));
    uint32_t at = 0;
    auto build = built_with(&d, 1, a.path("build.key"), [&](int16_t hf) { return key_build(&d, 1, hf, 0, &at); });
    auto plain = built_with(&d, 1, a.path("plain.key"), [&](int16_t hf) { return insert_each(&d, 1, hf); });
    EXPECT_EQ(ERR_KEYVIOL, build.first);
    EXPECT_EQ(ERR_KEYVIOL, plain.first);
    EXPECT_EQ(repeat, at) << "refused at the wrong record";
    EXPECT_TRUE(plain.second == build.second) << "the files differ";
    EXPECT_EQ(ERR_KEYVIOL, key_create(&d, 1));
    cla_close(&d);
  }
}

// A build kept in memory for its install: its scratch file is not written,
// the install copies the tree from memory, and the memory is taken up only
// for the very file it was built for: another file that got the same handle
// after the scratch was closed is installed from its own bytes.
TEST(KeyRebuild, AKeptBuildIsInstalledFromMemoryAndOnlyIntoItsOwnFile) {
  TempDir a;
  TableMaker t = random_table(a.dir(), kShapes[1], 3);
  str_cla_filedescr d{};
  ASSERT_EQ(ERR_NONE, cla_open(&d, t.data_path().c_str(), CLA_REPAIR_KEYS));
  const std::string want = built_with(&d, 2, a.path("plain.key"), [&](int16_t hf) { return insert_each(&d, 2, hf); }).second;
  auto open_empty = [&](const std::string &name) {
    EXPECT_EQ(ERR_NONE, key_createempty(&d.keys[1], a.path(name).c_str()));
    int h = 0;
    EXPECT_EQ(IO_OK, io_get()->open(a.path(name).c_str(), 0, &h));
    return static_cast<int16_t>(h);
  };
  const std::string empty = (open_empty("empty.key"), read_file(a.path("empty.key")));

  const int16_t scratch = open_empty("scratch.key"), target = open_empty("target.key");
  uint32_t at = 1;
  ASSERT_EQ(ERR_NONE, key_build_kept(&d, 2, scratch, 0, &at));
  EXPECT_EQ(0u, at);
  EXPECT_EQ(empty, read_file(a.path("scratch.key"))) << "the scratch file was written";
  ASSERT_EQ(ERR_NONE, key_install(target, scratch, nullptr, 0));
  EXPECT_TRUE(want == read_file(a.path("target.key")));
  io_get()->close(scratch);

  // Kept again, and its file closed without a release: a new file under the
  // same handle number is another file, and its own (empty) tree goes in.
  const int16_t again = open_empty("again.key");
  ASSERT_EQ(ERR_NONE, key_build_kept(&d, 2, again, 0, nullptr));
  io_get()->close(again);
  const int16_t other = open_empty("other.key");
  EXPECT_EQ(again, other) << "the system gave another handle number; the case is not met";
  ASSERT_EQ(ERR_NONE, key_install(target, other, nullptr, 0));
  EXPECT_EQ(empty, read_file(a.path("target.key")));
  key_build_release(other);
  io_get()->close(other);
  io_get()->close(target);
  cla_close(&d);
}
