// Updates grouped into transactions, and transactions beside other
// programs.
//
// The same operations give the same bytes in every file whether they run
// one by one or inside transactions, with changes taken back to savepoints
// or failing for want of memory along the way.
//
// A descriptor held open across a transaction while another program waits
// for the table. Every writer takes the data file's lock first and holds it
// until its last write, rename or removal is done; that lock alone keeps
// every other writer out, so the other program here locks nothing else. It
// waits for that lock while this program's transaction holds the family,
// then puts its update in place (new files renamed over the data file, the
// key files, or both; or the changed pages written in place). This
// program's next update, in a transaction or alone, must work on what the
// other left: no page kept from before, no file it no longer names. The
// outcome check after it: every key holds exactly the live records'
// (value, record number) pairs, a fresh open agrees, and every record either
// side added (and nothing either side deleted) is there.
#include "cla_int.h"
#include "cla_sql.h"
#include "orders_table.h"
#include "run_tool.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>; // file name -> bytes


#ifdef __linux__
std::string rec_of(const TableMaker &t, int i) { return order(t, 100 + i, "n" + std::to_string(i % 5), int16_t(i % 7)); }

enum class Put { RenameAll, RenameData, RenameKeys, InPlace };

// The other program, in a forked child: says on `ready` that it is about to
// wait, waits for the data file's lock (the classic process lock, which
// excludes the library's), works out its update (adds 600 and 601, deletes
// record 5) on a copy of what the files hold now, puts it in place and lets
// go. The exit status is 0 when every call did what it was asked.
int other_program(const TableMaker &t, const std::string &dir, Put put, int ready) {
  const int fd = ::open(t.data_path().c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 0xFFFFFFFFu;
  if (fd < 0 || ::write(ready, "w", 1) != 1 || fcntl(fd, F_SETLKW, &fl) != 0) return 2;
  const Files before = table_files(dir);
  TempDir scratch;
  for (const auto &e : before) write_file(scratch.path(e.first), e.second);
  {
    OpenTable o(scratch.path(fs::path(t.data_path()).filename().string()));
    cla_txn_journal(&o.pd, false);
    for (int i : {600, 601}) {
      uint32_t r = 0;
      if (cla_put(&o.pd, rec_of(t, i).data(), &r) != ERR_NONE) return 3;
    }
    if (cla_delete(&o.pd, 5) != ERR_NONE) return 3;
  }
  const Files after = table_files(scratch.dir());
  for (const auto &e : after) {
    if (before.at(e.first) == e.second) continue;
    const std::string name = dir + "/" + e.first;
    const bool data = fs::path(e.first).extension() == ".dat";
    if (put == Put::RenameAll || (put == Put::RenameData && data) || (put == Put::RenameKeys && !data)) {
      write_file(dir + "/new.tmp", e.second);
      if (::rename((dir + "/new.tmp").c_str(), name.c_str()) != 0) return 4;
    } else {
      const int w = ::open(name.c_str(), O_WRONLY);
      if (w < 0 || ::pwrite(w, e.second.data(), e.second.size(), 0) != static_cast<ssize_t>(e.second.size())) return 4;
      ::close(w);
    }
  }
  return 0; // the lock goes with the process
}
#endif

// The same operations on the same table give the same bytes in every file
// however they are grouped: one by one, all in one transaction, in
// transactions where each slice also makes changes it takes back to a
// savepoint, or in one whose memory budget makes some operations fail and
// be taken back alone (then compared with the operations that went through,
// one by one). The operations: adds (some with a number already taken,
// refused by the unique key), deletes, rewrites moving a record in every
// key; enough of them that every tree splits and gives nodes back.
enum class Grouping { OneByOne, OneTransaction, SavepointsTakenBack, SmallBudget };

struct Outcome {
  Files files;
  std::vector<int16_t> results;
};

Outcome run_ops(Grouping g, const std::set<size_t> &skip = {}) {
  TempDir d;
  TableMaker t = orders_table(d.dir());
  t.write();
  Outcome out;
  {
    OpenTable o(t.data_path());
    EXPECT_EQ(ERR_NONE, o.err);
    str_cla_filedescr *pd = &o.pd;
    auto rec = [&](int i) { return order(t, i, "name " + std::to_string(i % 13), int16_t(i % 9)); };
    uint32_t seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    // One operation, chosen from the state the table is in: ops that fail
    // leave the table (and so the choices after them) as they were.
    auto op = [&](int k, bool noise) -> int16_t {
      const auto live = live_nums(pd);
      const uint32_t c = next() % 10, x = next();
      if (live.size() > 40 && c < 2) {
        auto it = live.begin();
        std::advance(it, x % live.size());
        return cla_delete(pd, it->first);
      }
      if (!live.empty() && c < 4) {
        auto it = live.begin();
        std::advance(it, x % live.size());
        uint32_t r = it->first;
        const int i = noise ? 50000 + k : it->second + 3000; // a new value in every key
        return cla_put(pd, rec(i).data(), &r);
      }
      uint32_t r = 0;
      const int i = c == 9 && !live.empty() ? live.begin()->second : (noise ? 90000 + k : k); // c 9: taken
      return cla_put(pd, rec(i).data(), &r);
    };
    const int kOps = 3000;
    auto ok = [](int16_t err) { EXPECT_EQ(ERR_NONE, err); };
    // Changes made and taken back to a savepoint (set `depth` deep, the
    // outermost taken back): the choices after them are as if they had
    // never been.
    auto made_and_taken_back = [&](int k, int depth) {
      const uint32_t saved = seed;
      uint16_t level = 0, inner = 0;
      EXPECT_EQ(ERR_NONE, cla_savepoint(pd, &level));
      for (int n = 0; n < 30; ++n) {
        if (n == 10 && depth > 1) ok(cla_savepoint(pd, &inner));
        op(k * 100 + n, true);
      }
      EXPECT_EQ(ERR_NONE, cla_rollback_to(pd, level));
      seed = saved;
    };
    const bool slices = g == Grouping::SavepointsTakenBack, whole = g == Grouping::OneTransaction || g == Grouping::SmallBudget;
    if (g == Grouping::SmallBudget) ok(cla_set_txn_memory(pd, 64u * 1024u));
    if (whole) ok(cla_begin(pd));
    for (int k = 0; k < kOps; ++k) {
      if (slices && k % 50 == 0) {
        EXPECT_EQ(ERR_NONE, cla_begin(pd));
        made_and_taken_back(k, 1); // before the transaction changed anything
      }
      if (skip.count(static_cast<size_t>(k))) {
        next(), next(); // the choices the skipped operation made
        out.results.push_back(ERR_MEM);
      } else {
        out.results.push_back(op(k, false));
      }
      if (slices && k % 50 == 20) made_and_taken_back(k, 1);
      if (slices && k % 50 == 35) made_and_taken_back(k, 2);
      if (slices && k % 50 == 49) ok(cla_commit(pd));
    }
    if (whole) ok(cla_commit(pd));
    EXPECT_EQ("", table_problem(pd));
  }
  out.files = table_files(d.dir());
  return out;
}

// A table whose keys are built afresh: a unique LONG (62 entries a node)
// and a 120-byte text with duplicates (4 entries a node: a split every few
// records, on every level), records in shuffled order, some slots deleted.
TableMaker unkeyed_table(const std::string &dir, int records) {
  TableMaker t(dir);
  t.field("ID", CLA_TYPE_LONG, 4).field("TEXT", CLA_TYPE_STRING, 120);
  t.key("ID", {1}, 0).key("TEXT", {2}, KEY_DUPSW);
  uint32_t seed = 7;
  for (int r = 0; r < records; ++r) {
    seed = seed * 1103515245u + 12345u;
    std::string rec = t.blank();
    t.set_long(rec, 1, static_cast<int32_t>((r * 7919) % records) * 3 - records);
    t.set_text(rec, 2, "v" + std::to_string((seed >> 8) % 97));
    t.record(rec);
  }
  t.chain_free({3, static_cast<uint32_t>(records / 2), static_cast<uint32_t>(records)});
  t.skip_keyfile(1).skip_keyfile(2);
  t.write();
  return t;
}

} // namespace

