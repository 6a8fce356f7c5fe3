// cla sync against SQLite and PostgreSQL while writer processes change the
// table. The oracle after every scenario: the target's rows equal, by
// record number and in every column, what a fresh "cla export
// --record-number" of the table gives (-f sqlite, -f pgcopy loaded through
// psql), and the target keeps exactly one digest per row it holds. The
// PostgreSQL runs start a cluster of their own in a temporary folder,
// listening on a Unix socket there only, and skip with one line where the
// server programs are missing.
#if defined(CLA_TOOL_CLA) && !defined(_WIN32)
#include "orders_table.h"
#include "run_tool.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <glob.h>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

ToolResult cla(const std::vector<std::string> &args, const std::string &cwd) {
  return run_tool(CLA_TOOL_CLA, args, "", cwd);
}

// A program started in the background, its output in files of `dir`.
struct Background {
  pid_t pid = -1;
  std::string out, err;

  Background(const std::string &exe, const std::vector<std::string> &args, const std::string &dir,
             const std::string &tag) {
    out = dir + "/" + tag + ".out";
    err = dir + "/" + tag + ".err";
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char *> argv{const_cast<char *>(exe.c_str())};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid > 0) stop(SIGKILL);
  }
  // Sends sig (unless it has ended) and waits: the exit status, or 1000 +
  // the signal.
  int stop(int sig) {
    if (pid > 0) {
      kill(pid, sig);
      int st = 0;
      waitpid(pid, &st, 0);
      pid = -1;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }
    return status;
  }
  bool running() {
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }
    return pid > 0;
  }
  int status = -1;
};

// Writer processes that add, rewrite and delete (deleted slots are taken
// again by later adds) until `stop` exists.
struct Writers {
  std::vector<pid_t> kids;
  std::string stop;

  Writers(const TableMaker &t, const std::string &dir, int n) : stop(dir + "/stop.writers") {
    ::unlink(stop.c_str());
    for (int c = 1; c <= n; ++c) {
      pid_t pid = fork();
      if (pid == 0) {
        OpenTable o(t.data_path());
        if (o.err != ERR_NONE) _exit(2);
        std::mt19937 rng(static_cast<unsigned>(c * 7919));
        std::vector<uint32_t> mine;
        for (int i = 0; ::access(stop.c_str(), F_OK) != 0; ++i, usleep(300)) {
          std::string rec = order(t, c * 1000000 + i, "w" + std::to_string(c) + " " + std::to_string(i % 13),
                                  static_cast<int16_t>(i % 7));
          uint32_t r = 0;
          const unsigned what = rng() % 3;
          if (mine.size() < 10 || what == 0) {
            if (cla_put(&o.pd, rec.data(), &r) != ERR_NONE) _exit(3);
            mine.push_back(r);
          } else if (what == 1) {
            r = mine[rng() % mine.size()];
            if (cla_put(&o.pd, rec.data(), &r) != ERR_NONE) _exit(4);
          } else {
            const size_t at = rng() % mine.size();
            if (cla_delete(&o.pd, mine[at]) != ERR_NONE) _exit(5);
            mine.erase(mine.begin() + static_cast<long>(at));
          }
        }
        _exit(0);
      }
      kids.push_back(pid);
    }
  }
  void finish() {
    FILE *f = fopen(stop.c_str(), "w");
    if (f) fclose(f);
    for (pid_t pid : kids) {
      int st = 0;
      EXPECT_EQ(pid, waitpid(pid, &st, 0));
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer " << pid << " status " << st;
    }
    kids.clear();
  }
  ~Writers() {
    if (!kids.empty()) finish();
  }
};

// One kind of target: what --to names, and the oracle.
class Backend {
public:
  virtual ~Backend() = default;
  virtual std::string to() const = 0;
  // "" when table `name` in the target equals a fresh export of `dat`
  // (run in `dir`) in every row and column.
  virtual std::string compare(const std::string &dat, const std::string &dir, const std::string &name) = 0;

  // The whole oracle, with no other sync running: the rows equal the
  // export, and a round finds nothing to do, so the digests the target
  // keeps say exactly which rows it holds in which form (a row the digests
  // missed would be written again, one they claim would never be).
  std::string settled(const std::string &dat, const std::string &dir, const std::string &name) {
    ToolResult r = cla({"sync", dat, "--to", to(), "--table", name, "--verbose"}, dir);
    if (r.status > 1) return "sync failed: " + r.err;
    if (r.out.find(": 0 inserted, 0 updated, 0 deleted") == std::string::npos) return "a round still had work: " + r.out;
    return compare(dat, dir, name);
  }

