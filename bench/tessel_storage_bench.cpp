// Search latency and batch-add throughput of the retrieval engine's storage.
//
// Fixtures (generated once per process, in a private temporary folder):
// 100,000 and 1,000,000 random vectors of 8192 bits with 409 bits set, the
// engine's sparsity, each with its inverted index.
//
//   BM_BestMatchInverted/N/T   best match through the posting lists
//   BM_BestMatchScan/N/T       best match by the parallel scan of vectors.bin
//   BM_SearchStore/N           the sequential scan of the query pipelines
//   BM_MemoryRead/N/T          reference: a plain read of the same bytes with
//                              the same threads and partitioning (the memory
//                              bandwidth limit of any scan)
//   BM_AddBatch/B              add_batch of B vectors onto 10,000 stored ones
// T is the number of worker threads (1 or all).
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "tessel/disk_manager.hpp"
#include "tessel_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessel;

using tessel_bench::kBytes;
using tessel_bench::kDim;
using tessel_bench::kSetBits;
using tessel_bench::TempRoot;
using tessel_bench::write_random_chunks;
using tessel_bench::write_random_vectors;

TempRoot& root() {
  static TempRoot r;
  return r;
}

std::vector<float> random_query(std::mt19937_64& rng) {
  std::vector<float> q(kDim, 0.0f);
  for (std::size_t k = 0; k < kSetBits; ++k) q[rng() % kDim] = 1.0f;
  return q;
}

// An index folder of `count` random vectors with its inverted index.
DiskManager& fixture(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<DiskManager>> made;
  auto& slot = made[count];
  if (slot) return *slot;
  const fs::path folder = root().path / fs::path("n").concat(std::to_string(count));
  write_random_chunks(folder, count, count);
  auto m = open_index_dir(folder, kDim);
  if (!m) std::abort();
  DiskManager& dm = **m;
  auto built = dm.store.value->with_vectors(
      [&](std::span<const std::byte> all, std::size_t n) {
        if (!rebuild_index(*dm.inverted.value, all, n)) std::abort();
      },
      true);
  if (!built) std::abort();
  slot = std::move(*m);
  return *slot;
}

// The fastest plain read of a block: wide loads folded with XOR, nothing
// else, so only memory bandwidth limits it.
__attribute__((target("avx512f"))) std::uint64_t read_block_wide(const std::byte* p, std::size_t n) {
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    acc0 = _mm512_xor_si512(acc0, _mm512_loadu_si512(p + i));
    acc1 = _mm512_xor_si512(acc1, _mm512_loadu_si512(p + i + 64));
  }
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, _mm512_xor_si512(acc0, acc1));
  std::uint64_t out = 0;
  for (const auto lane : lanes) out ^= lane;
  return out;
}

std::uint64_t read_block_plain(const std::byte* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    out ^= w;
  }
  return out;
}

using ReadBlock = std::uint64_t (*)(const std::byte*, std::size_t);
ReadBlock read_block() {
  static const ReadBlock chosen = __builtin_cpu_supports("avx512f") ? read_block_wide : read_block_plain;
  return chosen;
}

int all_threads() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void BM_BestMatchInverted(benchmark::State& state) {
  DiskManager& m = fixture(static_cast<std::size_t>(state.range(0)));
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
  std::mt19937_64 rng(1);
  const auto q = random_query(rng);
  for (auto _ : state) benchmark::DoNotOptimize(best_match(m, q));
}

void BM_BestMatchScan(benchmark::State& state) {
  DiskManager& m = fixture(static_cast<std::size_t>(state.range(0)));
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
  std::mt19937_64 rng(1);
  const auto q = random_query(rng);
  for (auto _ : state) benchmark::DoNotOptimize(best_match_by_scan(m, q));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(kBytes));
}

void BM_SearchStore(benchmark::State& state) {
  DiskManager& m = fixture(static_cast<std::size_t>(state.range(0)));
  std::mt19937_64 rng(1);
  const auto q = random_query(rng);
  for (auto _ : state) benchmark::DoNotOptimize(search_store(*m.store.value, q));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(kBytes));
}

void BM_MemoryRead(benchmark::State& state) {
  DiskManager& m = fixture(static_cast<std::size_t>(state.range(0)));
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::uint64_t checksum = 0;
    (void)m.store.value->with_vectors(
        [&](std::span<const std::byte> all, std::size_t n) {
          std::vector<std::uint64_t> sums(n, 0);
          const ReadBlock read = read_block();
          // Same portions as the scan: a few hundred kilobytes each.
          tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) sums[i] = read(all.data() + i * kBytes, kBytes);
          });
          checksum = sums.back();
        },
        true);
    benchmark::DoNotOptimize(checksum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(kBytes));
}

void BM_AddBatch(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const fs::path folder = root().path / fs::path("add").concat(std::to_string(batch));
  fs::remove_all(folder);
  write_random_chunks(folder, 10000, 7);
  auto m = open_index_dir(folder, kDim).value();
  (void)m->store.value->with_vectors(
      [&](std::span<const std::byte> all, std::size_t n) { (void)rebuild_index(*m->inverted.value, all, n); }, true);
  std::mt19937_64 rng(3);
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts, metas;
  for (std::size_t i = 0; i < batch; ++i) {
    vectors.push_back(random_query(rng));
    texts.push_back(std::string(600, 'x'));
    metas.push_back(
        R"({"app_name":null,"chunk_idx":0,"source":"bench","tessel_doc_id":"x","title":null,"total_chunks":1,"url":""})");
  }
  for (auto _ : state) {
    if (!add_batch(*m, vectors, texts, metas)) state.SkipWithError("add_batch failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["final_vectors"] = static_cast<double>(m->store.value->count());
}

void SearchArgs(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : {100000, 1000000}) {
    for (const int t : {1, all_threads()}) b->Args({n, t});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_BestMatchInverted)->Apply(SearchArgs)->Iterations(20);
BENCHMARK(BM_BestMatchScan)->Apply(SearchArgs)->Iterations(20);
BENCHMARK(BM_MemoryRead)->Apply(SearchArgs)->Iterations(20);
BENCHMARK(BM_SearchStore)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_AddBatch)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

BENCHMARK_MAIN();
