// Opening, closing and refreshing a table: header checks, the section walk
// over an untrusted header area, companion files and their names, and that
// every failure leaves the descriptor empty with no descriptor left open.
#include "cla_io_sys.h"
#include "fault_io.h"
#include "table_maker.h"
#include "tempdir.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// The descriptors the host watches table folders through (the event queue,
// the mount table and the epoll set that looks at both): open while a table
// whose names it follows is open.
int watch_queue(const str_cla_filedescr &pd) { return pd.hfile > 0 && io_host_watched(pd.hfile) ? 3 : 0; }

// Compares all bytes of the descriptor with a zeroed one, so a pointer, handle, count or name left
// behind by a failed open or a close shows up without naming the member.
bool is_empty(const str_cla_filedescr &d) {
  static const str_cla_filedescr zero{};
  return std::memcmp(&d, &zero, sizeof d) == 0;
}

// Turns a section pointer into its byte position in the loaded header area. It holds only while pd
// is open, since both pointers must lie in the block that hdr starts.
long at(const str_cla_filedescr &d, const void *p) {
  return static_cast<const char *>(p) - reinterpret_cast<const char *>(d.hdr);
}

// Two fields, two keys (1 and 3 components), two pictures, two arrays whose
// numdim and totdim differ.
TableMaker rich(const TempDir &d) {
  // The layout the tests below count on: 85 header bytes, two fields of 27, key sections of 19
  // bytes plus 6 per component (37 and 25), two pictures of 258, arrays of 6 bytes plus 4 per
  // totdim (14 and 10). The sections thus start at 85, 139, 176, 201, 717 and 731, and the area
  // ends at 741.
  TableMaker t(d.dir());
  t.field("ORD:NUMBER", CLA_TYPE_LONG, 4).field("ORD:NAME", CLA_TYPE_STRING, 20);
  t.key("ORD:K3", {1, 2, 1}).key("ORD:K1", {2}, KEY_UPRSW);
  t.picture("@n5").picture("@s20");
  t.array(5, {{3, 10}, {2, 5}}, 2).array(1, {{4, 4}}, 1);
  return t;
}

} // namespace

// Offsets from 85 to 65534 are accepted. The 0x10055 row is 65621, whose low 16 bits are 85: code
// that narrowed the value to 16 bits before checking it would take it for a valid header.
static const struct {
  const char *what;
  uint32_t offset;
  uint16_t filesig;
  int16_t err;
} kHeaderChecks[] = {
    {"offset 85, nothing but the header", 85, CLA_FILESIG, ERR_NONE},
    {"offset 84", 84, CLA_FILESIG, ERR_FILE_CORRUPTED},
    {"offset 65534", 65534, CLA_FILESIG, ERR_NONE},
    {"offset 65535", 65535, CLA_FILESIG, ERR_FILE_CORRUPTED},
    {"offset 65536", 65536, CLA_FILESIG, ERR_FILE_CORRUPTED},
    {"offset 85 in the low half, high half set", 0x10055, CLA_FILESIG, ERR_FILE_CORRUPTED},
    {"wrong signature", 85, 0x3344, ERR_FILE_CORRUPTED},
};