  // Waits until compare holds, up to `limit`.
  std::string converge(const std::string &dat, const std::string &dir, const std::string &name,
                       std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string why;
    while (!(why = compare(dat, dir, name)).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(200ms);
    return why;
  }
};

std::string sqlite_one(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
  std::string r;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char *t = sqlite3_column_text(st, 0);
    r = t ? reinterpret_cast<const char *>(t) : "NULL";
  } else {
    r = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return r;
}

class SqliteBackend : public Backend {
public:
  explicit SqliteBackend(std::string path) : path_(std::move(path)) {}
  std::string to() const override { return path_; }
  std::string compare(const std::string &dat, const std::string &dir, const std::string &name) override {
    const std::string oracle = dir + "/oracle.db";
    ::unlink(oracle.c_str());
    ToolResult e = cla({"export", dat, "--record-number", "-f", "sqlite", "--table", name, "-o", oracle}, dir);
    if (e.status > 1) return "export failed: " + e.err;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return "cannot open the target";
    }
    sqlite3_busy_timeout(db, 5000);
    std::string why;
    const std::string t = "\"" + name + "\"";
    const std::string a = sqlite_one(db, "ATTACH '" + oracle + "' AS o");
    (void)a;
    const std::string extra = sqlite_one(db, "SELECT count(*) FROM (SELECT * FROM main." + t + " EXCEPT SELECT * FROM o." + t + ")");
    const std::string missing = sqlite_one(db, "SELECT count(*) FROM (SELECT * FROM o." + t + " EXCEPT SELECT * FROM main." + t + ")");
    const std::string rows = sqlite_one(db, "SELECT count(*) FROM main." + t);
    const std::string want = sqlite_one(db, "SELECT count(*) FROM o." + t);
    sqlite3_close(db);
    if (extra != "0" || missing != "0" || rows != want)
      why = "rows: " + extra + " not in the export, " + missing + " missing, " + rows + " held, " + want + " exported";
    return why;
  }

private:
  std::string path_;
};

