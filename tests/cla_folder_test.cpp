// cla over a folder of tables and the proof of a migration: ls, export of a
// folder, the export's manifest, verify against the database, and the code
// page guess; mksample's tables as users bring them.
#if defined(CLA_TOOL_CLA) && defined(CLA_TOOL_MKSAMPLE)
#include "manifest.h"
#include "run_tool.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdio>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs the tool with empty standard input; with cwd given, table names can be relative, as
// messages and manifests then show them.
ToolResult run_cla_tool(const std::vector<std::string> &args, const std::string &cwd = "") {
  return run_tool(CLA_TOOL_CLA, args, "", cwd);
}

// The sample orders and tst tables in DIR/NAME (the DOS-style customer
// table left out: its key file's name is a matter of its own).
std::string sample(const TempDir &d, const std::string &name = "s") {
  const std::string dir = d.path(name);
  EXPECT_EQ(0, run_tool(CLA_TOOL_MKSAMPLE, {dir}).status);
  for (const char *f : {"CUSTOMER.DAT", "CUSTOMER.K01", "CUSTOMER.MEM"}) std::remove((dir + "/" + f).c_str());
  return dir;
}

void copy(const std::string &from, const std::string &to) { write_file(to, read_file(from)); }

// Every file of a folder with its bytes, to prove a command changed none.
std::map<std::string, std::string> snapshot(const std::string &dir, const std::vector<std::string> &names) {
  // A file that is absent is entered as "(none)", so one that appears or vanishes between two
  // snapshots counts as a difference too.
  std::map<std::string, std::string> m;
  for (const auto &n : names) m[n] = file_exists(dir + "/" + n) ? read_file(dir + "/" + n) : "(none)";
  return m;
}

// Runs one or more statements and returns the rows as text: columns joined by '|', NULL spelled
// out, a newline after every row. Tests use it both to look and to spoil a database.
std::string query(const std::string &db, const std::string &sql) {
  sqlite3 *h = nullptr;
  // Without the create flag a missing database is an error here, not a new empty one that would
  // make the query fail in a misleading way.
  EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr));
  std::string out;
  char *err = nullptr;
  sqlite3_exec(
      h, sql.c_str(),
      [](void *o, int n, char **v, char **) {
        auto &s = *static_cast<std::string *>(o);
        for (int i = 0; i < n; ++i) s += std::string(i ? "|" : "") + (v[i] ? v[i] : "NULL");
        s += "\n";
        return 0;
      },
      &out, &err);
  EXPECT_EQ(nullptr, err) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
  return out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

// ------------------------------------------------------------------ ls