#ifdef __linux__
// Slots written in one transaction a few hundred bytes apart go out as one
// write, the bytes between them taken from what this program knows of the
// file. Another program (the data file's lock alone, as every writer needs)
// rewrote a slot in that gap between two of this program's transactions: the
// joined write must carry its new bytes, never what this program read before;
// so must it for a slot a second descriptor of this program rewrote.
TEST(AnotherWriterWaitingOnATransaction, ASlotItRewroteBetweenTwoJoinedWritesKeepsItsBytes) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("ID", CLA_TYPE_LONG, 4).field("NOTE", CLA_TYPE_STRING, 20).key("ID", {1}, 0);
  auto rec = [&](int id, const std::string &note) {
    std::string r = t.blank();
    t.set_long(r, 1, id);
    t.set_text(r, 2, note);
    return r;
  };
  for (int i = 1; i <= 60; ++i) t.record(rec(i, "old " + std::to_string(i)));
  t.skip_keyfile(1);
  t.write();
  {
    OpenTable o(t.data_path(), CLA_REPAIR_KEYS);
    ASSERT_EQ(ERR_NONE, key_create(&o.pd, 1));
  }
  OpenTable o(t.data_path());
  ASSERT_EQ(ERR_NONE, o.err);
  str_cla_filedescr *pd = &o.pd;
  auto note_of = [&](str_cla_filedescr *p, uint32_t n) {
    std::string b(p->hdr->reclen, '\0');
    EXPECT_EQ(ERR_NONE, dat_recget_phys(p, n, b.data()));
    return b.substr(REC_PREFIX + 4, 20);
  };
  // Transactions that read every slot and rewrite two: from the second on,
  // the pages read are kept for the next lock.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ERR_NONE, cla_begin(pd));
    for (uint32_t n = 1; n <= 60; ++n) note_of(pd, n);
    for (uint32_t n : {10u, 50u}) ASSERT_EQ(ERR_NONE, cla_put(pd, rec(static_cast<int>(n), "first").data(), &n));
    ASSERT_EQ(ERR_NONE, cla_commit(pd));
  }
  // The other program rewrites slot 30's note in place.
  const uint32_t at = pd->hdr->offset + 29u * pd->hdr->reclen + REC_PREFIX + 4;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(t.data_path().c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 0xFFFFFFFFu;
    std::string note = "other program";
    note.resize(20, ' ');
    _exit(fd >= 0 && fcntl(fd, F_SETLKW, &fl) == 0 && ::pwrite(fd, note.data(), 20, at) == 20 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // And so does a second descriptor of this program (its files share each
  // file's watch with the first's), in a transaction of its own.
  {
    OpenTable second(t.data_path());
    uint32_t n = 31;
    ASSERT_EQ(ERR_NONE, cla_begin(&second.pd));
    ASSERT_EQ(ERR_NONE, cla_put(&second.pd, rec(31, "second descriptor").data(), &n));
    ASSERT_EQ(ERR_NONE, cla_commit(&second.pd));
  }
  // This program's next transaction rewrites slots 20 and 40 (30, 31 between).
  ASSERT_EQ(ERR_NONE, cla_begin(pd));
  for (uint32_t n : {20u, 40u}) ASSERT_EQ(ERR_NONE, cla_put(pd, rec(static_cast<int>(n), "second").data(), &n));
  ASSERT_EQ(ERR_NONE, cla_commit(pd));
  OpenTable fresh(t.data_path());
  EXPECT_EQ("other program       ", note_of(&fresh.pd, 30));
  EXPECT_EQ("second descriptor   ", note_of(&fresh.pd, 31));
  EXPECT_EQ("second              ", note_of(&fresh.pd, 20));
  EXPECT_EQ("old 29              ", note_of(&fresh.pd, 29));
  EXPECT_EQ("", table_problem(&fresh.pd));
}
#endif

#ifdef __linux__
TEST(AnotherWriterWaitingOnATransaction, ItsRenamesAndWritesAreSeenByTheNextUpdate) {
  struct Case {
    Put put;
    bool next_in_txn;
    const char *what;
  };
  const Case cases[] = {
      {Put::RenameAll, true, "every changed file renamed over, next update in a transaction"},
      {Put::RenameAll, false, "every changed file renamed over, next update alone"},
      {Put::RenameData, true, "the data file renamed over, next update in a transaction"},
      {Put::RenameKeys, true, "the key files renamed over, next update in a transaction"},
      {Put::RenameKeys, false, "the key files renamed over, next update alone"},
      {Put::InPlace, true, "pages written in place, next update in a transaction"},
      {Put::InPlace, false, "pages written in place, next update alone"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    TableMaker t = orders_table(d.dir());
    t.write();
    OpenTable o(t.data_path());
    ASSERT_EQ(ERR_NONE, o.err);
    str_cla_filedescr *pd = &o.pd;
    auto add = [&](int i) {
      uint32_t r = 0;
      return cla_put(pd, rec_of(t, i).data(), &r);
    };
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(ERR_NONE, add(i));
    ASSERT_EQ(ERR_NONE, cla_delete(pd, 2));
    ASSERT_EQ(ERR_NONE, add(13)); // into slot 2: pages of every file now kept

    ASSERT_EQ(ERR_NONE, cla_begin(pd));
    ASSERT_EQ(ERR_NONE, add(20));
    ASSERT_EQ(ERR_NONE, cla_delete(pd, 3));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(other_program(t, d.dir(), c.put, ready[1]));
    char w = 0;
    ASSERT_EQ(1, ::read(ready[0], &w, 1));
    ::close(ready[0]);
    ::close(ready[1]);
    // the other program now waits for the lock this transaction holds
    ASSERT_EQ(ERR_NONE, add(21));
    uint32_t r4 = 4;
    ASSERT_EQ(ERR_NONE, cla_put(pd, order(t, 104, "renamed", 4).data(), &r4));
    ASSERT_EQ(ERR_NONE, cla_commit(pd));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));

    int16_t e1 = ERR_NONE, e2 = ERR_NONE;
    if (c.next_in_txn) {
      ASSERT_EQ(ERR_NONE, cla_begin(pd));
      e1 = add(22);
      e2 = cla_delete(pd, 7);
      if (cla_commit(pd) != ERR_NONE) e1 = e2 = ERR_LOCK_FAIL;
    } else {
      e1 = add(22);
      e2 = cla_delete(pd, 7);
    }
    EXPECT_EQ("", table_problem(pd));
    OpenTable fresh(t.data_path());
    EXPECT_EQ("", table_problem(&fresh.pd));
    std::set<int> want = {1, 4, 6, 7, 8, 9, 10, 11, 12, 13, 20, 21, 600, 601};
    if (e1 == ERR_NONE) want.insert(22);
    if (e2 == ERR_NONE) want.erase(7);
    std::set<int> got;
    for (const auto &e : live_nums(&fresh.pd)) got.insert(e.second - 100);
    EXPECT_EQ(want, got);
    // a replaced file is followed, not refused: the update goes through
    EXPECT_EQ(ERR_NONE, e1);
    EXPECT_EQ(ERR_NONE, e2);
  }
}
#endif