// A PostgreSQL cluster of its own: initdb and pg_ctl from the system's
// packages, a Unix socket in the folder and no TCP at all. As root the
// server runs as "nobody".
class PgCluster {
public:
  static PgCluster *get() {
    static std::unique_ptr<PgCluster> one;
    static std::string why;
    static bool tried = false;
    if (!tried) {
      tried = true;
      one.reset(new PgCluster());
      why = one->start();
      if (!why.empty()) {
        std::fprintf(stderr, "PostgreSQL tests skipped: %s\n", why.c_str());
        one.reset();
      }
    }
    return one.get();
  }
  ~PgCluster() {
    if (started_) as_server({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
    std::string rm = "rm -rf '" + dir_ + "'";
    if (!dir_.empty() && std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  const std::string &dir() const { return dir_; }
  // Runs a server program as the server's user; its status.
  int as_server(std::vector<std::string> args) {
    if (geteuid() == 0) {
      args.insert(args.begin(), {runuser_, "-u", "nobody", "--"});
    }
    const std::string exe = args[0];
    args.erase(args.begin());
    ToolResult r = run_tool(exe, args);
    last_err_ = r.out + r.err;
    return r.status;
  }
  int stop() { return as_server({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}); }
  int restart() {
    return as_server({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-o",
                      "-c listen_addresses='' -k " + dir_, "start"});
  }
  // psql against database db with input; status, output in out.
  int psql(const std::string &db, const std::string &input, std::string &out, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> a{"-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-U", "cla", "-d", db};
    a.insert(a.end(), extra.begin(), extra.end());
    ToolResult r = run_tool(psql_, a, input);
    out = r.out + (r.status ? r.err : "");
    return r.status;
  }
  std::string new_database() {
    const std::string name = "t" + std::to_string(++count_);
    std::string out;
    if (psql("postgres", "CREATE DATABASE " + name + ";\n", out) != 0) return "";
    return name;
  }

private:
  std::string start() {
    glob_t g{};
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) != 0 || g.gl_pathc == 0) {
      globfree(&g);
      return "no initdb in /usr/lib/postgresql/*/bin";
    }
    std::string initdb = g.gl_pathv[g.gl_pathc - 1];
    globfree(&g);
    bin_ = initdb.substr(0, initdb.rfind('/'));
    psql_ = access("/usr/bin/psql", X_OK) == 0 ? "/usr/bin/psql" : bin_ + "/psql";
    if (access(psql_.c_str(), X_OK) != 0) return "no psql";
    for (const char *r : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})
      if (access(r, X_OK) == 0) runuser_ = r;
    if (geteuid() == 0 && runuser_.empty()) return "running as root without runuser to start the server as nobody";
    char tmpl[] = "/tmp/clapgXXXXXX";
    if (!mkdtemp(tmpl)) return "no temporary folder";
    dir_ = tmpl;
    if (geteuid() == 0) {
      if (std::system(("chown nobody '" + dir_ + "'").c_str()) != 0) return "cannot give the folder to nobody";
    }
    if (as_server({initdb, "-D", dir_ + "/data", "-A", "trust", "-U", "cla", "-E", "UTF8", "--no-sync"}) != 0)
      return "initdb failed: " + last_err_.substr(0, 200);
    if (restart() != 0) return "the server did not start: " + last_err_.substr(0, 200);
    started_ = true;
    return "";
  }

  std::string dir_, bin_, psql_, runuser_, last_err_;
  bool started_ = false;
  int count_ = 0;
};

class PgBackend : public Backend {
public:
  PgBackend(PgCluster &c, std::string db) : c_(c), db_(std::move(db)) {}
  std::string to() const override { return "host=" + c_.dir() + " user=cla dbname=" + db_; }
  std::string compare(const std::string &dat, const std::string &dir, const std::string &name) override {
    ToolResult e = cla({"export", dat, "--record-number", "-f", "pgcopy", "--table", "oracle"}, dir);
    if (e.status > 1) return "export failed: " + e.err;
    std::string out;
    if (c_.psql(db_, "DROP TABLE IF EXISTS oracle;\n" + e.out, out) != 0) return "psql: " + out;
    const std::string t = "\"" + name + "\"";
    const std::string q =
        "SELECT (SELECT count(*) FROM (SELECT * FROM " + t + " EXCEPT ALL SELECT * FROM oracle) a) || '/' ||"
        " (SELECT count(*) FROM (SELECT * FROM oracle EXCEPT ALL SELECT * FROM " + t + ") b) || '/' ||"
        " (SELECT count(*) FROM " + t + ") || '/' ||"
        " (SELECT count(*) FROM oracle);\n";
    if (c_.psql(db_, q, out) != 0) return "psql: " + out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // not in the export / missing / held / exported
    int extra = -1, missing = -1, rows = -1, want = -2;
    if (std::sscanf(out.c_str(), "%d/%d/%d/%d", &extra, &missing, &rows, &want) != 4) return "unexpected answer: " + out;
    if (extra || missing || rows != want) return "rows: " + out;
    return "";
  }
  PgCluster &cluster() { return c_; }

private:
  PgCluster &c_;
  std::string db_;
};

// ---- the scenarios, each run against both kinds of target

// A first copy, then a round after adds, rewrites (one twice), deletes and
// an add into a reclaimed slot; a round that finds nothing.
void rounds_see_every_kind_of_change(Backend &b, const TempDir &d) {
  TableMaker t = filled_orders(d.dir(), 50);
  ToolResult r = cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--verbose"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("first copy, 50 inserted, 0 updated, 0 deleted")) << r.out;
  EXPECT_EQ("", b.compare("tst.dat", d.dir(), "orders"));
  {
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    uint32_t r7 = 7, r8 = 8, added = 0;
    std::string rec = order(t, 700, "first form", 1);
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &r7));
    rec = order(t, 701, "last form", 2);
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &r7));
    rec = order(t, 800, "rewritten", 3);
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &r8));
    ASSERT_EQ(ERR_NONE, cla_delete(&o.pd, 20));
    ASSERT_EQ(ERR_NONE, cla_delete(&o.pd, 21));
    rec = order(t, 2100, "in a reclaimed slot", 4);
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &added));
    EXPECT_TRUE(added == 20 || added == 21) << added;
  }
  r = cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--verbose"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  // 7 (twice), 8 and the reclaimed slot rewritten; the other slot deleted.
  EXPECT_NE(std::string::npos, r.out.find("0 inserted, 3 updated, 1 deleted")) << r.out;
  EXPECT_EQ("", b.compare("tst.dat", d.dir(), "orders"));
  {
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    for (uint32_t want : {0u, 51u}) {
      uint32_t added = 0;
      std::string rec = order(t, 9000 + static_cast<int>(want), "added", 5);
      ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &added));
      if (want) {
        EXPECT_EQ(want, added);
      }
    }
  }
  r = cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--verbose"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("2 inserted, 0 updated, 0 deleted")) << r.out;
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));
}

// Every field type of the sample tables (decimals, reals, dates, arrays,
// text in the table's code page) arrives as the export writes it.
void every_type_as_exported(Backend &b, const TempDir &d) {
  ToolResult m = run_tool(CLA_TOOL_MKSAMPLE, {d.dir()});
  ASSERT_EQ(0, m.status) << m.err;
  ToolResult r = cla({"sync", "orders.dat", "--to", b.to(), "--table", "sample"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", b.settled("orders.dat", d.dir(), "sample"));
}

// Several writers during --follow; the sync ends cleanly on SIGTERM.
void follow_keeps_up_with_writers(Backend &b, const TempDir &d) {
  TableMaker t = filled_orders(d.dir(), 200);
  Background sync(CLA_TOOL_CLA, {"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--follow", "--verbose"},
                  d.dir(), "sync");
  {
    Writers w(t, d.dir(), 4);
    std::this_thread::sleep_for(2s);
    w.finish();
  }
  EXPECT_EQ("", b.converge("tst.dat", d.dir(), "orders"));
  EXPECT_TRUE(sync.running());
  EXPECT_EQ(0, sync.stop(SIGTERM)) << read_file(sync.err);
  EXPECT_NE(std::string::npos, read_file(sync.out).find(" inserted, ")) << read_file(sync.out);
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));
}

