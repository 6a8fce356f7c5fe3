// The cla companion command, run as a program: usage and errors, info,
// export to every format with exact values, check on planted damage, and
// rebuild. Tables are built in code; key files with entries are built from
// the records with the engine's key values.
#ifdef CLA_TOOL_CLA
#include "clalib.h"
#include "key_maker.h"
#include "raw_table.h"
#include "run_tool.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

ToolResult cla(const std::vector<std::string> &args, const std::string &cwd = "") {
  return run_tool(CLA_TOOL_CLA, args, "", cwd);
}

[[maybe_unused]] std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Key file k filled from the table's live records (as written by the maker),
// built with the engine's key values into a sound tree.
void fill_key(const TableMaker &t, int k, const std::vector<std::string> &recs,
              const std::vector<uint32_t> &skip = {}) {
  RawTable raw(t, false);
  const str_cla_keysect *ks = raw.d.keys[k - 1].keysect;
  std::vector<KeyEntry> entries;
  for (size_t i = 0; i < recs.size(); ++i) {
    uint32_t recno = static_cast<uint32_t>(i + 1);
    if ((recs[i][0] & REC_DELETED) || std::count(skip.begin(), skip.end(), recno)) continue;
    std::string key(ks->complen, '\0');
    EXPECT_EQ(ERR_NONE, key_fill(&raw.d, static_cast<int16_t>(k), recs[i].data(), &key[0]));
    entries.push_back({recno, key});
  }
  std::sort(entries.begin(), entries.end(), [](const KeyEntry &a, const KeyEntry &b) {
    return a.key != b.key ? a.key < b.key : a.relrec < b.relrec;
  });
  KeyFileMaker::tree(static_cast<uint16_t>(ks->complen + 4), ks->comptype, entries, 3, 3)
      .write(t.key_path(k));
}

// Packed decimal bytes from hex text.
std::string hex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

} // namespace

// ------------------------------------------------------------------ usage