TEST(ClaLs, OneLinePerTableWithWhatAQuickLookFinds) {
  TempDir d;
  const std::string s = sample(d);
  // The untouched sample gives status 0, so the 1 expected below comes from the damage added next.
  EXPECT_EQ(0, run_cla_tool({"ls", s}).status);
  // Damage of each kind a look at the headers and lengths finds.
  for (const char *ext : {"dat", "k01"}) copy(s + "/orders." + ext, s + "/lost." + ext);
  // All three files are copied, so a missing key file cannot be the complaint. Cutting 10 bytes
  // off the data leaves the last of 36 slots incomplete, hence 35 whole slots against a header
  // count of 36.
  for (const char *ext : {"dat", "k01", "k02"}) copy(s + "/orders." + ext, s + "/short." + ext);
  TableMaker::truncate(s + "/short.dat", file_size(s + "/short.dat") - 10);
  TableMaker overlap(s, "overlap.dat"); // one byte moved the second field onto the first
  overlap.field("A", CLA_TYPE_LONG, 4).field("B", CLA_TYPE_LONG, 4).write();
  // The second field descriptor lies one descriptor behind the fixed header. A fills four bytes,
  // so an offset of 2 puts the start of B inside it.
  TableMaker::poke(overlap.data_path(),
                   static_cast<long>(CLA_HDR_LEN + sizeof(str_cla_hdr_field) + offsetof(str_cla_hdr_field, foffset)), 2);
  write_file(s + "/JUNK.DAT", "not a table");
  write_file(s + "/notes.txt", "not a data file: not listed");
  // A folder with the extension of a table must be passed over when the contents are listed.
  ASSERT_TRUE(std::filesystem::create_directory(s + "/folder.dat"));
  const std::vector<std::string> files{"orders.dat", "orders.k01", "orders.k02", "lost.dat",  "lost.k01",
                                       "short.dat",  "short.k01",  "short.k02",  "JUNK.DAT", "tst.dat"};
  const auto before = snapshot(s, files);

  ToolResult r = run_cla_tool({"ls", s});
  // Status 1 says that some table has a problem. The problems are part of the listing on standard
  // output, so standard error stays empty.
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  std::vector<std::string> lines;
  // Takes only lines that end in a newline; an unfinished last line would be missing from the
  // count below.
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  // The heading and six tables; notes.txt and folder.dat do not appear. Capitals sort before small
  // letters, which puts JUNK.DAT first.
  ASSERT_EQ(7u, lines.size()) << r.out;
  EXPECT_EQ(0u, lines[0].find("TABLE")) << lines[0];
  EXPECT_TRUE(has(lines[1], s + "/JUNK.DAT") && has(lines[1], "cannot be opened: ")) << lines[1];
  EXPECT_TRUE(has(lines[2], "lost.dat") && has(lines[2], "key BYCUSTOMER: key file " + s + "/lost.k02 missing"))
      << lines[2];
  // The numbers are matched with spaces on both sides so that a 35 or 9 inside a longer number or
  // a path does not pass.
  EXPECT_TRUE(has(lines[3], "orders.dat") && has(lines[3], "  35  ") && has(lines[3], "  9  ") &&
              has(lines[3], "none"))
      << lines[3];
  EXPECT_TRUE(has(lines[4], "overlap.dat") && has(lines[4], "overlap")) << lines[4];
  EXPECT_TRUE(has(lines[5], "short.dat") && has(lines[5], "the data file holds 35 slots, the header counts 36"))
      << lines[5];
  EXPECT_TRUE(has(lines[6], "tst.dat") && has(lines[6], "none")) << lines[6];

  // Named files are listed in the order given, and one damaged table is enough for status 1 though
  // the other has no problems. Its 35 records in 36 slots come from one deleted record.
  ToolResult j = run_cla_tool({"ls", "--json", s + "/lost.dat", s + "/orders.dat"});
  EXPECT_EQ(1, j.status);
  EXPECT_TRUE(has(j.out, "\"problems\": [\"key BYCUSTOMER: key file " + s + "/lost.k02 missing\"]")) << j.out;
  EXPECT_TRUE(has(j.out, "\"table\": \"" + s + "/orders.dat\", \"records\": 35, \"slots\": 36, \"fields\": 9, "
                         "\"keys\": 2, \"memo\": false, \"memo_present\": false, \"problems\": []"))
      << j.out;
  // Both listings are done by now, so this covers the plain and the JSON form.
  EXPECT_EQ(before, snapshot(s, files));

  // Status 2 marks a command line that cannot be used, status 1 one that was understood but
  // failed.
  EXPECT_EQ(2, run_cla_tool({"ls"}).status);
  ToolResult none = run_cla_tool({"ls", d.path("nothing")});
  EXPECT_EQ(1, none.status);
  EXPECT_EQ("cla ls: " + d.path("nothing") + ": no such file or folder\n", none.err);
}

// ------------------------------------------------------------------ export of a folder