// Killed at random moments, in the first copy and in rounds, while writers
// go on; every start resumes from what the target holds.
void killed_at_random_resumes(Backend &b, const TempDir &d) {
  TableMaker t = filled_orders(d.dir(), 20000);
  std::mt19937 rng(20270101);
  {
    Writers w(t, d.dir(), 3);
    for (int i = 0; i < 8; ++i) {
      Background sync(CLA_TOOL_CLA, {"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--follow"}, d.dir(),
                      "sync" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
      EXPECT_EQ(1000 + SIGKILL, sync.stop(SIGKILL));
    }
    w.finish();
  }
  ToolResult r = cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));
}

// cla rebuild of the key files while the sync follows and writers write.
void rebuild_during_follow(Backend &b, const TempDir &d) {
  TableMaker t = filled_orders(d.dir(), 300);
  Background sync(CLA_TOOL_CLA, {"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--follow"}, d.dir(), "sync");
  {
    Writers w(t, d.dir(), 2);
    for (int i = 0; i < 3; ++i) {
      ToolResult r = cla({"rebuild", "tst.dat"}, d.dir());
      EXPECT_EQ(0, r.status) << r.err;
    }
    w.finish();
  }
  EXPECT_EQ("", b.converge("tst.dat", d.dir(), "orders"));
  EXPECT_EQ(0, sync.stop(SIGINT)) << read_file(sync.err); // as Ctrl-C ends it
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));
}

// The data file replaced by another of the same name: the same layout is
// followed; another layout is refused (its columns differ) unless --replace.
void replaced_table(Backend &b, const TempDir &d) {
  filled_orders(d.dir(), 100);
  Background sync(CLA_TOOL_CLA, {"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--follow"}, d.dir(), "sync");
  ASSERT_EQ("", b.converge("tst.dat", d.dir(), "orders"));
  filled_orders(d.dir(), 30, "other.dat");
  for (const char *ext : {".dat", ".k01", ".k02", ".k03"})
    ASSERT_EQ(0, std::rename(d.path(std::string("other") + ext).c_str(), d.path(std::string("tst") + ext).c_str()));
  EXPECT_EQ("", b.converge("tst.dat", d.dir(), "orders"));

  TableMaker other(d.dir(), "wide.dat");
  other.field("W:CODE", CLA_TYPE_LONG, 4).field("W:TEXT", CLA_TYPE_STRING, 30);
  std::string rec = other.blank();
  other.set_long(rec, 1, 42);
  other.set_text(rec, 2, "another layout");
  other.record(rec);
  other.write();
  ASSERT_EQ(0, std::rename(d.path("wide.dat").c_str(), d.path("tst.dat").c_str()));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sync.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(1, sync.stop(SIGTERM));
  EXPECT_NE(std::string::npos, read_file(sync.err).find("has other columns than tst.dat")) << read_file(sync.err);
  ToolResult r = cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--replace"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));
}

// Slots a short file no longer holds are reported and left out, as the
// export leaves them out; a file cut shorter still loses those rows.
void short_file_as_exported(Backend &b, const TempDir &d) {
  TableMaker t = filled_orders(d.dir(), 20);
  ASSERT_EQ(0, cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders"}, d.dir()).status);
  TableMaker::truncate(t.data_path(), static_cast<long>(t.hdr().offset + 12u * t.reclen() + 3));
  ToolResult r = cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--verbose"}, d.dir());
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("records 13 to 20 lie past the end of the file; skipped")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("8 deleted")) << r.out;
  EXPECT_EQ("", b.compare("tst.dat", d.dir(), "orders"));
  r = cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--verbose"}, d.dir());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("records 13 to 20 lie past the end of the file; skipped")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("0 inserted, 0 updated, 0 deleted")) << r.out;
}

// Text holding NUL bytes: SQLite keeps them, PostgreSQL cannot store them
// and the pgcopy export drops them; the sync does as each export does.
void nul_bytes_as_exported(Backend &b, const TempDir &d) {
  TableMaker t = filled_orders(d.dir(), 3);
  {
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    std::string rec = order(t, 2, "", 1);
    t.set_raw(rec, 2, std::string("a\0b\0c", 5));
    uint32_t r = 2;
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &r));
  }
  ToolResult r = cla({"sync", "tst.dat", "--to", b.to(), "--table", "orders"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));
}

