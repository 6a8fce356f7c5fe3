// Insertion into a key that allows duplicates, when few distinct values
// share many records: n records spread round-robin over d values, record
// numbers ascending (the order a table load adds them in). Reports adds
// per second and the node reads each add costs.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLA_BENCH=ON
//   cmake --build build/bench && build/bench/bench/dups_bench
#include "cla_io.h"
#include "clalib.h"

#include "bench_keys.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using bench::g_reads;
using bench::kCounting;
using DupKeyFile = bench::KeyFile;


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
