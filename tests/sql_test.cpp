// The "cla" SQLite module over live tables: every field type read back as
// the test wrote it, plans that use the keys giving the rows a native
// SQLite table gives, writes keeping every key file in step, refused
// values and unique violations leaving the files as they were; then the
// same through the real sqlite3 shell, Python's sqlite3 and cla sql.
#include "cla_io.h"
#include "cla_sql.h"
#include "codepage.h"
#include "field_value.h"
#include "family_check.h"
#include "run_tool.h"
#include "table_maker.h"
#include "table.h"
#include "tempdir.h"
#include "test_scale.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fields of the fixture, and their SQL declarations in the mirror table.
//   1 ID LONG (key 1, unique)      2 NAME STRING 12 (key 2, duplicates, no case)
//   3 CODE PICT 6                  4 PRICE REAL
//   5 FLAG BYTE                    6 QTY SHORT (key 3: QTY, ID)
//   7 RAW GROUP 3 (no members)     8 AMOUNT DECIMAL 4 bytes, 2 places
//   9 DAY LONG @D (key 4)         10 AT LONG @T
//  11 HIST SHORT[3]
const char kMirror[] =
    "CREATE TABLE m(ID INTEGER DEFAULT 0, NAME TEXT DEFAULT '', CODE TEXT DEFAULT '', PRICE REAL DEFAULT 0.0, "
    "FLAG INTEGER DEFAULT 0, QTY INTEGER DEFAULT 0, RAW BLOB DEFAULT x'000000', AMOUNT DECIMAL(7,2) DEFAULT 0, "
    "DAY TEXT, AT TEXT, \"HIST[1]\" INTEGER DEFAULT 0, \"HIST[2]\" INTEGER DEFAULT 0, \"HIST[3]\" INTEGER DEFAULT 0)";
// (The format has no NULL: a field not given holds its empty value.)
constexpr uint32_t kRows = 300;

// The last argument of DAY and AT is the number of the picture added above, 1 for @D1 and 2 for
// @T4, and HIST names array 1 in the place before it. These calls therefore have to agree in order
// and number. Field numbers count from 1 in the order of the calls below, and the keys, record_of
// and the mirror table all use that order.
TableMaker every_type(const std::string &dir) {
  TableMaker t(dir, "items.dat");
  t.picture("@D1").picture("@T4").array(1, {{3, 6}}, 2);
  t.field("IT:ID", CLA_TYPE_LONG, 4)
      .field("IT:NAME", CLA_TYPE_STRING, 12)
      .field("IT:CODE", CLA_TYPE_PICT, 6)
      .field("IT:PRICE", CLA_TYPE_REAL, 8)
      .field("IT:FLAG", CLA_TYPE_BYTE, 1)
      .field("IT:QTY", CLA_TYPE_SHORT, 2)
      .field("IT:RAW", CLA_TYPE_GROUP, 3)
      .field("IT:AMOUNT", CLA_TYPE_DECIMAL, 4, 7, 2)
      .field("IT:DAY", CLA_TYPE_LONG, 4, 0, 0, 0, 1)
      .field("IT:AT", CLA_TYPE_LONG, 4, 0, 0, 0, 2)
      .field("IT:HIST", CLA_TYPE_SHORT, 6, 0, 0, 1)
      .key("IT:BYID", {1}, 0)
      .key("IT:BYNAME", {2}, KEY_DUPSW | KEY_UPRSW)
      .key("IT:BYQTY", {6, 1}, KEY_DUPSW)
      .key("IT:BYDAY", {9}, KEY_DUPSW)
      .key("IT:BYPRICE", {4}, KEY_DUPSW)
      .attr(CLA_FILE_RECLAIM);
  return t;
}

// The umlauts are single cp437 bytes, 0x84 and 0x8E. The literals are split after the escape
// because a hex escape takes every hex digit that follows, and the d and c of "dchen" would be
// swallowed. Three spellings of alpha and two of the umlaut word put entries into the key that
// differ only in case, and the empty name and the double space inside "gamma  x" cover padding.
const char *const kNames[] = {"alpha", "Alpha", "ALPHA", "beta", "m\x84" "dchen", "M\x8E" "DCHEN", "gamma  x", "", "zeta"};
// The same nine names in the same order as UTF-8, which is what SQLite hands back. row_of picks
// from both lists with one index, so an entry added to one needs its partner at the same place in
// the other.
const char *const kNamesUtf8[] = {"alpha", "Alpha", "ALPHA", "beta", "m\xC3\xA4" "dchen", "M\xC3\x84" "DCHEN", "gamma  x", "", "zeta"};

// Packed decimal of 4 bytes: sign nibble, 7 digits.
std::string pack(int64_t cents) {
  // Digits fill from the right: nibble 7 is the low half of byte 3, nibble 1 the low half of byte
  // 0, and nibble 0 is kept for the sign. For -4508 the loop places 8, 0, 5, 4 and then zeros,
  // giving 00 00 45 08, and the sign turns the first byte into 10. Only seven digits are taken, so
  // anything above 9999999 loses its leading digits.
  std::string b(4, '\0');
  uint64_t v = static_cast<uint64_t>(cents < 0 ? -cents : cents);
  for (int nib = 7; nib >= 1; --nib, v /= 10) {
    const uint8_t d = static_cast<uint8_t>(v % 10);
    b[static_cast<size_t>(nib / 2)] = static_cast<char>(b[static_cast<size_t>(nib / 2)] | ((nib & 1) ? d : d << 4));
  }
  if (cents < 0) b[0] = static_cast<char>(b[0] | 0x10);
  return b;
}

// The values of one record as the test knows them, independent of both the record's bytes and
// SQLite. The name is held twice, in cp437 for the file and in UTF-8 for comparison, and the
// amount as whole cents so that no rounding enters before it is packed. A day or at of 0 means no
// value and reads as NULL.
struct Row {
  int32_t id, day, at;
  std::string name, name_utf8, code;
  double price;
  uint8_t flag;
  int16_t qty, hist[3];
  std::string raw;
  int64_t cents;
};

// Everything follows from the record number alone, so a test can work out what record i must hold.
// Record 4, for example, has ID 988, the lower-case umlaut name, price -9, QTY 1, -4508 cents,
// 2024-01-05, 00:04:00.00 and HIST 4, -8, 12. IDs fall from 997 to 100 in steps of 3 as record
// numbers rise, so walking the ID key gives a different order from a scan.
Row row_of(uint32_t i) {
  Row r;
  r.id = 1000 - static_cast<int32_t>(i) * 3;
  r.name = kNames[i % 9];
  r.name_utf8 = kNamesUtf8[i % 9];
  r.code = "C" + std::to_string(i % 10);
  r.price = i * 0.25 - 10;
  // Wraps above 255, so record 300 holds 44; the mirror binds the wrapped value too and the two
  // still agree.
  r.flag = static_cast<uint8_t>(i);
  r.qty = static_cast<int16_t>(i % 7) - 3;
  // The braces build the string from three characters, so the zero in the middle stays part of it;
  // built from a C string it would end there.
  r.raw = std::string{static_cast<char>(i), 0, static_cast<char>(0xFF)};
  r.cents = static_cast<int64_t>(i) * 123 - 5000;
  uint32_t day = 0;
  const str_cla_date jan1{2024, 1, 1};
  cla_date_encode(&jan1, &day);
  // Every tenth record has neither date nor time. The others count on from 2024-01-01, so record 1
  // has 2024-01-02.
  r.day = i % 10 == 0 ? 0 : static_cast<int32_t>(day + i);
  // Times count hundredths of a second from 1, which leaves 0 free for no time. 6000 of them make
  // a minute, so record i stands at i minutes past midnight.
  r.at = i % 10 == 0 ? 0 : static_cast<int32_t>(1 + i * 6000);
  for (int k = 0; k < 3; ++k) r.hist[k] = static_cast<int16_t>((k + 1) * static_cast<int>(i) * (k == 1 ? -1 : 1));
  return r;
}

// Lays a Row out as the bytes of a record, using the field numbers of every_type. The text goes in
// from name, the cp437 form; name_utf8 is for the SQLite side only.
std::string record_of(const TableMaker &t, const Row &r) {
  std::string rec = t.blank();
  t.set_long(rec, 1, r.id);
  t.set_text(rec, 2, r.name);
  t.set_text(rec, 3, r.code);
  t.set_real(rec, 4, r.price);
  t.set_byte(rec, 5, r.flag);
  t.set_short(rec, 6, r.qty);
  t.set_raw(rec, 7, r.raw);
  t.set_raw(rec, 8, pack(r.cents));
  t.set_long(rec, 9, r.day);
  t.set_long(rec, 10, r.at);
  std::string h(6, '\0');
  std::memcpy(h.data(), r.hist, 6);
  t.set_raw(rec, 11, h);
  return rec;
}

// An in-memory connection with the cla module registered on it. Tests that need the module to look
// at the files afresh, after one was removed or cut short, make a second Db rather than go on with
// the fixture's.
struct Db {
  sqlite3 *db = nullptr;
  Db() {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    EXPECT_EQ(SQLITE_OK, clasql::register_module(db));
  }
  // sqlite3_close refuses while a prepared statement is still open, so whoever prepares one on db
  // has to finalize it before the Db goes out of scope.
  ~Db() { sqlite3_close(db); }
  // SQLITE_OK or the error; `err` gets the message.
  int exec(const std::string &sql, std::string *err = nullptr) {
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    if (err) *err = msg ? msg : "";
    // A caller that passes no err expects success, so a failure is reported here, though the test
    // goes on. A caller that passes err is left to judge the return code and the message itself.
    if (rc != SQLITE_OK && !err) ADD_FAILURE() << sql << ": " << (msg ? msg : "?");
    sqlite3_free(msg);
    return rc;
  }
  // Every row as one line of quote()d values.
  std::vector<std::string> rows(const std::string &sql) {
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += "|";
        switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: line += "NULL"; break;
        case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: {
          char b[40];
          // Seventeen digits tell any two doubles apart, so comparing lines compares values
          // exactly. It also means expected strings carry the binary rounding: -45.08 appears as
          // -45.079999999999998.
          std::snprintf(b, sizeof b, "%.17g", sqlite3_column_double(st, i));
          line += b;
          break;
        }
        case SQLITE_BLOB: {
          const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(st, i));
          char b[4];
          line += "x'";
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) std::snprintf(b, sizeof b, "%02X", p[k]), line += b;
          line += "'";
          break;
        }
        default: line += std::string("'") + reinterpret_cast<const char *>(sqlite3_column_text(st, i)) + "'";
        }
      }
      out.push_back(line);
    }
    // A query can fail after it has given some rows. Those are still returned, but the failure is
    // recorded here, so a pass that stops early is not taken for a short result.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return out;
  }
  // The text of the plan sits inside quotes after the numeric columns of each line, so callers
  // search the result for a piece of it instead of comparing the whole.
  std::string plan(const std::string &sql) {
    std::string s;
    for (const auto &r : rows("EXPLAIN QUERY PLAN " + sql)) s += r + "\n";
    return s;
  }
};