TEST(ClaExport, AFolderGoesToOneDatabaseOrOneFilePerTable) {
  TempDir d;
  const std::string s = sample(d);
  ToolResult db = run_cla_tool({"export", s, "-f", "sqlite", "-o", d.path("all.db")});
  ASSERT_EQ(0, db.status) << db.err;
  // Every row ends with a newline, so counting newlines counts tables: orders and tst.
  const std::string names = query(d.path("all.db"), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY 1");
  EXPECT_EQ(2, std::count(names.begin(), names.end(), '\n')) << names;

  // The folder does not exist yet; the trailing slash is what says that a folder is meant.
  ToolResult csv = run_cla_tool({"export", s, "-f", "csv", "-o", d.path("out") + "/"});
  ASSERT_EQ(0, csv.status) << csv.err;
  // The export of a single table to standard output serves as the reference, so both routes must
  // give the same bytes.
  EXPECT_EQ(run_cla_tool({"export", s + "/orders.dat"}).out, read_file(d.path("out/orders.csv")));
  EXPECT_EQ(run_cla_tool({"export", s + "/tst.dat"}).out, read_file(d.path("out/tst.csv")));
  // No trailing slash this time: the CSV run has already created the folder, and an existing
  // folder is recognised as such. Two tables named one by one are treated like a folder of tables.
  ToolResult jsonl = run_cla_tool({"export", s + "/orders.dat", s + "/tst.dat", "-f", "jsonl", "-o", d.path("out")});
  ASSERT_EQ(0, jsonl.status) << jsonl.err;
  EXPECT_EQ(run_cla_tool({"export", s + "/orders.dat", "-f", "jsonl"}).out, read_file(d.path("out/orders.jsonl")));

  // Two tables of one name would overwrite each other: refused before anything is written.
  const std::string s2 = sample(d, "s2");
  // Both samples hold an orders.dat, so both would become orders.csv. The clash has to be found
  // while planning, which is why not even the output folder may exist afterwards.
  ToolResult clash = run_cla_tool({"export", s, s2, "-o", d.path("clash/")});
  EXPECT_EQ(1, clash.status);
  EXPECT_EQ("cla export: two tables would both be written to " + d.path("clash/") +
                "orders.csv; export them to different folders\n",
            clash.err);
  EXPECT_FALSE(file_exists(d.path("clash")));

  // Several CSV tables cannot share standard output, so this counts as a wrong command line and
  // gives status 2.
  ToolResult many = run_cla_tool({"export", s, "-f", "csv"});
  EXPECT_EQ(2, many.status);
  EXPECT_TRUE(has(many.err, "several tables go to sqlite or sql, or to a folder for csv and jsonl")) << many.err;
  ASSERT_TRUE(std::filesystem::create_directory(d.path("empty")));
  ToolResult empty = run_cla_tool({"export", d.path("empty"), "-f", "sqlite", "-o", d.path("e.db")});
  EXPECT_EQ(1, empty.status);
  EXPECT_EQ("cla export: " + d.path("empty") + ": the folder holds no table (no .dat file)\n", empty.err);
  // The check comes before the database is created, so a mistyped folder leaves no empty file
  // behind.
  EXPECT_FALSE(file_exists(d.path("e.db")));
}

// ------------------------------------------------------------------ manifest

TEST(ClaManifest, Sha256OfTheStandardMessages) {
  // The lengths matter as SHA-256 works on blocks of 64 bytes. The third message has 56 bytes, so
  // the padding byte and the 8-byte length no longer fit and a second block is needed; 1000 bytes
  // run over many blocks and end in the middle of one.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto &c : cases) {
    cla::Sha256 h;
    // in two pieces, so a block split across calls is covered
    h.add(c.in.data(), c.in.size() / 3);
    // The rest after the first third: 1000 bytes arrive as 333 and 667, and 333 leaves 13 bytes
    // waiting in an unfinished block. For the empty message both calls add nothing.
    h.add(c.in.data() + c.in.size() / 3, c.in.size() - c.in.size() / 3);
    EXPECT_EQ(c.out, h.hex()) << c.in.size();
  }
}

