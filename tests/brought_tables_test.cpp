// Tables as users bring them rather than as our own tools write them:
// copied from systems that write upper-case names, read-only copies,
// damaged headers, memo fields; and the cla command's ending when its reader
// goes away. Every table is built in code.
#include "cla_io.h"
#include "cla_sql.h"
#include "cla_tool.h"
#include "clalib.h"
#include "fault_io.h"
#include "orders_table.h"
#include "run_tool.h"
#include "table_maker.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Names starting with a dot are left out, which drops "." and ".." too, and a folder that cannot
// be opened gives an empty list. The names of subfolders do come back.
std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order. The tests compare whole lists and pick entries by index, so the
  // order has to be fixed here.
  std::sort(names.begin(), names.end());
  return names;
}

// Turns the two shapes of cla_companion's answer into one list. With ERR_OPEN the buffer holds
// several names, each ended by a NUL, with an empty name closing the list: "E.K01", NUL, "e.K01",
// NUL, NUL gives two entries. With any other result it is one plain string, and a null pointer
// gives an empty list. Its one caller is compiled out on Windows, hence maybe_unused.
[[maybe_unused]] std::vector<std::string> cla_names(const std::string &data, const char *ext, int16_t *perr) {
  char *name = nullptr;
  *perr = cla_companion(data.c_str(), ext, &name);
  std::vector<std::string> out;
  if (*perr == ERR_OPEN)
    for (const char *p = name; p && *p; p += std::strlen(p) + 1) out.push_back(p);
  else if (name)
    out.push_back(name);
  // The entries of out are copies, so the buffer can be released before they are returned.
  cla_mem_free(name);
  return out;
}

// The orders table of the record tests, by default under the name a DOS
// program gives it, ORDERS.DAT, with a memo file, three records and its
// three key files built by the engine (which names them as the data file
// is named).
struct DosOrders {
  // The order of steps matters: the table is written without key files, the memo gets its
  // upper-case name, and then the engine opens the table and makes the keys. Key names chosen by
  // the engine are what the DosNames tests look at, so TableMaker must not write those files
  // itself.
  explicit DosOrders(const std::string &dir, const std::string &name = "ORDERS.DAT", bool memo = true)
      : t(dir, name) {
    // The fields take 4 + 20 + 2 = 26 bytes, at offsets 0, 4 and 24 of a record's field area. The
    // header tests below count on these numbers. Two of the records share group 7, so ORD:BYGRP
    // has to allow duplicates, while ORD:BYNUM allows none.
    t.field("ORD:NUM", CLA_TYPE_LONG, 4)
        .field("ORD:NAME", CLA_TYPE_STRING, 20)
        .field("ORD:GRP", CLA_TYPE_SHORT, 2)
        .key("ORD:BYNUM", {1}, 0)
        .key("ORD:BYNAME", {2}, KEY_DUPSW | KEY_UPRSW)
        .key("ORD:BYGRP", {3}, KEY_DUPSW)
        .attr(CLA_FILE_RECLAIM | (memo ? CLA_FILE_MEMO : 0));
    for (int k = 1; k <= 3; ++k) t.skip_keyfile(k);
    t.record(order(t, 1, "SMITH", 7)).record(order(t, 2, "JONES", 7)).record(order(t, 3, "BROWN", 8));
    t.write();
    if (memo && name == "ORDERS.DAT") { // by way of another name: a change of case alone is no rename where names ignore case
      std::rename(t.memo_path().c_str(), (dir + "/ORDERS.TMP").c_str());
      std::rename((dir + "/ORDERS.TMP").c_str(), (dir + "/ORDERS.MEM").c_str());
    }
    str_cla_filedescr pd{};
    // No key file exists yet, so the open needs CLA_REPAIR_KEYS to get past their absence. Once
    // key_create has run for all three, a plain open with flags 0 succeeds, as the first test
    // below shows.
    EXPECT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), CLA_REPAIR_KEYS));
    for (int16_t k = 1; k <= 3; ++k) EXPECT_EQ(ERR_NONE, key_create(&pd, k)) << k;
    cla_close(&pd);
  }
  TableMaker t;
};

// Every file of a folder, by name.
std::vector<std::pair<std::string, std::string>> snapshot(const std::string &dir) {
  // Pairs each name with its contents in sorted order, so comparing two snapshots shows a file
  // added, removed, renamed or altered. It looks at one level only: a change inside a subfolder is
  // not followed.
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto &n : entries_of(dir)) all.emplace_back(n, read_file(dir + "/" + n));
  return all;
}

// A platform table that refuses every open for writing, as a read-only
// copy does for any user but the superuser (the tests run as root, whom
// mode 0444 does not stop).
struct DenyWrites {
  // Starts from a copy of the table in force and replaces just open and create_new, so every other
  // call keeps its behaviour. Both replacements set errno as well as returning IO_DENIED, because
  // the message the tests expect quotes the system's reason, "Permission denied".
  DenyWrites() {
    prev_ = io_get();
    m_ = *prev_;
    m_.open = [](const char *name, int readonly, int *ph) {
      if (!readonly) {
        errno = EACCES;
        return IO_DENIED;
      }
      // A lambda stored as a plain function pointer cannot capture prev_, so a read-only open goes
      // to the host table through io_host().
      return io_host()->open(name, readonly, ph);
    };
    m_.create_new = [](const char *, int *) {
      errno = EACCES;
      return IO_DENIED;
    };
    io_set(&m_);
  }
  // Puts back the table that was in force at construction, so nested objects must end in the
  // reverse order of their making, as scopes do.
  ~DenyWrites() { io_set(prev_); }
  const io_methods *prev_;
  io_methods m_;
};

