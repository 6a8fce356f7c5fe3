// The SQL module beside another process that deletes its own records and
// adds new ones into the freed slots, all over the key range the
// statements work on: key-range counts are never short, key-range DELETEs
// leave nothing that matched and UPDATEs change nothing outside their
// WHERE, and none of the other process's records is lost or changed.
#ifndef _WIN32
#include "cla_sql.h"
#include "family_check.h"
#include "table_maker.h"
#include "tempdir.h"
#include "test_scale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// VAL LONG (key BYVAL, duplicates), OWNER SHORT (1: present throughout,
// 2: the other process's), NAME STRING 8.
TableMaker live_table(const std::string &dir) {
  TableMaker t(dir, "live.dat");
  t.field("VAL", CLA_TYPE_LONG, 4).field("OWNER", CLA_TYPE_SHORT, 2).field("NAME", CLA_TYPE_STRING, 8);
  t.key("BYVAL", {1}, KEY_DUPSW).attr(CLA_FILE_RECLAIM);
  return t;
}

struct Rec {
  int32_t val = 0;
  int16_t owner = 0;
  std::string name;
};

Rec decode(const std::string &slot) {
  Rec r;
  std::memcpy(&r.val, slot.data() + 5, 4);
  std::memcpy(&r.owner, slot.data() + 9, 2);
  r.name = slot.substr(11, 8);
  while (!r.name.empty() && r.name.back() == ' ') r.name.pop_back();
  return r;
}

// The other process: until `stop` is closed, deletes one of its records
// (a random one) and adds one with a random odd value into the freed slot,
// keeping about `keep` of them; a record found deleted (a statement of the
// test removed it) leaves its list. Its live records at the end go to
// `out`, one "record value" line each.
int churn(const TableMaker &t, int stop, int ready, int keep, int32_t top, const std::string &out) {
  alarm(120); // never outlives a test that went wrong
  str_cla_filedescr pd{};
  if (cla_open(&pd, t.data_path().c_str(), 0) != ERR_NONE) return 2;
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, int32_t>> mine;
  std::string rec = t.blank();
  const int flags = fcntl(stop, F_GETFL);
  fcntl(stop, F_SETFL, flags | O_NONBLOCK);
  for (long n = 0;; ++n) {
    if (n == keep && write(ready, "R", 1) != 1) return 3;
    char b;
    if (n > keep && read(stop, &b, 1) == 0) break; // closed: stop
    if (static_cast<int>(mine.size()) >= keep) {
      // its own record only: a statement may have deleted it and a later
      // add of this process taken the slot, so the slot is read under the
      // lock first
      const size_t i = rng() % mine.size();
      std::string slot(t.reclen(), '\0');
      if (cla_lockfamily(&pd, 1) == ERR_NONE) {
        int16_t err = dat_recget_phys(&pd, mine[i].first, slot.data());
        if (err == ERR_NONE && decode(slot).val == mine[i].second) err = cla_delete(&pd, mine[i].first);
        cla_lockfamily(&pd, 0);
        if (err != ERR_NONE && err != ERR_DELETED) return 4;
      }
      mine[i] = mine.back();
      mine.pop_back();
    }
    const int32_t v = static_cast<int32_t>(rng() % static_cast<uint32_t>(top / 2)) * 2 + 1;
    t.set_long(rec, 1, v);
    t.set_short(rec, 2, 2);
    t.set_text(rec, 3, "c");
    uint32_t r = 0;
    int16_t err = ERR_LOCK_FAIL;
    for (int tries = 0; tries < 50 && err == ERR_LOCK_FAIL; ++tries) err = cla_put(&pd, rec.data(), &r);
    if (err != ERR_NONE) return 5;
    // a slot it held before was freed by a statement of the test
    for (size_t k = 0; k < mine.size(); ++k)
      if (mine[k].first == r) mine[k--] = mine.back(), mine.pop_back();
    mine.emplace_back(r, v);
  }
  std::ofstream o(out);
  for (const auto &[r, v] : mine) o << r << " " << v << "\n";
  o.close();
  cla_close(&pd);
  return o ? 0 : 6;
}

struct Db {
  sqlite3 *db = nullptr;
  Db() {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    EXPECT_EQ(SQLITE_OK, clasql::register_module(db));
  }
  ~Db() { sqlite3_close(db); }
  int exec(const std::string &sql, std::string *err) {
    char *msg = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    *err = msg ? msg : "";
    sqlite3_free(msg);
    return rc;
  }
  int64_t count(const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    else
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return n;
  }
};

struct Range {
  int32_t lo, hi;
  bool in(int32_t v) const { return v >= lo && v <= hi; }
};