TEST(SameOperations, GiveTheSameBytesHoweverTheyAreGroupedInTransactions) {
  const Outcome plain = run_ops(Grouping::OneByOne);
  ASSERT_GT(std::count(plain.results.begin(), plain.results.end(), int16_t{ERR_KEYVIOL}), 10);
  ASSERT_GT(plain.files.at("tst.k02").size(), 20u * 512u); // a tree of several levels
  for (Grouping g : {Grouping::OneTransaction, Grouping::SavepointsTakenBack}) {
    SCOPED_TRACE(g == Grouping::OneTransaction ? "one transaction" : "savepoints taken back");
    const Outcome o = run_ops(g);
    EXPECT_EQ(plain.results, o.results);
    for (const auto &e : plain.files) EXPECT_TRUE(o.files.at(e.first) == e.second) << e.first;
  }
  // Past the budget an operation fails and is taken back alone; the others
  // give what they give one by one.
  const Outcome small = run_ops(Grouping::SmallBudget);
  std::set<size_t> failed;
  for (size_t k = 0; k < small.results.size(); ++k)
    if (small.results[k] == ERR_MEM) failed.insert(k);
  ASSERT_FALSE(failed.empty());
  const Outcome same = run_ops(Grouping::OneByOne, failed);
  EXPECT_EQ(same.results, small.results);
  for (const auto &e : same.files) EXPECT_TRUE(small.files.at(e.first) == e.second) << e.first;
}