TEST(ClaManifest, CountsEverySlotAndDigestsTheValuesAlikeInEveryFormat) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("ID", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 6);
  // Record 3 gets the byte 0xFF, which never occurs in UTF-8. That makes it the one unmapped byte,
  // with record 3 and field NAME as the place where it was first met.
  for (int i = 1; i <= 5; ++i) {
    std::string r = t.blank();
    t.set_long(r, 1, i);
    t.set_text(r, 2, i == 3 ? std::string("b\xff") : "n" + std::to_string(i));
    t.record(r);
  }
  // Puts slot 2 on the chain of deleted records. With slot 5 cut short next, the counts are 5
  // slots, 4 read, 1 deleted and 3 exported, namely records 1, 3 and 4.
  t.chain_free({2}).write();
  TableMaker::truncate(t.data_path(), file_size(t.data_path()) - 3); // slot 5 is cut short

  // Run inside the folder so that the manifest holds the bare names, whatever the temporary folder
  // is called.
  ToolResult r = run_cla_tool({"export", "tst.dat", "--encoding", "utf8", "-o", "a.csv", "--manifest", "m.json"}, d.dir());
  EXPECT_EQ(1, r.status); // a slot was skipped
  const std::string m = read_file(d.path("m.json"));
  for (const char *part :
       {"\"format\": \"csv\"", "\"encoding\": \"utf8\"", "\"table\": \"tst.dat\"", "\"output\": \"a.csv\"",
        "\"slots\": 5,", "\"slots_read\": 4,", "\"exported\": 3,", "\"deleted\": 1,", "\"deleted_exported\": false",
        "{\"first\": 5, \"last\": 5, \"reason\": \"past the end of the data file\"}", "\"unmapped_bytes\": 1,",
        "\"first_record\": 3,", "\"first_field\": \"NAME\"", "\"digest\": \"sha256:"})
    EXPECT_TRUE(has(m, part)) << part << "\n" << m;
  // Skips the 18 characters of the key and the "sha256:" prefix and takes the 64 hex digits after
  // them. Without a digest it returns an empty text.
  auto digest = [](const std::string &manifest) {
    const size_t at = manifest.find("\"digest\": \"sha256:");
    return at == std::string::npos ? std::string() : manifest.substr(at + 18, 64);
  };
  // The same values give the same digest whatever the format.
  for (const char *format : {"sqlite", "jsonl", "sql"}) {
    SCOPED_TRACE(format);
    const std::string out = std::string("b.") + format;
    // The status is not checked: as with CSV, the slot that was cut short keeps it from being 0.
    run_cla_tool({"export", "tst.dat", "--encoding", "utf8", "-f", format, "-o", out, "--manifest", "m2.json"}, d.dir());
    EXPECT_EQ(digest(m), digest(read_file(d.path("m2.json"))));
  }
  // One value changed, another digest.
  TableMaker::poke(t.data_path(), static_cast<long>(t.hdr().offset) + 5, 9);
  // The changed byte is the first after the 5-byte prefix of slot 1, so the ID of record 1 went
  // from 1 to 9. The record count is the same as before; only the digest can tell.
  run_cla_tool({"export", "tst.dat", "--encoding", "utf8", "-o", "c.csv", "--manifest", "m3.json"}, d.dir());
  EXPECT_NE(digest(m), digest(read_file(d.path("m3.json"))));
  // Two manifests without a digest would also compare equal above; the length rules that out.
  EXPECT_EQ(64u, digest(m).size());

  // A manifest onto a file of the table, or without a name, is refused and writes nothing.
  const std::string data = read_file(t.data_path());
  EXPECT_EQ(2, run_cla_tool({"export", "tst.dat", "-o", "d.csv", "--manifest", "tst.dat"}, d.dir()).status);
  // Compared byte for byte, because a refusal that came after opening the file for writing would
  // already have emptied it.
  EXPECT_EQ(data, read_file(t.data_path()));
  EXPECT_EQ(2, run_cla_tool({"export", "tst.dat", "-o", "d.csv", "--manifest", "d.csv"}, d.dir()).status);
  // Both refused commands name d.csv as their output, so this shows that the export had not begun
  // when the manifest was rejected.
  EXPECT_FALSE(file_exists(d.path("d.csv")));
}

