// datinfo run as a program: the dump byte for byte, 16-bit printing, the
// failure lines and the exit statuses.
#ifdef CLA_TOOL_DATINFO
#include "run_tool.h"
#include "table_maker.h"
#include "tempdir.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// CLA_TOOL_DATINFO is a build macro holding the program to run, which is why the whole test sits
// under the ifdef. Each call is a separate run of the program, so no state carries over from one
// dump to the next.
ToolResult datinfo(const std::vector<std::string> &args) {
  return run_tool(CLA_TOOL_DATINFO, args);
}

// Zeroes the field first and then copies at most n characters. A value as long as the field leaves
// no terminator: ORD fills all three bytes of filpre, while AB leaves a zero third byte in recpre.
// The dump must print both without running on into the next header field.
void name(char *dst, size_t n, const std::string &v) {
  std::memset(dst, 0, n);
  std::memcpy(dst, v.data(), std::min(n, v.size()));
}

} // namespace

// Prefixed names, all eight types and one without a name, keys of one and
// several components, pictures (one cut by a zero byte), arrays whose numdim
// and totdim differ, a stamp, and values that print negative in 16 or 32
// bits. Memo and key files are absent: datinfo never opens them.
TEST(Datinfo, DumpsARichTableByteForByte) {
  TempDir d;
  TableMaker t(d.dir(), "rich.dat");
  // Offsets in the dump are running sums of these lengths: ORD:AMOUNT lands at 4 + 8 + 20 + 6 + 1
  // + 2 + 10 = 51. Changing one length moves every later offset and the record length.
  t.field("ORD:NUMBER", CLA_TYPE_LONG, 4).field("ORD:PRICE", CLA_TYPE_REAL, 8);
  t.field("ORD:NAME", CLA_TYPE_STRING, 20, 0, 0, 0, 1).field("ORD:CODE", CLA_TYPE_PICT, 6, 0, 0, 0, 2);
  t.field("FLAGS", CLA_TYPE_BYTE, 1).field("ORD:QTY", CLA_TYPE_SHORT, 2, 0, 0, 1);
  // The last four arguments are the digits before and after the point, then the array and picture
  // numbers. They come back as "12. 2", "arr:  2" and "pic:  3"; a zero array or picture number
  // prints no column.
  t.field("ORD:GRP", CLA_TYPE_GROUP, 10).field("ORD:AMOUNT", CLA_TYPE_DECIMAL, 7, 12, 2, 2, 3);
  // Type 9 has no name, so it is shown as ?9, and the blanks on both sides of the name are dropped
  // before it is right-aligned.
  t.field("  ODD  ", 9, 3);
  t.key("ORD:BYNUM", {1}, 0).key("ORD:BYNAME", {3, 1}, KEY_DUPSW | KEY_UPRSW).key("X:Y", {8, 5, 2});
  // The explicit length 5 is needed, since a plain literal would end at its zero byte. The dump
  // uses the stored length as the width but stops the text at the zero, hence three blanks before
  // AB.
  t.picture("@n5").picture(std::string("AB\0CD", 5)).picture("@n-12.2");
  // The first argument is printed as it stands, and the number in parentheses is the count of
  // dimension pairs: 3 is claimed here with one pair given, so the line starts "3( 1)".
  t.array(3, {{10, 2}}, 2).array(1, {{4, 7}, {5, 1}}, 7);
  for (int k = 1; k <= 3; ++k) t.skip_keyfile(k);
  t.header([](str_cla_hdr_file &h) {
    // Status is printed in hexadecimal: the 0x100 bit alone is 256, so the 128 expected below
    // cannot be decimal.
    h.sfatr = CLA_FILE_MEMO | CLA_FILE_RECLAIM | 0x100;
    name(h.recname, 12, "ORDERS      ");
    name(h.memnam, 12, "NOTES");
    name(h.filpre, 3, "ORD");
    name(h.recpre, 3, "AB");
    h.numrecs = 1234;
    h.numdels = 0x80000000u;
    h.logbof = 1;
    h.logeof = 1234;
    // Printed as a signed 16-bit number: 40000 - 65536 = -25536. The numdels value above wraps the
    // same way in 32 bits.
    h.memolen = 40000;
    h.memowid = 80;
    h.chgdate = 72687;   // 2000-01-01
    // Hundredths of a second counted from 1: 12 * 360000 + 34 * 6000 + 56 * 100 + 78 = 4529678,
    // plus 1.
    h.chgtime = 4529679; // 12:34:56.78
  });
  t.write();
  ToolResult r = datinfo({t.data_path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Each line begins with a newline and none ends with one, so the output stops right after the
  // last comma.
  EXPECT_EQ(r.out, "\nFile\t:" + t.data_path() +
                       "\nRecord   \t:ORDERS      .\tMemo\t:       NOTES."
                       "\nPref.file\t:ORD\tPref.rec\t: AB"
                       "\nSignature\t:3343\tStatus\t:128"
                       "\nRecords  \t:1234\tDeleted\t:-2147483648\tLogical\t:1 - 1234"
                       "\nPictures \t:3\tArrays\t:2\tKeys\t:3"
                       "\nFields   \t:9\tRec.len\t:66"
                       "\nMemo len.\t:-25536\tMemo wid.\t:80"
                       "\nLast changed\t:1/1/2000 12:34:56.78"
                       "\n--------------Fields------------"
                       "\n  1|      ORD:NUMBER|      LONG|  0. 0|+  0( 4)"
                       "\n  2|       ORD:PRICE|      REAL|  0. 0|+  4( 8)"
                       "\n  3|        ORD:NAME|    STRING|  0. 0|+ 12(20)|pic:  1"
                       "\n  4|        ORD:CODE|      PICT|  0. 0|+ 32( 6)|pic:  2"
                       "\n  5|           FLAGS|      BYTE|  0. 0|+ 38( 1)"
                       "\n  6|         ORD:QTY|     SHORT|  0. 0|+ 39( 2)|arr:  1"
                       "\n  7|         ORD:GRP|     GROUP|  0. 0|+ 41(10)"
                       "\n  8|      ORD:AMOUNT|   DECIMAL| 12. 2|+ 51( 7)|arr:  2|pic:  3"
                       "\n  9|             ODD|        ?9|  0. 0|+ 58( 3)"
                       "\n-------------Indexes------------"
                       "\n 1|       ORD:BYNUM| 1,"
                       "\n 2|      ORD:BYNAME| 3, 1,"
                       "\n 3|             X:Y| 8, 5, 2,"
                       "\n--------------Pictures-----------"
                       "\n 1|@n5"
                       "\n 2|   AB"
                       "\n 3|@n-12.2"
                       "\n--------------Arrays-----------"
                       "\n 1|  3( 1)/  2|  10*  2,"
                       "\n 2|  1( 2)/  7|   4*  7,   5*  1,");
}

// No keys, pictures or arrays: the Indexes heading stays, the others go. A
// wrong signature is shown, not refused; a stamp that does not decode
// prints zeros; a reclen above 32767 prints as its 16-bit value.
TEST(Datinfo, DumpsABareTable) {
  TempDir d;
  TableMaker t(d.dir(), "bare.dat");
  t.field("A", CLA_TYPE_SHORT, 2);
  t.header([](str_cla_hdr_file &h) {
    h.filesig = 0x1234;
    // Larger than the single 2-byte field needs; the dump shows the header's value instead of
    // adding up the fields.
    h.reclen = 40000;
    h.chgdate = 3;
    h.chgtime = 0;
  });
  t.write();
  ToolResult r = datinfo({t.data_path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nFile\t:" + t.data_path() +
                       "\nRecord   \t:            .\tMemo\t:            ."
                       "\nPref.file\t:   \tPref.rec\t:   "
                       "\nSignature\t:1234\tStatus\t:0"
                       "\nRecords  \t:0\tDeleted\t:0\tLogical\t:0 - 0"
                       "\nPictures \t:0\tArrays\t:0\tKeys\t:0"
                       "\nFields   \t:1\tRec.len\t:-25536"
                       "\nMemo len.\t:0\tMemo wid.\t:0"
                       "\nLast changed\t:0/0/0 0:0:0.0"
                       "\n--------------Fields------------"
                       "\n  1|               A|     SHORT|  0. 0|+  0( 2)"
                       "\n-------------Indexes------------");
}

static const struct {
  const char *what;
  // Either function may be null, which skips that step. The truncations must wait for the finished
  // file, whereas a tweak has to change the header before it is written.
  std::function<void(TableMaker &)> damage; // after write()
  std::function<void(str_cla_hdr_file &)> tweak;
  // The whole of stdout, so a row also proves that no part of the dump came out before the error
  // line. Cutting at 84 bytes leaves the 85-byte header one short; cutting at 150 keeps it but
  // loses the end of the area, 85 + 2 * 27 + 19 + 6 = 164 bytes long.
  const char *out;
  // The error number as an exit status, reduced to eight bits: -1 arrives as 255.
  int status;
} kFailures[] = {
    {"missing file", [](TableMaker &t) { std::remove(t.data_path().c_str()); }, nullptr,
     "\nError 8 happens", 8},
    {"shorter than the header", [](TableMaker &t) { TableMaker::truncate(t.data_path(), 84); },
     nullptr, "\nError 4 happens", 4},
    {"shorter than the header area", [](TableMaker &t) { TableMaker::truncate(t.data_path(), 150); },
     nullptr, "\nError 4 happens", 4},
    {"offset 84", nullptr, [](str_cla_hdr_file &h) { h.offset = 84; }, "\nError -1 happens", 255},
    {"offset 65535", nullptr, [](str_cla_hdr_file &h) { h.offset = 65535; }, "\nError -1 happens",
     255},
    {"offset with high bits", nullptr, [](str_cla_hdr_file &h) { h.offset = 0x100A0; },
     "\nError -1 happens", 255},
    {"fields past offset", nullptr, [](str_cla_hdr_file &h) { h.numflds = 60000; },
     "\nError 15 happens", 15},
    {"keys past offset", nullptr, [](str_cla_hdr_file &h) { h.numbkeys = 255; },
     "\nError 15 happens", 15},
    {"arrays past offset", nullptr, [](str_cla_hdr_file &h) { h.nummars = 65535; },
     "\nError 15 happens", 15},
};

TEST(Datinfo, FailureLinesAndStatuses) {
  for (const auto &c : kFailures) {
    SCOPED_TRACE(c.what);
    TempDir d;
    TableMaker t(d.dir());
    t.field("A", CLA_TYPE_LONG, 4).field("B", CLA_TYPE_STRING, 30).key("K", {1});
    if (c.tweak) t.header(c.tweak);
    t.write();
    if (c.damage) c.damage(t);
    ToolResult r = datinfo({t.data_path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
  // The program takes exactly one argument. With none or two it prints nothing on stdout and exits
  // with 1.
  for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    ToolResult r = datinfo(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

// Counts the walk cannot see past: a picture claiming more than its 256
// bytes and a key with 255 components. The dump stays inside the area.
TEST(Datinfo, HostileLengthsStayInside) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("A", CLA_TYPE_LONG, 4).picture("@n5").key("K", {1});
  t.write();
  // The picture follows the 85-byte header, one 27-byte field and one key of 19 bytes plus 6 for
  // its single component. Adding a field or component to the table above shifts this offset.
  const long pic = 85 + 27 + 19 + 6;
  // The length is stored low byte first and starts as 3, so the poke changes only its high byte.
  TableMaker::poke(t.data_path(), pic + 1, 0x01); // piclen 0x0103 = 259
  ToolResult r = datinfo({t.data_path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n 1|" + std::string(259 - 3, ' ') + "@n5"), std::string::npos);
  // 0xFF03 is -253 as a signed 16-bit number. The text then follows the bar at once, as with a
  // negative printf width, instead of after blanks.
  TableMaker::poke(t.data_path(), pic + 1, 0xFF); // piclen 0xFF03, negative in 16 bits
  r = datinfo({t.data_path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n 1|@n5"), std::string::npos);
  // This byte is the key's component count. At 6 bytes each, 255 components need 1530 bytes, so
  // the walk fails before the picture damaged above matters.
  TableMaker::poke(t.data_path(), 85 + 27, 0xFF); // 255 components: past offset
  r = datinfo({t.data_path()});
  EXPECT_EQ(r.out, "\nError 15 happens");
  EXPECT_EQ(r.status, 15);
}
#endif
