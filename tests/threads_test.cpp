// Threads of one program, each with descriptors of its own, on one table
// and on several: adds, rewrites, deletes and passes at once. Afterwards the
// records the threads acknowledged are exactly those the tables hold, and
// every key file holds exactly their entries (each record found through
// every key by its own value and record number). These tests are also
// built alone under ThreadSanitizer (scripts/tsan-test.sh), which must find
// no race.
#include "claobj.h"
#include "orders_table.h"
#include "run_tool.h"
#include "table_check.h"
#include "tempdir.h"
#include "test_scale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;

// What one thread did: the records it holds at the end (record -> NUM),
// or the first failure.
struct Outcome {
  std::map<uint32_t, int32_t> mine;
  std::string failed;
};

// One thread's work on the table at `path`, through a descriptor of its own
// and, for the passes, a TClaFile of its own: `ops` operations, about half
// of them adds, the rest rewrites and deletes of its own records and now
// and then a whole pass along a key.
void work(const TableMaker &t, const std::string &path, int c, int ops, Outcome *out) {
  OpenTable o(path);
  if (o.err != ERR_NONE) {
    out->failed = "open: " + std::to_string(o.err);
    return;
  }
  TClaFile pass;
  if (!pass.Open(path.c_str())) {
    out->failed = std::string("pass open: ") + pass.GetErrorString();
    return;
  }
  std::string buf(o.pd.hdr->reclen, '\0');
  std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
  int32_t serial = 0;
  for (int i = 0; i < ops && out->failed.empty(); ++i) {
    const unsigned op = rng() % 20;
    const int32_t num = c * 1000000 + serial++;
    const std::string rec = order(t, num, "t" + std::to_string(c) + "-" + std::to_string(rng() % 30),
                                  static_cast<int16_t>(rng() % 50));
    if (op == 0) {
      // a pass along the names key, from the first entry to the last
      if (!pass.SetFirst(2)) out->failed = std::string("SetFirst: ") + pass.GetErrorString();
      for (int steps = 0; out->failed.empty() && pass.Next(buf.data()); ++steps)
        if (steps > 1000000) out->failed = "a pass that does not end";
    } else if (op < 10 || out->mine.size() < 5) {
      uint32_t r = 0;
      const int16_t err = cla_put(&o.pd, rec.data(), &r);
      if (err != ERR_NONE || out->mine.count(r)) out->failed = "add: " + std::to_string(err);
      else out->mine[r] = num;
    } else {
      auto it = out->mine.begin();
      std::advance(it, static_cast<long>(rng() % out->mine.size()));
      if (op < 15) {
        uint32_t r = it->first;
        const int16_t err = cla_put(&o.pd, rec.data(), &r);
        if (err != ERR_NONE) out->failed = "rewrite: " + std::to_string(err);
        else it->second = num;
      } else {
        const int16_t err = cla_delete(&o.pd, it->first);
        if (err != ERR_NONE) out->failed = "delete: " + std::to_string(err);
        else out->mine.erase(it);
      }
    }
  }
}

// kThreads threads over `tables` tables (thread c on table c % tables),
// `ops` operations each.
void run_threads(int tables, int ops) {
  TempDir d;
  std::vector<TableMaker> ts;
  for (int k = 0; k < tables; ++k) {
    const std::string dir = d.path("t" + std::to_string(k));
    std::filesystem::create_directories(dir);
    ts.push_back(orders_table(dir, CLA_FILE_RECLAIM));
    ts.back().write();
  }
  std::vector<Outcome> outs(kThreads);
  std::vector<std::thread> threads;
  for (int c = 0; c < kThreads; ++c) {
    const TableMaker &t = ts[static_cast<size_t>(c % tables)];
    threads.emplace_back(work, std::cref(t), t.data_path(), c + 1, ops, &outs[static_cast<size_t>(c)]);
  }
  for (std::thread &th : threads) th.join();

  for (int k = 0; k < tables; ++k) {
    SCOPED_TRACE("table " + std::to_string(k));
    std::map<uint32_t, int32_t> acked;
    for (int c = k; c < kThreads; c += tables) {
      const Outcome &o = outs[static_cast<size_t>(c)];
      EXPECT_EQ("", o.failed) << "thread " << c + 1;
      for (const auto &m : o.mine) EXPECT_TRUE(acked.insert(m).second) << "record " << m.first << " twice";
    }
    OpenTable o(ts[static_cast<size_t>(k)].data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    EXPECT_EQ("", table_problem(&o.pd));
    EXPECT_EQ(acked, live_nums(&o.pd));
  }
}

} // namespace