// A key rebuilt with any memory for its image, from none (all on the file)
// through a window of a block or a few to all of it, gives the same bytes;
// so does the rebuild that keeps its image, checks it and copies it over
// the key file through the journal.
TEST(KeyRebuiltWithAnyImage, GivesTheSameBytes) {
  TempDir d;
  TableMaker t = unkeyed_table(d.dir(), 1500);
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), CLA_REPAIR_KEYS));
  key_mem_set_budget(0);
  for (int16_t k : {1, 2}) ASSERT_EQ(ERR_NONE, key_create(&pd, k));
  const std::string want[2] = {read_file(t.key_path(1)), read_file(t.key_path(2))};
  ASSERT_GT(want[1].size(), 400u * 512u);
  for (const uint64_t blocks : {1, 2, 3, 5, 8, 31, 150, 0}) {
    const uint64_t budget = blocks ? blocks * 512u : KEY_MEM_MAX_BYTES;
    SCOPED_TRACE("image of " + std::to_string(budget) + " bytes");
    key_mem_set_budget(budget);
    for (int16_t k : {1, 2}) {
      SCOPED_TRACE("key " + std::to_string(k));
      // built in place of the file
      io_get()->close(pd.keys[k - 1].hf);
      pd.keys[k - 1].hf = -1;
      ASSERT_EQ(0, std::remove(t.key_path(k).c_str()));
      ASSERT_EQ(ERR_NONE, key_create(&pd, k));
      EXPECT_EQ(ERR_NONE, key_verify(pd.keys[k - 1].hf, nullptr, 0));
      EXPECT_TRUE(read_file(t.key_path(k)) == want[k - 1]) << "key_create";
      // built kept, then installed over the file
      const std::string scratch = d.path("scratch.k0" + std::to_string(k));
      int h = 0;
      ASSERT_EQ(IO_OK, io_get()->create_new(scratch.c_str(), &h));
      ASSERT_EQ(ERR_NONE, key_putempty(static_cast<int16_t>(h), pd.keys[k - 1].keysect));
      uint32_t at = 0;
      ASSERT_EQ(ERR_NONE, key_build_kept(&pd, k, static_cast<int16_t>(h), 1, &at));
      ASSERT_EQ(ERR_NONE, cla_lockfamily(&pd, 1));
      char why[200] = "";
      EXPECT_EQ(ERR_NONE, key_install_journaled(&pd, k, static_cast<int16_t>(h), why, sizeof why)) << why;
      EXPECT_EQ(ERR_NONE, cla_lockfamily(&pd, 0));
      key_build_release(static_cast<int16_t>(h));
      io_get()->close(h);
      std::remove(scratch.c_str());
      EXPECT_TRUE(read_file(t.key_path(k)) == want[k - 1]) << "kept and installed";
    }
  }
  key_mem_set_budget(KEY_MEM_MAX_BYTES);
  EXPECT_EQ("", table_problem(&pd));
  cla_close(&pd);
}

