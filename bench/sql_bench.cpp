// SQL over a live table (the cla module) beside a native SQLite table that
// holds the same rows, in the same run.
//
//   sql_bench [N [K [ONLY]]]   N rows (100000), K lookups and inserts (20000);
//                              ONLY: run just the lines whose name holds it
//                              (to profile one path, e.g. "scan")
//
// Both tables come from `cla_bench make` (bench_data.h's rows; t.dat with a
// unique key on ID and a key on NAME; t.db with the same two indexes, WAL
// journal, synchronous OFF). Each query runs through a prepared statement
// and reads every column of every row. Times are wall-clock per row; the
// ratio is the module's over the native table's.
#include "bench_data.h"
#include "cla_sql.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "sql_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Db {
  sqlite3 *db = nullptr;
  explicit Db(const std::string &path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open " + path);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=OFF");
    if (clasql::register_module(db) != SQLITE_OK) die("register_module");
  }
  ~Db() { sqlite3_close_v2(db); }
  void exec(const std::string &sql) {
    char *msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) die(sql + ": " + (msg ? msg : "?"));
  }
  sqlite3_stmt *prep(const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sql + ": " + sqlite3_errmsg(db));
    return st;
  }
};

uint64_t g_sink = 0;

// Steps the statement to its end reading every column; the rows read.
uint64_t drain(sqlite3_stmt *st) {
  uint64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (sqlite3_column_type(st, i) == SQLITE_INTEGER) g_sink += uint64_t(sqlite3_column_int64(st, i));
      else g_sink += uint64_t(sqlite3_column_bytes(st, i));
    }
  }
  if (rc != SQLITE_DONE) die(sqlite3_errmsg(sqlite3_db_handle(st)));
  sqlite3_reset(st);
  return rows;
}

// Seconds per unit of fn, best of three runs.
double best(const std::function<uint64_t()> &fn) {
  double t = 1e9;
  for (int r = 0; r < 3; ++r) {
    double t0 = now();
    uint64_t units = fn();
    t = std::min(t, (now() - t0) / double(units ? units : 1));
  }
  return t;
}

std::string g_only;