TEST(SqlLive, RangesBesideAProcessChurningFreedSlotsAreNeverShortAndTouchNothingElse) {
  TempDir d;
  TableMaker t = live_table(d.dir());
  t.write();
  // Records 2, 4, .. 2N (OWNER 1) are present throughout, until a DELETE of
  // this test removes them.
  const int32_t N = scaled(20000, 4000);
  {
    str_cla_filedescr pd{};
    ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
    std::string rec = t.blank();
    for (int32_t i = 1; i <= N; ++i) {
      t.set_long(rec, 1, 2 * i);
      t.set_short(rec, 2, 1);
      t.set_text(rec, 3, "s");
      uint32_t r = 0;
      ASSERT_EQ(ERR_NONE, cla_put(&pd, rec.data(), &r));
    }
    cla_close(&pd);
  }
  int stop[2], ready[2];
  ASSERT_EQ(0, pipe(stop));
  ASSERT_EQ(0, pipe(ready));
  const std::string out = d.path("churn.txt");
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    close(stop[1]);
    close(ready[0]);
    _exit(churn(t, stop[0], ready[1], 1500, 2 * N, out));
  }
  close(stop[0]);
  close(ready[1]);
  char b = 0;
  ASSERT_EQ(1, read(ready[0], &b, 1));
  close(ready[0]);

  Db db;
  std::string err;
  ASSERT_EQ(SQLITE_OK, db.exec("CREATE VIRTUAL TABLE t USING cla('" + t.data_path() + "')", &err)) << err;
  std::mt19937 rng(11);
  auto stable_in = [&](int32_t lo, int32_t hi) { // even values 2..2N in [lo, hi]
    lo = std::max(lo, 1);
    hi = std::min(hi, 2 * N);
    return hi < lo ? 0 : hi / 2 - (lo - 1) / 2;
  };
  // Counts along the key, both ways, while the other process churns.
  for (int k = 0; k < scaled(60, 15); ++k) {
    const int32_t lo = static_cast<int32_t>(rng() % static_cast<uint32_t>(N)), hi = lo + N / 2;
    const std::string w = "VAL BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi);
    EXPECT_EQ(stable_in(lo, hi), db.count("SELECT count(*) FROM t WHERE " + w + " AND OWNER = 1")) << w;
    EXPECT_EQ(stable_in(lo, hi),
              db.count("SELECT count(*) FROM (SELECT VAL FROM t WHERE " + w + " AND OWNER = 1 ORDER BY VAL DESC)"))
        << w << " desc";
  }
  // Changes over disjoint slices of the range: DELETEs of the records
  // present throughout, DELETEs and UPDATEs of every record in a slice.
  const std::string changed = "was changed by another program while this statement ran";
  std::vector<Range> del_stable, del_all, upd;
  const int32_t slice = 2 * N / 12;
  for (int s = 0; s < 12; ++s) {
    const Range r{s * slice + 1 + 7, (s + 1) * slice - 7};
    const std::string w = "VAL BETWEEN " + std::to_string(r.lo) + " AND " + std::to_string(r.hi);
    std::string sql;
    switch (s % 3) {
    case 0: sql = "DELETE FROM t WHERE " + w + " AND OWNER = 1"; break;
    case 1: sql = "DELETE FROM t WHERE " + w; break;
    default: sql = "UPDATE t SET NAME = 'u' WHERE " + w; break;
    }
    const int rc = db.exec(sql, &err);
    if (rc != SQLITE_OK) {
      // refused part-way: only a row another program changed stops it
      EXPECT_NE(std::string::npos, err.find(changed)) << sql << ": " << err;
      continue;
    }
    (s % 3 == 0 ? del_stable : s % 3 == 1 ? del_all : upd).push_back(r);
  }
  close(stop[1]);
  int st = 0;
  ASSERT_EQ(kid, waitpid(kid, &st, 0));
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(0, WEXITSTATUS(st));

  // What the table holds now.
  str_cla_filedescr pd{};
  ASSERT_EQ(ERR_NONE, cla_open(&pd, t.data_path().c_str(), 0));
  std::map<uint32_t, Rec> live;
  std::map<int32_t, int> stable;
  std::string slot(t.reclen(), '\0');
  for (uint32_t r = 1; r <= pd.hdr->numrecs; ++r) {
    if (dat_recget_phys(&pd, r, slot.data()) != ERR_NONE) continue;
    live[r] = decode(slot);
    if (live[r].owner == 1) ++stable[live[r].val];
  }
  auto any_in = [](const std::vector<Range> &rs, int32_t v) {
    for (const Range &r : rs)
      if (r.in(v)) return true;
    return false;
  };
  int lost = 0, kept_matching = 0, touched = 0;
  for (int32_t v = 2; v <= 2 * N; v += 2) {
    const bool gone = any_in(del_stable, v) || any_in(del_all, v);
    const int n = stable.count(v) ? stable[v] : 0;
    if (gone && n != 0) ++kept_matching;
    if (!gone && n != 1) ++lost;
  }
  // The other process's records: each one it still holds is there as it
  // wrote it, unless a DELETE of every record took its slice.
  std::ifstream in(out);
  uint32_t r;
  int32_t v;
  int theirs = 0, theirs_lost = 0;
  while (in >> r >> v) {
    ++theirs;
    if (any_in(del_all, v)) continue;
    auto it = live.find(r);
    if (it == live.end() || it->second.val != v || it->second.owner != 2) ++theirs_lost;
  }
  for (const auto &[rn, rec] : live)
    if (rec.name == "u" && !any_in(upd, rec.val)) ++touched;
  EXPECT_GT(theirs, 0);
  EXPECT_EQ(0, kept_matching) << "rows left that a DELETE matched";
  EXPECT_EQ(0, lost) << "rows present throughout that are gone";
  EXPECT_EQ(0, theirs_lost) << "the other process's records lost";
  EXPECT_EQ(0, touched) << "records outside an UPDATE's WHERE changed";
  EXPECT_FALSE(del_stable.empty() && del_all.empty() && upd.empty()) << "every statement was refused";
  std::vector<std::string> bad;
  EXPECT_EQ(0, verify_keys(&pd, &bad)) << (bad.empty() ? "" : bad[0]);
  EXPECT_EQ(0, keycheck_pass(&pd, &bad, true)) << (bad.empty() ? "" : bad[0]);
  cla_close(&pd);
}

} // namespace
#endif