TEST(ClaOpen, ChecksSignatureAndOffsetLimits) {
  for (const auto &c : kHeaderChecks) {
    SCOPED_TRACE(c.what);
    TempDir d;
    TableMaker t(d.dir());
    // padding makes the file as long as the header area claims (or longer)
    t.pad(c.offset >= 85 && c.offset < 70000 ? c.offset - 85 : 0);
    // Set on the header itself, so a row can claim an offset that differs from what the table
    // really holds; offset 84, for one, gets no padding at all.
    t.header([&](str_cla_hdr_file &h) {
      h.offset = c.offset;
      h.filesig = c.filesig;
    });
    t.write();
    int fds = open_fd_count();
    str_cla_filedescr pd{};
    EXPECT_EQ(cla_open(&pd, t.data_path().c_str(), 0), c.err);
    if (c.err == ERR_NONE) {
      // The unary plus makes a copy of the value. EXPECT_EQ takes its arguments by reference, and
      // a reference cannot bind to a member of a packed struct.
      EXPECT_EQ(+pd.hdr->offset, c.offset);
      // With every section count at zero the pointers stay null instead of pointing at the end of
      // the header area.
      EXPECT_EQ(pd.hdr_pict, nullptr);
      EXPECT_EQ(pd.keys, nullptr);
      EXPECT_EQ(pd.arrays, nullptr);
      EXPECT_EQ(cla_close(&pd), ERR_NONE);
    }
    // Reached by both outcomes: after ERR_NONE it is cla_close that emptied pd, after a refusal it
    // must be cla_open itself.
    EXPECT_TRUE(is_empty(pd));
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST(ClaOpen, WalksKeySectionsByComponentsAndArraysByTotdim) {
  TempDir d;
  TableMaker t = rich(d);
  t.write();
  str_cla_filedescr pd{};
  ASSERT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_NONE);
  // 85 + 54 = 139, the first byte after the two field descriptors.
  const long keys = 85 + 2 * 27;
  EXPECT_EQ(at(pd, pd.hdr_field), 85);
  EXPECT_EQ(at(pd, pd.keys[0].keysect), keys);
  EXPECT_EQ(at(pd, pd.keys[1].keysect), keys + 19 + 18); // three components
  const long pics = keys + 37 + 25;
  EXPECT_EQ(at(pd, pd.hdr_pict), pics);
  EXPECT_EQ(at(pd, pd.arrays[0]), pics + 2 * 258);
  // 717 + 14 = 731. A walk that stepped by numdim would add 6 + 5 * 4 = 26 and land on 743, which
  // is already past the end of the area.
  EXPECT_EQ(at(pd, pd.arrays[1]), pics + 2 * 258 + 6 + 8); // totdim 2, numdim 5
  EXPECT_EQ(+pd.arrays[1]->elmsiz, 1);
  // The last array takes 10 bytes, so the sections end exactly at offset: 731 + 10 = 741.
  EXPECT_EQ(+pd.hdr->offset, pics + 2 * 258 + 14 + 10u);
  EXPECT_EQ(pd.current_key, 0);
  EXPECT_GT(pd.keys[0].hf, 0);
  EXPECT_GT(pd.keys[1].hf, 0);
  // The table has no memo attribute, and 0 stands for that; a memo file that should exist but is
  // missing gives a negative handle instead.
  EXPECT_EQ(pd.hmemo, 0);
  EXPECT_STREQ(pd.fname, t.data_path().c_str());
  EXPECT_EQ(cla_close(&pd), ERR_NONE);
}

// Each header claims more than its area holds; the walk must stop at
// `offset` and refuse the file, whatever the counts say.
static const struct {
  const char *what;
  // Edits the header of a table padded by 10 bytes, so its sections end at 741 and offset starts
  // as 751. Taking off 10 leaves exactly enough room, taking off 11 leaves 740 and cuts the last
  // array by one byte.
  std::function<void(str_cla_hdr_file &)> tweak;
  int16_t err;
} kHostileHeaders[] = {
    {"fields past offset", [](str_cla_hdr_file &h) { h.numflds = 65535; }, ERR_FILE_CORRUPTED},
    {"one key too many", [](str_cla_hdr_file &h) { h.numbkeys = 3; }, ERR_FILE_CORRUPTED},
    {"255 keys", [](str_cla_hdr_file &h) { h.numbkeys = 255; }, ERR_FILE_CORRUPTED},
    {"pictures past offset", [](str_cla_hdr_file &h) { h.numpics = 65535; }, ERR_FILE_CORRUPTED},
    {"one picture too many", [](str_cla_hdr_file &h) { h.numpics = 3; }, ERR_FILE_CORRUPTED},
    {"arrays past offset", [](str_cla_hdr_file &h) { h.nummars = 65535; }, ERR_FILE_CORRUPTED},
    {"area one byte short", [](str_cla_hdr_file &h) { h.offset -= 11; }, ERR_FILE_CORRUPTED},
    {"area exactly filled", [](str_cla_hdr_file &h) { h.offset -= 10; }, ERR_NONE},
    {"reclen below the slot prefix", [](str_cla_hdr_file &h) { h.reclen = 4; }, ERR_FILE_CORRUPTED},
    {"reclen of the bare prefix", [](str_cla_hdr_file &h) { h.reclen = 5; }, ERR_NONE},
};

TEST(ClaOpen, RefusesSectionsPastOffset) {
  for (const auto &c : kHostileHeaders) {
    SCOPED_TRACE(c.what);
    TempDir d;
    TableMaker t = rich(d);
    t.pad(10).header(c.tweak).write();
    int fds = open_fd_count();
    str_cla_filedescr pd{};
    // Every repair bit is set on purpose: repair tolerates missing companion files, never a header
    // whose sections do not fit.
    EXPECT_EQ(cla_open(&pd, t.data_path().c_str(), CLA_REPAIR_ALL), c.err);
    // The result is ignored because two rows do open; for the refused ones pd is empty and closing
    // it changes nothing.
    cla_close(&pd);
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST(ClaOpen, HugeComponentAndDimensionCountsStayInside) {
  TempDir d;
  TableMaker t = rich(d);
  t.write();
  // The first key section begins at 139 with its component count, and the second array at 731 with
  // totdim in its third and fourth bytes.
  const long key1 = 85 + 2 * 27, arr2 = key1 + 37 + 25 + 2 * 258 + 14;
  // 255 components would make the key 19 + 255 * 6 = 1549 bytes long, far beyond the 741 of the
  // area. Both bytes of totdim are tried, so a check that looked at only one of them would be
  // caught.
  for (long off : {key1, arr2 + 2, arr2 + 3}) {
    SCOPED_TRACE(off);
    TableMaker::poke(t.data_path(), off, 0xFF);
    str_cla_filedescr pd{};
    EXPECT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_FILE_CORRUPTED);
    EXPECT_TRUE(is_empty(pd));
  }
}

TEST(ClaOpen, ShortOrMissingFiles) {
  TempDir d;
  TableMaker t = rich(d);
  t.write();
  str_cla_filedescr pd{};
  EXPECT_EQ(cla_open(&pd, d.path("none.dat").c_str(), 0), ERR_OPEN);
  EXPECT_EQ(cla_open(nullptr, t.data_path().c_str(), 0), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_open(&pd, nullptr, 0), ERR_INVALID_POINTER);
  // 200 bytes still hold the fixed header of 85, so the first read succeeds and the read of the
  // 741-byte area is the one that fails.
  TableMaker::truncate(t.data_path(), 200); // shorter than the header area
  EXPECT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_READ);
  // One byte less than the fixed header. The cuts go from long to short because the file is not
  // written again in between.
  TableMaker::truncate(t.data_path(), 84); // shorter than the header
  EXPECT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_READ);
  EXPECT_TRUE(is_empty(pd));
}