// Statements, transactions and savepoints over a table through SQL: a
// statement failing on its last row changes nothing, alone or as the first
// change of a transaction; savepoints set before any change, after one, or
// nested, taken back or released, leave exactly the rows they should; a
// transaction rolled back leaves the files byte for byte as they were.
TEST(SqlSavepoints, LeaveExactlyTheRowsTheyShould) {
  TempDir d;
  TableMaker t = orders_table(d.dir());
  t.write();
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  ASSERT_EQ(SQLITE_OK, clasql::register_module(db));
  auto exec = [&](const std::string &sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); };
  ASSERT_EQ(SQLITE_OK, exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')"));
  ASSERT_EQ(SQLITE_OK, exec("INSERT INTO t(NUM, NAME, GRP) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3), (4, 'd', 4), "
                            "(5, 'e', 5)"));
  auto ins = [](int num) { return "INSERT INTO t(NUM, NAME, GRP) VALUES (" + std::to_string(num) + ", 'n" + std::to_string(num) + "', 7)"; };
  const std::string failing = "INSERT INTO t(NUM, NAME, GRP) VALUES (10, 'x', 1), (11, 'y', 1), (1, 'dup', 1)";
  struct Step {
    std::string sql;
    bool ok;
  };
  struct Script {
    const char *what;
    std::vector<Step> steps;
    std::set<int> adds, dels; // the rows the script leaves added and deleted
  };
  const Script scripts[] = {
      {"a statement failing on its last row", {{failing, false}}, {}, {}},
      {"the same as a transaction's first change",
       {{"BEGIN", true}, {failing, false}, {ins(12), true}, {"COMMIT", true}}, {12}, {}},
      {"nested savepoints taken back and released",
       {{"BEGIN", true}, {"SAVEPOINT a", true}, {ins(20), true}, {"SAVEPOINT b", true}, {ins(21), true},
        {"ROLLBACK TO a", true}, {ins(22), true}, {"RELEASE a", true}, {"SAVEPOINT c", true}, {ins(23), true},
        {"ROLLBACK TO c", true}, {"COMMIT", true}},
       {22}, {}},
      {"a savepoint taken back before any change, then one after",
       {{"BEGIN", true}, {"SAVEPOINT a", true}, {"ROLLBACK TO a", true}, {ins(30), true}, {"SAVEPOINT b", true},
        {"DELETE FROM t WHERE NUM = 30", true}, {"DELETE FROM t WHERE NUM = 5", true}, {"ROLLBACK TO b", true},
        {"DELETE FROM t WHERE NUM = 4", true}, {"COMMIT", true}},
       {30}, {4}},
      {"a failing statement inside a savepoint taken back",
       {{"BEGIN", true}, {"DELETE FROM t WHERE NUM = 2", true}, {"SAVEPOINT a", true},
        {"UPDATE t SET NUM = 3 WHERE NUM IN (1, 5)", false}, {ins(31), true}, {"ROLLBACK TO a", true}, {"COMMIT", true}},
       {}, {2}},
      {"savepoints outside BEGIN", 
       {{"SAVEPOINT outer", true}, {ins(50), true}, {"SAVEPOINT inner", true}, {ins(51), true}, {"RELEASE inner", true},
        {"ROLLBACK TO outer", true}, {ins(52), true}, {"RELEASE outer", true}},
       {52}, {}},
      {"a statement failing inside a savepoint that began the transaction",
       {{"SAVEPOINT o", true}, {ins(60), true}, {failing, false}, {ins(61), true}, {"RELEASE o", true}}, {60, 61}, {}},
      {"the same as the first change of that transaction",
       {{"SAVEPOINT o", true}, {failing, false}, {ins(62), true}, {"ROLLBACK TO o", true}, {ins(63), true},
        {"RELEASE o", true}},
       {63}, {}},
      {"a transaction rolled back", {{"BEGIN", true}, {ins(40), true}, {"DELETE FROM t WHERE NUM = 3", true},
                                     {failing, false}, {"ROLLBACK", true}}, {}, {}},
  };
  std::set<int> want = {1, 2, 3, 4, 5};
  for (const Script &s : scripts) {
    SCOPED_TRACE(s.what);
    const Files before = table_files(d.dir());
    for (const Step &st : s.steps) EXPECT_EQ(st.ok, exec(st.sql) == SQLITE_OK) << st.sql << ": " << sqlite3_errmsg(db);
    for (int a : s.adds) want.insert(a);
    for (int x : s.dels) want.erase(x);
    OpenTable fresh(t.data_path());
    EXPECT_EQ("", table_problem(&fresh.pd));
    std::set<int> got;
    for (const auto &e : live_nums(&fresh.pd)) got.insert(e.second);
    EXPECT_EQ(want, got);
    if (s.adds.empty() && s.dels.empty()) {
      EXPECT_TRUE(before == table_files(d.dir())) << "the files changed";
    }
  }
  sqlite3_close(db);
}