// Several tables in one command, each its own table in the target, under
// the name the export gives it.
void several_tables_at_once(Backend &b, const TempDir &d) {
  TableMaker t = filled_orders(d.dir(), 10);
  filled_orders(d.dir(), 7, "other.dat");
  ToolResult r = cla({"sync", "tst.dat", "other.dat", "--to", b.to(), "--verbose"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("tst.dat: first copy, 10 inserted")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("other.dat: first copy, 7 inserted")) << r.out;
  {
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    ASSERT_EQ(ERR_NONE, cla_delete(&o.pd, 4));
  }
  r = cla({"sync", "tst.dat", "other.dat", "--to", b.to(), "--verbose"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("tst.dat: 0 inserted, 0 updated, 1 deleted")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("other.dat: 0 inserted, 0 updated, 0 deleted")) << r.out;
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "tst"));
  EXPECT_EQ("", b.settled("other.dat", d.dir(), "other"));
}

struct Scenario {
  const char *name;
  void (*run)(Backend &, const TempDir &);
};

const Scenario kScenarios[] = {
    {"RoundsSeeEveryKindOfChange", rounds_see_every_kind_of_change},
    {"EveryTypeAsExported", every_type_as_exported},
    {"FollowKeepsUpWithWriters", follow_keeps_up_with_writers},
    {"KilledAtRandomResumes", killed_at_random_resumes},
    {"RebuildDuringFollow", rebuild_during_follow},
    {"ReplacedTable", replaced_table},
    {"ShortFileAsExported", short_file_as_exported},
    {"NulBytesAsExported", nul_bytes_as_exported},
    {"SeveralTablesAtOnce", several_tables_at_once},
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class SyncScenario : public ::testing::TestWithParam<std::tuple<std::string, Scenario>> {};

TEST_P(SyncScenario, TargetEqualsTheExport) {
  const auto &[kind, sc] = GetParam();
  TempDir d;
  if (kind == "sqlite") {
    SqliteBackend b(d.path("target.db"));
    sc.run(b, d);
    return;
  }
#ifndef CLA_HAVE_POSTGRES
  GTEST_SKIP() << "cla is built without PostgreSQL";
#else
  PgCluster *c = PgCluster::get();
  if (!c) GTEST_SKIP() << "no PostgreSQL server here (see the line above)";
  const std::string db = c->new_database();
  ASSERT_FALSE(db.empty());
  PgBackend b(*c, db);
  sc.run(b, d);
#endif
}

INSTANTIATE_TEST_SUITE_P(Targets, SyncScenario,
                         ::testing::Combine(::testing::Values("sqlite", "postgres"), ::testing::ValuesIn(kScenarios)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

#ifdef CLA_HAVE_POSTGRES
// The server stopped while rounds run and started again: the sync tries
// again with growing pauses and loses nothing.
TEST(SyncPostgres, ServerStoppedAndStartedDuringRounds) {
  PgCluster *c = PgCluster::get();
  if (!c) GTEST_SKIP() << "no PostgreSQL server here (see the line above)";
  TempDir d;
  const std::string db = c->new_database();
  ASSERT_FALSE(db.empty());
  PgBackend b(*c, db);
  TableMaker t = filled_orders(d.dir(), 2000);
  Background sync(CLA_TOOL_CLA, {"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--follow", "--verbose"},
                  d.dir(), "sync");
  {
    Writers w(t, d.dir(), 3);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(0, c->stop());
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(0, c->restart());
    std::this_thread::sleep_for(1s);
    w.finish();
  }
  EXPECT_EQ("", b.converge("tst.dat", d.dir(), "orders"));
  EXPECT_NE(std::string::npos, read_file(sync.err).find("trying again in")) << read_file(sync.err);
  EXPECT_EQ(0, sync.stop(SIGTERM)) << read_file(sync.err);
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));
}

// A sync killed after it sent COMMIT, while the server has not yet made
// the commit visible (on a loaded machine, the flush of the log), and
// started again at once: the new run must see that commit, neither making
// again what it made nor applying the round again from the digests held
// before it. The commit is held in flight on purpose: the server waits for
// a synchronous standby that never comes, for the killed run's session only
// (PGOPTIONS), until the test clears the standby's name. The stages: the
// sync's own tables made in a new database, the first copy, a round.
enum class InFlight { NewDatabase, FirstCopy, Round };

void resumed_while_commit_in_flight(PgCluster &c, InFlight stage) {
  TempDir d;
  const std::string db = c.new_database();
  ASSERT_FALSE(db.empty());
  PgBackend b(c, db);
  TableMaker t = filled_orders(d.dir(), 200);
  if (stage != InFlight::NewDatabase) {
    // The sync's own tables exist; the first copy's commit is the first to wait.
    ToolResult r = cla({"sync", "tst.dat", "--to", b.to(), "--table", stage == InFlight::Round ? "orders" : "other"},
                       d.dir());
    ASSERT_EQ(0, r.status) << r.err;
  }
  if (stage == InFlight::Round) {
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    uint32_t r5 = 5, added = 0;
    std::string rec = order(t, 500, "rewritten", 1);
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &r5));
    ASSERT_EQ(ERR_NONE, cla_delete(&o.pd, 6));
    rec = order(t, 9000, "added", 2);
    ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &added));
  }
  std::string out;
  // True once query q answers "t", within 30 s.
  auto until_true = [&](const std::string &q) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (c.psql(db, q, out) == 0 && out.rfind("t", 0) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  const std::string release = "ALTER SYSTEM RESET synchronous_standby_names;\nSELECT pg_reload_conf();\n";
  struct Release {
    PgCluster &c;
    const std::string &sql;
    ~Release() {
      std::string o;
      c.psql("postgres", sql, o);
    }
  } at_exit{c, release};
  ASSERT_EQ(0, c.psql(db,
                      "ALTER DATABASE " + db + " SET synchronous_commit = local;\n"
                      "ALTER SYSTEM SET synchronous_standby_names = 'cla_never';\nSELECT pg_reload_conf();\n",
                      out))
      << out;
  ASSERT_TRUE(until_true("SELECT current_setting('synchronous_standby_names') = 'cla_never';\n")) << out;

  setenv("PGOPTIONS", "-c synchronous_commit=on", 1);
  Background held(CLA_TOOL_CLA, {"sync", "tst.dat", "--to", b.to(), "--table", "orders"}, d.dir(), "held");
  unsetenv("PGOPTIONS");
  ASSERT_TRUE(until_true("SELECT count(*) > 0 FROM pg_stat_activity WHERE datname = current_database() AND "
                         "wait_event = 'SyncRep';\n"))
      << out << read_file(held.err);
  EXPECT_EQ(1000 + SIGKILL, held.stop(SIGKILL));

  Background resumed(CLA_TOOL_CLA, {"sync", "tst.dat", "--to", b.to(), "--table", "orders", "--verbose"},
                     d.dir(), "resumed");
  // It waits for the transaction in flight, whatever it waits in.
  EXPECT_TRUE(until_true("SELECT count(*) > 0 FROM pg_stat_activity WHERE datname = current_database() AND "
                         "wait_event_type = 'Lock';\n"))
      << out << read_file(resumed.err);
  ASSERT_EQ(0, c.psql("postgres", release, out)) << out;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (resumed.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(0, resumed.stop(SIGKILL)) << read_file(resumed.err);
  // The killed run's commit landed: the resumed run went on from it (a
  // first copy only where the killed run had not come so far).
  EXPECT_NE(std::string::npos, read_file(resumed.out)
                                   .find(stage == InFlight::NewDatabase ? "tst.dat: first copy, 200 inserted, 0 updated"
                                                                        : "tst.dat: 0 inserted, 0 updated, 0 deleted"))
      << read_file(resumed.out);
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));
}