// Each repair bit excuses only its own kind of companion: the memo bit does not help a missing key
// file, nor the key bit a missing memo, and bits without a meaning excuse nothing.
static const struct {
  const char *what;
  bool memo_missing;
  int16_t repair;
  int16_t err;
} kMissing[] = {
    {"key 2 missing, no repair", false, 0, ERR_FILE_CORRUPTED},
    {"key 2 missing, keys repaired", false, CLA_REPAIR_KEYS, ERR_NONE},
    {"key 2 missing, all repaired", false, CLA_REPAIR_ALL, ERR_NONE},
    {"key 2 missing, only memo repaired", false, CLA_REPAIR_MEMO, ERR_FILE_CORRUPTED},
    {"key 2 missing, unknown bits only", false, 0x7C, ERR_FILE_CORRUPTED},
    {"memo missing, no repair", true, 0, ERR_FILE_CORRUPTED},
    {"memo missing, memo repaired", true, CLA_REPAIR_MEMO, ERR_NONE},
    {"memo missing, all repaired", true, CLA_REPAIR_ALL, ERR_NONE},
    {"memo missing, only keys repaired", true, CLA_REPAIR_KEYS, ERR_FILE_CORRUPTED},
};

TEST(ClaOpen, MissingCompanionsFailOrStayNegativeWhenTolerated) {
  for (const auto &c : kMissing) {
    SCOPED_TRACE(c.what);
    TempDir d;
    TableMaker t(d.dir());
    t.field("A", CLA_TYPE_LONG, 4).key("K1", {1}).key("K2", {1}).key("K3", {1});
    t.attr(CLA_FILE_MEMO);
    // The key file is never written, while the memo file is written and then removed; either way
    // exactly one of the five files is absent.
    if (!c.memo_missing) t.skip_keyfile(2);
    t.write();
    if (c.memo_missing) std::filesystem::remove(t.memo_path());
    int fds = open_fd_count();
    str_cla_filedescr pd{};
    // An assertion, because the lines below index pd.keys, which is null after an unexpected
    // failure.
    ASSERT_EQ(cla_open(&pd, t.data_path().c_str(), c.repair), c.err);
    if (c.err != ERR_NONE) {
      EXPECT_TRUE(is_empty(pd));
      EXPECT_EQ(open_fd_count(), fds);
      continue;
    }
    // A tolerated file keeps a negative handle, which later calls can tell from 0, the mark of a
    // table without that companion. The two expectations together say that only the missing file
    // is negative.
    EXPECT_EQ(pd.hmemo < 0, c.memo_missing);
    EXPECT_EQ(pd.keys[1].hf < 0, !c.memo_missing);
    EXPECT_GT(pd.keys[0].hf, 0);
    EXPECT_GT(pd.keys[2].hf, 0);
    EXPECT_EQ(open_fd_count(), fds + 4 + watch_queue(pd)); // data, memo or key 2, two keys
    // the family lock passes over the missing file
    EXPECT_EQ(cla_lockfamily(&pd, 1), ERR_NONE);
    EXPECT_EQ(cla_lockfamily(&pd, 0), ERR_NONE);
    EXPECT_EQ(cla_close(&pd), ERR_NONE);
    EXPECT_EQ(open_fd_count(), fds);
  }
}