// The parameters are bound by position, and i has to step through them in the column order of the
// INSERT in Fixture, record number first. SQLITE_TRANSIENT makes SQLite copy the text and blob
// values, which is needed because the local buffers here and the temporary Row of the caller are
// gone before the statement is stepped.
void bind_row(sqlite3_stmt *st, uint32_t recno, const Row &r) {
  int i = 1;
  sqlite3_bind_int64(st, i++, recno);
  sqlite3_bind_int64(st, i++, r.id);
  sqlite3_bind_text(st, i++, r.name_utf8.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, i++, r.code.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, i++, r.price);
  sqlite3_bind_int64(st, i++, r.flag);
  sqlite3_bind_int64(st, i++, r.qty);
  sqlite3_bind_blob(st, i++, r.raw.data(), 3, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, i++, static_cast<double>(r.cents) / 100);
  std::string day, at;
  // Turns the stored day number back into the ISO text the module is expected to give, with NULL
  // for 0.
  if (r.day) {
    str_cla_date dd{};
    cla_date_decode(&dd, static_cast<uint32_t>(r.day));
    char b[48];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", dd.year, dd.month, dd.day);
    sqlite3_bind_text(st, i++, b, -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, i++);
  }
  if (r.at) {
    // Takes the 1 off first, then splits hundredths into hours, minutes, seconds and rest. Record
    // 4 stores 24001: 24000 / 6000 is 4 minutes and the other parts are 0, giving 00:04:00.00.
    const int32_t h = (r.at - 1) / 360000, m = (r.at - 1) / 6000 % 60, s = (r.at - 1) / 100 % 60, c = (r.at - 1) % 100;
    char b[48];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%02d", h, m, s, c);
    sqlite3_bind_text(st, i++, b, -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, i++);
  }
  for (int k = 0; k < 3; ++k) sqlite3_bind_int64(st, i++, r.hist[k]);
}

// The fixture written through the engine (so the keys hold the records),
// some records deleted, and a native table m holding the same rows with
// rowid = record number, as the test expects them to read.
struct Fixture {
  // The order of these members matters. t is built from the directory of d, and since destruction
  // runs backwards, db closes its connection before the directory object goes away.
  TempDir d;
  TableMaker t = every_type(d.dir());
  Db db;
  std::vector<uint32_t> deleted{5, 50, 120, 121};

  Fixture() {
    t.write();
    str_cla_filedescr pd{};
    EXPECT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
    // The records go in before any is deleted. The table reuses deleted slots, so deleting along
    // the way would let a later record land in an old slot, and the rule that record i holds
    // row_of(i), checked by the EXPECT_EQ on r, would no longer hold.
    for (uint32_t i = 1; i <= kRows; ++i) {
      uint32_t r = 0;
      std::string rec = record_of(t, row_of(i));
      EXPECT_EQ(ERR_NONE, cla_put(&pd, rec.data(), &r));
      EXPECT_EQ(i, r);
    }
    for (uint32_t r : deleted) EXPECT_EQ(ERR_NONE, cla_delete(&pd, r));
    cla_close(&pd);
    // Made only after cla_close, so the module first meets the table in its final state.
    db.exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')");
    db.exec(kMirror);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db.db, "INSERT INTO m(rowid, ID, NAME, CODE, PRICE, FLAG, QTY, RAW, AMOUNT, DAY, AT, \"HIST[1]\", \"HIST[2]\", \"HIST[3]\") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &st, nullptr);
    for (uint32_t i = 1; i <= kRows; ++i) {
      // Leaves a gap at the deleted rowids; as the others are inserted with an explicit rowid,
      // they keep their record numbers.
      if (std::count(deleted.begin(), deleted.end(), i)) continue;
      bind_row(st, i, row_of(i));
      EXPECT_EQ(SQLITE_DONE, sqlite3_step(st));
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }

  // The query over t and over m gives the same rows (in order when it
  // orders them, else as sets).
  void same(const std::string &q, bool ordered) {
    SCOPED_TRACE(q);
    std::string qm = q;
    // Rewrites the table name where it stands alone between spaces, and the line below handles a
    // query that ends in it. A query passed here has to write the table as a separate word: "t.ID"
    // or "t," would stay and both sides would read the virtual table.
    for (size_t p; (p = qm.find(" t ")) != std::string::npos;) qm.replace(p, 3, " m ");
    if (qm.size() >= 2 && qm.compare(qm.size() - 2, 2, " t") == 0) qm.back() = 'm';
    auto a = db.rows(q), b = db.rows(qm);
    if (!ordered) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    EXPECT_EQ(a, b);
  }
};

// Counts reads per handle, so a test can tell key files from the data file.
std::map<int, long> g_reads;
// Passes the read on unchanged, so a test under counting sees the same data as one without it.
int counting_read(int h, uint32_t off, void *buf, unsigned n, unsigned *got) {
  ++g_reads[h];
  return io_host()->read_at(h, off, buf, n, got);
}
// A copy of the host's methods with only the read replaced; every other operation goes straight to
// the host.
const io_methods kCounting = [] {
  io_methods m = *io_host();
  m.read_at = counting_read;
  return m;
}();

// The data file and the five key files of every_type. A key added to that layout must be added
// here too, or snapshot would not notice changes to its file.
std::vector<std::string> table_files(const TableMaker &t) {
  return {t.data_path(), t.key_path(1), t.key_path(2), t.key_path(3), t.key_path(4), t.key_path(5)};
}

// Holds whole file contents by path, so comparing two snapshots catches a single changed byte in
// any of the files and the failure shows which one.
std::map<std::string, std::string> snapshot(const TableMaker &t) {
  std::map<std::string, std::string> s;
  for (const auto &f : table_files(t)) s[f] = read_file(f);
  return s;
}

// The table is sound and every live record is found through every key by
// its own (value, record number) pair.
void expect_sound(const TableMaker &t) {
  // Opens the table through a descriptor of its own, so what is checked is what reached the files
  // and not what a connection remembers. The ASSERT below leaves only this helper; the calling
  // test goes on after it.
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
  std::string why;
  EXPECT_EQ(ERR_NONE, check_data_file(&pd, &why)) << why;
  std::vector<std::string> bad;
  EXPECT_EQ(0, verify_keys(&pd, &bad)) << (bad.empty() ? "" : bad[0]);
  EXPECT_EQ(0, keycheck_pass(&pd, &bad, true)) << (bad.empty() ? "" : bad[0]);
  cla_close(&pd);
}

} // namespace

// Text is handed out where it lies only when every byte is its own UTF-8,
// whatever byte breaks that and wherever it lies (the check goes eight
// bytes at a time), and the padding that is cut is exactly the trailing
// run of blanks and zero bytes.
TEST(SqlModule, TextIsUsedInPlaceOnlyWhenItIsItsOwnUtf8AndLosesOnlyItsPadding) {
  for (const char *name : {"cp437", "cp1252", "cp850"}) {
    SCOPED_TRACE(name);
    cla::CodePage cp(name);
    for (unsigned b = 0; b < 256; ++b)
      for (size_t at : {0, 5, 7, 8, 15, 16}) {
        std::string text(17, 'a');
        text[at] = static_cast<char>(b);
        const auto *p = reinterpret_cast<const uint8_t *>(text.data());
        EXPECT_EQ(cp.decode(p, text.size()) == text, cp.plain(p, text.size())) << "byte " << b << " at " << at;
      }
  }
  cla::CodePage cp("cp437");
  cla::FieldInfo f;
  f.type = CLA_TYPE_STRING;
#define BYTES(s) std::string(s, sizeof(s) - 1)
  for (std::string bytes : {BYTES(""), BYTES("x"), BYTES("ab  \0 \0  \0\0\0 \0 \0  "), BYTES("abcdefgh"),
                            BYTES("abcdefghijklmnopqrstuvwx"), BYTES(" a              \0\0\0\0\0\0\0\0"),
                            BYTES("a b\0c"), BYTES("abcdefghijklmnop\0\0\0\0\0\0\0\0")}) {
#undef BYTES
    bytes.resize(24, ' ');
    f.width = f.length = 24;
    std::string want = bytes;
    while (!want.empty() && (want.back() == ' ' || want.back() == '\0')) want.pop_back();
    std::string buf;
    cla::Value v;
    cla::decode_element(f, reinterpret_cast<const uint8_t *>(bytes.data()), cp, {}, buf, v);
    EXPECT_EQ(want, std::string(v.s)) << bytes;
  }
}

TEST(SqlModule, EveryTypeReadsBackAsWritten) {
  Fixture f;
  f.same("SELECT rowid, * FROM t", false);
  EXPECT_EQ(f.db.rows("SELECT count(*) FROM t"), std::vector<std::string>{std::to_string(kRows - 4)});
  // Types as the export gives them; the GROUP as its bytes.
  EXPECT_EQ(f.db.rows("SELECT typeof(ID), typeof(NAME), typeof(PRICE), typeof(RAW), typeof(AMOUNT), typeof(DAY) FROM t WHERE rowid = 3"),
            std::vector<std::string>{"'integer'|'text'|'real'|'blob'|'real'|'text'"});
  EXPECT_EQ(f.db.rows("SELECT NAME, AMOUNT, DAY, AT, \"HIST[2]\" FROM t WHERE rowid = 4"),
            std::vector<std::string>{"'m\xC3\xA4" "dchen'|-45.079999999999998|'2024-01-05'|'00:04:00.00'|-8"});
  EXPECT_EQ(f.db.rows("SELECT rowid FROM t WHERE rowid IN (5, 6)"), std::vector<std::string>{"6"});
  // A number written into a text field reads as SQL prints it.
  for (const char *table : {"t", "m"})
    EXPECT_EQ(SQLITE_OK, f.db.exec(std::string("UPDATE ") + table + " SET NAME = 1.0, CODE = 0.1 + 0.2 WHERE rowid = 3"));
  EXPECT_EQ(f.db.rows("SELECT NAME, CODE FROM t WHERE rowid = 3"), std::vector<std::string>{"'1.0'|'0.3'"});
  f.same("SELECT rowid, * FROM t", false);
}

TEST(SqlModule, TheTableValuedFunctionGivesEachRecordAsJson) {
  Fixture f;
  const std::string fn = "cla('" + f.t.data_path() + "')";
  EXPECT_EQ(f.db.rows("SELECT rowid, record FROM " + fn + " WHERE rowid = 4"),
            std::vector<std::string>{"4|'{\"ID\":988,\"NAME\":\"m\xC3\xA4" "dchen\",\"CODE\":\"C4\",\"PRICE\":-9,\"FLAG\":4,"
                                     "\"QTY\":1,\"RAW\":\"0400FF\",\"AMOUNT\":-45.08,\"DAY\":\"2024-01-05\",\"AT\":\"00:04:00.00\","
                                     "\"HIST[1]\":4,\"HIST[2]\":-8,\"HIST[3]\":12}'"});
  // Totals the IDs through the JSON and through the mirror; a record left out, repeated or given
  // with another ID would be likely to change one of the two numbers.
  EXPECT_EQ(f.db.rows("SELECT count(*), sum(json_extract(record, '$.ID')) FROM " + fn),
            f.db.rows("SELECT count(*), sum(ID) FROM m"));
  // With 'raw' as the third argument the date comes as the stored day number instead of text.
  EXPECT_EQ(f.db.rows("SELECT json_extract(record, '$.DAY') FROM cla('" + f.t.data_path() + "', 'cp437', 'raw') WHERE rowid = 4"),
            std::vector<std::string>{std::to_string(row_of(4).day)});
  std::string err;
  EXPECT_NE(SQLITE_OK, f.db.exec("SELECT * FROM cla('" + f.d.path("nothere.dat") + "')", &err));
  EXPECT_NE(std::string::npos, err.find("nothere.dat: No such file or directory")) << err;
  EXPECT_NE(SQLITE_OK, f.db.exec("INSERT INTO cla(path, record) VALUES ('x', 'y')", &err));
}