TEST(SyncPostgres, ResumedWhileTheKilledRunsCommitIsInFlight) {
  PgCluster *c = PgCluster::get();
  if (!c) GTEST_SKIP() << "no PostgreSQL server here (see the line above)";
  for (const auto &[stage, what] : {std::pair{InFlight::NewDatabase, "the sync's tables in a new database"},
                                    std::pair{InFlight::FirstCopy, "the first copy"},
                                    std::pair{InFlight::Round, "a round"}}) {
    SCOPED_TRACE(std::string(what) + " in flight");
    resumed_while_commit_in_flight(*c, stage);
  }
}

// A password on the command line is refused without being shown.
TEST(SyncPostgres, PasswordInTheConnectionStringIsRefusedUnshown) {
  TempDir d;
  filled_orders(d.dir(), 1);
  for (const std::string to : {"postgresql://cla:s3cr3t-pw@localhost/db", "host=/tmp password=s3cr3t-pw dbname=x",
                               "postgres://localhost/db?password=s3cr3t-pw"}) {
    ToolResult r = cla({"sync", "tst.dat", "--to", to}, d.dir());
    EXPECT_EQ(2, r.status) << to;
    EXPECT_NE(std::string::npos, r.err.find("holds a password")) << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("s3cr3t")) << r.err;
  }
}

