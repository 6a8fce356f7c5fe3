// keycheck, run as the real program in a temporary folder (alloc.log lands
// there): exact output and exit status for matching, mismatching, missing
// and unreadable key files, and the structure of the allocation log.
#ifdef CLA_TOOL_KEYCHECK
#include "cla_int.h"
#include "fault_io.h"
#include "keycheck_check.h"
#include "orders_table.h"
#include "run_tool.h"
#include "table_check.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kHead = "\nOpened data file tst.dat\nThis file have 3 keys";
const std::string kKeys[] = {"\nKey : ORD:BYNUM", "\nKey : ORD:BYNAME", "\nKey : ORD:BYGRP"};
const std::string kAllKeys = kKeys[0] + kKeys[1] + kKeys[2];

std::string question(int k) {
  static const char *const names[] = {"ORD:BYNUM", "ORD:BYNAME", "ORD:BYGRP"};
  return "\nCan't open file for key " + std::to_string(k) + " <" + names[k - 1] + "> \nCreate it?";
}

// The orders table in a folder of its own, records added through cla_put:
// NUM 100 + i, NAME "name<i>" (names[i] when given), GRP i; GRP unique.
struct Table {
  explicit Table(int n, std::vector<std::string> names = {}) : t(orders_table(dir.dir(), CLA_FILE_RECLAIM, 0)) {
    t.write();
    OpenTable o(t.data_path());
    for (int i = 1; i <= n; ++i) {
      std::string name = static_cast<size_t>(i) <= names.size() ? names[static_cast<size_t>(i - 1)]
                                                                 : "name" + std::to_string(i);
      uint32_t r = 0;
      EXPECT_EQ(ERR_NONE, cla_put(&o.pd, order(t, 100 + i, name, static_cast<int16_t>(i)).data(), &r));
    }
  }
  ToolResult check(const std::string &input = "") const {
    return run_tool(CLA_TOOL_KEYCHECK, {"tst.dat"}, input, dir.dir());
  }
  TempDir dir;
  TableMaker t;
};

int mismatches(const std::string &out) {
  int n = 0;
  for (size_t at = 0; (at = out.find("not match", at)) != std::string::npos; ++at) ++n;
  return n;
}

} // namespace