TEST(SqlModule, KeysAnswerConstraintsWithTheRowsOfAScan) {
  Fixture f;
  static const struct {
    const char *where, *plan;
  } kCases[] = {
      {"ID = 700", "E key BYID"},
      {"ID IN (997, 700, 4, 1)", "E key BYID"},
      {"ID < 400", "H key BYID"},
      {"ID <= 400", "H key BYID"},
      {"ID > 900", "L key BYID"},
      {"ID >= 901", "L key BYID"},
      {"ID BETWEEN 500 AND 520", "LH key BYID"},
      {"ID > 899.5 AND ID < 950.5", "LH key BYID"},
      // Equality on an integer is left to the key alone: every odd value
      // must give what SQL's comparison gives.
      {"ID = '700'", "E key BYID"},     // text that reads as a number is that number
      {"ID = ' 700 '", "E key BYID"},
      {"ID = '7e2'", "E key BYID"},
      {"ID = 700.0", "E key BYID"},
      {"ID = 700.5", "E key BYID"},
      {"ID = '700x'", "E key BYID"},
      {"ID = x'3730'", "E key BYID"},
      {"ID = NULL", "E key BYID"},
      {"ID = 4294968000", "E key BYID"}, // 700 + 2^32: beyond the field, not wrapped
      {"ID IN ('4', 4.5, 997.0, NULL)", "E key BYID"},
      {"ID > 5000000000", "key BYID"},  // beyond the field's range
      {"NAME = 'alpha'", "E key BYNAME"},
      {"NAME = 'M\xC3\x84" "DCHEN'", "E key BYNAME"},
      {"NAME = ''", "E key BYNAME"},
      {"NAME = 'gamma  x'", "E key BYNAME"},
      {"NAME = '\xE2\x82\xAC'", "E key BYNAME"}, // no such character in cp437
      {"NAME = 'this is longer than twelve'", "E key BYNAME"},
      {"NAME LIKE 'alp%'", "P key BYNAME"},
      {"NAME LIKE 'm\xC3\xA4_C%'", "P key BYNAME"},
      {"NAME LIKE '%ha'", "P key BYNAME"}, // no literal start: the whole key
      {"NAME GLOB 'Al*'", "G key BYNAME"},
      {"NAME GLOB 'M\xC3\x84[D]*'", "G key BYNAME"},
      {"QTY = 2", "E key BYQTY"},
      {"QTY = -3 AND ID > 500", "EL key BYQTY"},
      {"QTY = 1 AND ID BETWEEN 100 AND 600", "ELH key BYQTY"},
      {"QTY = 1 AND ID = 919", "E key BYID"}, // the unique key wins
      {"DAY = '2024-02-01'", "E key BYDAY"},
      {"DAY BETWEEN '2024-02-01' AND '2024-03-15'", "LH key BYDAY"},
      {"DAY > '2024-06'", "key BYDAY"},   // not a whole date: the module scans
      {"PRICE = 15.25", "E key BYPRICE"},
      {"PRICE = -7", "E key BYPRICE"},
      {"PRICE IN (-9.75, 61)", "E key BYPRICE"},
      {"PRICE = 0", "E key BYPRICE"},    // 0.0 and -0.0: the module scans
      {"PRICE > 20", "scan"},           // the key orders negative values by magnitude
      {"rowid = 17", "rowid"},
      {"rowid = 50", "rowid"},            // deleted
  };
  for (const auto &c : kCases) {
    const std::string q = std::string("SELECT rowid, * FROM t WHERE ") + c.where;
    SCOPED_TRACE(q);
    const std::string w = c.where;
    EXPECT_NE(std::string::npos, f.db.plan(q).find(c.plan)) << f.db.plan(q);
    f.same(q, false);
    // The key plans read the key file, a scan never does; the data file is
    // read once per row found (and once for its header) along a key.
    g_reads.clear();
    const io_methods *old = io_set(&kCounting);
    size_t n = f.db.rows(q).size();
    io_set(old);
    long key_reads = 0, data_reads = 0;
    for (const auto &[h, count] : g_reads) (h == g_reads.begin()->first ? data_reads : key_reads) += count;
    if (w == "rowid = 17" || w == "ID = 700") {
      // The header and the one slot (a pass along a key needs no header);
      // for the key, its header and one node per level.
      EXPECT_EQ(w == "ID = 700" ? 1 : 2, data_reads);
      EXPECT_LE(key_reads, w == "ID = 700" ? 5 : 0);
    }
    if (std::string(c.plan).find("key") != std::string::npos && w.find("ID = ") != 0 && w != "PRICE = 0" &&
        w.find("twelve") == std::string::npos && // longer than the field: nothing to read
        w.find("'2024-06'") == std::string::npos && w.find("\xE2\x82\xAC") == std::string::npos && w.find("'%ha'") == std::string::npos) {
      EXPECT_GT(key_reads + data_reads, 0);
      EXPECT_LE(data_reads, static_cast<long>(n) * 3 + 8) << "rows " << n; // case-blind text keys read 3 forms
    }
  }
}

// Key plans give the rows a scan of the same table gives (the scan forced
// with a unary +): beside a key entry whose slot was deleted behind the
// keys' back, values below zero at the start of a range, and bounds
// beyond a field's range.
TEST(SqlModule, KeyPassesGiveTheScansRows) {
  Fixture f;
  f.db.exec("INSERT INTO t(ID, QTY) VALUES (-5, 2), (-70000, 2), (-2147483648, -32768)");
  // record 10 marked deleted, its key entries left in place
  TableMaker::poke(f.t.data_path(), static_cast<long>(f.t.hdr().offset) + 9L * f.t.reclen(), REC_DELETED);
  static const struct {
    const char *where, *scan, *plan; // the key plan is asked for by its order
  } kCases[] = {
      {"ID BETWEEN 960 AND 980", "+ID BETWEEN 960 AND 980", "LH key BYID"},  // holds record 10 (ID 970)
      {"ID = 970", "+ID = 970", "E key BYID"},
      {"QTY = 2 AND ID < 400", "+QTY = 2 AND +ID < 400", "EH key BYQTY"},
      {"QTY = 2 AND ID <= 100", "+QTY = 2 AND +ID <= 100", "EH key BYQTY"},
      {"ID < 400", "+ID < 400", "H key BYID"},
      {"ID < 4294967297", "+ID < 4294967297", "H key BYID"},
      {"ID > -4294967297", "+ID > -4294967297", "L key BYID"},
      {"ID >= -2147483648 AND ID < -6", "+ID >= -2147483648 AND +ID < -6", "LH key BYID"},
      {"QTY < 65538", "+QTY < 65538", "H key BYQTY"},
      {"QTY > -65538 AND QTY < 1", "+QTY > -65538 AND +QTY < 1", "LH key BYQTY"},
      {"QTY = 1 AND ID > 4294967296", "+QTY = 1 AND +ID > 4294967296", "EL key BYQTY"},
  };
  for (const auto &c : kCases) {
    const bool qty = std::string(c.plan).find("BYQTY") != std::string::npos;
    const std::string q = std::string("SELECT rowid, * FROM t WHERE ") + c.where + (qty ? " ORDER BY QTY, ID" : " ORDER BY ID");
    SCOPED_TRACE(q);
    EXPECT_NE(std::string::npos, f.db.plan(q).find(c.plan)) << f.db.plan(q);
    const std::string scan = std::string("SELECT rowid, * FROM t WHERE ") + c.scan;
    EXPECT_EQ(std::string::npos, f.db.plan(scan).find("key"));
    auto rows = f.db.rows(q), want = f.db.rows(scan);
    std::sort(rows.begin(), rows.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, rows);
  }
  EXPECT_EQ(f.db.rows("SELECT count(*) FROM t WHERE QTY = 2 AND ID < 0"), std::vector<std::string>{"2"});
}

// A pass that stands on an entry while another program deletes the next
// record and adds one with a larger value into its slot: every row once.
TEST(SqlModule, ASlotTakenByALargerValueBetweenTwoStepsIsNotGivenTwice) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("VAL", CLA_TYPE_LONG, 4).key("BYVAL", {1}, 0).attr(CLA_FILE_RECLAIM).write();
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
  std::string rec = t.blank();
  for (int32_t v = 1; v <= 300; ++v) {
    t.set_long(rec, 1, v * 10);
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&pd, rec.data(), &r));
  }
  for (const char *order : {"", " DESC"}) {
    Db db;
    db.exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')");
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db, (std::string("SELECT rowid, VAL FROM t WHERE VAL > 0 ORDER BY VAL") + order).c_str(), -1, &st, nullptr));
    std::map<int64_t, int> seen;
    int rc, n = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++seen[sqlite3_column_int64(st, 0)];
      const int32_t val = sqlite3_column_int(st, 1);
      if (++n % 25 == 0) {
        // the record after this one in the pass's order leaves; its slot
        // takes a value beyond every other (or below, going down)
        uint32_t next = 0;
        std::string key(4, '\0');
        t.set_long(rec, 1, val);
        ASSERT_EQ(ERR_NONE, key_fill(&pd, 1, rec.data(), key.data()));
        uint32_t r = 0;
        if (key_find(pd.keys[0].hf, key.data(), &r, *order ? KEY_FIND_LESS : KEY_FIND_GREATER) != ERR_NONE) continue;
        next = r;
        ASSERT_EQ(ERR_NONE, cla_delete(&pd, next));
        t.set_long(rec, 1, *order ? -n : 100000 + n);
        r = 0;
        ASSERT_EQ(ERR_NONE, cla_put(&pd, rec.data(), &r));
        ASSERT_EQ(next, r); // the freed slot is taken
      }
    }
    EXPECT_EQ(SQLITE_DONE, rc) << sqlite3_errmsg(db.db);
    sqlite3_finalize(st);
    for (const auto &[r, k] : seen) EXPECT_EQ(1, k) << "record " << r << order;
  }
  // Another program's rewrite caught half-way, the slot written before the
  // key: the pass meets the old entry while the slot holds the new value,
  // and the new entry once the key is written.
  {
    Db db;
    db.exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')");
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db, "SELECT rowid FROM t WHERE VAL > 0 ORDER BY VAL", -1, &st, nullptr));
    std::map<int64_t, int> seen;
    int rc, n = 0;
    uint32_t moved = 0;
    std::string old_key(4, '\0'), new_key(4, '\0'), slot(t.reclen(), '\0');
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int64_t r = sqlite3_column_int64(st, 0);
      ++seen[r];
      if (++n == 10) {
        ASSERT_EQ(ERR_NONE, dat_recget_phys(&pd, static_cast<uint32_t>(r), slot.data()));
        ASSERT_EQ(ERR_NONE, key_fill(&pd, 1, slot.data(), old_key.data()));
        moved = 0; // the record after this one
        ASSERT_EQ(ERR_NONE, key_find(pd.keys[0].hf, old_key.data(), &moved, KEY_FIND_GREATER));
        ASSERT_EQ(ERR_NONE, dat_recget_phys(&pd, moved, slot.data()));
        ASSERT_EQ(ERR_NONE, key_fill(&pd, 1, slot.data(), old_key.data()));
        t.set_long(slot, 1, 900000);
        ASSERT_EQ(ERR_NONE, key_fill(&pd, 1, slot.data(), new_key.data()));
        ASSERT_EQ(ERR_NONE, dat_recput_phys(&pd, moved, slot.data()));
      }
      if (n == 20) { // the key follows
        ASSERT_EQ(ERR_NONE, key_delete(pd.keys[0].hf, old_key.data(), moved));
        ASSERT_EQ(ERR_NONE, key_insert(pd.keys[0].hf, new_key.data(), moved));
      }
    }
    EXPECT_EQ(SQLITE_DONE, rc) << sqlite3_errmsg(db.db);
    sqlite3_finalize(st);
    ASSERT_NE(0u, moved);
    EXPECT_EQ(1, seen[moved]) << "the rewritten record";
  }
  cla_close(&pd);
}

