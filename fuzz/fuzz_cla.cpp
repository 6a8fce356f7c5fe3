// fuzz_cla: the cla command over a mutated table family, every command and
// every format, run in this process. The input is a family as for
// fuzz_table (one byte K, then the data file and K key files, each a 16-bit
// length and that many bytes), then one option byte: bits 0-1 the character
// set (cp437, utf8, shift_jis, cp1251), bits 2-3 the SQL dialect, bit 4
// raw dates, bit 5 strict. Then: info and check (text and JSON), export to
// CSV, JSON lines, SQLite, SQL and COPY data, schema, two rounds of a sync
// into SQLite, and a rebuild and a check. Whatever the files hold, no command may crash, leak, hang or read
// or write outside its buffers; failing is fine.
#include "cla_tool.h"
#include "fuzz_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// Messages go nowhere: only the sanitizers' reports (straight to the
// descriptor of standard error) matter here.
struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
};

void quiet() {
  static bool done = false;
  if (done) return;
  done = true;
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
  static NullBuf nb;
  std::cout.rdbuf(&nb);
  std::cerr.rdbuf(&nb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  quiet();
  static const std::string dat = fz::path("t.dat");
  fz::Input in(data, size);
  const unsigned nkeys = in.u8() % 9;
  std::vector<std::string> files;
  for (unsigned f = 0; f <= nkeys; ++f) files.push_back(in.bytes(in.u16()));
  for (unsigned f = 0; f <= 8; ++f) {
    char n[8];
    std::snprintf(n, sizeof n, "t.k%02x", f);
    const std::string name = f == 0 ? dat : fz::path(n);
    if (f < files.size())
      fz::put_file(name, reinterpret_cast<const uint8_t *>(files[f].data()), files[f].size());
    else
      fz::remove_file(name);
  }
  const uint8_t opt = in.u8();
  static const char *const kSets[] = {"cp437", "utf8", "shift_jis", "cp1251"};
  static const char *const kDialects[] = {"sqlite", "postgres", "mysql", "sqlite"};
  const std::string set = kSets[opt & 3], dialect = kDialects[(opt >> 2) & 3];
  std::vector<std::string> common{"--encoding", set};
  if (opt & 0x10) common.push_back("--raw-dates");
  if (opt & 0x20) common.push_back("--strict");
  const std::string db = fz::path("out.db"), csv = fz::path("out.csv");
  fz::remove_file(db);

  auto run = [](std::vector<std::string> args) { cla::run_cla(std::move(args)); };
  run({"info", dat});
  run({"info", dat, "--json", "--encoding", set});
  run({"check", dat});
  run({"check", dat, "--json"});
  std::vector<std::string> e{"export", dat, "-o", csv};
  e.insert(e.end(), common.begin(), common.end());
  run(e);
  e.insert(e.end(), {"--delimiter", "tab", "--null", "-", "--record-number", "--include-deleted"});
  run(e);
  e = {"export", dat, "-f", "jsonl", "-o", csv, "--record-number"};
  e.insert(e.end(), common.begin(), common.end());
  run(e);
  e = {"export", dat, "-f", "sqlite", "-o", db};
  e.insert(e.end(), common.begin(), common.end());
  run(e);
  e = {"export", dat, "-f", "sql", "--dialect", dialect, "-o", csv};
  e.insert(e.end(), common.begin(), common.end());
  run(e);
  run({"export", dat, "-f", "pgcopy", "-o", csv, "--record-number", "--include-deleted"});
  run({"schema", dat, "--dialect", dialect});
  // A live copy: the first round, then one that compares every slot.
  const std::string mirror = fz::path("sync.db");
  for (const char *end : {"", "-wal", "-shm"}) fz::remove_file(mirror + end);
  run({"sync", dat, "--to", mirror, "--encoding", set});
  run({"sync", dat, "--to", mirror, "--encoding", set, "--verbose"});
  run({"rebuild", dat, "--wait", "0"});
  run({"check", dat});
  return 0;
}
