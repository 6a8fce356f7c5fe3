// Key insertion and deletion throughput, and the system calls each
// operation costs: ascending and random orders, 4-byte and 20-byte key
// values. Transfers are counted by a platform table that wraps the host's.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLA_BENCH=ON
//   cmake --build build/bench && build/bench/bench/key_bench
#include "cla_io.h"
#include "clalib.h"

#include "bench_keys.h"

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

using bench::g_reads;
using bench::g_writes;
using bench::kCounting;
using bench::KeyFile;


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