// An in-memory SQLite database with the cla module registered, so a test can run SQL on a table
// without starting the tool. Closing it in the destructor also lets go of the virtual tables made
// in it.
struct Sql {
  sqlite3 *db = nullptr;
  Sql() {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    EXPECT_EQ(SQLITE_OK, clasql::register_module(db));
  }
  ~Sql() { sqlite3_close(db); }
  // Always sets *msg, to an empty string when SQLite gives no message, so text from an earlier
  // call cannot be taken for this one's. The message buffer belongs to SQLite and is released with
  // sqlite3_free after the copy.
  int exec(const std::string &sql, std::string *msg) {
    char *m = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &m);
    *msg = m ? m : "";
    sqlite3_free(m);
    return rc;
  }
  // Gives the first column of the first row as text. "(error)" stands for both a statement that
  // does not compile and one that yields no row, so a failed query shows up as a wrong value in
  // the caller's comparison.
  std::string one(const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    std::string v = "(error)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    // Runs on the failure paths too, where st may be null, which sqlite3_finalize accepts. A
    // statement left open would make sqlite3_close refuse to close the database.
    sqlite3_finalize(st);
    return v;
  }
};

} // namespace

// ------------------------------------------------- upper-case DOS names

TEST(DosNames, CompanionsAreFoundIgnoringCaseAndNewOnesTakeTheDataFilesCase) {
  TempDir d;
  DosOrders o(d.dir());
  // key_create named the new files as the data file is named
  EXPECT_EQ((std::vector<std::string>{"ORDERS.DAT", "ORDERS.K01", "ORDERS.K02", "ORDERS.K03", "ORDERS.MEM"}),
            entries_of(d.dir()));
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, o.t.data_path().c_str(), 0)); // nothing tolerated
  EXPECT_GT(pd.hmemo, 0);
  // The handles are checked one by one because an open that succeeds does not by itself prove that
  // each key file was found.
  for (int k = 0; k < 3; ++k) EXPECT_GT(pd.keys[k].hf, 0) << k;
  EXPECT_STREQ(d.path("ORDERS.MEM").c_str(), cla_companion_of(&pd, 0));
  EXPECT_STREQ(d.path("ORDERS.K02").c_str(), cla_companion_of(&pd, 2));
  // Number 0 asks for the memo and 1 to 3 for the keys. The table has three keys, so 4 names
  // nothing.
  EXPECT_EQ(nullptr, cla_companion_of(&pd, 4));
  // an update keeps every key, through the files found
  uint32_t rec = 0;
  // The table holds three records and no free slot, so the new one is appended as record 4.
  EXPECT_EQ(ERR_NONE, cla_put(&pd, order(o.t, 4, "GREEN", 9).data(), &rec));
  EXPECT_EQ(4u, rec);
  cla_close(&pd);

#ifndef _WIN32 // there names ignore case already: no second name can match
  // One lookup: the files in present are created, then the companion of data with extension ext is
  // asked for. err and names are the expected answer, and names must be listed in byte order
  // because the result is sorted before the comparison.
  struct Case {
    const char *data, *ext;
    std::vector<const char *> present;
    int16_t err;
    std::vector<std::string> names;
  };
  // The exact name is the data file's stem with the extension as passed. For b.dat that is b.k01,
  // which exists and wins over B.K01. For E.DAT it would be E.k01, which neither present file
  // matches exactly, so both come back with ERR_OPEN.
  const Case cases[] = {
      {"A.DAT", "k01", {"A.K01"}, ERR_NONE, {"A.K01"}},
      {"a.dat", "k01", {"A.K01"}, ERR_NONE, {"A.K01"}},         // the whole file name ignores case
      {"b.dat", "k01", {"b.k01", "B.K01"}, ERR_NONE, {"b.k01"}}, // the exact name wins
      {"C.DAT", "k0a", {}, ERR_NOT_FOUND, {"C.K0A"}},          // a new one in the data file's case
      {"c.Dat", "mem", {}, ERR_NOT_FOUND, {"c.mem"}},          // mixed case: as the format writes it
      {"D", "k01", {}, ERR_NOT_FOUND, {"D.K01"}},              // no extension: the name's own case
      {"E.DAT", "k01", {"E.K01", "e.K01"}, ERR_OPEN, {"E.K01", "e.K01"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.data) + " " + c.ext);
    // A fresh folder per case, since a file left by one case could match another's name when case
    // is ignored.
    TempDir e;
    for (const char *p : c.present) write_file(e.path(p), "x");
    int16_t err = 0;
    std::vector<std::string> got = cla_names(e.path(c.data), c.ext, &err);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (const auto &n : c.names) want.push_back(e.path(n));
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(want, got);
  }
#endif
}