TEST(Keycheck, MatchingKeysPrintOnlyTheirNames) {
  Table tb(30);
  {
    OpenTable o(tb.t.data_path());
    ASSERT_EQ(ERR_NONE, cla_delete(&o.pd, 7)); // deleted slots are never reported
    std::string held = order(tb.t, 112, "name12", 12);
    held[0] = static_cast<char>(REC_HELD); // a held record is checked like any other
    ASSERT_EQ(ERR_NONE, dat_recput_phys(&o.pd, 12, held.data()));
  }
  ToolResult r = tb.check();
  EXPECT_EQ(kHead + kAllKeys, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

// A held record whose entry is missing is reported like any other record;
// a checker that passed over held records would print nothing here.
TEST(Keycheck, AHeldRecordIsCheckedLikeAnyOther) {
  Table tb(30);
  {
    OpenTable o(tb.t.data_path());
    std::string held = order(tb.t, 112, "name12", 12);
    held[0] = static_cast<char>(REC_HELD);
    ASSERT_EQ(ERR_NONE, dat_recput_phys(&o.pd, 12, held.data()));
    std::string key(260, '\0');
    ASSERT_EQ(ERR_NONE, key_fill(&o.pd, 1, held.data(), key.data()));
    ASSERT_EQ(ERR_NONE, key_delete(o.pd.keys[0].hf, key.data(), 12));
  }
  ToolResult r = tb.check();
  EXPECT_EQ(kHead + kKeys[0] + "\nRecord 12 not match - found 0" + kKeys[1] + kKeys[2], r.out);
  EXPECT_EQ(0, r.status);
}

TEST(Keycheck, ATableWithoutKeys) {
  TempDir d;
  TableMaker t(d.dir());
  t.field("N", CLA_TYPE_LONG, 4);
  t.record(t.blank()).write();
  ToolResult r = run_tool(CLA_TOOL_KEYCHECK, {"tst.dat"}, "", d.dir());
  EXPECT_EQ("\nOpened data file tst.dat\nThis file have 0 keys", r.out);
  EXPECT_EQ(0, r.status);
}

TEST(Keycheck, EqualValuesOfADuplicateKeyReportTheLaterRecords) {
  std::vector<std::string> names;
  for (int i = 1; i <= 10; ++i) names.push_back("n" + std::to_string(i));
  names[8] = "N4"; // record 9 has record 4's name (the key is upper-cased)
  Table tb(10, names);
  ToolResult r = tb.check();
  EXPECT_EQ(kHead + kKeys[0] + kKeys[1] + "\nRecord 9 not match - found 4" + kKeys[2], r.out);
  EXPECT_EQ(0, r.status);
}

namespace {

// What the checker meets at its first read of key 1: another program's
// updates, made through a descriptor of its own (record 1 rewritten under a
// new number, record 2 deleted, both after the checker read their slots),
// or a block caught half-written (read as zeros, as in the middle of a split).
struct Meddler {
  io_methods self;
  const io_methods *prev;
  int16_t key_handle;
  bool updates;
  str_cla_filedescr *other;
  const TableMaker *t;
  bool done = false;
};
Meddler *g_meddler = nullptr;

int meddling_read(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  Meddler &m = *g_meddler;
  const bool now = !m.done && h == m.key_handle;
  if (now) m.done = true;
  if (now && m.updates) {
    uint32_t r = 1;
    EXPECT_EQ(ERR_NONE, cla_put(m.other, order(*m.t, 5000, "moved", 1).data(), &r));
    EXPECT_EQ(ERR_NONE, cla_delete(m.other, 2));
  }
  const int got = m.prev->read_at(h, off, buf, n, pgot);
  if (now && !m.updates) std::memset(buf, 0, n);
  return got;
}

} // namespace

// What changes between the checker's read of a slot and its look into the
// key, or a key block read in the middle of another program's write, is no
// mismatch: it is looked up again under the lock, and nothing is reported.
TEST(Keycheck, AMismatchIsLookedUpAgainUnderTheLockBeforeItIsPrinted) {
  for (bool updates : {true, false}) {
    SCOPED_TRACE(updates ? "a record rewritten and one deleted" : "a block read half-written");
    Table tb(30);
    OpenTable checker(tb.t.data_path()), other(tb.t.data_path());
    ASSERT_EQ(ERR_NONE, checker.err);
    ASSERT_EQ(ERR_NONE, other.err);
    Meddler m{*io_get(), io_get(), checker.pd.keys[0].hf, updates, &other.pd, &tb.t};
    m.self.read_at = meddling_read;
    g_meddler = &m;
    const std::string printed_to = tb.dir.path("printed");
    std::FILE *out = std::fopen(printed_to.c_str(), "w+b");
    ASSERT_NE(nullptr, out);
    std::string rbuf(checker.pd.hdr->reclen, '\0'), kbuf(259, '\0');
    int16_t status;
    {
      const io_methods *before = io_set(&m.self);
      status = keycheck_key(out, &checker.pd, 1, checker.pd.hdr->numrecs, rbuf.data(), kbuf.data(), kbuf.size());
      io_set(before);
    }
    ASSERT_TRUE(m.done);
    std::string printed(4096, '\0');
    std::rewind(out);
    printed.resize(std::fread(printed.data(), 1, printed.size(), out));
    std::fclose(out);
    EXPECT_EQ("", printed);
    EXPECT_EQ(ERR_NONE, status);
    EXPECT_EQ("", table_problem(&other.pd));
  }
}

TEST(Keycheck, MissingKeyFilesAskOneCharacterEach) {
  struct Case {
    const char *what;
    std::vector<int> missing;
    std::string input, out;
    int status;
    std::vector<int> rebuilt;
  };
  const Case cases[] = {
      {"yes", {3}, "y", kHead + kAllKeys + question(3), 0, {3}},
      {"capital yes", {3}, "Yes", kHead + kAllKeys + question(3), 0, {3}},
      {"no", {3}, "n", kHead + kAllKeys + question(3) + "\nError 8", 8, {}},
      {"a line end is an answer", {3}, "\ny", kHead + kAllKeys + question(3) + "\nError 8", 8, {}},
      {"end of input", {3}, "", kHead + kAllKeys + question(3) + "\nError 8", 8, {}},
      {"first missing, later keys decide", {1}, "n", kHead + kKeys[0] + question(1) + kKeys[1] + kKeys[2], 0, {}},
      {"y then line end", {1, 3}, "y\n", kHead + kKeys[0] + question(1) + kKeys[1] + kKeys[2] + question(3) + "\nError 8", 8, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Table tb(25);
    for (int k : c.missing) std::remove(tb.t.key_path(k).c_str());
    ToolResult r = tb.check(c.input);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.status, r.status);
    for (int k : c.missing) {
      bool want = std::find(c.rebuilt.begin(), c.rebuilt.end(), k) != c.rebuilt.end();
      EXPECT_EQ(want, file_exists(tb.t.key_path(k))) << "key " << k;
    }
    if (c.rebuilt.empty()) continue;
    // A rebuilt key file matches: the next run is clean, and so is the table.
    ToolResult again = tb.check();
    EXPECT_EQ(0, mismatches(again.out)) << again.out;
    OpenTable o(tb.t.data_path(), CLA_REPAIR_KEYS);
    EXPECT_EQ("", table_problem(&o.pd));
  }
}

TEST(Keycheck, ArgumentAndOpenFailures) {
  TempDir d;
  ToolResult r = run_tool(CLA_TOOL_KEYCHECK, {}, "", d.dir());
  EXPECT_EQ("\nError -1", r.out);
  EXPECT_EQ(255, r.status);
  r = run_tool(CLA_TOOL_KEYCHECK, {"none.dat"}, "", d.dir());
  EXPECT_EQ("\nError 8", r.out);
  EXPECT_EQ(8, r.status);
  write_file(d.path("bad.dat"), std::string(100, 'x'));
  r = run_tool(CLA_TOOL_KEYCHECK, {"bad.dat"}, "", d.dir());
  EXPECT_EQ("\nError 15", r.out);
  EXPECT_EQ(15, r.status);
}

TEST(Keycheck, ADataFileEndingBeforeNumrecsStopsEveryKey) {
  Table tb(9);
  TableMaker::truncate(tb.t.data_path(), static_cast<long>(tb.t.hdr().offset + 6u * tb.t.reclen() + 3));
  ToolResult r = tb.check();
  const std::string miss = "\nRecord 7 not match - found 0";
  EXPECT_EQ(kHead + kKeys[0] + miss + kKeys[1] + miss + kKeys[2] + miss + "\nError 4", r.out);
  EXPECT_EQ(4, r.status);
}

TEST(Keycheck, AMissingEntryStopsThatKeyAndIsReported) {
  Table tb(12);
  {
    // Record 5 loses its entry in key 2 only.
    OpenTable o(tb.t.data_path());
    std::string rec(o.pd.hdr->reclen, '\0');
    ASSERT_EQ(ERR_NONE, dat_recget_phys(&o.pd, 5, rec.data()));
    std::string kv(259, '\0');
    ASSERT_EQ(ERR_NONE, key_fill(&o.pd, 2, rec.data(), kv.data()));
    ASSERT_EQ(ERR_NONE, key_delete(o.pd.keys[1].hf, kv.data(), 5));
  }
  ToolResult r = tb.check();
  EXPECT_EQ(kHead + kKeys[0] + kKeys[1] + "\nRecord 5 not match - found 0" + kKeys[2], r.out);
  EXPECT_EQ(0, r.status); // the last key decides, and it matched
}

TEST(Keycheck, AllocLogTracesEveryBlockWithItsDepth) {
  Table tb(40);
  std::remove(tb.t.key_path(2).c_str());
  write_file(tb.dir.path("alloc.log"), "\nfrom an earlier run");
  ToolResult r = tb.check("y");
  ASSERT_EQ(0, r.status) << r.out;
  std::string log = read_file(tb.dir.path("alloc.log"));
  const std::string old = "\nfrom an earlier run";
  ASSERT_EQ(old, log.substr(0, old.size())); // appended, never truncated
  log = log.substr(old.size());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ('\n', log.front());
  EXPECT_NE('\n', log.back()); // no line break after the last line

  // dots, address (as the C library prints it: 0x... on POSIX, 16 digits on
  // Windows), marker, size (none on a release), source base name, line
  const std::regex line(R"(^(\.*|<<)(0x[0-9a-f]+|\(nil\)|[0-9A-Fa-f]{16})\t(\+   |   -|\?\?\?\?)\t([0-9]*)\t([A-Za-z0-9_]+\.cpp)\t\[([0-9]+)\]$)");
  std::istringstream in(log.substr(1));
  std::string text;
  int depth = 0, obtains = 0, releases = 0, flagged = 0;
  std::set<std::string> sources;
  std::vector<std::string> own; // lines of keycheck's own buffers
  while (std::getline(in, text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    bool obtain = m[3] == "+   ";
    if (!obtain) --depth;
    EXPECT_EQ(std::string(static_cast<size_t>(std::min(depth, 52)), '.'), m[1].str()) << text;
    EXPECT_EQ(obtain, !m[4].str().empty()) << text; // a release has two tabs in a row
    if (obtain) {
      ++depth;
      ++obtains;
    } else {
      ++releases;
      flagged += m[3] == "????";
    }
    sources.insert(m[5]);
    if (m[5] == "key_cmp.cpp") own.push_back(m[3].str() + " " + m[4].str());
  }
  EXPECT_EQ(obtains, releases);
  EXPECT_EQ(0, depth);
  // The engine's blocks are traced under its own file names, the rebuild's too.
  EXPECT_TRUE(sources.count("cla_file.cpp"));
  EXPECT_TRUE(sources.count("key_create.cpp"));
  EXPECT_TRUE(sources.count("key_insert.cpp"));
  // The program's two buffers, the record buffer first, released in reverse
  // order and matched.
  uint16_t reclen = tb.t.reclen();
  EXPECT_EQ((std::vector<std::string>{"+    " + std::to_string(reclen), "+    259", "   - ", "   - "}), own);
  // The descriptor releases its blocks in the order it obtained them, so
  // some releases are flagged; never the program's own.
  EXPECT_GT(flagged, 0);
}

// A disk failing for good part-way through an operation (so that what was
// written cannot be taken back, ERR_UNDO_FAIL) by a program that keeps no
// journal leaves a table that keycheck reports wherever a record lost its
// entry; removing the key files and answering 'y' rebuilds them to match.
TEST(Keycheck, ReportsWhatAFailedOperationLeftAndRebuildsIt) {
  enum Op { kAdd, kRewrite, kDelete };
  int reported = 0;
  for (Op op : {kAdd, kRewrite, kDelete}) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE("op " + std::to_string(op) + " write " + std::to_string(k));
      Table tb(16);
      bool hit;
      {
        // The disk fails for good at write k, so what the operation wrote
        // before cannot be taken back.
        OpenTable o(tb.t.data_path());
        cla_txn_journal(&o.pd, false);
        FaultIo io(FaultIo::kWrite, k, FaultIo::kFail);
        io.sticky(true);
        uint32_t r = op == kAdd ? 0 : 6;
        int16_t err = op == kDelete ? cla_delete(&o.pd, 6)
                                    : cla_put(&o.pd, order(tb.t, 900, "late", 900).data(), &r);
        hit = io.hit();
        EXPECT_EQ(hit, err != ERR_NONE);
        if (k > 1 && hit) {
          EXPECT_EQ(ERR_UNDO_FAIL, err);
        }
      }
      if (!hit) break;
      // Does some live record miss its entry in some key?
      bool missing = false;
      {
        OpenTable o(tb.t.data_path());
        for (int16_t key = 1; key <= 3; ++key) {
          KeyPairs got;
          try {
            got = key_file_entries(o.pd.keys[key - 1].hf);
          } catch (const std::exception &) {
            missing = true;
            continue;
          }
          std::sort(got.begin(), got.end());
          for (const auto &e : expected_entries(&o.pd, key))
            if (!std::binary_search(got.begin(), got.end(), e)) missing = true;
        }
      }
      ToolResult r = tb.check();
      bool clean = r.status == 0 && mismatches(r.out) == 0;
      if (missing) {
        EXPECT_FALSE(clean) << r.out;
        ++reported;
      }
      for (int key = 1; key <= 3; ++key) std::remove(tb.t.key_path(key).c_str());
      r = tb.check("yyy");
      EXPECT_EQ(0, r.status) << r.out;
      OpenTable o(tb.t.data_path());
      EXPECT_EQ("", keys_problem(&o.pd)); // the data file keeps what the failure left
      EXPECT_EQ(0, mismatches(tb.check().out));
    }
  }
  EXPECT_GT(reported, 3);
}
#endif