// The statements cla schema and the SQL export write for PostgreSQL load
// there as they are, layout comments included (PostgreSQL's comments nest:
// a picture holding comment marks must not open one), and make the same
// table again through cla create.
TEST(SchemaPostgres, StatementsWithTheirLayoutLoadAndMakeTheTableAgain) {
  PgCluster *c = PgCluster::get();
  if (!c) GTEST_SKIP() << "no PostgreSQL server here (see the line above)";
  TempDir d;
  ASSERT_EQ(0, run_tool(CLA_TOOL_MKSAMPLE, {d.dir()}).status);
  write_file(d.path("marks.json"), "{\"fields\": [{\"name\": \"P\", \"type\": \"PICT\", \"length\": 6, "
                                   "\"picture\": \"@P/*#*/P\"}, {\"name\": \"N\", \"type\": \"SHORT\"}]}");
  ASSERT_EQ(0, cla({"create", "marks.dat", "--schema", "marks.json"}, d.dir()).status);
  const std::string db = c->new_database();
  ASSERT_FALSE(db.empty());
  std::string out;
  for (const char *dat : {"orders.dat", "CUSTOMER.DAT", "marks.dat"}) {
    SCOPED_TRACE(dat);
    ToolResult schema = cla({"schema", dat, "--dialect", "postgres", "--table", "s"}, d.dir());
    ASSERT_EQ(0, schema.status) << schema.err;
    ASSERT_EQ(0, c->psql(db, schema.out + "DROP TABLE s;\n", out)) << out << schema.out;
    ToolResult e = cla({"export", dat, "-f", "sql", "--dialect", "postgres", "--encoding", "cp850"}, d.dir());
    ASSERT_EQ(0, e.status) << e.err;
    ASSERT_EQ(0, c->psql(db, e.out, out)) << out;
    write_file(d.path("s.sql"), schema.out);
    ASSERT_EQ(0, cla({"create", "again.dat", "--schema", "s.sql"}, d.dir()).status);
    auto shape = [&](const char *t) {
      const std::string j = cla({"info", t, "--json"}, d.dir()).out;
      const std::string f = j.substr(j.find("\"fields\""));
      return f.substr(0, f.find("\"keys\""));
    };
    EXPECT_EQ(shape(dat), shape("again.dat"));
    for (const char *f : {"again.dat", "again.k01", "again.k02", "again.k03"}) std::remove(d.path(f).c_str());
  }
}

// cla verify against a PostgreSQL table loaded from the export: every type
// of the sample compares equal as PostgreSQL prints it, and each change
// made in the database afterwards is named; the session changes nothing.
TEST(VerifyPostgres, AnExportLoadedByPsqlComparesRowByRow) {
  PgCluster *c = PgCluster::get();
  if (!c) GTEST_SKIP() << "no PostgreSQL server here (see the line above)";
  TempDir d;
  ASSERT_EQ(0, run_tool(CLA_TOOL_MKSAMPLE, {d.dir()}).status);
  const std::string db = c->new_database();
  ASSERT_FALSE(db.empty());
  const std::string to = "host=" + c->dir() + " user=cla dbname=" + db;
  std::string out;
  for (const char *dat : {"orders.dat", "CUSTOMER.DAT"}) {
    ToolResult e = cla({"export", dat, "-f", "pgcopy", "--record-number", "--encoding", "cp850"}, d.dir());
    ASSERT_EQ(0, e.status) << e.err;
    ASSERT_EQ(0, c->psql(db, e.out, out)) << out;
  }
  ToolResult v = cla({"verify", "orders.dat", to}, d.dir());
  EXPECT_EQ(0, v.status) << v.out << v.err;
  EXPECT_NE(std::string::npos, v.out.find("(by record number): 35 records compared, no differences")) << v.out;
  v = cla({"verify", "CUSTOMER.DAT", to, "--encoding", "cp850"}, d.dir());
  EXPECT_EQ(0, v.status) << v.out << v.err;
  ASSERT_EQ(0, c->psql(db, "UPDATE orders SET \"AMOUNT\" = 1.50 WHERE _record = 3; DELETE FROM orders WHERE _record = 5;"
                           "UPDATE orders SET \"DATE\" = NULL WHERE _record = 6;",
                       out))
      << out;
  v = cla({"verify", "orders.dat", to}, d.dir());
  EXPECT_EQ(1, v.status);
  EXPECT_EQ(0u, v.out.find("record 3, column AMOUNT: the table has 34.65, the database '1.50'\n"
                           "record 5 is not in the database\n"
                           "record 6, column DATE: the table has '2024-06-06', the database NULL\n"))
      << v.out;
  // Read only: a verify never writes, even through a table it could change.
  ASSERT_EQ(0, c->psql(db, "SELECT count(*) FROM orders;", out));
  EXPECT_EQ("34\n", out);
  ToolResult none = cla({"verify", "tst.dat", to}, d.dir());
  EXPECT_EQ(1, none.status);
  EXPECT_NE(std::string::npos, none.err.find("has no table tst (it has customer, orders; --table names one)")) << none.err;
}
#endif