#ifdef CLA_TOOL_CLA
TEST(DosNames, EveryCommandUsesTheUpperCaseFilesAndRebuildMakesNoSecondSet) {
  TempDir d;
  DosOrders o(d.dir());
  // With key 2 gone, check must exit 1 and name the missing file in upper case, while still
  // judging key 1 through ORDERS.K01.
  std::remove(d.path("ORDERS.K02").c_str());
  ToolResult check = run_tool(CLA_TOOL_CLA, {"check", "ORDERS.DAT"}, "", d.dir());
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos, check.out.find("key 1 BYNUM (ORDERS.K01): ok, 3 entries")) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("ORDERS.K02")) << check.out;

  ToolResult rebuild = run_tool(CLA_TOOL_CLA, {"rebuild", "ORDERS.DAT", "--key", "2"}, "", d.dir());
  EXPECT_EQ(0, rebuild.status) << rebuild.err;
  EXPECT_NE(std::string::npos, rebuild.out.find("rebuilt ORDERS.K02, 3 entries")) << rebuild.out;
  // The rebuild's journal is named in the table's case too.
  EXPECT_EQ((std::vector<std::string>{"ORDERS.DAT", "ORDERS.JNL", "ORDERS.K01", "ORDERS.K02", "ORDERS.K03",
                                      "ORDERS.MEM"}),
            entries_of(d.dir()));

  // The insert has to reach all three keys through the upper-case files. The check that follows
  // exits 0 only if keys and records still agree, which also covers the rebuilt ORDERS.K02.
  ToolResult sql = run_tool(CLA_TOOL_CLA,
                            {"sql", "ORDERS.DAT", "insert into orders(num, name, grp) values (9, 'WHITE', 1);"
                                                  "select count(*) from orders where num = 9"},
                            "", d.dir());
  EXPECT_EQ(0, sql.status) << sql.err;
  EXPECT_EQ("count(*)\r\n1\r\n", sql.out);
  check = run_tool(CLA_TOOL_CLA, {"check", "ORDERS.DAT"}, "", d.dir());
  EXPECT_EQ(0, check.status) << check.out;

#ifndef _WIN32
  // two files that could be key 1, neither named exactly
  std::rename(d.path("ORDERS.K01").c_str(), d.path("ORDERS.k01").c_str());
  // Once the renames are done the folder holds both ORDERS.K01 and Orders.K01. The copy has key
  // 3's contents, but the refusal expected below speaks of the names alone.
  write_file(d.path("Orders.K01"), read_file(d.path("ORDERS.K03")));
  std::rename(d.path("ORDERS.k01").c_str(), d.path("ORDERS.K01").c_str());
  for (const char *cmd : {"info", "check", "rebuild", "export"}) {
    SCOPED_TRACE(cmd);
    ToolResult r = run_tool(CLA_TOOL_CLA, {cmd, "ORDERS.DAT"}, "", d.dir());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string("cla ") + cmd +
                  ": ORDERS.DAT: key file 1 could be any of ORDERS.K01, Orders.K01 (their names differ only in "
                  "case); keep the one the table's programs use: ERR_OPEN\n",
              r.err);
  }
  str_cla_filedescr pd{};
  // Not even CLA_REPAIR_ALL lets the open pick one of the two candidates: the flag gets past
  // faults in a table, not past doubt about which file belongs to it.
  EXPECT_EQ(ERR_OPEN, cla_open(&pd, o.t.data_path().c_str(), CLA_REPAIR_ALL));
#endif
}
#endif

// ------------------------------------------------------ read-only copies

TEST(ReadOnly, ATableThatCannotBeWrittenIsReadAndEveryChangeRefused) {
  TempDir d;
  DosOrders o(d.dir(), "orders.dat", false);
  // Taken once the fixture has built its keys, so any later difference comes from the SQL
  // statements.
  const auto before = snapshot(d.dir());
  const std::string path = o.t.data_path();
  {
    // Declared before q so that q is destroyed first: the database lets go of its table while
    // writing is still denied, and the snapshot after the block covers the closing too.
    DenyWrites deny;
    Sql q;
    std::string msg;
    ASSERT_EQ(SQLITE_OK, q.exec("CREATE VIRTUAL TABLE o USING cla('" + path + "')", &msg)) << msg;
    EXPECT_EQ("3", q.one("SELECT count(*) FROM o"));
    EXPECT_EQ("JONES", q.one("SELECT name FROM o WHERE num = 2")); // through key 1
    for (const char *change : {"DELETE FROM o", "UPDATE o SET grp = 1", "INSERT INTO o(num) VALUES (7)"}) {
      SCOPED_TRACE(change);
      EXPECT_EQ(SQLITE_READONLY, q.exec(change, &msg));
      // The text in parentheses tells why the table is read-only. Here it is the system's error
      // from the denied open, and further down, where the files could be written, it is the option
      // that asked for it.
      EXPECT_EQ(path + " is open read-only (Permission denied): nothing was changed", msg);
    }
  }
  EXPECT_EQ(before, snapshot(d.dir()));

  // asked for, on files that could be written
  Sql q;
  std::string msg;
  ASSERT_EQ(SQLITE_OK, q.exec("CREATE VIRTUAL TABLE o USING cla('" + path + "', mode=ro)", &msg)) << msg;
  EXPECT_EQ(SQLITE_READONLY, q.exec("DELETE FROM o", &msg));
  EXPECT_EQ(path + " is open read-only (mode=ro): nothing was changed", msg);
  // An unknown mode must fail the CREATE rather than fall back to some access the user did not ask
  // for. The message has to name the accepted spelling.
  EXPECT_EQ(SQLITE_ERROR, q.exec("CREATE VIRTUAL TABLE p USING cla('" + path + "', mode=rx)", &msg));
  EXPECT_NE(std::string::npos, msg.find("mode=ro")) << msg;
  EXPECT_EQ(before, snapshot(d.dir()));
}

