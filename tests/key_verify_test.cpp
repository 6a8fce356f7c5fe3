// The key file checker: a sound tree passes, and each kind of planted damage
// is caught with a reason naming it.
#include "empty_key.h"
#include "key_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// keylen 100 gives keynode 4, so a node other than the root needs 2 entries.
constexpr uint16_t kKl = 100;

// 27 entries in leaves of 3 (nodes 1..9), inner nodes of 3 (10..12), root 13,
// and one free node, 14.
KeyFileMaker three_levels(uint8_t keytyp = KEY_DUPSW) {
  // Values run from 10 to 270 in steps of 10 and records from 100 to 126, so leaf n ends at value
  // 30 * n. Leaf 2, for instance, holds 40, 50 and 60.
  std::vector<KeyEntry> e;
  for (uint32_t i = 0; i < 27; ++i) e.push_back({100 + i, be32(10 * (i + 1))});
  KeyFileMaker m = KeyFileMaker::tree(kKl, keytyp, e, 3, 3);
  // The empty node is appended as number 14, and unused makes it the head of the free chain.
  // Without that it would belong neither to the tree nor to the chain, which the checker reports.
  m.node({});
  m.hdr().unused = 14;
  return m;
}

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
// Address of entry i, counted from 0, in node n. The node head takes 13 bytes, and an entry starts
// with its 4-byte link, so the value is found at + 4.
uint8_t *entry(KeyFileMaker &m, uint32_t n, int i) { return m.block(n) + 13 + i * kKl; }

// Opens the file for this one check and closes it on return, so a caller may rewrite the same path
// afterwards. The text is copied on success as well, so key_verify has to leave a terminated
// string in buf in either case.
int16_t verify_file(const std::string &path, std::string *why) {
  OpenKey k(path);
  char buf[160];
  int16_t err = key_verify(k.hf(), buf, sizeof buf);
  *why = buf;
  return err;
}

TEST(KeyVerify, SoundTreesPass) {
  TempDir d;
  std::string why;
  three_levels().write(d.path("a.k01"));
  EXPECT_EQ(ERR_NONE, verify_file(d.path("a.k01"), &why)) << why;
  // A key without entries is sound too, so the minimum of two entries cannot apply to an empty
  // root.
  write_empty_key(d.path("b.k01"), 8, 0);
  EXPECT_EQ(ERR_NONE, verify_file(d.path("b.k01"), &why)) << why;
  EXPECT_EQ(ERR_INVALID_POINTER, key_verify(0, nullptr, 0));
}

// One kind of damage: plant changes the sound tree in the maker before it is written.
struct Damage {
  const char *name;
  std::function<void(KeyFileMaker &)> plant;
  const char *reason;  // part of the reason the checker must give
};