// A damaged key tree met by a descent, in a transaction and alone: every
// damage on the way down is refused with an error (never a crash, a hang or
// a read outside the node), the same error either way, and the refused
// update leaves every file as it was. The damage is in the first child of
// the root of a three-level tree, which the descent for the lowest value
// goes through.
TEST(DamagedTreeMetByADescent, IsRefusedTheSameInATransactionAndAloneLeavingNothing) {
  const struct {
    const char *what;
    int keycnt;       // -1: as it is
    int first_child;  // -1: as it is; -2: the root
  } cases[] = {
      {"an empty node below the root", 0, -1},
      {"more entries than a node holds", 255, -1},
      {"a child link back to the root", -1, -2},
      {"a child link past the last node", -1, 1000000},
      {"a child link 0", -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool in_txn : {false, true}) {
      SCOPED_TRACE(in_txn ? "in a transaction" : "alone");
      TempDir d;
      TableMaker t = orders_table(d.dir());
      for (int i = 1; i <= 1000; ++i) t.record(order(t, i, "n" + std::to_string(100000 + i), int16_t(i % 9)));
      t.skip_keyfile(1).skip_keyfile(2).skip_keyfile(3);
      t.write();
      {
        OpenTable o(t.data_path(), CLA_REPAIR_KEYS);
        for (int16_t k : {1, 2, 3}) ASSERT_EQ(ERR_NONE, key_create(&o.pd, k));
      }
      // damage key 2 (the name) under the root's first child
      std::string k2 = read_file(t.key_path(2));
      str_key_hdr h;
      std::memcpy(&h, k2.data(), sizeof h);
      const unsigned levels = h.numlvls; // (a packed field: copied, not bound)
      ASSERT_EQ(3u, levels);
      auto node = [&](uint32_t n) { return &k2[size_t{n} * 512]; };
      uint32_t child = 0;
      std::memcpy(&child, node(h.root) + 13, 4);
      char *cn = node(child);
      if (c.keycnt >= 0) cn[0] = static_cast<char>(c.keycnt);
      if (c.first_child != -1) {
        const uint32_t to = c.first_child == -2 ? h.root : static_cast<uint32_t>(c.first_child);
        std::memcpy(cn + 13, &to, 4);
      }
      write_file(t.key_path(2), k2);
      const Files before = table_files(d.dir());

      OpenTable o(t.data_path());
      ASSERT_EQ(ERR_NONE, o.err);
      if (in_txn) {
        ASSERT_EQ(ERR_NONE, cla_begin(&o.pd));
      }
      // a search first: in a transaction it leaves the nodes on the way in
      // the write set, where the update's descent then reads them in place
      std::string key(256, '\0');
      ASSERT_EQ(ERR_NONE, key_fill(&o.pd, 2, order(t, 1, "a", 1).data(), key.data()));
      uint32_t found = 0;
      const int16_t find = key_find(o.pd.keys[1].hf, key.data(), &found, KEY_FIND_EQUAL | KEY_FIND_GREATER);
      uint32_t r = 0;
      const int16_t add = cla_put(&o.pd, order(t, 5000, "a", 1).data(), &r);
      if (in_txn) cla_rollback(&o.pd);
      EXPECT_EQ(ERR_FILE_CORRUPTED, add);
      EXPECT_EQ(ERR_FILE_CORRUPTED, find);
      EXPECT_TRUE(before == table_files(d.dir())) << "the refused update left something";
    }
  }
}