// The companion names replace whatever follows the last '.' of the file's
// own name, however long, and add a '.' when there is none; a '.' in a folder
// name never counts, so the companions stay beside the data file.
static const struct {
  const char *data, *memo, *key1;
} kNames[] = {
    {"ORDERS.DAT", "ORDERS.mem", "ORDERS.k01"},
    {"orders", "orders.mem", "orders.k01"},
    {"orders.x", "orders.mem", "orders.k01"},
    {"orders.table.backup", "orders.table.mem", "orders.table.k01"},
    {"sub.d/orders", "sub.d/orders.mem", "sub.d/orders.k01"},
    {"sub.d/orders.dat", "sub.d/orders.mem", "sub.d/orders.k01"},
};

TEST(ClaOpen, NamesCompanionsFromTheLastDot) {
  for (const auto &c : kNames) {
    SCOPED_TRACE(c.data);
    TempDir d;
    std::filesystem::create_directories(d.path("sub.d"));
    TableMaker t("", c.data);
    t.field("A", CLA_TYPE_LONG, 4).key("K", {1}).attr(CLA_FILE_MEMO);
    // Ties the names the table builder writes to the names in the row; otherwise a mismatch there
    // would look like a fault of cla_open.
    ASSERT_EQ(t.memo_path(), c.memo);
    ASSERT_EQ(t.key_path(1), c.key1);
    auto cwd = std::filesystem::current_path();
    // Working inside the folder lets the bare name of the row be passed, so "orders" has neither a
    // dot nor a slash. Up to the line that restores the folder only EXPECT is used: an ASSERT
    // would return early and leave the whole process in the wrong folder.
    std::filesystem::current_path(d.dir());
    t.write();
    str_cla_filedescr pd{};
    EXPECT_EQ(cla_open(&pd, c.data, 0), ERR_NONE);
    EXPECT_GT(pd.hmemo, 0);
    EXPECT_GT(pd.keys[0].hf, 0);
    cla_close(&pd);
    // With the memo file gone and no repair bit the open must fail, which proves that this very
    // name was looked up.
    std::filesystem::remove(c.memo);
    EXPECT_EQ(cla_open(&pd, c.data, 0), ERR_FILE_CORRUPTED);
    std::filesystem::current_path(cwd);
  }
}