// A key of two leaves whose parent sends values of 25 and up to the right
// leaf while the left one still holds 30 (a split whose parent was not
// told, or a damaged separator): ranges from there find 30 all the same.
TEST(SqlModule, ALeftNeighbourHoldingTheStartOfARangeIsSearched) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("ID", CLA_TYPE_LONG, 4).key("BYID", {1}, 0).write();
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
  std::string rec = t.blank();
  for (int32_t v = 1; v <= 80; ++v) { // 62 entries a leaf: two leaves
    t.set_long(rec, 1, v * 10);
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&pd, rec.data(), &r));
  }
  const int16_t hf = pd.keys[0].hf;
  str_key_hdr h{};
  ASSERT_EQ(ERR_NONE, key_gethdr(hf, &h));
  ASSERT_EQ(2, +h.numlvls);
  uint8_t root[KEY_BLOCK];
  ASSERT_EQ(ERR_NONE, key_getnode(hf, h.root, reinterpret_cast<str_key_node *>(root)));
  t.set_long(rec, 1, 24);
  ASSERT_EQ(ERR_NONE, key_fill(&pd, 1, rec.data(), root + KEY_NODE_HEAD + 4)); // the left leaf's separator
  ASSERT_EQ(ERR_NONE, key_putnode(hf, h.root, reinterpret_cast<str_key_node *>(root)));
  cla_close(&pd);
  Db db;
  db.exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')");
  for (const char *w : {"ID >= 25", "ID BETWEEN 25 AND 300", "ID = 30", "ID > 24 AND ID < 31"}) {
    SCOPED_TRACE(w);
    const std::string q = std::string("SELECT rowid FROM t WHERE ") + w + " ORDER BY ID";
    EXPECT_NE(std::string::npos, db.plan(q).find("key BYID"));
    const auto rows = db.rows(q);
    EXPECT_EQ(rows, db.rows(std::string("SELECT rowid FROM t WHERE +") + w + " ORDER BY rowid"));
    EXPECT_FALSE(rows.empty());
  }
}

// Declared DECIMAL digits hold: a 3-byte field has room for 5 digits, but
// DECIMAL(4,2) takes two before the point.
TEST(SqlModule, DeclaredDecimalDigitsAreKept) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("AMT", CLA_TYPE_DECIMAL, 3, 4, 2).write();
  Db db;
  db.exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')");
  std::string err;
  EXPECT_NE(SQLITE_OK, db.exec("INSERT INTO t VALUES (123.45)", &err));
  EXPECT_NE(std::string::npos, err.find("too large")) << err;
  EXPECT_EQ(SQLITE_OK, db.exec("INSERT INTO t VALUES (99.99)", &err)) << err;
  EXPECT_EQ(db.rows("SELECT CAST(round(AMT * 100) AS INTEGER) FROM t"), std::vector<std::string>{"9999"});
}