// One line of the table: the module's time and the native table's; also to
// the file CLA_BENCH_TSV names, when set (bench/report.sh).
void line(const char *what, const std::function<uint64_t()> &module, const std::function<uint64_t()> &native,
          double target) {
  if (!g_only.empty() && std::string(what).find(g_only) == std::string::npos) return;
  const double ours = best(module), theirs = best(native);
  if (const char *tsv = std::getenv("CLA_BENCH_TSV")) {
    if (FILE *f = std::fopen(tsv, "a")) {
      std::fprintf(f, "sql: %s\t%.9g\t%.9g\n", what, ours, theirs);
      std::fclose(f);
    }
  }
  std::printf("%-38s %9.2f us %9.2f us %7.2fx", what, ours * 1e6, theirs * 1e6, ours / theirs);
  if (target > 0) std::printf("   (target <= %.1fx)", target);
  std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  const uint32_t n = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const uint32_t k = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 20000;
  if (argc > 3) g_only = argv[3];
  const std::string dir = (fs::temp_directory_path() / ("sql_bench." + std::to_string(getpid()))).string();
  if (std::system((std::string(CLA_BENCH_EXE) + " make " + dir + " " + std::to_string(n)).c_str()) != 0)
    die("cla_bench make");
  {
    Db db(dir + "/t.db");
    db.exec("CREATE VIRTUAL TABLE temp.v USING cla('" + dir + "/t.dat')");
    std::printf("%u rows, %u lookups and inserts; machine shared with other work\n", n, k);
    std::printf("%-38s %12s %12s %8s\n", "", "cla module", "native", "ratio");

    auto scan = [&](const char *table) {
      sqlite3_stmt *st = db.prep(std::string("SELECT * FROM ") + table);
      return [st] { return drain(st); };
    };
    line("full scan, per row", scan("v"), scan("t"), 1.2);

    std::vector<int32_t> probes;
    for (uint32_t i = 0; i < k; ++i) probes.push_back(row_id(1 + mix(i * 2654435761u + 7) % n));
    auto lookup = [&](const char *table) {
      sqlite3_stmt *st = db.prep(std::string("SELECT * FROM ") + table + " WHERE id = ?");
      return [st, &probes] {
        uint64_t found = 0;
        for (int32_t id : probes) {
          sqlite3_bind_int(st, 1, id);
          found += drain(st);
        }
        if (found != probes.size()) die("lookup missed");
        return uint64_t(probes.size());
      };
    };
    line("equality lookup on a key", lookup("v"), lookup("t"), 1.0);

    // Keyed lookups made by one statement (a join from a list of ids),
    // inside BEGIN, where the table's blocks are read once and kept for the
    // transaction; and the same statement on its own, where each lookup
    // reads its blocks again. The list lies in a database of its own, let
    // go after these lines: SQLite begins a write of the database that
    // declares a virtual table (here temp) at every INSERT into it, and a
    // page cache grown by 10^5 rows there, even emptied, is walked at each
    // of those ends (a few us per INSERT, none of it the module's).
    db.exec("ATTACH ':memory:' AS scratch");
    db.exec("CREATE TABLE scratch.probes(x INTEGER)");
    {
      sqlite3_stmt *st = db.prep("INSERT INTO scratch.probes VALUES (?)");
      db.exec("BEGIN");
      for (uint32_t i = 0; i < n; ++i) {
        sqlite3_bind_int(st, 1, row_id(1 + mix(i * 2246822519u + 3) % n));
        if (sqlite3_step(st) != SQLITE_DONE) die("probes");
        sqlite3_reset(st);
      }
      db.exec("COMMIT");
      sqlite3_finalize(st);
    }
    auto joined = [&](const char *table, bool in_begin) {
      sqlite3_stmt *st = db.prep(std::string("SELECT ") + table + ".* FROM scratch.probes CROSS JOIN " + table +
                                 " ON " + table + ".id = probes.x");
      return [st, &db, in_begin, n] {
        if (in_begin) db.exec("BEGIN");
        const uint64_t found = drain(st);
        if (in_begin) db.exec("COMMIT");
        if (found != n) die("joined lookup missed");
        return found;
      };
    };
    const std::string per_begin = std::to_string(n) + " lookups, one statement in BEGIN";
    line(per_begin.c_str(), joined("v", true), joined("t", true), 1.0);
    const std::string per_stmt = std::to_string(n) + " lookups, one statement";
    line(per_stmt.c_str(), joined("v", false), joined("t", false), 0);
    db.exec("DETACH scratch");

    auto ordered = [&](const char *table) {
      sqlite3_stmt *st = db.prep(std::string("SELECT * FROM ") + table + " ORDER BY id");
      return [st] { return drain(st); };
    };
    line("ORDER BY a key, per row", ordered("v"), ordered("t"), 2.0);

    // A key range a tenth of the table long, counted and walked back.
    const int32_t lo = row_id(1 + n / 3), hi = row_id(1 + n / 3 + n / 10);
    auto ranged = [&](const char *table, const char *order) {
      sqlite3_stmt *st = db.prep(std::string("SELECT * FROM ") + table + " WHERE id BETWEEN ? AND ? ORDER BY id" + order);
      return [st, lo, hi] {
        sqlite3_bind_int(st, 1, std::min(lo, hi));
        sqlite3_bind_int(st, 2, std::max(lo, hi));
        return drain(st);
      };
    };
    line("key range, per row", ranged("v", ""), ranged("t", ""), 2.0);
    line("key range backwards, per row", ranged("v", " DESC"), ranged("t", " DESC"), 2.0);

    // Autocommit inserts of new rows: each table gets rows n+1.. of its own.
    uint32_t next_v = n + 1, next_t = n + 1;
    auto insert = [&](const char *table, uint32_t &next) {
      sqlite3_stmt *st = db.prep(std::string("INSERT INTO ") + table + "(id, name, amount, note) VALUES (?,?,?,?)");
      return [st, k, n, &next] {
        for (uint32_t i = 0; i < k; ++i, ++next) {
          std::string name = row_name(next, n), note = row_note(next);
          sqlite3_bind_int(st, 1, row_id(next));
          sqlite3_bind_text(st, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
          sqlite3_bind_int(st, 3, row_amount(next));
          sqlite3_bind_text(st, 4, note.data(), int(note.size()), SQLITE_TRANSIENT);
          if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(sqlite3_db_handle(st)));
          sqlite3_reset(st);
        }
        return uint64_t(k);
      };
    };
    line("INSERT, autocommit, per row", insert("v", next_v), insert("t", next_t), 1.0);

    // The engine's own add of the same kind of rows (cla_put, no SQL) beside
    // the same native INSERTs: what of the line above is the module's and
    // what the engine's update path. Its ids lie past the module's.
    uint32_t next_e = n + 1 + 4 * k;
    auto engine_add = [&] {
      str_cla_filedescr pd{};
      if (cla_open(&pd, (dir + "/t.dat").c_str(), 0) != ERR_NONE) die("cla_open");
      std::vector<uint8_t> rec(kReclen);
      for (uint32_t i = 0; i < k; ++i, ++next_e) {
        fill_record(rec.data(), next_e, n);
        uint32_t r = 0;
        if (cla_put(&pd, rec.data(), &r) != ERR_NONE) die("cla_put");
      }
      cla_close(&pd);
      return uint64_t(k);
    };
    line("engine add (no SQL), per row", engine_add, insert("t", next_t), 0);
  }
  fs::remove_all(dir);
  return g_sink == 1 ? 1 : 0;
}