TEST(ClaOpen, KeyNumbersBecomeTwoLowercaseHexDigits) {
  EXPECT_EQ(h2c(0), '0');
  EXPECT_EQ(h2c(9), '9');
  EXPECT_EQ(h2c(10), 'a');
  EXPECT_EQ(h2c(15), 'f');
  TempDir d;
  TableMaker t(d.dir(), "t.dat");
  t.field("A", CLA_TYPE_LONG, 4);
  // 255 keys are as many as the tests give a table, and every one of them indexes the only field,
  // so each key section has the same size.
  for (int k = 1; k <= 255; ++k) t.key("K" + std::to_string(k), {1});
  t.write();
  // Removed by name here and looked up by number below: 0a is key 10, 0f is 15, 10 is 16 and ff is
  // 255. Names in decimal or in capitals would leave other handles negative.
  for (const char *name : {"t.k0a", "t.k0f", "t.k10", "t.kff"})
    ASSERT_TRUE(std::filesystem::remove(d.path(name))) << name;
  str_cla_filedescr pd{};
  ASSERT_EQ(cla_open(&pd, t.data_path().c_str(), CLA_REPAIR_KEYS), ERR_NONE);
  for (int k = 1; k <= 255; ++k) {
    bool gone = k == 10 || k == 15 || k == 16 || k == 255;
    EXPECT_EQ(pd.keys[k - 1].hf < 0, gone) << "key " << k;
  }
  EXPECT_EQ(cla_close(&pd), ERR_NONE);
}