// The first six records differ in what follows the letters or in their case, and their record
// numbers 1 to 6 are the expected results. Records 1 to 3 equal 'abc' once trailing blanks and
// zero bytes are ignored; record 4 has a 0x01 there, which counts as a character, so it matches a
// prefix search but not the equality.
TEST(SqlModule, TextKeysFindEveryPaddingOfAValue) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("NAME", CLA_TYPE_STRING, 8).key("BYNAME", {1}); // compares case
  for (const std::string &name : {std::string("abc     "), std::string("abc\0\0\0\0\0", 8), std::string("abc \0 \0 ", 8),
                                  std::string("abc\x01    ", 8), std::string("abd     "), std::string("ABC     ")}) {
    // Set raw so that the zero bytes reach the file as given. For the same reason the names above
    // that contain them state their length of 8.
    std::string rec = t.blank();
    t.set_raw(rec, 1, name);
    t.record(rec);
  }
  for (int i = 0; i < 100; ++i) { // enough rows for the key to be worth it
    std::string rec = t.blank();
    t.set_text(rec, 1, "f" + std::to_string(i));
    t.record(rec);
  }
  t.write();
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), CLA_REPAIR_KEYS));
  cla_close(&pd);
  std::remove(t.key_path(1).c_str());
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), CLA_REPAIR_KEYS));
  // The key file was removed just before, so key 1 is built here from the records in the data
  // file.
  ASSERT_EQ(ERR_NONE, key_create(&pd, 1));
  cla_close(&pd);
  Db db;
  db.exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')");
  EXPECT_NE(std::string::npos, db.plan("SELECT rowid FROM t WHERE NAME = 'abc'").find("E key BYNAME"));
  EXPECT_EQ(db.rows("SELECT rowid FROM t WHERE NAME = 'abc' ORDER BY rowid"), (std::vector<std::string>{"1", "2", "3"}));
  // LIKE ignores case, this key does not: SQLite scans.
  EXPECT_EQ(std::string::npos, db.plan("SELECT rowid FROM t WHERE NAME LIKE 'ab%'").find("key"));
  // LIKE takes 'ABC' in as record 6, which a key that compares case would keep apart from 'abc'.
  // The GLOB search below is case-sensitive, so it can use the key and leaves record 6 out.
  EXPECT_EQ(db.rows("SELECT rowid FROM t WHERE NAME LIKE 'ab%' ORDER BY rowid"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_NE(std::string::npos, db.plan("SELECT rowid FROM t WHERE NAME GLOB 'ab*'").find("G key BYNAME"));
  EXPECT_EQ(db.rows("SELECT rowid FROM t WHERE NAME GLOB 'ab*' ORDER BY rowid"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// TEMP B-TREE in a plan means that SQLite sorts the rows itself. Its absence shows that SQLite
// relies on the order the module promises, so the rows are then compared in order; a promise the
// key did not keep would come out as wrongly ordered results. A descending order has to reverse
// all fields of the key, as in QTY DESC, ID DESC.
TEST(SqlModule, OrderByAKeyNeedsNoSort) {
  Fixture f;
  for (const char *q : {"SELECT rowid, * FROM t ORDER BY ID", "SELECT rowid, * FROM t ORDER BY ID DESC",
                        "SELECT rowid, * FROM t ORDER BY QTY, ID", "SELECT rowid, * FROM t ORDER BY QTY DESC, ID DESC",
                        "SELECT rowid, * FROM t WHERE QTY = 2 ORDER BY ID DESC",
                        "SELECT rowid, * FROM t WHERE ID > 600 ORDER BY ID DESC"}) {
    SCOPED_TRACE(q);
    const std::string plan = f.db.plan(q);
    EXPECT_NE(std::string::npos, plan.find("key BY")) << plan;
    EXPECT_EQ(std::string::npos, plan.find("TEMP B-TREE")) << plan;
    f.same(q, true);
  }
  EXPECT_EQ(std::string::npos, f.db.plan("SELECT * FROM t ORDER BY rowid").find("TEMP B-TREE"));
  f.same("SELECT rowid, * FROM t ORDER BY rowid", true);
  // Text keys sort by the code page's bytes and without case: SQLite sorts.
  EXPECT_NE(std::string::npos, f.db.plan("SELECT * FROM t ORDER BY NAME").find("TEMP B-TREE"));
  // rowid settles the order among equal names. Without it the two tables could both be right and
  // still list them differently.
  f.same("SELECT rowid, NAME FROM t ORDER BY NAME, rowid", true);
}

TEST(SqlModule, WritesKeepEveryKeyInStepWithANativeTable) {
  Fixture f;
  // Gives m the same rule as the unique key BYID, so both tables should refuse the same
  // statements.
  f.db.exec("CREATE UNIQUE INDEX m_id ON m(ID)");
  // A fixed seed makes the statements the same in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  int refused = 0;
  for (int step = 0; step < 400; ++step) {
    const int op = static_cast<int>(rng() % 4);
    // From -100 to 1099, wider than the 100 to 997 of the fixture, so statements hit taken IDs,
    // free ones between them and ranges with no rows.
    const int id = static_cast<int>(rng() % 1200) - 100;
    std::string sql;
    if (op == 0) {
      sql = "INSERT INTO t(ID, NAME, QTY, AMOUNT, DAY) VALUES (" + std::to_string(id) + ", 'n" +
            std::to_string(step) + "', " + std::to_string(step % 5) + ", " + std::to_string(step) + ".25, '2023-05-0" +
            std::to_string(1 + step % 9) + "')";
    } else if (op == 1) {
      sql = "UPDATE t SET NAME = 'u" + std::to_string(step) + "', PRICE = PRICE + 1 WHERE QTY = " + std::to_string(step % 7 - 3) +
            " AND ID BETWEEN " + std::to_string(id) + " AND " + std::to_string(id + 30);
    } else if (op == 2) {
      // The statements that can break the unique key, this one and the INSERT, touch one row at
      // most. That keeps the comparison fair: the native table undoes a failed statement, while
      // this table keeps the rows changed before the failure, and with several rows the two would
      // drift apart.
      sql = "UPDATE t SET ID = " + std::to_string(id) + " WHERE rowid = " + std::to_string(1 + rng() % kRows);
    } else {
      sql = "DELETE FROM t WHERE ID BETWEEN " + std::to_string(id) + " AND " + std::to_string(id + 6);
    }
    SCOPED_TRACE(sql);
    std::string err, err_m;
    const int rc = f.db.exec(sql, &err);
    if (rc == SQLITE_OK && op == 0) {
      // The native row takes the record number the table chose.
      std::string m = sql;
      // The table may put a new record into a deleted slot, where SQLite would choose a number of
      // its own. Naming the rowid in the native INSERT keeps the rowids of both tables the same
      // for the later statements and the final comparison.
      m.replace(m.find("INTO t(ID"), 9, "INTO m(rowid, ID");
      m.replace(m.find("VALUES ("), 8, "VALUES (" + std::to_string(sqlite3_last_insert_rowid(f.db.db)) + ", ");
      EXPECT_EQ(SQLITE_OK, f.db.exec(m, &err_m)) << err_m;
    } else {
      std::string m = sql;
      // The first " t" in each of these statements is the table name, so one replacement is
      // enough. Refused INSERTs come here as well, and then m must refuse them too.
      m.replace(m.find(" t"), 2, " m");
      const int rcm = f.db.exec(m, &err_m);
      EXPECT_EQ(rc == SQLITE_OK, rcm == SQLITE_OK) << err << " / " << err_m;
      if (rc != SQLITE_OK) {
        ++refused;
        // The low byte of an extended result code is the primary code, so this holds whether or
        // not extended codes are in use.
        EXPECT_EQ(SQLITE_CONSTRAINT, rc & 0xFF) << err;
        EXPECT_NE(std::string::npos, err.find("UNIQUE constraint failed: key BYID")) << err;
      }
    }
  }
  // Without at least one refusal the loop would not have tested that path at all.
  EXPECT_GT(refused, 0);
  f.same("SELECT rowid, * FROM t", false);
  expect_sound(f.t);
  ToolResult check = run_tool(CLA_TOOL_CLA, {"check", f.t.data_path()});
  EXPECT_EQ(0, check.status) << check.out << check.err;
}

// The three statements run into the unique key in different ways: a new record, a move to the ID
// of record 2, and a move to 988, the ID of record 4, that changes QTY too. The last would show a
// key on QTY already altered when the ID is refused.
TEST(SqlModule, AUniqueViolationLeavesEveryFileAsItWas) {
  Fixture f;
  const auto before = snapshot(f.t);
  for (const char *sql : {"INSERT INTO t(ID) VALUES (997)", "UPDATE t SET ID = 994 WHERE ID = 997",
                          "UPDATE t SET QTY = 1, ID = 1000 - 3 * 4 WHERE rowid = 1"}) {
    SCOPED_TRACE(sql);
    std::string err;
    const int rc = f.db.exec(sql, &err);
    // sqlite3_exec gives the primary code here; the exact reason has to be asked for with
    // sqlite3_extended_errcode.
    EXPECT_EQ(SQLITE_CONSTRAINT, rc);
    EXPECT_EQ(SQLITE_CONSTRAINT_UNIQUE, sqlite3_extended_errcode(f.db.db));
    EXPECT_NE(std::string::npos, err.find("key BYID")) << err;
    EXPECT_EQ(before, snapshot(f.t));
  }
}

// The refused values lie just past a limit or have the wrong form. DECIMAL(7,2) ends at 99999.99,
// so 100000 would need an eighth digit, and 1.005 is refused because its third decimal could not
// be kept. Each case starts from the same files, since the snapshot comparison shows that the one
// before changed nothing.
TEST(SqlModule, ValuesThatDoNotFitAreRefusedNamingColumnAndValue) {
  Fixture f;
  const auto before = snapshot(f.t);
  static const struct {
    const char *set, *says;
  } kCases[] = {
      {"NAME = 'thirteen chars'", "value 'thirteen chars' does not fit column NAME"},
      {"NAME = '\xE2\x82\xAC'", "cp437 cannot hold"},
      {"ID = 2147483648", "column ID: LONG holds -2147483648 to 2147483647"},
      {"ID = 1.5", "value '1.5' does not fit column ID: not an integer"},
      {"QTY = -32769", "column QTY: SHORT holds"},
      {"FLAG = 256", "column FLAG: BYTE holds 0 to 255"},
      {"FLAG = -1", "column FLAG"},
      {"DAY = '1801-12-31'", "value '1801-12-31' does not fit column DAY: a date is written YYYY-MM-DD, from 1802-01-01 to 2099-12-30"},
      {"DAY = '2099-12-31'", "column DAY"},
      {"DAY = '2024-02-30'", "column DAY"},
      {"DAY = 81453", "column DAY"},
      {"AT = '25:00'", "column AT"},
      {"AMOUNT = 1.005", "column AMOUNT: DECIMAL(7,2) keeps 2 digit(s)"},
      {"AMOUNT = 100000", "column AMOUNT: too large"},
      {"AMOUNT = 'abc'", "column AMOUNT: not a number"},
      {"RAW = x'0102'", "column RAW: it takes a BLOB of exactly 3 bytes"},
      {"PRICE = 'cheap'", "column PRICE: not a number"},
  };
  for (const auto &c : kCases) {
    const std::string sql = std::string("UPDATE t SET ") + c.set + " WHERE rowid = 2";
    SCOPED_TRACE(sql);
    std::string err;
    EXPECT_NE(SQLITE_OK, f.db.exec(sql, &err));
    EXPECT_NE(std::string::npos, err.find(c.says)) << err;
    EXPECT_EQ(before, snapshot(f.t));
  }
  // The largest values that fit are stored exactly.
  f.db.exec("UPDATE t SET ID = 2147483647, QTY = -32768, FLAG = 255, AMOUNT = -99999.99, DAY = '1802-01-01', "
            "NAME = 'M\xC3\x84" "DCHEN 1234', RAW = x'00FF10' WHERE rowid = 2");
  // The name has 12 characters but 13 bytes in UTF-8, so this also shows that the column's length
  // counts code page bytes. The amount fills all seven digits and prints with its binary rounding.
  EXPECT_EQ(f.db.rows("SELECT ID, QTY, FLAG, AMOUNT, DAY, NAME, RAW FROM t WHERE rowid = 2"),
            std::vector<std::string>{"2147483647|-32768|255|-99999.990000000005|'1802-01-01'|'M\xC3\x84" "DCHEN 1234'|x'00FF10'"});
  expect_sound(f.t);
}

// A statement is all or nothing: one failing on its last row leaves nothing
// (outside BEGIN it is a transaction of its own; inside, its savepoint takes
// it back and the transaction goes on), and ROLLBACK takes back the whole.
TEST(SqlModule, AStatementFailingPartWayLeavesNothingAndRollbackTakesBack) {
  Fixture f;
  const auto before = snapshot(f.t);
  // Record 1 (ID 997) would move to 5; record 2 (ID 994) to 5 is refused.
  std::string err;
  EXPECT_EQ(SQLITE_CONSTRAINT, f.db.exec("UPDATE t SET ID = 5 WHERE rowid IN (1, 2)", &err));
  EXPECT_NE(std::string::npos, err.find("UNIQUE constraint failed")) << err;
  EXPECT_EQ(std::string::npos, err.find("stay changed")) << err;
  EXPECT_TRUE(f.db.rows("SELECT rowid FROM t WHERE ID = 5").empty());
  EXPECT_EQ(before, snapshot(f.t));
  f.db.exec("BEGIN; UPDATE t SET CODE = 'X' WHERE rowid = 3; DELETE FROM t WHERE rowid = 2; ROLLBACK");
  EXPECT_EQ(f.db.rows("SELECT CODE FROM t WHERE rowid = 3"), std::vector<std::string>{"'C3'"});
  EXPECT_EQ(before, snapshot(f.t));
  // Inside BEGIN: the failing statement alone goes, the others stay; the
  // reads see the transaction's own changes.
  EXPECT_EQ(SQLITE_OK, f.db.exec("BEGIN; UPDATE t SET CODE = 'Y' WHERE rowid = 3"));
  EXPECT_EQ(SQLITE_CONSTRAINT, f.db.exec("UPDATE t SET ID = 5 WHERE rowid IN (1, 2)", &err));
  EXPECT_EQ(f.db.rows("SELECT CODE FROM t WHERE rowid = 3"), std::vector<std::string>{"'Y'"});
  EXPECT_EQ(SQLITE_OK, f.db.exec("COMMIT"));
  EXPECT_EQ(f.db.rows("SELECT CODE FROM t WHERE rowid = 3"), std::vector<std::string>{"'Y'"});
  EXPECT_TRUE(f.db.rows("SELECT rowid FROM t WHERE ID = 5").empty());
  // The same as the transaction's first statement, whose savepoint comes
  // before any change.
  EXPECT_EQ(SQLITE_OK, f.db.exec("BEGIN"));
  EXPECT_EQ(SQLITE_CONSTRAINT, f.db.exec("UPDATE t SET ID = 5 WHERE rowid IN (1, 2)", &err));
  EXPECT_TRUE(f.db.rows("SELECT rowid FROM t WHERE ID = 5").empty());
  EXPECT_EQ(SQLITE_OK, f.db.exec("UPDATE t SET CODE = 'W' WHERE rowid = 4; COMMIT"));
  EXPECT_EQ(f.db.rows("SELECT CODE FROM t WHERE rowid IN (3, 4)"), (std::vector<std::string>{"'Y'", "'W'"}));
  EXPECT_TRUE(f.db.rows("SELECT rowid FROM t WHERE ID = 5").empty());
  expect_sound(f.t);
}

#ifndef _WIN32 /* the two programs are made by fork() */
// Two programs, each running transactions over the same two tables, one
// writing a then b, the other b then a, with the default lock patience:
// both finish (neither waits on the other until its patience ends), every
// committed row is found through every key, nothing of a rolled-back one,
// and the counter that every transaction raises in both tables counts the
// committed transactions exactly.
TEST(SqlModule, TransactionsOverTwoTablesInOppositeOrdersBothFinish) {
  TempDir d;
  std::vector<TableMaker> ts;
  for (const char *name : {"a.dat", "b.dat"}) {
    ts.emplace_back(d.dir(), name);
    ts.back().field("ID", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 12).field("N", CLA_TYPE_LONG, 4);
    ts.back().key("BYID", {1}).key("BYNAME", {2}, KEY_DUPSW).write();
  }
  auto connect = [&](Db &db) {
    db.exec("CREATE VIRTUAL TABLE a USING cla('" + ts[0].data_path() + "')");
    db.exec("CREATE VIRTUAL TABLE b USING cla('" + ts[1].data_path() + "')");
  };
  {
    Db db;
    connect(db);
    db.exec("INSERT INTO a VALUES (0, 'count', 0); INSERT INTO b VALUES (0, 'count', 0)");
  }
  const int kTxns = scaled(80, 20);
  auto rolled_back = [](int i) { return i % 5 == 4; };
  auto id_of = [](int p, int i) { return std::to_string(1000 * (p + 1) + i); };
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      {
        Db db;
        connect(db);
        const char *first = p == 0 ? "a" : "b", *second = p == 0 ? "b" : "a";
        for (int i = 0; i < kTxns && status == 0; ++i) {
          const std::string id = id_of(p, i), row = "(" + id + ", 'p" + id + "', 0)";
          std::string sql = "BEGIN;";
          for (const char *t : {first, second})
            sql += std::string(" UPDATE ") + t + " SET N = N + 1 WHERE ID = 0; INSERT INTO " + t + " VALUES " + row + ";";
          sql += rolled_back(i) ? " ROLLBACK" : " COMMIT";
          if (sqlite3_exec(db.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "program %d, transaction %d: %s\n", p, i, sqlite3_errmsg(db.db));
            status = 1;
          }
        }
      }
      _exit(status);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  if (HasFailure()) return; /* a program that stopped early: its rows are not all there */
  Db db;
  connect(db);
  int committed = 0;
  for (int i = 0; i < kTxns; ++i) committed += rolled_back(i) ? 0 : 2;
  for (const char *t : {"a", "b"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(db.rows(std::string("SELECT N FROM ") + t + " WHERE ID = 0"), std::vector<std::string>{std::to_string(committed)});
    EXPECT_EQ(db.rows(std::string("SELECT count(*) FROM ") + t), std::vector<std::string>{std::to_string(committed + 1)});
    for (int p = 0; p < 2; ++p)
      for (int i = 0; i < kTxns; ++i) {
        const std::string id = id_of(p, i), want = rolled_back(i) ? "0" : "1";
        EXPECT_EQ(db.rows(std::string("SELECT count(*) FROM ") + t + " WHERE ID = " + id), std::vector<std::string>{want}) << id;
        EXPECT_EQ(db.rows(std::string("SELECT count(*) FROM ") + t + " WHERE NAME = 'p" + id + "'"),
                  std::vector<std::string>{want}) << id;
      }
  }
  EXPECT_NE(std::string::npos, db.plan("SELECT * FROM a WHERE NAME = 'p1000'").find("key BYNAME"));
  for (const auto &t : ts) {
    str_cla_filedescr pd{};
    ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
    std::string why;
    EXPECT_EQ(ERR_NONE, check_data_file(&pd, &why)) << why;
    std::vector<std::string> bad;
    EXPECT_EQ(0, verify_keys(&pd, &bad)) << (bad.empty() ? "" : bad[0]);
    EXPECT_EQ(0, keycheck_pass(&pd, &bad, true)) << (bad.empty() ? "" : bad[0]);
    cla_close(&pd);
  }
}
#endif

// Another program's change, made while an UPDATE's scan stands on record 3.
const TableMaker *g_meddle_table = nullptr;
int16_t g_meddle_err = ERR_NONE;
// Another program sets QTY of record 3 to 5 through the engine.
void meddle(sqlite3_context *ctx, int, sqlite3_value **) {
  str_cla_filedescr pd{};
  std::string rec(g_meddle_table->reclen(), '\0');
  uint32_t r = 3;
  g_meddle_err = cla_open(&pd, g_meddle_table->data_path().c_str(), 0);
  if (g_meddle_err == ERR_NONE) g_meddle_err = dat_recget_phys(&pd, 3, rec.data());
  if (g_meddle_err == ERR_NONE) {
    g_meddle_table->set_short(rec, 6, 5); /* QTY */
    g_meddle_err = cla_put(&pd, rec.data(), &r);
  }
  cla_close(&pd);
  sqlite3_result_int(ctx, 1);
}
// A program that ignores the lock writes FLAG = 77 (a field of no key)
// into record 3's slot.
void barge(sqlite3_context *ctx, int, sqlite3_value **) {
  const TableMaker &t = *g_meddle_table;
  const long flag = static_cast<long>(t.hdr().offset) + 2L * t.reclen() + 5 + 4 + 12 + 6 + 8;
  TableMaker::poke(t.data_path(), flag, 77);
  sqlite3_result_int(ctx, 1);
}

TEST(SqlModule, AChangingStatementHoldsTheTableFromItsFirstReadToItsEnd) {
  Fixture f;
  g_meddle_table = &f.t;
  ASSERT_EQ(SQLITE_OK, sqlite3_create_function(f.db.db, "meddle", 0, SQLITE_UTF8, nullptr, meddle, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_create_function(f.db.db, "barge", 0, SQLITE_UTF8, nullptr, barge, nullptr, nullptr));
  const unsigned attempts = io_lock_attempts(), wait = io_lock_wait_ms();
  io_set_lock_patience(50);
  // Another program's write waits for the statement: refused here, where
  // it gives up at once; after the statement it goes through.
  f.db.exec("UPDATE t SET CODE = 'Z' WHERE rowid = 3 AND QTY = 0 AND meddle()");
  EXPECT_EQ(ERR_LOCK_FAIL, g_meddle_err);
  EXPECT_EQ(f.db.rows("SELECT CODE, QTY FROM t WHERE rowid = 3"), std::vector<std::string>{"'Z'|0"});
  f.db.exec("SELECT meddle()");
  EXPECT_EQ(ERR_NONE, g_meddle_err);
  EXPECT_EQ(f.db.rows("SELECT CODE, QTY FROM t WHERE rowid = 3"), std::vector<std::string>{"'Z'|5"});
  f.db.exec("UPDATE t SET QTY = 0 WHERE rowid = 3");
  // A change that slips past the lock between the statement's read and its
  // write refuses the statement (nothing of which is kept), and stays.
  for (const char *sql : {"UPDATE t SET CODE = 'Y' WHERE rowid = 3 AND QTY = 0 AND barge()",
                          "UPDATE t SET CODE = 'Y' WHERE NAME = 'beta' AND QTY = 0 AND barge()",
                          "DELETE FROM t WHERE rowid = 3 AND QTY = 0 AND barge()"}) {
    SCOPED_TRACE(sql);
    std::string err;
    EXPECT_NE(SQLITE_OK, f.db.exec(sql, &err));
    EXPECT_EQ("record 3 was changed by another program while this statement ran; nothing of the statement was kept",
              err);
    EXPECT_EQ(f.db.rows("SELECT CODE, FLAG FROM t WHERE rowid = 3"), std::vector<std::string>{"'Z'|77"});
    f.db.exec("UPDATE t SET FLAG = 3 WHERE rowid = 3");
  }
  EXPECT_NE(std::string::npos, f.db.plan("SELECT * FROM t WHERE NAME = 'beta' AND QTY = 0").find("key BYNAME"));
  // A column set to a new value is written whatever the record held.
  f.db.exec("UPDATE t SET QTY = 7 WHERE rowid = 3 AND QTY = 0");
  EXPECT_EQ(f.db.rows("SELECT CODE, QTY, FLAG FROM t WHERE rowid = 3"), std::vector<std::string>{"'Z'|7|3"});
  io_set_lock_policy(attempts, wait);
  expect_sound(f.t);
}

// Counts lock calls per handle.
std::map<int, long> g_locks;
int counting_lock(int h, uint32_t off, uint32_t len) {
  ++g_locks[h];
  return io_host()->lock(h, off, len);
}
const io_methods kLockCounting = [] {
  io_methods m = *io_host();
  m.lock = counting_lock;
  return m;
}();

// A changing statement holds the data file's lock, which every writer takes
// first; of the other files it locks those its transaction writes, so a
// program that honours locks while it reads is kept only from files that
// change.
TEST(SqlModule, AChangingStatementLocksOnlyTheFilesItWrites) {
  Fixture f;
  auto id = [](const std::string &path) {
    int h = 0;
    uint64_t dev = 0, ino = 0;
    EXPECT_EQ(IO_OK, io_host()->open(path.c_str(), 1, &h));
    EXPECT_EQ(IO_OK, io_host()->file_id(h, &dev, &ino));
    io_host()->close(h);
    return std::make_pair(dev, ino);
  };
  static const struct {
    const char *sql;
    std::vector<int> files; /* 0 the data file, k key k */
  } kCases[] = {
      {"UPDATE t SET FLAG = 9 WHERE rowid = 3", {0}},
      {"UPDATE t SET QTY = QTY + 1 WHERE rowid = 3", {0, 3}},
      {"DELETE FROM t WHERE rowid = 4", {0, 1, 2, 3, 4, 5}},
      {"BEGIN; UPDATE t SET FLAG = 8 WHERE rowid = 3; UPDATE t SET DAY = '2001-02-03' WHERE rowid = 3; COMMIT", {0, 4}},
  };
  const std::vector<std::string> files = table_files(f.t);
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.sql);
    g_locks.clear();
    const io_methods *old = io_set(&kLockCounting);
    EXPECT_EQ(SQLITE_OK, f.db.exec(c.sql));
    io_set(old);
    std::vector<int> locked;
    for (const auto &[h, count] : g_locks) {
      uint64_t dev = 0, ino = 0;
      ASSERT_EQ(IO_OK, io_host()->file_id(h, &dev, &ino));
      for (size_t i = 0; i < files.size(); ++i)
        if (id(files[i]) == std::make_pair(dev, ino)) locked.push_back(static_cast<int>(i));
    }
    std::sort(locked.begin(), locked.end());
    EXPECT_EQ(c.files, locked);
  }
  EXPECT_EQ(f.db.rows("SELECT rowid, FLAG, QTY, DAY FROM t WHERE rowid IN (3, 4)"),
            std::vector<std::string>{"3|8|1|'2001-02-03'"});
  expect_sound(f.t);
}

// Inside BEGIN a block is read from the file once: the reads of a repeated
// lookup, and of one that follows a write, come from the transaction. A
// transaction that has written nothing lets the table go when its statement
// ends, so other programs are not kept waiting by a reader.
TEST(SqlModule, ReadsInsideBeginComeFromTheTransactionsBlocks) {
  Fixture f;
  g_meddle_table = &f.t;
  ASSERT_EQ(SQLITE_OK, sqlite3_create_function(f.db.db, "meddle", 0, SQLITE_UTF8, nullptr, meddle, nullptr, nullptr));
  const unsigned attempts = io_lock_attempts(), wait = io_lock_wait_ms();
  io_set_lock_patience(50);
  auto reads = [&](const std::string &sql) {
    g_reads.clear();
    const io_methods *old = io_set(&kCounting);
    f.db.rows(sql);
    io_set(old);
    long n = 0;
    for (const auto &[h, count] : g_reads) n += count;
    return n;
  };
  const char *once = "SELECT t.NAME FROM (SELECT 997 AS v) AS q CROSS JOIN t ON t.ID = q.v";
  const char *thrice =
      "SELECT t.NAME FROM (SELECT 997 AS v UNION ALL SELECT 997 UNION ALL SELECT 997) AS q CROSS JOIN t ON t.ID = q.v";
  const long one = reads(once);
  EXPECT_GT(one, 0);
  EXPECT_EQ(3 * one, reads(thrice)); /* outside BEGIN each lookup reads again */
  f.db.exec("BEGIN");
  const long in_once = reads(once);
  EXPECT_LT(in_once, 3 * one);
  /* no more than once; the first statement also read the journal's head,
  ** which later locks need not read again where the watches follow it */
  EXPECT_GE(in_once, reads(thrice));
  EXPECT_LE(in_once - 1, reads(thrice));
  f.db.exec("SELECT meddle()"); /* the reading statement has ended: another program writes */
  EXPECT_EQ(ERR_NONE, g_meddle_err);
  f.db.exec("UPDATE t SET CODE = 'Q' WHERE ID = 997");
  /* the update read the record from the file again, so the slots around it
  ** come in once more; from then on nothing is read */
  EXPECT_LE(reads(thrice), 1);
  EXPECT_EQ(0, reads(thrice));
  /* what the transaction wrote is what its reads see, a new last slot too */
  f.db.exec("INSERT INTO t(ID, CODE) VALUES (5000, 'N')");
  EXPECT_EQ(f.db.rows("SELECT t.CODE FROM (SELECT 997 AS v UNION ALL SELECT 5000) AS q CROSS JOIN t ON t.ID = q.v"),
            (std::vector<std::string>{"'Q'", "'N'"}));
  f.db.exec("SELECT meddle()"); /* held by the transaction's write */
  EXPECT_EQ(ERR_LOCK_FAIL, g_meddle_err);
  f.db.exec("COMMIT");
  f.db.exec("SELECT meddle()");
  EXPECT_EQ(ERR_NONE, g_meddle_err);
  EXPECT_EQ(f.db.rows("SELECT CODE FROM t WHERE ID = 997"), std::vector<std::string>{"'Q'"});
  EXPECT_EQ(f.db.rows("SELECT QTY FROM t WHERE rowid = 3"), std::vector<std::string>{"5"});
  io_set_lock_policy(attempts, wait);
  expect_sound(f.t);
}

// ON CONFLICT of INSERT and UPDATE against two unique keys, beside a native
// table with the same UNIQUE columns: IGNORE skips the row, REPLACE deletes
// the holders of the values first, FAIL stops and keeps what came before;
// ABORT and ROLLBACK end the statement, taking back its earlier rows, and
// ROLLBACK ends the transaction too.
TEST(SqlModule, ConflictModesFollowTheStatement) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("ID", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 8).field("CODE", CLA_TYPE_LONG, 4);
  t.key("BYID", {1}, 0).key("BYCODE", {3}, 0).attr(CLA_FILE_RECLAIM).write();
  Db db;
  db.exec("CREATE VIRTUAL TABLE x USING cla('" + t.data_path() + "')");
  db.exec("CREATE TABLE m(ID INTEGER UNIQUE, NAME TEXT, CODE INTEGER UNIQUE)");
  static const struct {
    const char *sql;
    bool ok;
  } kSteps[] = {
      {"INSERT INTO T VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30)", true},
      {"INSERT OR IGNORE INTO T VALUES (2, 'dup', 21), (4, 'new', 40), (5, 'dup', 30)", true},
      {"INSERT OR REPLACE INTO T VALUES (3, 'rep', 20)", true}, // takes the place of ID 3 and of CODE 20
      {"UPDATE OR IGNORE T SET CODE = 10 WHERE ID = 4", true},
      {"UPDATE OR IGNORE T SET CODE = CODE + 1", true},
      {"UPDATE OR REPLACE T SET CODE = 10 WHERE ID = 4", true},
      {"INSERT OR FAIL INTO T VALUES (6, 'f', 60), (4, 'g', 61), (7, 'h', 70)", false},
      {"UPDATE OR FAIL T SET NAME = 'z' WHERE ID = 3", true},
      {"INSERT INTO T VALUES (4, 'abort', 99)", false},
      {"UPDATE T SET ID = 3 WHERE ID = 4", false},
  };
  for (const auto &st : kSteps) {
    SCOPED_TRACE(st.sql);
    std::string sql = st.sql, err;
    const size_t at = sql.find(" T ");
    for (const char *table : {"x", "m"}) {
      std::string q = sql;
      q.replace(at, 3, std::string(" ") + table + " ");
      EXPECT_EQ(st.ok, db.exec(q, &err) == SQLITE_OK) << table << ": " << err;
      if (!st.ok && std::string(table) == "x") {
        EXPECT_NE(std::string::npos, err.find("UNIQUE constraint failed")) << err;
      }
    }
    EXPECT_EQ(db.rows("SELECT ID, NAME, CODE FROM m ORDER BY ID"), db.rows("SELECT ID, NAME, CODE FROM x ORDER BY ID"));
  }
  // ROLLBACK ends the transaction; the table is free for others after it.
  std::string err;
  db.exec("BEGIN");
  EXPECT_NE(SQLITE_OK, db.exec("INSERT OR ROLLBACK INTO x VALUES (8, 'r', 80), (1, 'r', 81)", &err));
  EXPECT_NE(std::string::npos, err.find("UNIQUE constraint failed")) << err;
  EXPECT_EQ(1, sqlite3_get_autocommit(db.db));
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
  const unsigned attempts = io_lock_attempts(), wait = io_lock_wait_ms();
  io_set_lock_patience(0);
  EXPECT_EQ(ERR_NONE, cla_lockfamily(&pd, 1));
  cla_lockfamily(&pd, 0);
  io_set_lock_policy(attempts, wait);
  cla_close(&pd);
  expect_sound(t);
}

TEST(SqlModule, AMissingKeyFileLeavesTheTableReadOnly) {
  Fixture f;
  // Key 2 is the one on NAME. The fixture's own connection already has the table, so a new Db is
  // made to meet it without that file.
  std::remove(f.t.key_path(2).c_str());
  Db db;
  db.exec("CREATE VIRTUAL TABLE t USING cla('" + f.t.data_path() + "')");
  // Reading still gives the full answer: names repeat every nine records, so 34 records are called
  // beta, and 120 of those is deleted.
  EXPECT_EQ(db.rows("SELECT count(*) FROM t WHERE NAME = 'beta'"), std::vector<std::string>{"33"});
  const auto before = snapshot(f.t);
  std::string err;
  // CODE is in no key and record 1 is intact, yet the write is refused: the rule is about the
  // table as a whole, not about the keys a statement would touch.
  EXPECT_EQ(SQLITE_READONLY, db.exec("UPDATE t SET CODE = 'X' WHERE rowid = 1", &err));
  EXPECT_NE(std::string::npos, err.find("key file " + f.t.key_path(2) + " is missing; rebuild it")) << err;
  EXPECT_EQ(SQLITE_READONLY, db.exec("INSERT INTO t(ID) VALUES (5)", &err));
  EXPECT_EQ(before, snapshot(f.t));
}

TEST(SqlModule, HeldRecordsAreRefusedForWriting) {
  Fixture f;
  // Slots follow the header one after another and record numbers start at 1, so record n begins at
  // offset + (n - 1) * record length, which is 6 lengths in for record 7. Its first byte carries
  // the mark that it is held.
  const long slot7 = static_cast<long>(f.t.hdr().offset) + 6L * f.t.reclen();
  TableMaker::poke(f.t.data_path(), slot7, REC_HELD);
  const auto before = snapshot(f.t);
  for (const char *sql : {"UPDATE t SET CODE = 'X' WHERE rowid = 7", "DELETE FROM t WHERE rowid = 7"}) {
    SCOPED_TRACE(sql);
    std::string err;
    EXPECT_NE(SQLITE_OK, f.db.exec(sql, &err));
    EXPECT_NE(std::string::npos, err.find("record 7 is held by another program")) << err;
    EXPECT_EQ(before, snapshot(f.t));
  }
  // It still reads.
  EXPECT_EQ(f.db.rows("SELECT ID FROM t WHERE rowid = 7"), std::vector<std::string>{"979"});
}

// Three isamtest processes add records with VAL 2000 while this connection updates and inserts.
// The SQL side stays on other values, 1 to 50 and 100 upward, so afterwards each side's records
// can be counted apart and a lost or doubled one shows.
TEST(SqlModule, SqlUpdatesBesideIsamtestProcessesLoseNothing) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("VAL", CLA_TYPE_LONG, 4).field("NAME", CLA_TYPE_STRING, 8).key("BYVAL", {1}).key("BYNAME", {2}).write();
  Db db;
  db.exec("CREATE VIRTUAL TABLE tst USING cla('" + t.data_path() + "')");
  for (int i = 1; i <= 50; ++i) db.exec("INSERT INTO tst VALUES (" + std::to_string(i) + ", 'sql')");
  // A lighter run (CLA_TEST_SCALE) has fewer adds and fewer rounds beside them.
  const int kProcs = 3, kAdds = scaled(299, 60); // isamtest adds one less than it is told
  const int rounds = scaled(40, 10);
  std::vector<std::thread> procs;
  // Starts at -1 so that a run whose status was never stored counts as failed. Each thread writes
  // only its own element, and the vector is not read until after the joins, so it needs no lock.
  std::vector<int> status(kProcs, -1);
  for (int p = 0; p < kProcs; ++p)
    procs.emplace_back([&, p] {
      ToolResult r = run_tool(CLA_TOOL_ISAMTEST, {}, std::to_string(kAdds + 1) + "\n", d.dir());
      status[static_cast<size_t>(p)] = r.status;
    });
  int inserted = 0;
  for (int round = 0; round < rounds; ++round) {
    // Changes NAME in 50 records per round, so entries of the key on NAME move while the other
    // processes add to the same key.
    db.exec("UPDATE tst SET NAME = 'r" + std::to_string(round) + "' WHERE VAL BETWEEN 1 AND 50");
    db.exec("INSERT INTO tst VALUES (" + std::to_string(100 + round) + ", 'ins')");
    ++inserted;
    // Passes along the key that the other processes split meanwhile.
    EXPECT_EQ(db.rows("SELECT count(*) FROM tst WHERE VAL BETWEEN 1 AND 50"), std::vector<std::string>{"50"});
    // The rows are not compared, as the number present keeps changing; rows() itself fails the
    // test if the pass ends in an error.
    db.rows("SELECT VAL FROM tst WHERE VAL >= 100 ORDER BY VAL DESC");
  }
  for (auto &p : procs) p.join();
  for (int s : status) EXPECT_EQ(0, s);
  // Only the name of the last round may remain on the 50 records; a lost update would leave an
  // older one.
  EXPECT_EQ(db.rows("SELECT count(*) FROM tst WHERE NAME = 'r" + std::to_string(rounds - 1) + "'"),
            std::vector<std::string>{"50"});
  EXPECT_EQ(db.rows("SELECT count(*) FROM tst WHERE VAL = 2000"), std::vector<std::string>{std::to_string(kProcs * kAdds)});
  // With 40 rounds and 299 adds this is 50 + 40 + 3 * 299 = 987. The engine's own count below must
  // agree, so a record the SQL side alone missed or invented would be found.
  EXPECT_EQ(db.rows("SELECT count(*) FROM tst"), std::vector<std::string>{std::to_string(50 + inserted + kProcs * kAdds)});
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
  std::vector<std::string> bad;
  EXPECT_EQ(0, verify_keys(&pd, &bad));
  EXPECT_EQ(0, keycheck_pass(&pd, &bad, true)) << (bad.empty() ? "" : bad[0]);
  EXPECT_EQ(50u + inserted + kProcs * kAdds, live_records(&pd));
  cla_close(&pd);
}

TEST(SqlModule, APassGoesOnOverNodesAddedSinceItBegan) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("VAL", CLA_TYPE_LONG, 4).key("BYVAL", {1}, 0).write();
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
  std::string rec = t.blank();
  // An ASSERT inside the lambda ends only that call, not the test.
  auto add = [&](int32_t v) {
    t.set_long(rec, 1, v);
    uint32_t r = 0;
    ASSERT_EQ(ERR_NONE, cla_put(&pd, rec.data(), &r));
  };
  for (int32_t v = 1; v <= 200; ++v) add(v); // a few leaves
  Db db;
  db.exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')");
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db, "SELECT VAL FROM t ORDER BY VAL", -1, &st, nullptr));
  // The first step starts the pass and leaves it standing on value 1. The statement stays open
  // while the other descriptor adds records, which is the situation under test.
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_EQ(1, sqlite3_column_int(st, 0));
  // Another program appends: the last leaves split into nodes the pass's
  // header does not know, while its own leaf stays as it was.
  for (int32_t v = 1000; v < 1600; ++v) add(v);
  int rows = 1, last = 1, rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Strictly rising values rule out a repeated entry and a step backwards, and the final count
    // of 200 + 600 = 800 rules out a skipped one.
    EXPECT_LT(last, sqlite3_column_int(st, 0));
    last = sqlite3_column_int(st, 0);
    ++rows;
  }
  EXPECT_EQ(SQLITE_DONE, rc) << sqlite3_errmsg(db.db);
  EXPECT_EQ(800, rows);
  sqlite3_finalize(st);
  cla_close(&pd);
}

