// Insertion into a key that allows duplicates, when few distinct values
// share many records: n records spread round-robin over d values, record
// numbers ascending (the order a table load adds them in). Reports adds
// per second and the node reads each add costs.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLA_BENCH=ON
//   cmake --build build/bench && build/bench/bench/dups_bench
#include "cla_io.h"
#include "clalib.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

unsigned long g_reads = 0;

int c_read(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  ++g_reads;
  return io_host()->read_at(h, off, buf, n, pgot);
}
int c_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  return io_host()->write_at(h, off, buf, n, pput);
}
int c_open(const char *name, int ro, int *ph) { return io_host()->open(name, ro, ph); }
int c_close(int h) { return io_host()->close(h); }
int c_create(const char *name, int *ph) { return io_host()->create_new(name, ph); }
int c_lock(int h, uint32_t off, uint32_t len) { return io_host()->lock(h, off, len); }
int c_unlock(int h, uint32_t off, uint32_t len) { return io_host()->unlock(h, off, len); }
void c_sleep(unsigned ms) { io_host()->sleep_ms(ms); }
const io_methods kCounting = {c_open, c_close, c_create, c_read, c_write, c_lock, c_unlock, c_sleep};

// A fresh empty key file with duplicates allowed, in /tmp.
struct DupKeyFile {
  std::string path;
  int16_t hf = 0;
  explicit DupKeyFile(uint16_t keylen) {
    char tmpl[] = "/tmp/dups_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    path = tmpl;
    str_key_hdr h;
    std::memset(&h, 0, sizeof h);
    h.root = h.numnode = h.lastnod = 1;
    h.numlvls = 1;
    h.keytyp = KEY_DUPSW;
    h.keynode = static_cast<uint8_t>(499 / keylen);
    h.numcmps = 1;
    h.keylen = keylen;
    std::string b(reinterpret_cast<const char *>(&h), sizeof h);
    b += std::string(512, '\0');
    if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
    close(fd);
    int ih = 0;
    if (io_host()->open(path.c_str(), 0, &ih) != IO_OK) std::abort();
    hf = static_cast<int16_t>(ih);
  }
  ~DupKeyFile() {
    io_host()->close(hf);
    std::remove(path.c_str());
  }
};

// Args: records n, distinct values d. 4-byte values (62 entries a node).
void BM_AddDuplicates(benchmark::State &state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const uint32_t d = static_cast<uint32_t>(state.range(1));
  const uint16_t kl = 8;
  g_reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DupKeyFile f(kl);
    const io_methods *prev = io_set(&kCounting);
    state.ResumeTiming();
    for (uint32_t rec = 1; rec <= n; ++rec) {
      uint32_t v = rec % d;
      unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
      if (key_insert(f.hf, b, rec) != ERR_NONE) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    state.PauseTiming();
    io_set(prev);
    state.ResumeTiming();
  }
  double total = static_cast<double>(state.iterations()) * n;
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["reads/add"] = static_cast<double>(g_reads) / total;
}

} // namespace

BENCHMARK(BM_AddDuplicates)
    ->ArgNames({"n", "distinct"})
    ->ArgsProduct({{10000, 100000}, {1, 10, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