#if defined(CLA_TOOL_CLA) && !defined(_WIN32)
// What a user gets from the tool: `cla rebuild` with the memory for its
// image set small (CLA_KEY_MEMORY: a block, a few, a partial segment) writes
// the key files byte for byte as with the machine's default.
TEST(KeyRebuiltWithAnyImage, ByTheToolGivesTheSameBytes) {
  TempDir d;
  TableMaker t = unkeyed_table(d.dir(), 1500);
  auto rebuild = [&](const char *memory) {
    if (memory) setenv("CLA_KEY_MEMORY", memory, 1);
    else unsetenv("CLA_KEY_MEMORY");
    const ToolResult r = run_tool(CLA_TOOL_CLA, {"rebuild", "--no-backup", t.data_path()});
    unsetenv("CLA_KEY_MEMORY");
    EXPECT_EQ(0, r.status) << r.err;
    return std::make_pair(read_file(t.key_path(1)), read_file(t.key_path(2)));
  };
  const auto want = rebuild(nullptr);
  ASSERT_GT(want.second.size(), 400u * 512u);
  for (const char *memory : {"512", "1536", "4K", "77K"}) {
    SCOPED_TRACE(memory);
    std::remove(t.key_path(2).c_str()); // one built anew, one written over
    EXPECT_TRUE(rebuild(memory) == want);
  }
  OpenTable o(t.data_path());
  EXPECT_EQ("", table_problem(&o.pd));
}
#endif