TEST(SqlModule, DamagedTablesGiveErrorsNotCrashes) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs are POSIX";
#else
  Fixture f;
  // A data file cut short: the scan and the key pass both meet a record
  // that is not there; a table that is not there at all.
  std::string err;
  Db db2;
  // Keeps records 1 to 100 whole and 3 bytes of record 101, while the key files still name all the
  // live records. ID < 500 starts at record 167, so the key pass can only meet records that are
  // gone.
  TableMaker::truncate(f.t.data_path(), static_cast<long>(f.t.hdr().offset) + 100L * f.t.reclen() + 3);
  db2.exec("CREATE VIRTUAL TABLE t USING cla('" + f.t.data_path() + "')");
  EXPECT_NE(SQLITE_OK, db2.exec("SELECT * FROM t", &err));
  EXPECT_NE(std::string::npos, err.find("cannot read record 101")) << err;
  EXPECT_NE(SQLITE_OK, db2.exec("SELECT * FROM t WHERE ID < 500", &err)); // names records past the end
  EXPECT_NE(std::string::npos, err.find("named by")) << err;
  EXPECT_NE(SQLITE_OK, db2.exec("CREATE VIRTUAL TABLE u USING cla('" + f.d.path("nothere.dat") + "')", &err));
  EXPECT_EQ("cla: " + f.d.path("nothere.dat") + ": No such file or directory", err);
  // Opening a FIFO for reading normally waits until something opens it for writing, so a module
  // that opened the path before looking at its type could hang here instead of giving the message.
  ASSERT_EQ(0, mkfifo(f.d.path("fifo.dat").c_str(), 0600));
  EXPECT_NE(SQLITE_OK, db2.exec("CREATE VIRTUAL TABLE u USING cla('" + f.d.path("fifo.dat") + "')", &err));
  EXPECT_EQ("cla: " + f.d.path("fifo.dat") + ": not a regular file", err);
  EXPECT_NE(SQLITE_OK, db2.exec("CREATE VIRTUAL TABLE u USING cla('" + f.d.dir() + "')", &err));
  EXPECT_EQ("cla: " + f.d.dir() + ": not a regular file", err);
