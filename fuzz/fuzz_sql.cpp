// fuzz_sql: SQL over a mutated table. The input starts as fuzz_table's does
// (one byte K, then the data file and K key files, each as a 16-bit length
// and that many bytes); the files become a virtual table of the cla module,
// and each following 4-byte step (statement, column, two values) runs one
// statement over it: scans, equality, ranges and ORDER BY on a column (so
// the key passes run over the hostile key files), rowid reads, INSERT,
// UPDATE and DELETE. Every row's every column is read.
//
// Writes are left out while the header names more than kMaxWalk slots.
// Besides staying inside its buffers and ending, the module must keep a
// sound table sound: when the data file, every key file and every record's
// entries check out before a statement that then succeeds, they must check
// out after it.
#include "cla_sql.h"
#include "clalib.h"
#include "family_check.h"
#include "fuzz_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMaxWalk = 4096; // as fuzz_table: beyond it the oracle is left out

bool table_sound(const std::string &dat) {
  str_cla_filedescr d;
  std::memset(&d, 0, sizeof d);
  if (cla_open(&d, dat.c_str(), 0) != ERR_NONE) return false;
  bool ok = d.hdr->numrecs <= kMaxWalk;
  std::string why;
  std::vector<std::string> bad;
  ok = ok && check_data_file(&d, &why) == ERR_NONE && verify_keys(&d, &bad) == 0 && keycheck_pass(&d, &bad, true) == 0;
  cla_close(&d);
  return ok;
}

// numrecs as the data file holds it now (0 when it cannot be read).
uint32_t numrecs_on_disk(const std::string &dat) {
  uint32_t n = 0;
  if (std::FILE *f = std::fopen(dat.c_str(), "rb")) {
    if (std::fseek(f, 5, SEEK_SET) != 0 || std::fread(&n, 4, 1, f) != 1) n = 0;
    std::fclose(f);
  }
  return n;
}

std::string q(const std::string &ident) {
  std::string s = "\"";
  for (char c : ident) s += c == '"' ? std::string("\"\"") : std::string(1, c);
  return s + "\"";
}

// Runs one statement, reading every column of every row; whether it succeeded.
bool run(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  int rc, rows = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW && ++rows < 100000)
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      sqlite3_column_type(st, i);
      sqlite3_column_bytes(st, i);
    }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Input in(data, size);
  const std::string dat = fz::put_family(in);

  sqlite3 *db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK || clasql::register_module(db) != SQLITE_OK) std::abort();
  if (sqlite3_exec(db, ("CREATE VIRTUAL TABLE t USING cla('" + dat + "')").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  std::vector<std::string> cols;
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('t')", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) cols.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  if (cols.empty()) cols.push_back("rowid");

  bool sound = table_sound(dat);
  for (unsigned s = 0; s < 12 && !in.empty(); ++s) {
    const uint8_t op = in.u8(), which = in.u8();
    const int v = static_cast<int8_t>(in.u8()), w = in.u8();
    const std::string c = q(cols[which % cols.size()]);
    // The value as an integer, a real, text or a date, by the top bits of op.
    std::string val;
    switch (op >> 6) {
    case 0: val = std::to_string(v); break;
    case 1: val = std::to_string(v) + ".5"; break;
    case 2: val = "'" + std::string(static_cast<size_t>(w % 4), static_cast<char>('a' + (v & 15))) + "'"; break;
    default: val = "'20" + std::to_string(10 + w % 80) + "-0" + std::to_string(1 + v % 9 + (v < 0 ? 8 : 0)) + "-1" + std::to_string(w % 10) + "'"; break;
    }
    std::string sql;
    bool write = false;
    switch (op & 15) {
    case 0: sql = "SELECT rowid, * FROM t"; break;
    case 1: sql = "SELECT * FROM t WHERE " + c + " = " + val; break;
    case 2: sql = "SELECT * FROM t WHERE " + c + " BETWEEN " + val + " AND " + std::to_string(v + w); break;
    case 3: sql = "SELECT * FROM t WHERE " + c + " > " + val + " ORDER BY " + c + " DESC"; break;
    case 4: sql = "SELECT * FROM t ORDER BY " + c; break;
    case 5: sql = "SELECT * FROM t ORDER BY " + c + " DESC LIMIT " + std::to_string(w); break;
    case 6: sql = "SELECT * FROM t WHERE rowid = " + std::to_string(w); break;
    case 7: sql = "SELECT * FROM t WHERE " + c + " IN (" + val + ", " + std::to_string(w) + ") ORDER BY " + c; break;
    case 8: sql = "UPDATE t SET " + c + " = " + val + " WHERE rowid = " + std::to_string(w), write = true; break;
    case 9: sql = "UPDATE t SET " + c + " = " + val + " WHERE " + c + " < " + std::to_string(w), write = true; break;
    case 10: sql = "INSERT INTO t(" + c + ") VALUES (" + val + ")", write = true; break;
    case 11: sql = "DELETE FROM t WHERE rowid = " + std::to_string(w), write = true; break;
    case 12: sql = "DELETE FROM t WHERE " + c + " = " + val, write = true; break;
    default: sql = "SELECT count(*), min(" + c + "), max(" + c + ") FROM t"; break;
    }
    // A new record goes to slot numrecs + 1, which a mutated header can put
    // gigabytes out: the file grows sparse and every later scan reads
    // millions of zero slots, honestly but too slowly to fuzz.
    if (write && numrecs_on_disk(dat) > kMaxWalk) continue;
    const bool ok = run(db, sql);
    if (write && ok && sound) {
      if (!table_sound(dat)) {
        std::fprintf(stderr, "step %u (%s) left a sound table unsound\n", s, sql.c_str());
        std::abort();
      }
    } else if (write) {
      sound = table_sound(dat);
    }
  }
  sqlite3_close(db);
  return 0;
}