TEST(ClaOpen, OpeningOverAnOpenDescriptorClosesItFirst) {
  TempDir d;
  TableMaker a(d.dir(), "a.dat"), b(d.dir(), "b.dat");
  a.field("A", CLA_TYPE_LONG, 4).key("K", {1}).write();
  b.field("B", CLA_TYPE_SHORT, 2).write();
  int fds = open_fd_count();
  str_cla_filedescr pd{};
  ASSERT_EQ(cla_open(&pd, a.data_path().c_str(), 0), ERR_NONE);
  // The data file and one key file, plus the descriptors of the folder watch where the host keeps
  // one.
  EXPECT_EQ(open_fd_count(), fds + 2 + watch_queue(pd));
  ASSERT_EQ(cla_open(&pd, b.data_path().c_str(), 0), ERR_NONE);
  // Only the data file of b is left; a leaked handle of a would make this one or two higher.
  EXPECT_EQ(open_fd_count(), fds + 1 + watch_queue(pd));
  EXPECT_STREQ(pd.fname, b.data_path().c_str());
  // b has no keys, so a pointer here would be the freed array of a.
  EXPECT_EQ(pd.keys, nullptr);
  // a failing re-open leaves it empty and closed too
  EXPECT_EQ(cla_open(&pd, d.path("none.dat").c_str(), 0), ERR_OPEN);
  EXPECT_TRUE(is_empty(pd));
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(ClaClose, EmptyDescriptorAndFailedClose) {
  str_cla_filedescr pd{};
  EXPECT_EQ(cla_close(&pd), ERR_NONE);
  EXPECT_EQ(cla_close(nullptr), ERR_INVALID_POINTER);
  TempDir d;
  TableMaker t(d.dir());
  t.field("A", CLA_TYPE_LONG, 4).key("K", {1}).write();
  int fds = open_fd_count();
  ASSERT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_NONE);
  {
    // Created after the open and destroyed before the checks, so the fault touches nothing but the
    // closes of cla_close.
    FaultIo io;
    io.close_fails(true);
    EXPECT_EQ(cla_close(&pd), ERR_CLOSE);
  }
  EXPECT_TRUE(is_empty(pd));
  // The error is reported, yet every descriptor is really given back: one failed close must not
  // stop the others.
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(ClaOpen, EveryFailedReadLeavesNothingOpen) {
  TempDir d;
  TableMaker t = rich(d);
  t.write();
  int fds = open_fd_count();
  // Cuts the k-th read short for k = 1, 2, 3 and so on, until an open finishes without reaching
  // read k. The number of reads need not be known, and a read added to cla_open later is covered
  // by itself.
  for (int k = 1;; ++k) {
    str_cla_filedescr pd{};
    int16_t err;
    bool hit;
    {
      FaultIo io(FaultIo::kRead, k, FaultIo::kShort);
      err = cla_open(&pd, t.data_path().c_str(), 0);
      // Taken while io still exists; the block ends here so that the cleanup and the checks run on
      // normal file calls.
      hit = io.hit();
    }
    if (!hit) {
      EXPECT_EQ(err, ERR_NONE);
      cla_close(&pd);
      break;
    }
    // Every short read has to come out as ERR_READ, whichever file and section it belonged to.
    EXPECT_EQ(err, ERR_READ) << "read " << k;
    EXPECT_TRUE(is_empty(pd));
    EXPECT_EQ(open_fd_count(), fds);
  }
}

namespace {
// Shared by the three hooks and reset before each pass. g_obtained counts requests, refused ones
// included, and g_fail_at is the number of the request to refuse, counted from 1.
int g_obtained, g_released, g_fail_at;
void *obtain(size_t n, const char *, int) {
  if (++g_obtained == g_fail_at) return nullptr;
  return std::malloc(n);
}
// Counts in the same sequence as obtain. When it refuses, the old block stays allocated and still
// belongs to the caller, just as with realloc.
void *resize(void *p, size_t n, const char *, int) {
  if (++g_obtained == g_fail_at) return nullptr;
  return std::realloc(p, n);
}
void release(void *p, const char *, int) {
  ++g_released;
  std::free(p);
}
} // namespace

// Every block comes from the hook and goes back to it; a refused block at
// any step is ERR_MEM and leaves nothing open.
TEST(ClaOpen, AllocatesThroughTheHookAndSurvivesEachRefusal) {
  TempDir d;
  TableMaker t = rich(d);
  t.attr(CLA_FILE_MEMO).write();
  const cla_alloc_hooks hooks = {obtain, resize, release};
  int fds = open_fd_count();
  // Refuses allocation k, then k + 1, until cla_open asks for fewer than k blocks, which means
  // that nothing was refused and the open must have succeeded.
  for (int k = 1;; ++k) {
    g_obtained = g_released = 0;
    g_fail_at = k;
    // In place before the open and removed only after the close, because every block must go back
    // through the hooks it came from.
    cla_set_alloc_hooks(&hooks);
    str_cla_filedescr pd{};
    int16_t err = cla_open(&pd, t.data_path().c_str(), 0);
    // Saved before cla_close, so requests made while closing could not count as steps of the open.
    int calls = g_obtained;
    cla_close(&pd);
    cla_set_alloc_hooks(nullptr);
    EXPECT_EQ(open_fd_count(), fds);
    if (calls < k) {
      EXPECT_EQ(err, ERR_NONE);
      EXPECT_GT(g_released, 0);
      break;
    }
    EXPECT_EQ(err, ERR_MEM) << "allocation " << k;
  }
}

TEST(ClaRefresh, RereadsAndWritesTheFixedHeader) {
  TempDir d;
  TableMaker t = rich(d);
  t.write();
  // Two descriptors on the same file: what pd writes must reach other through the disk.
  str_cla_filedescr pd{}, other{};
  EXPECT_EQ(cla_refresh(&pd, 0), ERR_NOT_FOUND);
  EXPECT_EQ(cla_refresh(nullptr, 0), ERR_INVALID_POINTER);
  ASSERT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_NONE);
  ASSERT_EQ(cla_open(&other, t.data_path().c_str(), 0), ERR_NONE);
  std::string area = read_file(t.data_path());
  pd.hdr->numrecs = 7;
  pd.hdr->freerec = 3;
  // Overwrites the first field descriptor in memory only. A refresh that wrote the whole area back
  // would carry these 27 bytes into the file, and the comparison from byte 85 on would fail.
  std::memset(reinterpret_cast<char *>(pd.hdr) + 85, 0x55, 27); // sections never go back
  EXPECT_EQ(cla_refresh(&pd, 1), ERR_NONE);
  EXPECT_EQ(cla_refresh(&other, 0), ERR_NONE);
  EXPECT_EQ(+other.hdr->numrecs, 7u);
  EXPECT_EQ(+other.hdr->freerec, 3u);
  std::string now = read_file(t.data_path());
  EXPECT_EQ(now.substr(85), area.substr(85));
  {
    FaultIo io(FaultIo::kWrite, 1, FaultIo::kShort);
    // A short write is reported with the same code as a short read.
    EXPECT_EQ(cla_refresh(&pd, 1), ERR_READ);
  }
  {
    FaultIo io(FaultIo::kRead, 1, FaultIo::kShort);
    EXPECT_EQ(cla_refresh(&pd, 0), ERR_READ);
  }
  cla_close(&pd);
  EXPECT_EQ(cla_refresh(&pd, 0), ERR_NOT_FOUND);
  cla_close(&other);
}

