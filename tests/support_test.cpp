// The fixtures every other suite relies on: the table builder's layout and
// the tool runner's pipes and statuses.
#include "run_tool.h"
#include "table_maker.h"
#include "tempdir.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(TableMaker, LaysOutHeaderSectionsSlotsAndFreeChain) {
  TempDir d;
  TableMaker t(d.dir(), "orders.dat");
  t.field("ORD:NUMBER", CLA_TYPE_LONG, 4).field("ORD:NAME", CLA_TYPE_STRING, 10);
  t.key("ORD:BYNUM", {1}, 0).key("ORD:BOTH", {2, 1}, KEY_DUPSW | KEY_UPRSW);
  t.picture("@n5").array(1, {{3, 10}, {2, 5}}, 2).pad(7);
  std::string r = t.blank();
  t.set_long(r, 1, 42);
  t.set_text(r, 2, "ABC");
  t.record(r).record(t.blank()).record(t.blank()).chain_free({3, 1});
  t.write();

  // Header, two fields, a key with one component, a key with two, a picture, an array section with
  // two dimensions, and the padding: 474 bytes. A slot is 19 bytes, the 5-byte prefix plus 4 and
  // 10.
  const uint32_t area = 85 + 2 * 27 + (19 + 6) + (19 + 12) + 258 + (6 + 8) + 7;
  std::string data = read_file(t.data_path());
  ASSERT_EQ(data.size(), area + 3u * 19);
  str_cla_hdr_file h;
  std::memcpy(&h, data.data(), sizeof h);
  // The unary plus passes a copy of the value, since the macros take references and a member of a
  // packed struct cannot be bound to one.
  EXPECT_EQ(+h.filesig, CLA_FILESIG);
  EXPECT_EQ(+h.offset, area);
  EXPECT_EQ(+h.reclen, 19);
  EXPECT_EQ(+h.numrecs, 3u);
  EXPECT_EQ(+h.numdels, 2u);
  EXPECT_EQ(+h.freerec, 3u);
  str_cla_hdr_field f2;
  std::memcpy(&f2, data.data() + 85 + 27, sizeof f2);
  EXPECT_EQ(+f2.foffset, 4);
  str_cla_keysect k2;
  // The second key section starts after the header, two fields (54) and the first key with its
  // component (25).
  std::memcpy(&k2, data.data() + 85 + 54 + 25, sizeof k2);
  EXPECT_EQ(+k2.numcomps, 2);
  EXPECT_EQ(+k2.complen, 14);
  // slot 3 heads the chain and links to slot 1, which ends it
  EXPECT_EQ(static_cast<uint8_t>(data[area + 38]), REC_DELETED);
  // Slot 3 starts at 2 * 19 = 38; the byte after its mark is the low byte of the link.
  EXPECT_EQ(data[area + 39], 1);
  EXPECT_EQ(static_cast<uint8_t>(data[area]), REC_DELETED);
  // Deleting slot 1 left its fields alone: 0x2a is 42. The length is given because the literal
  // contains zero bytes.
  EXPECT_EQ(data.substr(area + 5, 4), std::string("\x2a\0\0\0", 4));
  EXPECT_EQ(data.substr(area + 9, 10), "ABC       ");

  EXPECT_EQ(t.key_path(2), d.path("orders.k02"));
  std::string kf = read_file(t.key_path(2));
  ASSERT_EQ(kf.size(), 1024u);
  str_key_hdr kh;
  std::memcpy(&kh, kf.data(), sizeof kh);
  EXPECT_EQ(+kh.root, 1u);
  EXPECT_EQ(+kh.keylen, 18);
  // 499 / 18 is 27 whole entries.
  EXPECT_EQ(+kh.keynode, 499 / 18);
  EXPECT_EQ(+kh.keytyp, KEY_DUPSW | KEY_UPRSW);
  EXPECT_FALSE(file_exists(t.memo_path()));
}

TEST(RunTool, FeedsInputAndCollectsLargeOutputs) {
#ifdef _WIN32
  GTEST_SKIP() << "runs /bin/sh; on Windows the tool tests drive run_tool";
#endif
  // More than a pipe usually holds, so a runner that wrote all the input before reading any output
  // would hang against cat.
  std::string big(300000, 'x');
  ToolResult r = run_tool("/bin/sh", {"-c", "cat; cat >&2 <<EOF\nerr\nEOF\nexit 3"}, big);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status, 3);

  TempDir d;
  r = run_tool("/bin/sh", {"-c", "pwd; kill -9 $$"}, "", d.dir());
  EXPECT_EQ(r.out, d.dir() + "\n");
  // A death by signal is reported as 1000 plus its number, here 9.
  EXPECT_EQ(r.status, 1009);

  // The child exits without reading its megabyte of input; the broken pipe must neither end the
  // test program nor change the status.
  r = run_tool("/bin/sh", {"-c", "exit 0"}, std::string(1 << 20, 'y'));
  EXPECT_EQ(r.status, 0);
}