// ------------------------------------------------------------------ verify

TEST(ClaVerify, AnExactExportPassesAndEveryDifferenceIsNamed) {
  TempDir d;
  const std::string s = sample(d);
  const std::string orders = s + "/orders.dat";
  // Three exports of one table: r.db with record numbers, o.db without them, and del.db with
  // record numbers and the deleted record as well.
  ASSERT_EQ(0, run_cla_tool({"export", orders, "-f", "sqlite", "-o", d.path("r.db"), "--record-number"}).status);
  ASSERT_EQ(0, run_cla_tool({"export", orders, "-f", "sqlite", "-o", d.path("o.db")}).status);
  ASSERT_EQ(0, run_cla_tool({"export", orders, "-f", "sqlite", "-o", d.path("del.db"), "--record-number",
                    "--include-deleted"})
                   .status);
  const std::string table = query(d.path("r.db"), "SELECT name FROM sqlite_master WHERE type='table'");
  // query ends the row with a newline, which is cut off here. The quotes let the name stand in SQL
  // even if it contains characters that a bare name may not.
  const std::string name = "\"" + table.substr(0, table.size() - 1) + "\"";
  for (const char *db : {"r.db", "o.db", "del.db"}) {
    SCOPED_TRACE(db);
    const std::string bytes = read_file(d.path(db));
    ToolResult r = run_cla_tool({"verify", orders, d.path(db)});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The deleted record is compared only where it was exported, so del.db gives 36 records and
    // the others 35.
    EXPECT_TRUE(has(r.out, std::string(db) == "del.db" ? "36 records compared, no differences"
                                                       : "35 records compared, no differences"))
        << r.out;
    EXPECT_EQ(bytes, read_file(d.path(db))); // read only
  }
  // o.db has no _record column to pair rows by, so they are matched by position, and the report
  // has to say so.
  EXPECT_TRUE(has(run_cla_tool({"verify", orders, d.path("o.db")}).out, "in the order written"));

  // A changed value, a row lost, a row the table never had, a changed text.
  query(d.path("r.db"), "UPDATE " + name + " SET AMOUNT = AMOUNT + 1 WHERE _record = 3; DELETE FROM " + name +
                            " WHERE _record = 5; INSERT INTO " + name + " (_record, NUMBER) VALUES (99, 1);"
                            "UPDATE " + name + " SET CUSTOMER = 'x' WHERE _record = 10");
  // Four edits give four differences: records 3 and 10 have other values, 5 is missing and 99 is
  // extra. Of the 35 records only the 34 found on both sides are compared. The extra row comes
  // last, after the records of the table in their order.
  ToolResult r = run_cla_tool({"verify", orders, d.path("r.db")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("record 3, column AMOUNT: the table has 34.65, the database 35.65\n"
            "record 5 is not in the database\n"
            "record 10, column CUSTOMER: the table has 'ACME Supplies 1010', the database 'x'\n"
            "row with _record 99: the table has no such record\n" +
                orders + " against " + d.path("r.db") + " table " + table.substr(0, table.size() - 1) +
                " (by record number): 34 records compared, 4 differences (1 missing from the database, 1 not in "
                "the table, 2 with other values)\n",
            r.out);
  // The limit shortens the list and not the count: of 4 differences 1 is shown and 3 are
  // announced.
  EXPECT_TRUE(has(run_cla_tool({"verify", orders, d.path("r.db"), "--show", "1"}).out, "... and 3 more\n"));
  // Without record numbers the rows pair in order: a lost row shows as a
  // shift, and as a row missing at the end.
  query(d.path("o.db"), "DELETE FROM " + name + " WHERE rowid = 35");
  // Rowid 35 was the last row. One of the 36 slots is deleted, so the last row belongs to record
  // 36, and removing it shifts no other row.
  ToolResult o = run_cla_tool({"verify", orders, d.path("o.db")});
  EXPECT_EQ(1, o.status);
  EXPECT_TRUE(has(o.out, "record 36 is not in the database")) << o.out;

  // What cannot be compared at all.
  write_file(d.path("text.db"), "this is no database at all, just some text that is long enough....");
  const struct {
    // Status 2 stands for arguments that are wrong in themselves, 1 for a database or table that
    // cannot be used. The messages are compared in full, so a change of wording has to be made
    // here too.
    std::vector<std::string> args;
    int status;
    std::string err;
  } bad[] = {
      {{"verify", orders}, 2, "cla verify: missing DB (see 'cla verify --help')\n"},
      {{"verify", orders, d.path("none.db")}, 1, "cla verify: " + d.path("none.db") + ": no such database file\n"},
#ifdef CLA_HAVE_POSTGRES
      {{"verify", orders, "host=/nonexistent dbname=shop password=secret"}, 2,
       "cla verify: the connection string holds a password, which every user sees in the process list; give it in "
       "PGPASSWORD, the password file (~/.pgpass) or a service file instead\n"},
#else
      {{"verify", orders, "host=/nonexistent dbname=shop"}, 1,
       "cla verify: this cla was built without PostgreSQL; it compares with SQLite databases only\n"},
#endif
      {{"verify", orders, d.path("r.db"), "--table", "other"}, 1,
       "cla verify: " + d.path("r.db") + " has no table other (it has " + table.substr(0, table.size() - 1) +
           "; --table names one)\n"},
      {{"verify", orders, d.path("r.db"), "--show", "x"}, 2,
       "cla verify: --show needs a number, not 'x' (see 'cla verify --help')\n"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.args.back());
    ToolResult x = run_cla_tool(b.args);
    EXPECT_EQ(b.status, x.status);
    EXPECT_EQ(b.err, x.err);
  }
  // Kept out of the list because only part of its message is checked.
  ToolResult text = run_cla_tool({"verify", orders, d.path("text.db")});
  EXPECT_EQ(1, text.status);
  EXPECT_TRUE(has(text.err, "not an SQLite database")) << text.err;
}

// ------------------------------------------------------------------ guess-encoding

TEST(ClaGuessEncoding, TheCodePageTheTextWasWrittenInComesFirst) {
  const struct {
    // The values are raw bytes in the code page named beside them. The literal "Stra\xe1" "e" is
    // split because a hex escape takes in every hex digit that follows, so an unbroken \xe1e would
    // be read as one oversized character.
    const char *page;
    std::vector<std::string> values;
  } cases[] = {
      {"cp850", {"\x92r\x9b T\x9bmrer", "M\x81ller", "Stra\xe1" "e"}},        // Ærø Tømrer, Müller, Straße
      {"cp1251", {"\xcc\xee\xf1\xea\xe2\xe0", "\xc8\xe2\xe0\xed\xee\xe2"}},  // Москва, Иванов
      {"cp866", {"\x8c\xae\xe1\xaa\xa2\xa0", "\x88\xa2\xa0\xad\xae\xa2"}},
      {"koi8-r", {"\xed\xcf\xd3\xcb\xd7\xc1", "\xe9\xd7\xc1\xce\xcf\xd7"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.page);
    TempDir d;
    TableMaker t(d.dir());
    t.field("NAME", CLA_TYPE_STRING, 20).field("N", CLA_TYPE_LONG, 4);
    for (const auto &v : c.values) {
      std::string r = t.blank();
      t.set_text(r, 1, v);
      t.record(r);
    }
    t.write();
    ToolResult r = run_cla_tool({"guess-encoding", "tst.dat"}, d.dir());
    EXPECT_EQ(0, r.status) << r.err;
    // The best guess is the line with rank 1; the pattern is 7 characters long, newline included,
    // so the name of the page starts at first + 7.
    const size_t first = r.out.find("\n   1  ");
    ASSERT_NE(std::string::npos, first) << r.out;
    // The space after the name is compared as well, so a page whose name merely starts the same
    // way does not pass.
    EXPECT_EQ(std::string(c.page) + " ", r.out.substr(first + 7, std::string(c.page).size() + 1)) << r.out;
    EXPECT_TRUE(has(r.out, "cla export tst.dat --encoding " + std::string(c.page) + "\n")) << r.out;
  }
  TempDir d;
  TableMaker t(d.dir());
  t.field("NAME", CLA_TYPE_STRING, 8);
  std::string rec = t.blank();
  t.set_text(rec, 1, "plain");
  t.record(rec).write();
  // Text without a byte above 127 gives no ground for a choice; that is an answer and not a
  // failure, hence status 0 and no ranking.
  ToolResult ascii = run_cla_tool({"guess-encoding", "tst.dat"}, d.dir());
  EXPECT_EQ(0, ascii.status);
  EXPECT_EQ("tst.dat: the text of 1 record is plain ASCII (no byte above 127): every code page reads it alike\n",
            ascii.out);
  // An unknown page and a count that is no number are wrong arguments and give 2, while a missing
  // table gives 1.
  EXPECT_EQ(2, run_cla_tool({"guess-encoding", "tst.dat", "--candidates", "no-such-page"}, d.dir()).status);
  EXPECT_EQ(2, run_cla_tool({"guess-encoding", "tst.dat", "--records", "many"}, d.dir()).status);
  EXPECT_EQ(1, run_cla_tool({"guess-encoding", "missing.dat"}, d.dir()).status);
}

// ------------------------------------------------------------------ sql at a terminal

#ifndef _WIN32
TEST(ClaSql, AtATerminalWithoutSqlItSaysWhatItAwaits) {
  TempDir d;
  const std::string s = sample(d);
  // A pseudo-terminal, so that the tool sees a real terminal on its standard input and output.
  // O_NOCTTY keeps it from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Both calls are needed before the other end can be opened by its name.
  ASSERT_EQ(0, ::grantpt(master));
  ASSERT_EQ(0, ::unlockpt(master));
  // Copied into a string at once, since ptsname returns a static buffer that a later call may
  // overwrite.
  const std::string slave = ::ptsname(master);
  int err[2];
  ASSERT_EQ(0, ::pipe(err));
  const pid_t pid = ::fork();
  if (pid == 0) { // standard input and output the terminal, errors to the pipe
    ::setsid();
    // The child has just started a session of its own, so this open can give it the terminal as
    // its controlling one.
    const int t = ::open(slave.c_str(), O_RDWR);
    ::dup2(t, 0);
    ::dup2(t, 1);
    ::dup2(err[1], 2);
    ::execl(CLA_TOOL_CLA, "cla", "sql", (s + "/orders.dat").c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  // The parent has closed its copy of the write end. Should the child die early, the read then
  // reports the end of the pipe instead of waiting for more.
  std::string said;
  char buf[256];
  pollfd p{err[0], POLLIN, 0};
  // Collects until a full line has come, since a pipe may deliver it in pieces. Each wait is
  // limited to 10 seconds, so a silent tool fails the test and does not hang it.
  while (said.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ("enter SQL, end with ; and Ctrl-D\n", said);
  // The terminal turns Ctrl-D into end of input only at the start of a line, so it has to follow
  // the newline.
  const std::string input = "SELECT count(*) FROM orders;\n\x04";
  ASSERT_EQ(static_cast<ssize_t>(input.size()), ::write(master, input.data(), input.size()));
  std::string out;
  pollfd q{master, POLLIN, 0};
  // The terminal echoes the typed statement on this side too. Waiting for "35" is no trouble, as
  // the statement does not contain it: it can only come from the result.
  while (out.find("35") == std::string::npos && ::poll(&q, 1, 10000) == 1) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The child is waited for before the master is closed. Closing it first would hang up the
  // terminal, and the tool could then be ended by a signal instead of exiting with status 0.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ::close(err[0]);
  EXPECT_NE(std::string::npos, out.find("count(*)")) << out;
  EXPECT_NE(std::string::npos, out.find("35")) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Not at a terminal, nothing is said: standard input is a script.
  ToolResult piped = run_tool(CLA_TOOL_CLA, {"sql", s + "/orders.dat"}, "SELECT 1;");
  EXPECT_EQ("", piped.err);
  // The first 1 is the heading, since the unnamed column is called after its expression, and the
  // second is the value.
  EXPECT_EQ("1\r\n1\r\n", piped.out);
}
#endif

// ------------------------------------------------------------------ mksample

TEST(Mksample, HelpPrintsUsageAndMakesNothing) {
  TempDir d;
  // Run inside the temporary folder, so that an option mistaken for DIR would create its folder
  // where the next lines look for it.
  ToolResult h = run_tool(CLA_TOOL_MKSAMPLE, {"--help"}, "", d.dir());
  EXPECT_EQ(0, h.status);
  // Position 0 means that the output starts with the usage line; what follows it may change
  // freely.
  EXPECT_EQ(0u, h.out.find("usage: mksample [--large] DIR\n"));
  EXPECT_FALSE(file_exists(d.path("--help")));
  ToolResult bad = run_tool(CLA_TOOL_MKSAMPLE, {"--lage", "x"}, "", d.dir());
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ(0u, bad.err.find("mksample: unknown option '--lage'\n"));
  // The unknown option stops the run before the folder named after it is made.
  EXPECT_FALSE(file_exists(d.path("x")));
}

TEST(Mksample, TheCustomersComeAsFromADosMachineAndJoinTheOrders) {
  TempDir d;
  ASSERT_EQ(0, run_tool(CLA_TOOL_MKSAMPLE, {d.path("s")}).status);
  for (const char *f : {"CUSTOMER.DAT", "CUSTOMER.K01", "CUSTOMER.MEM"}) EXPECT_TRUE(file_exists(d.path("s/") + f)) << f;
  // The join of the SQL guide, as written there.
  ToolResult j = run_cla_tool({"sql", "orders.dat", "CUSTOMER.DAT", "--as", "customers", "--encoding", "cp850",
                      "SELECT o.NUMBER, c.NAME, c.CITY FROM orders o JOIN customers c ON c.CUSTNO = o.CUSTNO "
                      "WHERE o.NUMBER BETWEEN 1001 AND 1003"},
                     d.path("s"));
  EXPECT_EQ(0, j.status) << j.err;
  // The names are stored in cp850 and come out as UTF-8, so the expected text checks the
  // conversion along with the join.
  EXPECT_EQ("NUMBER,NAME,CITY\r\n1001,Müller & Söhne,München\r\n1002,Ærø Tømrer ApS,Århus\r\n"
            "1003,Señora Núñez,Málaga\r\n",
            j.out);
  // The guess confirms the page that the query above was told to use.
  EXPECT_TRUE(has(run_cla_tool({"guess-encoding", "CUSTOMER.DAT"}, d.path("s")).out, "\n   1  cp850 "));
}

TEST(Mksample, LargeWritesOneHundredThousandOrders) {
#ifdef _WIN32
  GTEST_SKIP() << "100,000 orders added one by one take minutes under Wine; the same code runs on Linux";
#endif
  TempDir d;
  ASSERT_EQ(0, run_tool(CLA_TOOL_MKSAMPLE, {"--large", d.path("s")}).status);
  ToolResult r = run_cla_tool({"ls", "--json", d.path("s/orders.dat")});
  EXPECT_EQ(0, r.status) << r.out;
  // One order is deleted here as in the small sample, so 100000 slots hold 99999 records.
  EXPECT_TRUE(has(r.out, "\"records\": 99999, \"slots\": 100000")) << r.out;
}
#endif