#endif
}

// ------------------------------------------------ real SQLite programs

TEST(SqlExtension, TheSqlite3ShellLoadsItAndReadsAndWrites) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the Linux sqlite3 shell and Python, which load no Windows extension";
#endif
  if (sanitized()) GTEST_SKIP() << "the sanitizer runtime cannot be loaded into the system's sqlite3";
  Fixture f;
  const std::string script = ".load " CLA_SQL_EXT "\n"
                             "CREATE VIRTUAL TABLE t USING cla('" + f.t.data_path() + "');\n"
                             "SELECT rowid, ID, NAME, quote(RAW), AMOUNT, DAY FROM t WHERE ID BETWEEN 900 AND 910;\n"
                             "EXPLAIN QUERY PLAN SELECT * FROM t WHERE ID = 700;\n"
                             "UPDATE t SET NAME = 'shell' WHERE ID = 700;\n"
                             "INSERT INTO t(ID, NAME) VALUES (997, 'dup');\n";
  ToolResult r = run_tool("/usr/bin/sqlite3", {"-batch", ":memory:"}, script);
  EXPECT_EQ("33|901|gamma  x|X'2100FF'|-9.41|2024-02-03\n"
            "32|904|M\xC3\x84" "DCHEN|X'2000FF'|-10.64|2024-02-02\n"
            "31|907|m\xC3\xA4" "dchen|X'1F00FF'|-11.87|2024-02-01\n"
            "30|910|beta|X'1E00FF'|-13.1|\n"
            "QUERY PLAN\n`--SCAN t VIRTUAL TABLE INDEX 266:E key BYID\n",
            r.out)
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("UNIQUE constraint failed: key BYID")) << r.err;
  EXPECT_EQ(f.db.rows("SELECT NAME FROM t WHERE ID = 700"), std::vector<std::string>{"'shell'"});
  expect_sound(f.t);

  // Every field of every record, each column quoted by SQL, as the native
  // table holding the values the test wrote gives them.
  const std::string all = "SELECT rowid, quote(ID), quote(NAME), quote(CODE), quote(PRICE), quote(FLAG), quote(QTY), "
                          "quote(RAW), quote(AMOUNT), quote(DAY), quote(AT), quote(\"HIST[1]\"), quote(\"HIST[2]\"), "
                          "quote(\"HIST[3]\") FROM t ORDER BY rowid;\n";
  r = run_tool("/usr/bin/sqlite3", {"-batch", ":memory:"},
               ".load " CLA_SQL_EXT "\nCREATE VIRTUAL TABLE t USING cla('" + f.t.data_path() + "');\n" + all);
  f.db.exec("UPDATE m SET NAME = 'shell' WHERE ID = 700");
  std::string expected;
  sqlite3_stmt *st = nullptr;
  std::string qm = all;
  qm.replace(qm.find(" FROM t "), 8, " FROM m ");
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(f.db.db, qm.c_str(), -1, &st, nullptr));
  while (sqlite3_step(st) == SQLITE_ROW)
    for (int i = 0; i < sqlite3_column_count(st); ++i)
      expected += std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, i))) + (i + 1 < sqlite3_column_count(st) ? "|" : "\n");
  sqlite3_finalize(st);
  EXPECT_EQ(expected, r.out) << r.err;
}