// The separators of node 10 are 30, 60 and 90, those of the root 90, 180 and 270: each equals the
// last value of its child. Most changes stay plausible when seen alone and are wrong only next to
// another node. keybof 101 and keyeof 125, for example, are records of the key, but not its first
// and last, which are 100 and 126.
const Damage kDamage[] = {
    {"entries swapped in a leaf", [](KeyFileMaker &m) {
       // Only the values change places, the record links stay, so leaf 2 reads 50, 40, 60.
       std::swap_ranges(entry(m, 2, 0) + 4, entry(m, 2, 0) + kKl, entry(m, 2, 1) + 4); },
     "out of key order"},
    {"leaf starts below its left neighbour", [](KeyFileMaker &m) {
       // Leaf 2 then reads 5, 50, 60, which is in order by itself; the fault shows only against
       // 30, the end of leaf 1.
       std::memcpy(entry(m, 2, 0) + 4, be32(5).data(), 4); }, "out of key order"},
    {"equal pair across leaves", [](KeyFileMaker &m) {
       // The link is copied as well, so both leaves hold the pair (30, 102). Equal values are
       // allowed here, but pairs of value and record must rise strictly.
       std::memcpy(entry(m, 2, 0), entry(m, 1, 2), kKl); }, "out of key order"},
    {"flink skips a leaf", [](KeyFileMaker &m) { put32(m.block(1) + 1, 3); }, "level chain"},
    {"blink wrong", [](KeyFileMaker &m) { put32(m.block(3) + 5, 1); }, "blink"},
    {"parent link wrong", [](KeyFileMaker &m) { put32(m.block(4) + 9, 12); }, "ulink"},
    {"separator below its child's last key",
     [](KeyFileMaker &m) { std::memcpy(entry(m, 10, 1) + 4, be32(55).data(), 4); }, "separator"},
    // Still in order among the separators, but a search for 62 would go
    // to leaf 2, which ends at 60.
    {"separator above its child's last key",
     [](KeyFileMaker &m) { std::memcpy(entry(m, 10, 1) + 4, be32(65).data(), 4); }, "separator"},
    {"root separator above its child's last key",
     [](KeyFileMaker &m) { std::memcpy(entry(m, 13, 0) + 4, be32(95).data(), 4); }, "separator"},
    {"leaf underfull", [](KeyFileMaker &m) { m.block(5)[0] = 1; }, "fewer than 2"},
    {"root with one entry", [](KeyFileMaker &m) { m.block(13)[0] = 1; }, "fewer than 2"},
    {"keycnt beyond keynode", [](KeyFileMaker &m) { m.block(6)[0] = 200; }, "more than keynode"},
    {"child named twice", [](KeyFileMaker &m) { put32(entry(m, 10, 1), 1); }, "level chain"},
    {"child link beyond numnode", [](KeyFileMaker &m) { put32(entry(m, 10, 0), 99); }, "outside"},
    {"root has a parent", [](KeyFileMaker &m) { put32(m.block(13) + 9, 5); }, "root 13 has links"},
    {"numkent wrong", [](KeyFileMaker &m) { m.hdr().numkent = 26; }, "numkent"},
    {"keybof wrong", [](KeyFileMaker &m) { m.hdr().keybof = 101; }, "keybof"},
    {"keyeof wrong", [](KeyFileMaker &m) { m.hdr().keyeof = 125; }, "keybof/keyeof"},
    {"lastnod wrong", [](KeyFileMaker &m) { m.hdr().lastnod = 8; }, "lastnod"},
    {"too few levels", [](KeyFileMaker &m) { m.hdr().numlvls = 2; }, ""},
    {"too many levels", [](KeyFileMaker &m) { m.hdr().numlvls = 4; }, ""},
    {"free chain into the tree", [](KeyFileMaker &m) { m.hdr().unused = 5; }, "in the tree"},
    {"free chain loops", [](KeyFileMaker &m) { put32(m.block(14) + 1, 14); }, "met twice"},
    {"free chain beyond numnode", [](KeyFileMaker &m) { put32(m.block(14) + 1, 15); }, "outside"},
    {"free node head in use", [](KeyFileMaker &m) { m.block(14)[0] = 1; }, "head in use"},
    // The next split would take the node and refuse it.
    {"free node with a blink", [](KeyFileMaker &m) { put32(m.block(14) + 5, 3); }, "head in use"},
    {"free node with a ulink", [](KeyFileMaker &m) { put32(m.block(14) + 9, 10); }, "head in use"},
    {"node neither in tree nor free", [](KeyFileMaker &m) { m.hdr().unused = 0; }, "neither"},
    {"impossible header", [](KeyFileMaker &m) { m.hdr().keylen = 0; }, "impossible header"},
    {"equal values in a unique key", [](KeyFileMaker &m) {
       // keytyp 0 drops KEY_DUPSW, so the key no longer allows equal values.
       m.hdr().keytyp = 0;
       // Records 100 and 101 now share the value 10. Their links still differ, so the pairs stay
       // in order, and only the uniqueness rule is broken.
       std::memcpy(entry(m, 1, 1) + 4, entry(m, 1, 0) + 4, kKl - 4); }, "unique key"},
};

TEST(KeyVerify, CatchesEachKindOfDamage) {
  for (const Damage &c : kDamage) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // A new tree for each case keeps one kind of damage from reaching the next.
    KeyFileMaker m = three_levels();
    c.plant(m);
    m.write(d.path("t.k01"));
    std::string why;
    EXPECT_EQ(ERR_FILE_CORRUPTED, verify_file(d.path("t.k01"), &why));
    // The error code is the same for every kind, so the text is what shows that the intended check
    // fired and not some other one.
    EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
    EXPECT_FALSE(why.empty());
  }
}

TEST(KeyVerify, FileLengthMustBeNumnodeBlocksPlusHeader) {
  TempDir d;
  three_levels().write(d.path("t.k01"));
  std::string sound = read_file(d.path("t.k01"));
  // Every case changes only the length and leaves the header and the remaining blocks as they
  // were, so numnode still says 14. A difference of a single byte must be noticed as well as that
  // of a whole block.
  const struct { const char *name; std::string bytes; const char *reason; } cases[] = {
      {"one byte more", sound + std::string(1, '\0'), "longer"},
      {"a block more", sound + std::string(512, '\0'), "longer"},
      {"last block cut short", sound.substr(0, sound.size() - 1), "shorter"},
      {"last block missing", sound.substr(0, sound.size() - 512), "shorter"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d.path("t.k01"), c.bytes);
    std::string why;
    EXPECT_EQ(ERR_FILE_CORRUPTED, verify_file(d.path("t.k01"), &why));
    EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
  }
}

TEST(KeyVerify, ReasonIsCutToTheCallersBuffer) {
  TempDir d;
  KeyFileMaker m = three_levels();
  // The key has 27 entries, so a count of 1 is certain to produce a reason.
  m.hdr().numkent = 1;
  m.write(d.path("t.k01"));
  OpenKey k(d.path("t.k01"));
  char small[8];
  // Filled with x so that the zero found in the last byte must have been written by key_verify.
  // The buffer has room for 7 characters of the reason and the terminator.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(ERR_FILE_CORRUPTED, key_verify(k.hf(), small, sizeof small));
  EXPECT_EQ('\0', small[7]);
  // A caller that wants no text may pass a null buffer of size 0 and still gets the verdict.
  EXPECT_EQ(ERR_FILE_CORRUPTED, key_verify(k.hf(), nullptr, 0));
}

} // namespace
