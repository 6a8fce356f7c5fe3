// Key insertion and deletion throughput, and the system calls each
// operation costs: ascending and random orders, 4-byte and 20-byte key
// values. Transfers are counted by a platform table that wraps the host's.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLA_BENCH=ON
//   cmake --build build/bench && build/bench/bench/key_bench
#include "cla_io.h"
#include "clalib.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

unsigned long g_reads = 0, g_writes = 0;

int c_read(int h, uint32_t off, void *buf, unsigned n, unsigned *pgot) {
  ++g_reads;
  return io_host()->read_at(h, off, buf, n, pgot);
}
int c_write(int h, uint32_t off, const void *buf, unsigned n, unsigned *pput) {
  ++g_writes;
  return io_host()->write_at(h, off, buf, n, pput);
}
int c_open(const char *name, int ro, int *ph) { return io_host()->open(name, ro, ph); }
int c_close(int h) { return io_host()->close(h); }
int c_create(const char *name, int *ph) { return io_host()->create_new(name, ph); }
int c_lock(int h, uint32_t off, uint32_t len) { return io_host()->lock(h, off, len); }
int c_unlock(int h, uint32_t off, uint32_t len) { return io_host()->unlock(h, off, len); }
void c_sleep(unsigned ms) { io_host()->sleep_ms(ms); }
const io_methods kCounting = {c_open, c_close, c_create, c_read, c_write, c_lock, c_unlock, c_sleep};

// A fresh empty key file (the layout a new key file has) in /tmp.
struct KeyFile {
  std::string path;
  int16_t hf = 0;
  explicit KeyFile(uint16_t keylen) {
    char tmpl[] = "/tmp/key_bench_XXXXXX";
    int fd = mkstemp(tmpl);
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
    io_host()->open(path.c_str(), 0, &ih);
    hf = static_cast<int16_t>(ih);
  }
  ~KeyFile() {
    io_host()->close(hf);
    std::remove(path.c_str());
  }
};

std::string value_of(uint32_t v, uint16_t keylen) {
  std::string s(keylen - 4u, 'x');
  for (int k = 0; k < 4; ++k) s[static_cast<size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
  return s;
}

std::vector<uint32_t> order_of(size_t n, bool random) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), 1u);
  if (random) std::shuffle(v.begin(), v.end(), std::mt19937(42));
  return v;
}

void report(benchmark::State &state, size_t ops) {
  double total = static_cast<double>(state.iterations()) * static_cast<double>(ops);
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["reads/op"] = static_cast<double>(g_reads) / total;
  state.counters["writes/op"] = static_cast<double>(g_writes) / total;
}

// Inserts n values into an empty key; args: n, keylen, random order.
void BM_Insert(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint16_t kl = static_cast<uint16_t>(state.range(1));
  const std::vector<uint32_t> order = order_of(n, state.range(2) != 0);
  g_reads = g_writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    KeyFile f(kl);
    const io_methods *prev = io_set(&kCounting);
    state.ResumeTiming();
    for (uint32_t v : order) {
      std::string b = value_of(v, kl);
      if (key_insert(f.hf, &b[0], v) != ERR_NONE) state.SkipWithError("insert failed");
    }
    state.PauseTiming();
    io_set(prev);
    state.ResumeTiming();
  }
  report(state, n);
}

// Deletes every value of a key of n values; args as above.
void BM_Delete(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint16_t kl = static_cast<uint16_t>(state.range(1));
  const std::vector<uint32_t> order = order_of(n, state.range(2) != 0);
  g_reads = g_writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    KeyFile f(kl);
    for (uint32_t v : order_of(n, true)) {
      std::string b = value_of(v, kl);
      key_insert(f.hf, &b[0], v);
    }
    const io_methods *prev = io_set(&kCounting);
    state.ResumeTiming();
    for (uint32_t v : order) {
      std::string b = value_of(v, kl);
      if (key_delete(f.hf, b.data(), v) != ERR_NONE) state.SkipWithError("delete failed");
    }
    state.PauseTiming();
    io_set(prev);
    state.ResumeTiming();
  }
  report(state, n);
}

void Args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"n", "keylen", "random"});
  for (int64_t kl : {8, 24})
    for (int64_t random : {0, 1}) b->Args({20000, kl, random});
  b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_Insert)->Apply(Args);
BENCHMARK(BM_Delete)->Apply(Args);
BENCHMARK_MAIN();