TEST(SqlExtension, PythonsSqlite3LoadsItAndReadsAndWrites) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the Linux sqlite3 shell and Python, which load no Windows extension";
#endif
  if (sanitized()) GTEST_SKIP() << "the sanitizer runtime cannot be loaded into the system's python3";
  Fixture f;
  // isolation_level=None keeps Python from opening transactions of its own, and extension loading
  // has to be switched on before load_extension is allowed. The name is bound as a parameter,
  // which takes a Unicode value from Python through to the cp437 key. Records 1 and 2 have QTY -2
  // and -1, so the DELETE spares both and the last UPDATE still finds a conflict.
  const std::string py =
      "import sqlite3, sys\n"
      "c = sqlite3.connect(':memory:', isolation_level=None)\n"
      "c.enable_load_extension(True)\n"
      "c.load_extension('" CLA_SQL_EXT "')\n"
      "c.execute(\"CREATE VIRTUAL TABLE t USING cla('" + f.t.data_path() + "')\")\n"
      "print(c.execute('SELECT count(*), sum(AMOUNT), min(DAY), max(ID) FROM t').fetchone())\n"
      "print(c.execute('SELECT ID, NAME, typeof(AMOUNT) FROM t WHERE NAME = ? ORDER BY ID LIMIT 2', ('M\\u00c4DCHEN',)).fetchall())\n"
      "c.execute('DELETE FROM t WHERE QTY = 0')\n"
      "print(c.execute('SELECT count(*) FROM t').fetchone()[0])\n"
      "try:\n"
      "    c.execute('UPDATE t SET ID = 997 WHERE ID = 994')\n"
      "except sqlite3.IntegrityError as e:\n"
      "    print('refused', e.sqlite_errorname if hasattr(e, 'sqlite_errorname') else '', e)\n";
  ToolResult r = run_tool("/usr/bin/python3", {"-c", py});
  EXPECT_EQ(0, r.status) << r.err;
  // Sum of the stored cents over the live records, as the digits give it.
  int64_t cents = 0;
  // Adds up whole cents and divides once at the end, giving 40370.42 without the rounding of 296
  // separate additions. The skipped numbers have to stay the same as the fixture's deleted list.
  for (uint32_t i = 1; i <= kRows; ++i)
    if (i != 5 && i != 50 && i != 120 && i != 121) cents += row_of(i).cents;
  char sum[64];
  std::snprintf(sum, sizeof sum, "%.2f", static_cast<double>(cents) / 100);
  EXPECT_NE(std::string::npos, r.out.find("(296, " + std::string(sum) + ", '2024-01-02', 997)")) << r.out;
  // The upper-case umlaut name falls on records whose number leaves 5 when divided by 9. The
  // lowest IDs belong to the highest of these, 293 and 284, which gives 121 and 148.
  EXPECT_NE(std::string::npos, r.out.find("[(121, 'M\xC3\x84" "DCHEN', 'real'), (148, 'M\xC3\x84" "DCHEN', 'real')]")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("refused SQLITE_CONSTRAINT_UNIQUE UNIQUE constraint failed: key BYID")) << r.out;
  expect_sound(f.t);
}

TEST(SqlTool, JoinsUpdatesFormatsAndExitStatuses) {
  Fixture f;
  TempDir d2;
  TableMaker o(d2.dir(), "orders.dat");
  o.field("ITEM", CLA_TYPE_LONG, 4).field("QTY", CLA_TYPE_SHORT, 2).key("BYITEM", {1});
  // Three orders for the items 997, 994 and 991 with quantities 10, 11 and 12. The join sorts by
  // ID, so they come out in reverse.
  for (int i = 0; i < 3; ++i) {
    std::string rec = o.blank();
    o.set_long(rec, 1, 997 - 3 * i);
    o.set_short(rec, 2, static_cast<int16_t>(10 + i));
    o.record(rec);
  }
  o.write();
  const std::string items = f.t.data_path(), orders = o.data_path();
  // --as gives the table before it the name it, while orders goes by the name of its file. CSV
  // lines end in CR LF.
  ToolResult r = run_tool(CLA_TOOL_CLA, {"sql", items, "--as", "it", orders,
                                         "SELECT it.ID, it.NAME, orders.QTY FROM orders JOIN it ON it.ID = orders.ITEM ORDER BY it.ID",
                                         "--format", "csv"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("ID,NAME,QTY\r\n991,beta,12\r\n994,ALPHA,11\r\n997,Alpha,10\r\n", r.out);
  // No SQL among the arguments, so the statements come from standard input. The UPDATE prints
  // nothing, which leaves the one row as the whole output.
  r = run_tool(CLA_TOOL_CLA, {"sql", items, "-f", "jsonl"}, "UPDATE items SET NAME = 'cli' WHERE ID = 997;\n"
                                                             "SELECT ID, NAME, PRICE, RAW, DAY FROM items WHERE ID = 997;\n");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("{\"ID\":997,\"NAME\":\"cli\",\"PRICE\":-9.75,\"RAW\":\"0100FF\",\"DAY\":\"2024-01-02\"}\n", r.out);
  r = run_tool(CLA_TOOL_CLA, {"sql", items, "SELECT ID, CODE FROM items WHERE ID > 990", "--format", "table"});
  EXPECT_EQ("ID   CODE\n---  ----\n991  C3\n994  C2\n997  C1\n", r.out);
  r = run_tool(CLA_TOOL_CLA, {"sql", items, "SELECT nope FROM items"});
  // Status 1 means that the SQL or a table failed; a mistake in the command line itself, such as
  // an unknown format or no table at all, gives 2 further down.
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("cla sql: no such column: nope\n", r.err);
  r = run_tool(CLA_TOOL_CLA, {"sql", items, "INSERT INTO items(ID) VALUES (997)"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("UNIQUE constraint failed: key BYID")) << r.err;
  r = run_tool(CLA_TOOL_CLA, {"sql", f.d.path("missing.dat"), "SELECT 1"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("missing.dat")) << r.err;
  r = run_tool(CLA_TOOL_CLA, {"sql", items, "SELECT 1", "--format", "xml"});
  EXPECT_EQ(2, r.status);
  r = run_tool(CLA_TOOL_CLA, {"sql"});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("cla sql: give at least one table (see 'cla sql --help')\n", r.err);
  r = run_tool(CLA_TOOL_CLA, {"sql", "--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Usage: cla sql TABLE.dat... [SQL] [options]"));
}