TEST(ClaTool, HelpForTheCommandAndEachSubcommand) {
  ToolResult r = cla({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0u, r.out.find("Usage: cla COMMAND TABLE [options]\n"));
  for (const char *cmd : {"info", "export", "check"}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(std::string::npos, r.out.find(std::string("\n  ") + cmd + " "));
    for (const auto &args : {std::vector<std::string>{cmd, "--help"}, {cmd, "-h"}, {"help", cmd}}) {
      ToolResult h = cla(args);
      EXPECT_EQ(0, h.status);
      EXPECT_EQ("", h.err);
      EXPECT_EQ(0u, h.out.find(std::string("Usage: cla ") + cmd + " TABLE [options]\n\n"));
      EXPECT_NE(std::string::npos, h.out.find("  -h, --help"));
    }
  }
  ToolResult v = cla({"--version"});
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(0u, v.out.find("cla "));
}

TEST(ClaTool, BadUsageIsOneLineAndStatus2) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("A", CLA_TYPE_LONG, 4).write();
  const std::string p = t.data_path();
  static const struct {
    std::vector<std::string> args;
    const char *err;
  } kCases[] = {
      {{}, "cla: missing command (see 'cla --help')\n"},
      {{"expor", "x.dat"}, "cla: unknown command 'expor' (see 'cla --help')\n"},
      {{"--frobnicate"}, "cla: unknown option '--frobnicate' (see 'cla --help')\n"},
      {{"export", "@", "--formt", "csv"}, "cla export: unknown option '--formt' (did you mean '--format'?)\n"},
      {{"info", "@", "-x"}, "cla info: unknown option '-x' (see 'cla info --help')\n"},
      {{"check"}, "cla check: missing TABLE (see 'cla check --help')\n"},
      {{"info", "@", "extra"}, "cla info: unexpected argument 'extra' (see 'cla info --help')\n"},
      {{"export", "@", "--format"}, "cla export: option '--format' needs a value (see 'cla export --help')\n"},
      {{"export", "@", "--format", "xml"},
       "cla export: unknown format 'xml' (use csv, jsonl or sqlite) (see 'cla export --help')\n"},
      {{"export", "@", "-f", "sqlite"},
       "cla export: the sqlite format needs --output PATH (see 'cla export --help')\n"},
      {{"export", "@", "--encoding", "koi8"},
       "cla export: unknown encoding 'koi8' (use cp437, cp850, cp866, cp1252 or latin1)\n"},
      {{"export", "@", "--fields", "A,NOPE"}, "cla export: @ has no field 'NOPE' (see 'cla export --help')\n"},
      {{"check", "@", "--json=yes"}, "cla check: option '--json' takes no value (see 'cla check --help')\n"},
  };
  for (const auto &c : kCases) {
    std::vector<std::string> args = c.args;
    std::string want = c.err;
    for (auto &a : args)
      if (a == "@") a = p;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, p);
    SCOPED_TRACE(want);
    ToolResult r = cla(args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(want, r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST(ClaTool, FailuresNameTheFileAndTheEngineError) {
  TempDir d;
  TableMaker bad(d.dir(), "bad.dat");
  bad.field("A", CLA_TYPE_LONG, 4).header([](str_cla_hdr_file &h) { h.filesig = 0x1234; }).write();
  TableMaker nokey(d.dir(), "nokey.dat");
  nokey.field("A", CLA_TYPE_LONG, 4).key("K", {1}).skip_keyfile(1).write();
  static const struct {
    const char *cmd, *file, *err;
  } kCases[] = {
      {"info", "missing.dat", "cla info: missing.dat: cannot open the table: ERR_OPEN\n"},
      {"export", "bad.dat", "cla export: bad.dat: cannot open the table: ERR_FILE_CORRUPTED\n"},
      {"check", "bad.dat", "cla check: bad.dat: cannot open the table: ERR_FILE_CORRUPTED\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.err);
    ToolResult r = cla({c.cmd, c.file}, d.dir());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
}

// ------------------------------------------------------------------- info

namespace {

// Orders: a prefixed schema with a date, a decimal, an array and two keys;
// four slots, of which slot 3 is deleted and slot 4 held.
struct Orders {
  explicit Orders(const std::string &dir) : t(dir, "orders.dat") {
    t.field("ORD:NUMBER", CLA_TYPE_LONG, 4)
        .field("ORD:NAME", CLA_TYPE_STRING, 10)
        .field("ORD:DATE", CLA_TYPE_LONG, 4, 0, 0, 0, 1)
        .field("ORD:AMOUNT", CLA_TYPE_DECIMAL, 4, 7, 2)
        .field("ORD:QTY", CLA_TYPE_SHORT, 6, 0, 0, 1)
        .key("ORD:BYNUM", {1}, 0)
        .key("ORD:BYNAME", {2, 1}, KEY_DUPSW | KEY_UPRSW)
        .picture("@D1")
        .array(1, {{3, 2}}, 2)
        .attr(CLA_FILE_RECLAIM)
        .header([](str_cla_hdr_file &h) {
          std::memcpy(h.recname, "ORDER       ", 12);
          std::memcpy(h.recpre, "ORD", 3);
        });
    add(1, "Smith", 72687, "0012345", {1, 2, 3});
    add(2, "jones", 0, "1000050", {-1, 0, 32767});
    add(3, "Gone", 5, "0000000", {0, 0, 0});
    add(4, "Smith", 72688, "0000001", {4, 5, 6});
    recs[2][0] = static_cast<char>(REC_DELETED);
    recs[3][0] = static_cast<char>(REC_HELD);
    for (const auto &r : recs) t.record(r);
    t.chain_free({3});
    t.write();
  }
  void add(int32_t num, const std::string &name, int32_t date, const std::string &dec,
           std::vector<int16_t> qty) {
    std::string r = t.blank();
    t.set_long(r, 1, num);
    t.set_text(r, 2, name);
    t.set_long(r, 3, date);
    t.set_raw(r, 4, hex(dec + "0"));
    std::string q;
    for (int16_t v : qty) q.append(reinterpret_cast<const char *>(&v), 2);
    t.set_raw(r, 5, q);
    recs.push_back(r);
  }
  TableMaker t;
  std::vector<std::string> recs;
};

} // namespace

TEST(ClaInfo, DescribesTheTableInPlainWords) {
  TempDir d;
  Orders o(d.dir());
  fill_key(o.t, 1, o.recs);
  std::remove(o.t.key_path(2).c_str());
  ToolResult r = cla({"info", "orders.dat"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("Table     orders.dat\n"
            "Record    ORDER, prefix ORD\n"
            "Records   3 live, 1 deleted, 1 held (4 slots)\n"
            "Length    33 bytes per record\n"
            "Memo      no\n"
            "Reclaim   yes, deleted slots are reused\n"
            "\n"
            "Fields (5)\n"
            "  #  NAME    FULL NAME   TYPE          OFFSET  LENGTH  ARRAY  PICTURE\n"
            "  1  NUMBER  ORD:NUMBER  LONG               0       4\n"
            "  2  NAME    ORD:NAME    STRING             4      10\n"
            "  3  DATE    ORD:DATE    LONG              14       4         @D1\n"
            "  4  AMOUNT  ORD:AMOUNT  DECIMAL(7,2)      18       4\n"
            "  5  QTY     ORD:QTY     SHORT             22       6  [3]\n"
            "\n"
            "Keys (2)\n"
            "  #  NAME    FULL NAME   FIELDS        VALUES      CASE     FILE        ENTRIES\n"
            "  1  BYNUM   ORD:BYNUM   NUMBER        unique      exact    orders.k01  3\n"
            "  2  BYNAME  ORD:BYNAME  NAME, NUMBER  duplicates  ignored  orders.k02  missing\n",
            r.out);
}

TEST(ClaInfo, JsonHoldsTheSameAsOneDocument) {
  TempDir d;
  Orders o(d.dir());
  TableMaker::poke(o.t.key_path(2), 4, 7); // numkent of key 2
  ToolResult r = cla({"info", "orders.dat", "--json"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(R"({
  "table": "orders.dat",
  "record_name": "ORDER",
  "record_prefix": "ORD",
  "record_length": 33,
  "records": {
    "slots": 4,
    "live": 3,
    "deleted": 1,
    "held": 1,
    "header_deleted": 1
  },
  "memo": false,
  "reclaim": true,
  "memo_file": null,
  "fields": [
    {"number": 1, "name": "NUMBER", "full_name": "ORD:NUMBER", "type": "LONG", "type_code": 1, "offset": 0, "length": 4, "digits": 0, "decimals": 0, "dimensions": [], "picture": null},
    {"number": 2, "name": "NAME", "full_name": "ORD:NAME", "type": "STRING", "type_code": 3, "offset": 4, "length": 10, "digits": 0, "decimals": 0, "dimensions": [], "picture": null},
    {"number": 3, "name": "DATE", "full_name": "ORD:DATE", "type": "LONG", "type_code": 1, "offset": 14, "length": 4, "digits": 0, "decimals": 0, "dimensions": [], "picture": "@D1"},
    {"number": 4, "name": "AMOUNT", "full_name": "ORD:AMOUNT", "type": "DECIMAL", "type_code": 8, "offset": 18, "length": 4, "digits": 7, "decimals": 2, "dimensions": [], "picture": null},
    {"number": 5, "name": "QTY", "full_name": "ORD:QTY", "type": "SHORT", "type_code": 6, "offset": 22, "length": 6, "digits": 0, "decimals": 0, "dimensions": [3], "picture": null}
  ],
  "keys": [
    {"number": 1, "name": "BYNUM", "full_name": "ORD:BYNUM", "fields": ["NUMBER"], "unique": true, "case_insensitive": false, "file": "orders.k01", "present": true, "entries": 0},
    {"number": 2, "name": "BYNAME", "full_name": "ORD:BYNAME", "fields": ["NAME", "NUMBER"], "unique": false, "case_insensitive": true, "file": "orders.k02", "present": true, "entries": 7}
  ]
}
)",
            r.out);
}

TEST(ClaInfo, MissingMemoFileIsReportedNotFatal) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("A", CLA_TYPE_LONG, 4).attr(CLA_FILE_MEMO).write();
  std::remove(t.memo_path().c_str());
  ToolResult r = cla({"info", "tst.dat"}, d.dir());
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Memo      yes, tst.mem (missing)\n")) << r.out;
}

// ----------------------------------------------------------------- export

namespace {

// One field of every type and special case: prefixed and plain names, an
// array of one and of two dimensions, date and time pictures, decimals
// negative and beyond a double's precision, text with national letters
// (cp437), a GROUP that is only bytes and a GROUP that its members cover.
// Slot 3 is deleted, slot 4 held.
struct AllTypes {
  enum { ID = 1, NAME, COUNT, FLAG, PRICE, AMOUNT, BIG, DAY, AT, MONTHS, GRID, CODE, RAW, ADDR, STREET, NO };
  explicit AllTypes(const std::string &dir) : t(dir, "all.dat") {
    t.field("T:ID", CLA_TYPE_LONG, 4)
        .field("T:NAME", CLA_TYPE_STRING, 12)
        .field("COUNT", CLA_TYPE_SHORT, 2)
        .field("FLAG", CLA_TYPE_BYTE, 1)
        .field("PRICE", CLA_TYPE_REAL, 8)
        .field("AMOUNT", CLA_TYPE_DECIMAL, 5, 9, 2)
        .field("BIG", CLA_TYPE_DECIMAL, 9, 17, 0)
        .field("DAY", CLA_TYPE_LONG, 4, 0, 0, 0, 1)
        .field("AT", CLA_TYPE_LONG, 4, 0, 0, 0, 2)
        .field("MONTHS", CLA_TYPE_SHORT, 6, 0, 0, 1)
        .field("GRID", CLA_TYPE_BYTE, 4, 0, 0, 2)
        .field("CODE", CLA_TYPE_PICT, 4)
        .field("RAW", CLA_TYPE_GROUP, 3)
        .field("ADDR", CLA_TYPE_GROUP, 8) // moved over STREET and NO below
        .field("STREET", CLA_TYPE_STRING, 6)
        .field("NO", CLA_TYPE_SHORT, 2)
        .key("T:BYID", {ID}, 0)
        .key("T:BYNAME", {NAME}, KEY_DUPSW | KEY_UPRSW)
        .key("T:BYADDR", {ADDR}, KEY_DUPSW)
        .picture("@D1")
        .picture("@T4")
        .array(1, {{3, 2}}, 2)
        .array(2, {{2, 2}, {2, 1}}, 1)
        .header([](str_cla_hdr_file &h) { std::memcpy(h.recname, "THING       ", 12); });
    add(1, "M\x81ller", -32768, 255, 0.1, "0123456789", "098765432109876543", 72687, 8640000, {1, -2, 3},
        "\x01\x02\x03\x04", "A,B", std::string("\x00\xFF\x10", 3), "Stra\xE1" "e", 12);
    add(-7, "say \"hi\"", 0, 0, -2.5e-300, "1123456789", "100000000000000005", 0, 1, {0, 0, 0},
        std::string(4, '\0'), "", "   ", "", 0);
    add(3, "Gone", 1, 1, 1, "0000000000", "000000000000000000", 5, 5, {0, 0, 0}, std::string(4, '\0'), "",
        "abc", "", 0);
    add(4, "Caf\x82", 1, 1, 1e21, "0000000005", "000000000000000000", 36161, 360001, {7, 8, 9},
        "\x05\x06\x07\x08", "a\nb", "xyz", "", 0);
    recs[3][0] = static_cast<char>(REC_HELD);
    for (const auto &r : recs) t.record(r);
    t.chain_free({3});
    t.write();
    // ADDR's foffset (descriptor 14, at offset 17 in it) onto STREET's.
    const long at = CLA_HDR_LEN + 27 * (ADDR - 1) + 17;
    TableMaker::poke(t.data_path(), at, 74);
    TableMaker::poke(t.data_path(), at + 1, 0);
  }
  void add(int32_t id, const std::string &name, int16_t count, uint8_t flag, double price,
           const std::string &amount, const std::string &big, int32_t day, int32_t at,
           std::vector<int16_t> months, const std::string &grid, const std::string &code,
           const std::string &raw, const std::string &street, int16_t no) {
    std::string r = t.blank();
    t.set_long(r, ID, id);
    t.set_text(r, NAME, name);
    t.set_short(r, COUNT, count);
    t.set_byte(r, FLAG, flag);
    t.set_real(r, PRICE, price);
    t.set_raw(r, AMOUNT, hex(amount));
    t.set_raw(r, BIG, hex(big));
    t.set_long(r, DAY, day);
    t.set_long(r, AT, at);
    std::string m;
    for (int16_t v : months) m.append(reinterpret_cast<const char *>(&v), 2);
    t.set_raw(r, MONTHS, m);
    t.set_raw(r, GRID, grid);
    t.set_text(r, CODE, code);
    t.set_raw(r, RAW, raw);
    t.set_text(r, STREET, street);
    t.set_short(r, NO, no);
    recs.push_back(r);
  }
  TableMaker t;
  std::vector<std::string> recs;
};

const char kAllCsv[] =
    "ID,NAME,COUNT,FLAG,PRICE,AMOUNT,BIG,DAY,AT,MONTHS[1],MONTHS[2],MONTHS[3],GRID[1][1],GRID[1][2],"
    "GRID[2][1],GRID[2][2],CODE,RAW,STREET,NO\r\n"
    "1,M\xC3\xBCller,-32768,255,0.1,1234567.89,98765432109876543,2000-01-01,23:59:59.99,1,-2,3,1,2,3,4,"
    "\"A,B\",00FF10,Stra\xC3\x9F" "e,12\r\n"
    "-7,\"say \"\"hi\"\"\",0,0,-2.5e-300,-1234567.89,-5,,00:00:00.00,0,0,0,0,0,0,0,,202020,,0\r\n"
    "4,Caf\xC3\xA9,1,1,1e+21,0.05,0,1899-12-30,01:00:00.00,7,8,9,5,6,7,8,\"a\nb\",78797A,,0\r\n";

const char kAllJsonl[] =
    "{\"ID\":1,\"NAME\":\"M\xC3\xBCller\",\"COUNT\":-32768,\"FLAG\":255,\"PRICE\":0.1,\"AMOUNT\":1234567.89,"
    "\"BIG\":98765432109876543,\"DAY\":\"2000-01-01\",\"AT\":\"23:59:59.99\",\"MONTHS\":[1,-2,3],"
    "\"GRID\":[[1,2],[3,4]],\"CODE\":\"A,B\",\"RAW\":\"00FF10\",\"STREET\":\"Stra\xC3\x9F" "e\",\"NO\":12}\n"
    "{\"ID\":-7,\"NAME\":\"say \\\"hi\\\"\",\"COUNT\":0,\"FLAG\":0,\"PRICE\":-2.5e-300,\"AMOUNT\":-1234567.89,"
    "\"BIG\":-5,\"DAY\":null,\"AT\":\"00:00:00.00\",\"MONTHS\":[0,0,0],\"GRID\":[[0,0],[0,0]],\"CODE\":\"\","
    "\"RAW\":\"202020\",\"STREET\":\"\",\"NO\":0}\n"
    "{\"ID\":4,\"NAME\":\"Caf\xC3\xA9\",\"COUNT\":1,\"FLAG\":1,\"PRICE\":1e+21,\"AMOUNT\":0.05,\"BIG\":0,"
    "\"DAY\":\"1899-12-30\",\"AT\":\"01:00:00.00\",\"MONTHS\":[7,8,9],\"GRID\":[[5,6],[7,8]],"
    "\"CODE\":\"a\\nb\",\"RAW\":\"78797A\",\"STREET\":\"\",\"NO\":0}\n";

} // namespace

TEST(ClaExport, EveryTypeToCsvAndJsonLines) {
  TempDir d;
  AllTypes a(d.dir());
  ToolResult csv = cla({"export", "all.dat"}, d.dir());
  EXPECT_EQ(0, csv.status);
  EXPECT_EQ("", csv.err);
  EXPECT_EQ(kAllCsv, csv.out);
  ToolResult jsonl = cla({"export", "all.dat", "--format", "jsonl"}, d.dir());
  EXPECT_EQ(0, jsonl.status);
  EXPECT_EQ("", jsonl.err);
  EXPECT_EQ(kAllJsonl, jsonl.out);
  // --output writes the same into a file and nothing to standard output.
  ToolResult to_file = cla({"export", "all.dat", "-o", "out.csv"}, d.dir());
  EXPECT_EQ(0, to_file.status);
  EXPECT_EQ("", to_file.out);
  EXPECT_EQ(kAllCsv, read_file(d.path("out.csv")));
}

TEST(ClaExport, FieldsDeletedRecordsAndRawDates) {
  TempDir d;
  AllTypes a(d.dir());
  static const struct {
    std::vector<std::string> opts;
    const char *out;
  } kCases[] = {
      {{"--fields", "t:name, ID", "--raw-dates"}, "NAME,ID\r\nM\xC3\xBCller,1\r\n\"say \"\"hi\"\"\",-7\r\nCaf\xC3\xA9,4\r\n"},
      {{"--fields=DAY,AT", "--raw-dates"}, "DAY,AT\r\n72687,8640000\r\n0,1\r\n36161,360001\r\n"},
      {{"--fields", "ID,DAY", "--include-deleted"},
       "_deleted,ID,DAY\r\nfalse,1,2000-01-01\r\nfalse,-7,\r\ntrue,3,1801-01-02\r\nfalse,4,1899-12-30\r\n"},
      // A covered group is left out unless asked for; then it is its bytes.
      {{"--fields", "ADDR,NO"}, "ADDR,NO\r\n53747261E1650C00,12\r\n2020202020200000,0\r\n2020202020200000,0\r\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"export", "all.dat"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    ToolResult r = cla(args, d.dir());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.out, r.out);
  }
}

#endif // CLA_TOOL_CLA
