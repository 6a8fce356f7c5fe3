/*
 * Runs keytree on key files built node by node and checks what it prints and its exit status. A
 * test fills a KeyFileMaker, patches header fields after the nodes are in, writes the file to a
 * temporary folder and hands its path to the tool. Damaged trees are held only to a status and a
 * limit on output.
 */
#ifdef CLA_TOOL_KEYTREE
#include "clalib.h"
#include "key_maker.h"
#include "run_tool.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs keytree with the given arguments: stdout and the exit status.
ToolResult keytree(const std::vector<std::string> &args) { return run_tool(CLA_TOOL_KEYTREE, args); }

std::string head(const std::string &p) { return "\nFile : " + p + "\n"; }

std::vector<KeyEntry> recs(std::initializer_list<uint32_t> rs) {
  std::vector<KeyEntry> out;
  for (uint32_t r : rs) out.push_back({r, be32(r)});
  return out;
}

} // namespace

TEST(Keytree, PrintsTheTreeSideways) {
  // Root 4 lists node 2 (records 3, 7, 9) then node 1 (records 11, 12).
  TempDir t;
  KeyFileMaker m(8);
  // Nodes are numbered from 1 in the order they are added, so adding the higher records first
  // makes node order differ from key order.
  m.node(recs({11, 12}), 0, 2, 4);
  m.node(recs({3, 7, 9}), 1, 0, 4);
  m.node({});  // a free node
  m.node({{2, be32(9)}, {1, be32(12)}});
  m.hdr().root = 4;
  m.hdr().numlvls = 2;
  std::string p = t.path("T.k01");
  m.write(p);
  ToolResult r = keytree({p});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  // A number fills six columns, then a byte gives its place in its node: \xBF first, \xB4 between,
  // \xC1 last. The last entry's line goes on with the node's own number and that node's place in
  // its parent: after 9 comes node 2, first in the root.
  EXPECT_EQ(head(p) +
                "     3\xBF\n"
                "     7\xB4\n"
                "     9\xC1     2\xBF\n"
                "    11\xBF\n"
                "    12\xC1     1\xC1     4",
            r.out);
}