#ifndef _WIN32
// A read-only open is the descriptor's own: tables opened meanwhile by
// other threads (or later by this one) get the access they ask for.
TEST(ReadOnly, AReadOnlyOpenLeavesEveryOtherOpenItsAccess) {
  TempDir d;
  DosOrders o(d.dir(), "orders.dat", false);
  const std::string path = o.t.data_path();
  const auto before = snapshot(d.dir());
  // This descriptor stays open until the end of the test, so every writable open below happens
  // while a read-only one on the same file exists.
  str_cla_filedescr ro{};
  ASSERT_EQ(ERR_NONE, cla_open(&ro, path.c_str(), CLA_OPEN_READ_ONLY));
  const std::string rec = order(o.t, 9, "GREEN", 1);
  uint32_t n = 0;
  EXPECT_NE(ERR_NONE, cla_put(&ro, rec.data(), &n));
  EXPECT_EQ(before, snapshot(d.dir()));

  // The reader thread opens the table read-only over and over while the main thread opens it for
  // writing. If the read-only request were kept in state shared by the process, one of the 300
  // writable opens or adds would be likely to meet it and fail.
  std::atomic<bool> stop{false};
  std::string failed;
  std::thread reader([&] {
    while (!stop && failed.empty()) {
      Sql q;
      std::string msg;
      if (q.exec("CREATE VIRTUAL TABLE r USING cla('" + path + "', mode=ro)", &msg) != SQLITE_OK) failed = msg;
    }
  });
  for (int32_t i = 0; i < 300 && failed.empty(); ++i) {
    str_cla_filedescr rw{};
    int16_t err = cla_open(&rw, path.c_str(), 0);
    // Numbers run from 100 to 399, clear of the fixture's 1 to 3, because ORD:BYNUM is unique and
    // a repeated number would fail for a reason that has nothing to do with access.
    const std::string r = order(o.t, 100 + i, "WHITE", 2);
    uint32_t at = 0;
    if (err == ERR_NONE) err = cla_put(&rw, r.data(), &at);
    cla_close(&rw);
    if (err != ERR_NONE) failed = "add " + std::to_string(i) + ": " + std::to_string(err);
  }
  // Must come before join: while no failure is noted, the reader's loop ends only when it sees
  // this flag.
  stop = true;
  reader.join();
  cla_close(&ro);
  EXPECT_EQ("", failed);
}
#endif