// What the sync refuses, leaving the target as it was.
TEST(Sync, RefusesWhatIsInTheWay) {
  TempDir d;
  filled_orders(d.dir(), 5);
  const std::string db = d.path("t.db");
  {
    sqlite3 *h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &h));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(h, "CREATE TABLE orders (a, b); INSERT INTO orders VALUES (1, 2)", nullptr,
                                      nullptr, nullptr));
    sqlite3_close(h);
  }
  ToolResult r = cla({"sync", "tst.dat", "--to", db, "--table", "orders"}, d.dir());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("table orders was not made by cla sync; nothing was changed")) << r.err;
  // A sync's own table read with another code page has other values.
  r = cla({"sync", "tst.dat", "--to", db, "--table", "kept"}, d.dir());
  ASSERT_EQ(0, r.status) << r.err;
  r = cla({"sync", "tst.dat", "--to", db, "--table", "kept", "--encoding", "cp1252"}, d.dir());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("has other columns than tst.dat")) << r.err;
  r = cla({"sync", "tst.dat", "--to", db, "--table", "orders", "--replace"}, d.dir());
  EXPECT_EQ(0, r.status) << r.err;
  SqliteBackend b(db);
  EXPECT_EQ("", b.settled("tst.dat", d.dir(), "orders"));

  ASSERT_EQ(0, mkfifo(d.path("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(d.path("folder").c_str(), 0700));
  write_file(d.path("text.db"), "not a database at all\n");
  for (const char *to : {"fifo", "folder", "text.db"}) {
    r = cla({"sync", "tst.dat", "--to", to}, d.dir());
    EXPECT_EQ(1, r.status) << to << ": " << r.err;
  }
  EXPECT_EQ("not a database at all\n", read_file(d.path("text.db")));
  // The table's own files, an empty one among them, are never a target.
  write_file(d.path("tst.k02"), "");
  for (const char *to : {"tst.dat", "tst.k02"}) {
    r = cla({"sync", "tst.dat", "--to", to}, d.dir());
    EXPECT_EQ(2, r.status) << to << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find("is a file of the table")) << r.err;
  }
  EXPECT_EQ("", read_file(d.path("tst.k02")));
}

// On a local file system --follow waits for the data file's change events
// (and ignores those of the target's own files beside it), also through a
// symbolic link in another folder; on a network file system, whose events
// miss other machines' writes, it polls.
TEST(Sync, FollowWakesOnChangeEventsLocallyAndPollsOnNetworkFileSystems) {
  TempDir d;
  TableMaker t = filled_orders(d.dir(), 10);
  struct stat st {};
  ASSERT_EQ(0, stat(d.dir().c_str(), &st));
  const char *was = getenv("CLA_MOUNTINFO");
  const std::string saved = was ? was : "";
  ASSERT_EQ(0, mkdir(d.path("links").c_str(), 0700));
  ASSERT_EQ("", make_symlink("../tst.dat", d.path("links/t.dat")));
  for (const auto &[fs, dat] : std::vector<std::pair<std::string, std::string>>{
           {"ext4", "tst.dat"}, {"nfs4", "tst.dat"}, {"ext4", "links/t.dat"}}) {
    SCOPED_TRACE(fs + " " + dat);
    const std::string mounts = d.path(fs + ".mountinfo");
    write_file(mounts, "28 1 " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                           " / / rw - " + fs + " src:/x rw\n");
    setenv("CLA_MOUNTINFO", mounts.c_str(), 1);
    const std::string tag = fs + (dat == "tst.dat" ? "" : "-link");
    SqliteBackend b(d.path(tag + ".db"));
    Background sync(CLA_TOOL_CLA,
                    {"sync", dat, "--to", b.to(), "--table", "orders", "--follow", "--verbose", "--interval", "0.1"},
                    d.dir(), tag);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (read_file(sync.out).find("first copy") == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s); // nothing changes meanwhile
    const std::string idle = read_file(sync.out);
    const size_t rounds = static_cast<size_t>(std::count(idle.begin(), idle.end(), '\n'));
    if (fs == "ext4")
      EXPECT_EQ(1u, rounds) << idle;
    else
      EXPECT_LE(3u, rounds) << idle;
    {
      OpenTable o(t.data_path());
      ASSERT_EQ(ERR_NONE, o.err);
      uint32_t r = 3;
      std::string rec = order(t, 333, tag + " change", 1);
      ASSERT_EQ(ERR_NONE, cla_put(&o.pd, rec.data(), &r));
    }
    // Well before the pass every half minute that a missed event would need.
    EXPECT_EQ("", b.converge(dat, d.dir(), "orders", 10s));
    EXPECT_EQ(0, sync.stop(SIGTERM)) << read_file(sync.err);
  }
  if (was)
    setenv("CLA_MOUNTINFO", saved.c_str(), 1);
  else
    unsetenv("CLA_MOUNTINFO");
}

TEST(Sync, UsageErrors) {
  TempDir d;
  filled_orders(d.dir(), 1);
  const std::vector<std::vector<std::string>> cases = {
      {"sync", "tst.dat"},
      {"sync", "--to", "t.db"},
      {"sync", "tst.dat", "--to", "t.db", "--once", "--follow"},
      {"sync", "tst.dat", "--to", "t.db", "--interval", "0"},
      {"sync", "tst.dat", "--to", "t.db", "--interval", "soon"},
      {"sync", "tst.dat", "tst.dat", "--to", "t.db", "--table", "x"},
      {"sync", "tst.dat", "--to", "t.db", "--bogus"},
      {"sync", "tst.dat", "./tst.dat", "--to", "t.db"},
  };
  for (const auto &c : cases) {
    ToolResult r = cla(c, d.dir());
    EXPECT_EQ(2, r.status) << c.back() << ": " << r.err;
  }
  EXPECT_FALSE(file_exists(d.path("t.db"))); // refused before the target was touched
}

} // namespace
#endif