TEST(Keytree, SmallTreesAndWideNumbers) {
  const struct {
    const char *what;
    std::vector<uint32_t> records;
    std::string printed;
  } cases[] = {
      {"empty key", {}, "     1"},
      {"root leaf with one entry", {5}, "     5\xC4     1"},
      {"root leaf with two entries", {5, 6}, "     5\xBF\n     6\xC1     1"},
      {"seven digits", {1234567}, "1234567\xC4     1"},
      {"above 2^31 prints as a signed long", {0x80000000u}, "-2147483648\xC4     1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::vector<KeyEntry> e;
    for (uint32_t r : c.records) e.push_back({r, be32(0)});
    // With 62 entries allowed to a node, each list fits in node 1, which is then both root and
    // leaf.
    KeyFileMaker::tree(8, KEY_DUPSW, e, 62, 62).write(t.path("a.k01"));
    ToolResult r = keytree({t.path("a.k01")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(head(t.path("a.k01")) + c.printed, r.out);
  }
}

TEST(Keytree, ArgumentOpenAndHeaderFailures) {
  TempDir t;
  ToolResult r = keytree({});
  EXPECT_EQ(100, r.status);
  EXPECT_EQ("", r.out);

  r = keytree({t.path("missing.k01")});
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("", r.out);

  // 300 arrives as its low 8 bits.
  write_file(t.path("short.k01"), std::string(100, '\0'));
  r = keytree({t.path("short.k01")});
  EXPECT_EQ(300 & 0xFF, r.status);
  // The head is out already, unlike for the missing file: it is printed after the open and before
  // the header is accepted.
  EXPECT_EQ(head(t.path("short.k01")), r.out);

  // The tree is sound with keylen 8, so only the patched length can cause the failure.
  for (uint16_t kl : {0, 4, 250, 0xFFFF}) {
    SCOPED_TRACE(kl);
    KeyFileMaker m = KeyFileMaker::tree(8, KEY_DUPSW, recs({1, 2}), 62, 62);
    m.hdr().keylen = kl;
    m.write(t.path("badlen.k01"));
    r = keytree({t.path("badlen.k01")});
    EXPECT_EQ(300 & 0xFF, r.status);
    EXPECT_EQ(head(t.path("badlen.k01")), r.out);
  }
}

TEST(Keytree, UnreadableNodeStopsWithPartialOutput) {
  // Root 3 lists node 1 (records 3, 7) and node 9, which lies past the end.
  TempDir t;
  KeyFileMaker m(8);
  m.node(recs({3, 7}), 0, 0, 3);
  m.node({});
  // The third entry would print node 1 again; its absence below shows that the walk stops at node
  // 9, though the root's number still follows.
  m.node({{1, be32(7)}, {9, be32(8)}, {1, be32(9)}});
  m.hdr().root = 3;
  m.hdr().numlvls = 2;
  m.write(t.path("a.k01"));
  ToolResult r = keytree({t.path("a.k01")});
  EXPECT_EQ(ERR_READ, r.status);
  EXPECT_EQ(head(t.path("a.k01")) + "     3\xBF\n     7\xC1     1\xBF\n     9\xB4\n     3", r.out);
}

TEST(Keytree, NumlvlsOfOneOrLessPrintsTheRootAsALeaf) {
  for (uint16_t lv : {0, 1, 0xFFFF}) {
    SCOPED_TRACE(lv);
    TempDir t;
    // Two entries to a node give leaves 1 and 2 under root 3. Read as a leaf, the root prints
    // those node numbers as if they were records. 0xFFFF counts as -1.
    KeyFileMaker m = KeyFileMaker::tree(8, KEY_DUPSW, recs({1, 2, 3, 4}), 2, 2);
    m.hdr().numlvls = lv;
    m.write(t.path("a.k01"));
    ToolResult r = keytree({t.path("a.k01")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(head(t.path("a.k01")) + "     1\xBF\n     2\xC1     3", r.out);
  }
}

// Damaged trees end with ERR_FILE_CORRUPTED instead of looping, recursing
// without bound or reading past a node.
TEST(Keytree, DamagedTreesEnd) {
  const struct {
    const char *what;
    void (*make)(KeyFileMaker &);
  } cases[] = {
      {"root lists itself",
       [](KeyFileMaker &m) {
         m.node({{1, be32(1)}, {1, be32(2)}});
         m.hdr().numlvls = 30;
       }},
      {"two nodes list each other",
       [](KeyFileMaker &m) {
         // With 62 links in each node, a depth limit alone would still allow an enormous number of
         // visits.
         for (int k = 0; k < 2; ++k) {
           std::vector<KeyEntry> e;
           for (int i = 0; i < 62; ++i) e.push_back({k == 0 ? 2u : 1u, be32(0)});
           m.node(e);
         }
         m.hdr().numlvls = 40;
       }},
      {"chain deeper than the depth bound",
       [](KeyFileMaker &m) {
         // No node repeats here and numlvls agrees with the chain, so depth is the only thing
         // wrong.
         for (uint32_t n = 1; n <= 100; ++n) m.node({{n + 1, be32(0)}});
         m.node(recs({5}));
         m.hdr().numlvls = 101;
       }},
      {"keycnt overruns the node",
       [](KeyFileMaker &m) {
         m.node(recs({1, 2}));
         // The node's first byte is its entry count; it now claims 255 where two were stored.
         m.block(1)[0] = 255;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    KeyFileMaker m(8);
    c.make(m);
    m.write(t.path("a.k01"));
    ToolResult r = keytree({t.path("a.k01")});
    EXPECT_EQ(ERR_FILE_CORRUPTED, r.status);
    EXPECT_LT(r.out.size(), 100000u);
  }
}
#endif