#if defined(CLA_TOOL_CLA) && defined(__linux__)
TEST(ReadOnly, CopiesOnAReadOnlyMountAreQueriedAndChangesRefused) {
  TempDir d;
  DosOrders o(d.dir(), "orders.dat", false);
  const auto before = snapshot(d.dir());
  const std::string cla = CLA_TOOL_CLA;
  // A private mount namespace: the folder bound onto itself read-only.
  const std::string script =
      "mount --bind '" + d.dir() + "' '" + d.dir() + "' && mount -o remount,bind,ro '" + d.dir() + "' '" +
      d.dir() + "' || exit 77\n"
      "cd '" + d.dir() + "' || exit 1\n"
      "'" + cla + "' sql orders.dat 'select count(*) from orders' || exit 1\n"
      "'" + cla + "' sql orders.dat 'delete from orders'; echo \"status $?\"\n"
      "'" + cla + "' sql orders.dat 'select count(*) from orders' --read-only || exit 1\n";
  // unshare -m gives the script its own mount namespace, so the read-only mount vanishes with it
  // and the folder is writable again for the rest of the test. The bind comes first and the
  // remount makes it read-only. Where the user may not mount, the script exits 77 or unshare
  // itself complains, and the test is skipped instead of failing.
  ToolResult r = run_tool("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script});
  if (r.status == 77 || r.err.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "cannot mount a file system here: " << r.err;
  EXPECT_EQ(0, r.status) << r.err;
  // The delete is the one command whose failure does not end the script: its status is echoed,
  // giving "status 1" between the two counts. The second count, made with --read-only, still finds
  // 3 rows.
  EXPECT_EQ("count(*)\r\n3\r\nstatus 1\ncount(*)\r\n3\r\n", r.out);
  EXPECT_EQ("cla sql: orders.dat is open read-only (Read-only file system): nothing was changed\n", r.err);
  EXPECT_EQ(before, snapshot(d.dir()));

  // --read-only on a table that could be written
  ToolResult asked = run_tool(CLA_TOOL_CLA, {"sql", "orders.dat", "delete from orders", "--read-only"}, "", d.dir());
  // The folder is writable here, so the refusal can come only from the option, and the reason
  // reads mode=ro instead of a system error.
  EXPECT_EQ(1, asked.status);
  EXPECT_EQ("cla sql: orders.dat is open read-only (mode=ro): nothing was changed\n", asked.err);
  EXPECT_EQ(before, snapshot(d.dir()));
}
#endif

// ------------------------------------------------ a header that is wrong

#ifdef CLA_TOOL_CLA
TEST(HeaderChecks, OneWrongByteIsNamedByCheckAndRebuildKeepsTheEvidence) {
  // Field descriptors start at byte 85, 27 bytes each; foffset is at +17.
  const struct {
    const char *what;
    // An offset in the file. Field 2's foffset is at 85 + 27 + 17 = 129: setting it to 2 puts the
    // 20 bytes of NAME at 2 to 21, over NUM's 0 to 3. Field 3's is at 85 + 54 + 17 = 156: setting
    // it to 200 puts GRP far beyond the 26 bytes of fields.
    long byte;
    uint8_t value;
    const char *finding;
    bool builds; /* whether the engine can build key 3 from it at all */
  } kCases[] = {
      {"a field moved onto another", 85 + 27 + 17, 2, "fields 1 NUM (bytes 0 to 3) and 2 NAME (bytes 2 to 21) overlap",
       true},
      {"a key's field past the record", 85 + 54 + 17, 200,
       "field 3 GRP: bytes 200 to 201 (offset at byte 156) lie past the 26 bytes of a record's fields", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    DosOrders o(d.dir(), "orders.dat", false);
    // The keys were built before this byte is changed, so the key files are sound and the header
    // alone is wrong. That is the evidence a rebuild could destroy.
    TableMaker::poke(o.t.data_path(), c.byte, c.value);
    const auto before = snapshot(d.dir());

    ToolResult check = run_tool(CLA_TOOL_CLA, {"check", "orders.dat"}, "", d.dir());
    EXPECT_EQ(1, check.status);
    EXPECT_NE(std::string::npos, check.out.find("header: damaged; the keys below are judged through it\n  " +
                                                std::string(c.finding) + "\n"))
        << check.out;

    ToolResult refused = run_tool(CLA_TOOL_CLA, {"rebuild", "orders.dat"}, "", d.dir());
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("cla rebuild: orders.dat: the header fails its checks (" + std::string(c.finding) +
                  "): keys rebuilt from it would hold wrong values; nothing was changed (--force rebuilds anyway): "
                  "ERR_FILE_CORRUPTED\n",
              refused.err);
    // Without --force the refusal comes before anything is touched: no key is altered and no .bak
    // appears.
    EXPECT_EQ(before, snapshot(d.dir()));

    ToolResult forced = run_tool(CLA_TOOL_CLA, {"rebuild", "orders.dat", "--force"}, "", d.dir());
    EXPECT_EQ(c.builds ? 0 : 1, forced.status) << forced.err;
    // Key 3 is on GRP. With that field past the record the engine cannot build it, so only keys 1
    // and 2 are expected to be replaced and the command as a whole exits 1.
    for (int k = 1; k <= (c.builds ? 3 : 2); ++k) {
      const std::string key = "orders.k0" + std::to_string(k);
      EXPECT_NE(std::string::npos, forced.out.find("; the old file is kept as " + key + ".bak\n")) << forced.out;
      for (const auto &f : before)
        if (f.first == key) {
          // The .bak must hold the key file byte for byte as it was before the forced rebuild,
          // which is why the contents come from the snapshot.
          EXPECT_EQ(f.second, read_file(d.path(key + ".bak"))) << key;
        }
    }
    if (!c.builds) { // refused by the engine itself: the old file stays, with no copy
      // The sorted snapshot is orders.dat, orders.k01, orders.k02, orders.k03, so index 3 is key
      // 3's file.
      EXPECT_EQ(before[3], std::make_pair(std::string("orders.k03"), read_file(d.path("orders.k03"))));
      EXPECT_FALSE(file_exists(d.path("orders.k03.bak")));
    }
  }
}
#endif

// --------------------------------------------------------- memo fields

#ifdef CLA_TOOL_CLA
TEST(Memo, EveryCommandSaysThereIsAMemoAndThatItsContentsAreNotRead) {
  TempDir d;
  TableMaker t(d.dir(), "notes.dat");
  // memnam is a fixed field of 12 bytes, padded with blanks and without a terminating NUL. The
  // commands are expected to print it trimmed, as NOTES.
  t.field("N", CLA_TYPE_LONG, 4).key("BYN", {1}, 0).attr(CLA_FILE_MEMO).header([](str_cla_hdr_file &h) {
    std::memcpy(h.memnam, "NOTES       ", 12);
    h.memolen = 1000;
    h.memowid = 50;
  });
  t.skip_keyfile(1).record(t.blank()).write();
  // TableMaker was told to skip the key file, so it is built here. Otherwise the commands below
  // would also have a missing key to report.
  ASSERT_EQ(0, run_tool(CLA_TOOL_CLA, {"rebuild", "notes.dat"}, "", d.dir()).status);

  ToolResult info = run_tool(CLA_TOOL_CLA, {"info", "notes.dat"}, "", d.dir());
  EXPECT_EQ(0, info.status);
  EXPECT_NE(std::string::npos, info.out.find("Memo      yes, notes.mem\n"
                                             "          NOTES, length 1000, width 50; its contents are not read\n"))
      << info.out;
  ToolResult json = run_tool(CLA_TOOL_CLA, {"info", "notes.dat", "--json"}, "", d.dir());
  EXPECT_NE(std::string::npos,
            json.out.find(R"("memo_file": {"path": "notes.mem", "present": true, "name": "NOTES", "length": 1000, )"
                          R"("width": 50, "contents_read": false})"))
      << json.out;
  // Position 0 is required, not just presence: the memo note has to come before the CREATE TABLE
  // statement.
  ToolResult schema = run_tool(CLA_TOOL_CLA, {"schema", "notes.dat"}, "", d.dir());
  EXPECT_EQ(0u, schema.out.find("-- memo NOTES, length 1000, width 50: not a column, its contents are not read\n"
                                "CREATE TABLE"))
      << schema.out;

  const std::string warning = "warning: notes.dat has a memo (NOTES, length 1000, width 50) in notes.mem: memo "
                              "contents are not read by this version; every other field is\n";
  for (const auto &args : {std::vector<std::string>{"export", "notes.dat"},
                           {"export", "notes.dat", "-f", "sqlite", "-o", "n.db"},
                           {"sql", "notes.dat", "select count(*) from notes"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    ToolResult r = run_tool(CLA_TOOL_CLA, args, "", d.dir());
    EXPECT_EQ(0, r.status);
    // The whole of the error output is compared, so a second copy of the warning or any other
    // message fails the test.
    EXPECT_EQ("cla " + args[0] + ": " + warning, r.err); // once
  }
}
#endif

#ifdef CLA_TOOL_CLA
TEST(HeaderChecks, ABrokenHeaderIsNamedDumpedAndRepairedFromASoundCopyOrLeftAsItWas) {
  TempDir d;
  DosOrders o(d.dir(), "orders.dat", false);
  ASSERT_TRUE(std::filesystem::create_directory(d.path("good")));
  // The good copy is the header area alone. A repair takes the layout from it and none of its
  // records, so it need not hold any.
  write_file(d.path("good/orders.dat"), read_file(o.t.data_path()).substr(0, o.t.header_area().size())); // no records
  const std::string sound = read_file(o.t.data_path());
  // A record is 31 bytes: 26 of fields and 5 before them. Zeroing this byte makes the length 0,
  // which leaves no way to find a record, so info must refuse while info --raw still prints the
  // stored values.
  TableMaker::poke(o.t.data_path(), 19, 0); // reclen 0 (it was 31)
  const std::string finding = "record length 0 at byte 19; a record needs at least 6 bytes";

  ToolResult info = run_tool(CLA_TOOL_CLA, {"info", "orders.dat"}, "", d.dir());
  EXPECT_EQ(1, info.status);
  EXPECT_EQ("cla info: orders.dat: the header is damaged: " + finding +
                "; 'cla info --raw' shows what it holds: ERR_FILE_CORRUPTED\n",
            info.err);
  ToolResult raw = run_tool(CLA_TOOL_CLA, {"info", "orders.dat", "--raw"}, "", d.dir());
  EXPECT_EQ(0, raw.status) << raw.err;
  EXPECT_NE(std::string::npos, raw.out.find("     19  reclen     0\n")) << raw.out;
  EXPECT_NE(std::string::npos, raw.out.find("     1     85     1  \"ORD:NUM")) << raw.out;
  EXPECT_NE(std::string::npos, raw.out.find("Checks\n  " + finding + "\n")) << raw.out;

  // Every refusal leaves the table as it was and makes no backup.
  const auto damaged = snapshot(d.dir());
  // The unsuitable sources live in a folder of their own, so the snapshots of the damaged table's
  // folder stay comparable.
  TempDir other;
  TableMaker wide(other.dir(), "wide.dat");
  // NAME is one byte longer than in orders.dat, so a record takes 32 bytes instead of 31. The
  // three records there fill 93 bytes, which 32 does not divide, and that is how the wrong layout
  // is noticed.
  wide.field("ORD:NUM", CLA_TYPE_LONG, 4).field("ORD:NAME", CLA_TYPE_STRING, 21).field("ORD:GRP", CLA_TYPE_SHORT, 2);
  wide.key("ORD:BYNUM", {1}, 0).key("ORD:BYNAME", {2}, KEY_DUPSW | KEY_UPRSW).key("ORD:BYGRP", {3}, KEY_DUPSW);
  wide.write();
  write_file(other.path("broken.dat"), read_file(o.t.data_path()));
  // Status 2 goes with a command line that cannot be right, such as no source or the table itself
  // as source. Status 1 goes with a source that was read and found unfit.
  const struct {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *says;
  } kRefused[] = {
      {"no --from", {}, 2, "give the sound table to take the layout from: --from GOOD.dat"},
      {"from itself", {"--from", "orders.dat"}, 2, "is orders.dat itself"},
      {"from a damaged table", {"--from", other.path("broken.dat")}, 1, "is no sound table to take a layout from"},
      {"another layout", {"--from", wide.data_path()}, 1, "are not whole records of 32 bytes"},
  };
  for (const auto &c : kRefused) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"repair-header", "orders.dat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = run_tool(CLA_TOOL_CLA, args, "", d.dir());
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_TRUE(damaged == snapshot(d.dir()));
  }
  {
    SCOPED_TRACE("free chain values that do not fit");
    // 200 deleted records cannot exist in a table of 3, nor can a chain that starts at 0 hold
    // them. The damaged table's own chain values are checked as well as the layout.
    TableMaker::poke(o.t.data_path(), 9, 200); // numdels
    ToolResult r = run_tool(CLA_TOOL_CLA, {"repair-header", "orders.dat", "--from", "good/orders.dat"}, "", d.dir());
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("(numdels 200 at byte 9, freerec 0 at byte 33) do not fit its 3 records"))
        << r.err;
    // Puts back the value from before this block, so the folder can be compared with damaged again
    // and the later steps start from the same state.
    TableMaker::poke(o.t.data_path(), 9, 0);
    EXPECT_TRUE(damaged == snapshot(d.dir()));
  }
  // The writes fail: the backup's (nothing written, no backup left), then
  // the header's (the old bytes put back; the backup stays as a copy).
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth == 1 ? "the backup cannot be written" : "the header cannot be written");
    int status;
    {
      // The fault is set in this process, so the command is called through run_cla rather than
      // started as a separate program. The inner scope ends the fault before the snapshot reads
      // the files.
      FaultIo io(FaultIo::kWrite, nth, FaultIo::kShort); // all but the last byte written
      status = cla::run_cla({"repair-header", o.t.data_path(), "--from", d.path("good/orders.dat")});
    }
    EXPECT_EQ(1, status);
    auto now = snapshot(d.dir());
    // When the second write fails the backup already exists, so the folder has one file more. The
    // sorted names begin good, orders.dat, orders.dat.hdr.bak, which makes it index 2. With that
    // entry taken out, the rest must equal the damaged state, proving that the old header bytes
    // were put back.
    if (nth == 2) {
      ASSERT_EQ(damaged.size() + 1, now.size());
      ASSERT_EQ("orders.dat.hdr.bak", now[2].first);
      now.erase(now.begin() + 2);
      std::remove(d.path("orders.dat.hdr.bak").c_str());
    }
    EXPECT_TRUE(damaged == now);
  }

  ToolResult fixed = run_tool(CLA_TOOL_CLA, {"repair-header", "orders.dat", "--from", "good/orders.dat"}, "", d.dir());
  EXPECT_EQ(0, fixed.status) << fixed.err;
  EXPECT_EQ("orders.dat: header area of " + std::to_string(o.t.header_area().size()) +
                " bytes taken from good/orders.dat, 3 record slots of 31 bytes; the old one is kept as "
                "orders.dat.hdr.bak\nRun 'cla check orders.dat' to check the key files against it.\n",
            fixed.out);
  // The good header came from this very table, so the repaired file must match the original in
  // every byte, records included.
  EXPECT_EQ(sound, read_file(o.t.data_path()));
  // Index 1 is orders.dat, as the folder good sorts before it. The backup holds just the header
  // area with its damage, not the whole file.
  EXPECT_TRUE(damaged[1].second.substr(0, o.t.header_area().size()) == read_file(d.path("orders.dat.hdr.bak")));
  EXPECT_EQ(0, run_tool(CLA_TOOL_CLA, {"check", "orders.dat"}, "", d.dir()).status);
}
#endif

// ------------------------------------------------ loads into other databases

#ifdef CLA_TOOL_CLA
TEST(ExportDialects, RowsThatBreakAUniqueKeyGetAPlainIndexAndNulBytesAreDroppedForPostgres) {
  TempDir d;
  TableMaker t(d.dir(), "orders.dat");
  t.field("NUM", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 6).key("BYNUM", {1}, 0).key("BYNAME", {2}, 0);
  // Pads the name with blanks to the field's 6 bytes. A longer name would make 6 - name.size()
  // wrap around, so callers must keep within 6.
  auto rec = [&](int32_t n, const std::string &name) {
    std::string r = t.blank();
    t.set_long(r, 1, n);
    t.set_raw(r, 2, name + std::string(6 - name.size(), ' '));
    return r;
  };
  std::string gone = rec(1, "OLD");
  gone[0] = static_cast<char>(REC_DELETED); // a deleted record that shares its number with record 2
  // The length 3 is given because a string made from the bare literal would end at the NUL and
  // hold just "A". The deleted record and this one both have NUM 1, which breaks the unique key as
  // soon as deleted records are exported.
  t.record(gone).record(rec(1, std::string("A\0B", 3))).record(rec(2, "C"));
  t.chain_free({1});
  t.write();

  const std::string plain = "key orders_BYNUM: records share a value of this unique key; its index is not unique\n";
  for (const auto &args : {std::vector<std::string>{"-f", "sql", "--dialect", "postgres"}, {"-f", "pgcopy"},
                           {"-f", "sql", "--dialect", "mysql"}, {"-f", "sql", "--dialect", "sqlite"}}) {
    // pgcopy takes no --dialect and has only two arguments, so it counts as postgres here. The
    // other argument lists carry the dialect in their fourth place.
    const std::string dialect = args.size() > 3 ? args[3] : "postgres";
    SCOPED_TRACE(args[1] + " " + dialect);
    std::vector<std::string> all{"export", "orders.dat", "--include-deleted"};
    all.insert(all.end(), args.begin(), args.end());
    ToolResult r = run_tool(CLA_TOOL_CLA, all, "", d.dir());
    EXPECT_EQ(0, r.status) << r.err;
    const bool pg = dialect == "postgres";
    EXPECT_EQ("cla export: warning: " + plain +
                  (pg ? "cla export: warning: 1 NUL byte(s) dropped from text, which PostgreSQL cannot store; the "
                        "first in record 2, field NAME (--strict fails instead)\n"
                      : ""),
              r.err);
    const char q = dialect == "mysql" ? '`' : '"';
    const std::string ix = std::string("INDEX ") + q + "orders_BYNUM" + q;
    EXPECT_NE(std::string::npos, r.out.find("CREATE " + ix)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("CREATE UNIQUE " + ix)) << r.out;
    // The names OLD, A-NUL-B and C differ, also after the NUL is dropped, so this key keeps its
    // unique index. Only the key whose values really repeat is weakened.
    EXPECT_NE(std::string::npos, r.out.find(std::string("CREATE UNIQUE INDEX ") + q + "orders_BYNAME" + q)) << r.out;
    if (pg) {
      EXPECT_EQ(std::string::npos, r.out.find('\0')) << "a NUL byte left for PostgreSQL";
    }
    if (dialect == "sqlite") { // the statements load as they are
      sqlite3 *db = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
      char *msg = nullptr;
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, r.out.c_str(), nullptr, nullptr, &msg)) << (msg ? msg : "");
      sqlite3_free(msg);
      sqlite3_close(db);
    }
  }
  // The first unique key is the primary key where the rows allow it: not
  // above (deleted records share its values), here without them.
  const struct {
    std::vector<std::string> args;
    // With --include-deleted the repeated NUM rules a primary key out. Without it the live records
    // have 1 and 2, so PostgreSQL and MySQL get one. For sqlite, and with --no-primary-key, none
    // is expected even though the rows would allow it.
    const char *pk; /* nullptr: none */
  } kKeys[] = {
      {{"-f", "sql", "--dialect", "postgres", "--include-deleted"}, nullptr},
      {{"-f", "sql", "--dialect", "postgres"}, "ALTER TABLE \"orders\" ADD PRIMARY KEY (\"NUM\");\n"},
      {{"-f", "pgcopy"}, "ALTER TABLE \"orders\" ADD PRIMARY KEY (\"NUM\");\n"},
      {{"-f", "sql", "--dialect", "mysql"}, "ALTER TABLE `orders` ADD PRIMARY KEY (`NUM`);\n"},
      {{"-f", "sql", "--dialect", "sqlite"}, nullptr},
      {{"-f", "sql", "--dialect", "postgres", "--no-primary-key"}, nullptr},
  };
  for (const auto &c : kKeys) {
    std::vector<std::string> all{"export", "orders.dat"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(all.back());
    ToolResult r = run_tool(CLA_TOOL_CLA, all, "", d.dir());
    EXPECT_EQ(0, r.status) << r.err;
    if (c.pk) {
      EXPECT_NE(std::string::npos, r.out.find(c.pk)) << r.out;
      // A primary key brings its own index, so a separate one on the same column would be a
      // duplicate. Both quoting styles are looked for, since the loop covers MySQL too.
      EXPECT_EQ(std::string::npos, r.out.find("INDEX \"orders_BYNUM\"")) << "the key's index is the primary key's";
      EXPECT_EQ(std::string::npos, r.out.find("INDEX `orders_BYNUM`"));
    } else {
      EXPECT_EQ(std::string::npos, r.out.find("PRIMARY KEY")) << r.out;
    }
    EXPECT_EQ(std::string::npos, r.out.find("NOT NULL"));
  }

  // The same NUL byte that only gave a warning above now stops the export, and no partial o.sql
  // may be left behind.
  ToolResult strict =
      run_tool(CLA_TOOL_CLA, {"export", "orders.dat", "-f", "pgcopy", "--strict", "-o", "o.sql"}, "", d.dir());
  EXPECT_EQ(1, strict.status);
  EXPECT_EQ("cla export: record 2, field NAME: the text holds a NUL byte, which PostgreSQL cannot store (--strict)\n",
            strict.err);
  EXPECT_FALSE(file_exists(d.path("o.sql")));
}
#endif