// (a lighter run under CLA_TEST_SCALE, as under Wine)
TEST(Threads, EightThreadsOnOneTableLoseNothing) { run_threads(1, scaled(1000, 200)); }
TEST(Threads, EightThreadsOnTablesOfTheirOwnLoseNothing) { run_threads(kThreads, scaled(1000, 200)); }
TEST(Threads, EightThreadsTwoToATableLoseNothing) { run_threads(4, scaled(1000, 200)); }

#ifdef CLA_SQL_EXT
// Python's sqlite3 lets go of its interpreter lock while a statement runs:
// four threads, each with its own connection and the extension loaded in
// it, insert, update and delete in one table at once.
TEST(Threads, FourPythonThreadsThroughTheSqlExtension) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime cannot be loaded into the system's python3";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer runtime cannot be loaded into the system's python3";
#endif
#endif
  TempDir d;
  TableMaker t = orders_table(d.dir(), CLA_FILE_RECLAIM);
  t.write();
  // thread c inserts NUM c*100000 + i for i < 200, renames the even ones and
  // deletes every one that is a multiple of 5
  const std::string py =
      "import sqlite3, threading, sys\n"
      "errors = []\n"
      "def work(c):\n"
      "    try:\n"
      "        con = sqlite3.connect(':memory:', isolation_level=None)\n"
      "        con.enable_load_extension(True)\n"
      "        con.load_extension('" CLA_SQL_EXT "')\n"
      "        con.execute(\"CREATE VIRTUAL TABLE o USING cla('" + t.data_path() + "')\")\n"
      "        for i in range(200):\n"
      "            con.execute('INSERT INTO o (NUM, NAME, GRP) VALUES (?, ?, ?)', (c * 100000 + i, 'p%d' % c, i % 7))\n"
      "        con.execute('UPDATE o SET NAME = ? WHERE NUM BETWEEN ? AND ? AND NUM % 2 = 0', ('even%d' % c, c * 100000, c * 100000 + 199))\n"
      "        con.execute('DELETE FROM o WHERE NUM BETWEEN ? AND ? AND NUM % 5 = 0', (c * 100000, c * 100000 + 199))\n"
      "        n = con.execute('SELECT count(*) FROM o WHERE NUM BETWEEN ? AND ?', (c * 100000, c * 100000 + 199)).fetchone()[0]\n"
      "        if n != 160: errors.append('thread %d sees %d' % (c, n))\n"
      "    except Exception as e:\n"
      "        errors.append('thread %d: %r' % (c, e))\n"
      "ts = [threading.Thread(target=work, args=(c,)) for c in range(1, 5)]\n"
      "for x in ts: x.start()\n"
      "for x in ts: x.join()\n"
      "print('\\n'.join(errors) or 'ok')\n";
  ToolResult r = run_tool("/usr/bin/python3", {"-c", py});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("ok\n", r.out) << r.err;
  OpenTable o(t.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  EXPECT_EQ("", table_problem(&o.pd));
  std::map<int32_t, std::string> want, held;
  for (int c = 1; c <= 4; ++c)
    for (int i = 0; i < 200; ++i)
      if (i % 5 != 0) want[c * 100000 + i] = (i % 2 == 0 ? "even" : "p") + std::to_string(c);
  std::string rec(o.pd.hdr->reclen, '\0');
  for (uint32_t n = 1; n <= o.pd.hdr->numrecs; ++n) {
    if (dat_recget_phys(&o.pd, n, rec.data()) != ERR_NONE) continue;
    int32_t num;
    std::memcpy(&num, rec.data() + REC_PREFIX, 4);
    std::string name(rec.data() + REC_PREFIX + 4, 20);
    name.erase(name.find_last_not_of(' ') + 1);
    held[num] = name;
  }
  EXPECT_EQ(want, held);
}
#endif