// The sections in memory were located with the loaded counts: a header
// re-read with other counts would make later queries read past the area.
TEST(ClaRefresh, RefusesAHeaderWhoseLayoutChanged) {
  TempDir d;
  TableMaker t = rich(d);
  t.write();
  str_cla_filedescr pd{};
  ASSERT_EQ(cla_open(&pd, t.data_path().c_str(), 0), ERR_NONE);
  for (long off : {4L /* numbkeys */, 13L /* numflds */, 19L /* reclen */, 22L /* offset */}) {
    SCOPED_TRACE(off);
    // The good header is kept so that each pass can put its byte back; otherwise the second field
    // would be tested on a file that the first had already spoiled.
    std::string before = read_file(t.data_path()).substr(0, 85);
    TableMaker::poke(t.data_path(), off, 0xEE);
    str_cla_hdr_file keep = *pd.hdr;
    EXPECT_EQ(cla_refresh(&pd, 0), ERR_FILE_CORRUPTED);
    // The refused header must not be copied even in part: the section pointers still match the old
    // counts.
    EXPECT_EQ(std::memcmp(&keep, pd.hdr, 85), 0);
    TableMaker::poke(t.data_path(), off, static_cast<uint8_t>(before[static_cast<size_t>(off)]));
  }
  // With all four bytes restored the same descriptor is accepted again, so the refusals left it
  // usable.
  EXPECT_EQ(cla_refresh(&pd, 0), ERR_NONE);
  cla_close(&pd);
}

TEST(ClaWalkSections, RefusesMissingOutputs) {
  TempDir d;
  TableMaker t = rich(d);
  // The walk needs no file, only the header area in memory. The output arrays are sized by the
  // caller, here for the two keys and two arrays of the table.
  std::string area = t.header_area();
  auto *h = reinterpret_cast<str_cla_hdr_file *>(area.data());
  str_cla_keydescr keys[2] = {};
  str_cla_arrsect *arrays[2] = {};
  EXPECT_EQ(cla_walk_sections(nullptr, nullptr, nullptr, keys, arrays), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_walk_sections(h, nullptr, nullptr, nullptr, arrays), ERR_INVALID_POINTER);
  EXPECT_EQ(cla_walk_sections(h, nullptr, nullptr, keys, nullptr), ERR_INVALID_POINTER);
  // The first two outputs are null here and the call succeeds, so those may be left out while the
  // key and array outputs may not when the header counts such sections.
  EXPECT_EQ(cla_walk_sections(h, nullptr, nullptr, keys, arrays), ERR_NONE);
  EXPECT_EQ(reinterpret_cast<char *>(arrays[1]) - area.data(),
            static_cast<long>(area.size()) - 10);
}