#ifdef CLA_TOOL_CLA
TEST(ExportDialects, PlainNamesAreLowerCaseUnquotedWhereAllowedWithArraysAsName_N) {
  TempDir d;
  TableMaker t(d.dir(), "Sales-2024.DAT");
  // MONTHLY is 6 bytes long and is described as an array of 3 elements of 2 bytes, which becomes
  // the columns monthly_1 to monthly_3. ORDER is a reserved word in SQL, so it must stay quoted
  // even among plain names, and the hyphens in the file name and in NAME-1 become underscores.
  t.field("S:ORDER", CLA_TYPE_LONG, 4)
      .field("S:MONTHLY", CLA_TYPE_SHORT, 6, 0, 0, 1)
      .field("S:NAME-1", CLA_TYPE_STRING, 4)
      .key("S:BYORDER", {1}, 0)
      .array(1, {{3, 2}}, 2);
  std::string r = t.blank();
  t.set_long(r, 1, 7);
  t.record(r).write();
  ToolResult pg = run_tool(CLA_TOOL_CLA, {"export", "Sales-2024.DAT", "-f", "sql", "--dialect", "postgres", "--names",
                                          "plain"},
                           "", d.dir());
  EXPECT_EQ(0, pg.status) << pg.err;
  EXPECT_NE(std::string::npos, without_layout(pg.out).find("CREATE TABLE sales_2024 (\n  \"order\" integer,\n  monthly_1 smallint,\n"
                                           "  monthly_2 smallint,\n  monthly_3 smallint,\n  name_1 varchar(4)\n);\n"))
      << pg.out;
  EXPECT_NE(std::string::npos, pg.out.find("ALTER TABLE sales_2024 ADD PRIMARY KEY (\"order\");\n")) << pg.out;
  ToolResult schema = run_tool(CLA_TOOL_CLA, {"schema", "Sales-2024.DAT", "--names", "plain"}, "", d.dir());
  EXPECT_NE(std::string::npos, without_layout(schema.out).find("CREATE UNIQUE INDEX sales_2024_byorder ON sales_2024 (\"order\");"))
      << schema.out;
  // Without --names the stored forms are used: the field names keep their upper case, array
  // elements are written as MONTHLY[1], and the table name keeps its hyphen, so all of them need
  // quotes.
  ToolResult stored = run_tool(CLA_TOOL_CLA, {"schema", "Sales-2024.DAT"}, "", d.dir());
  EXPECT_NE(std::string::npos, without_layout(stored.out).find("CREATE TABLE \"sales-2024\" (\n  \"ORDER\" INTEGER,\n  \"MONTHLY[1]\""))
      << stored.out;
  ToolResult bad = run_tool(CLA_TOOL_CLA, {"export", "Sales-2024.DAT", "--names", "odd"}, "", d.dir());
  // A bad option value is a usage error, status 2, told apart from the 1 that other tests here
  // expect when a table is at fault.
  EXPECT_EQ(2, bad.status);
  EXPECT_EQ("cla export: --names is plain or stored, not 'odd' (see 'cla export --help')\n", bad.err);
}
#endif
