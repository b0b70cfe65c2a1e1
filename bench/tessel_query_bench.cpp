// Query latency of the retrieval engine against the memory-bandwidth limit.
//
// Fixtures of N stored chunks (409-of-8192-bit vectors, their chunk rows and
// their inverted index) are written directly, once, under
// <build>/bench/tessel-query-fixtures/N (bits equally likely: every postings
// list holds about 5 % of the chunks) or .../zipf-N (bit popularity skewed
// as a sentence model's binarised vectors have it: the longest lists hold
// nearly every chunk) and reused by later runs. S is 0 for the first, 1 for
// the second; the query vectors of BM_Pipelines and BM_Postings are drawn
// like the fixture's own vectors.
//
//   BM_Query/N/T/S          query_with_options (top_k 10) with the generated
//                           sentence model, a different query each time;
//                           counters p50_ms and p99_ms over all queries
//   BM_Pipelines/N/T/S      the episodic pipeline alone on an adapted query
//                           vector: the part that grows with N
//   BM_QueryIngesting/N/T/S BM_Query while another thread adds batches of 8
//                           chunks to the episodic index without pause
//   BM_Postings/N/T/S       the overlap counts alone
//   BM_PlainRead/N/T/S      reference: a plain read of vectors.bin's bytes
//                           with the same threads
// The engine is set up as the retrieval service sets it up: matrix products
// on the calling thread (no matrix-library workers spinning beside queries).
// Every query benchmark also reads vectors.bin plainly in the same run, on
// the same threads, apart from the queries (a warm-up read, then five before
// and five after the timed queries; counter read_ms, their median), and
// reports p50_ms / read_ms as p50_vs_read. A read squeezed between queries
// measures the queries' leftovers, not the memory. T is the number of worker
// threads (1 or all).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "tessel/indexing.hpp"
#include "tessel/inverted_index.hpp"
#include "tessel/metadata.hpp"
#include "tessel/neural.hpp"
#include "tessel/query.hpp"
#include "tessel_bench_model.hpp"
#include "tessel_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessel;
using Clock = std::chrono::steady_clock;

const fs::path kCache = TESSEL_BENCH_CACHE;
const fs::path kTools = TESSEL_TEST_TOOLS;

using tessel_bench::embedder;
using tessel_bench::generated;
using tessel_bench::must;

const char* kWords[] = {"the",    "world",   "city",   "school", "music", "film",   "game",   "team",
                        "player", "running", "memory", "window", "text",  "engine", "vector", "people",
                        "quick",  "brown",   "fox",    "lazy",   "dog",   "house",  "war",    "season"};

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int w = 0; w < n; ++w) s += std::string(w ? " " : "") + kWords[rng() % std::size(kWords)];
  return s;
}

// The index root of a fixture of `stored` chunks (episodic/ inside).
fs::path fixture(std::size_t stored, bool skewed) {
  const fs::path root = kCache / "tessel-query-fixtures" / ((skewed ? "zipf-" : "") + std::to_string(stored));
  const fs::path folder = root / "episodic";
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  tessel_bench::prepare_index_folder(folder);
  if (skewed) {
    tessel_bench::write_skewed_vectors(folder / "vectors.bin", stored, stored + 17);
  } else {
    tessel_bench::write_random_vectors(folder / "vectors.bin", stored, stored + 17);
  }
  const RetryConfig retry{};
  auto db = open_database_connection(folder / "metadata.db", retry);
  must(bool(db), "fixture rows");
  std::mt19937 rng(5);
  constexpr std::size_t kRows = 50'000;
  for (std::size_t first = 0; first < stored; first += kRows) {
    std::vector<std::string> texts, metas;
    for (std::size_t i = first; i < std::min(stored, first + kRows); ++i) {
      texts.push_back(words(rng, 24));
      metas.push_back("{\"source\":\"doc-" + std::to_string(i % 5000) + "\",\"title\":\"t\"}");
    }
    must(bool(save_batch_metadata(retry, *db, first, texts, metas)), "fixture rows");
  }
  auto m = open_index_dir(folder, 8192);
  must(bool(m), "fixture index");
  auto built = (*m)->store.value->with_vectors(
      [&](std::span<const std::byte> all, std::size_t n) {
        must(bool(rebuild_index(*(*m)->inverted.value, all, n)), "postings");
      },
      true);
  must(bool(built), "postings");
  std::ofstream(root / ".complete") << "ok";
  return root;
}

SharedEngine open_engine(const fs::path& root) {
  auto e = assemble_engine(root, embedder());
  must(bool(e), "engine");
  auto engine = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(std::move(*e));
  // The warm queries are measured once the blocks of columns the index
  // builds in the background after it opens are ready.
  const DiskManager& m = *(**(**engine->read())->episodic_index.read());
  if (auto inverted = m.inverted.load()) wait_for_columns(*inverted);
  return engine;
}

// The engine over a fixture, shared by the read-only benchmarks.
// One engine at a time: a 1M fixture's maps are large.
SharedEngine engine_over(std::size_t stored, bool skewed) {
  static std::pair<std::size_t, bool> held{0, false};
  static SharedEngine slot;
  if (!slot || held != std::pair{stored, skewed}) {
    slot.reset();
    slot = open_engine(fixture(stored, skewed));
    held = {stored, skewed};
  }
  return slot;
}

// `count` query vectors of 409 set bits (value `value`), drawn like the
// fixture's vectors.
std::vector<std::vector<float>> query_vectors(bool skewed, std::uint64_t seed, float value, int count = 32) {
  std::mt19937_64 rng(seed);
  tessel_bench::ZipfBits zipf(seed);
  std::vector<std::vector<float>> qs;
  for (int i = 0; i < count; ++i) {
    std::vector<float> q(8192, 0.0f);
    if (skewed) {
      for (const std::size_t bit : zipf.draw()) q[bit] = value;
    } else {
      for (int k = 0; k < 409; ++k) q[rng() % 8192] = value;
    }
    qs.push_back(std::move(q));
  }
  return qs;
}

// Plain read of every byte: wide XOR folds, portions as in the scan.
std::uint64_t read_block(const std::byte* p, std::size_t n) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    a ^= w[0];
    b ^= w[1];
    c ^= w[2];
    d ^= w[3];
  }
  return a ^ b ^ c ^ d;
}

double plain_read_ms(const DiskManager& m) {
  const auto started = Clock::now();
  std::uint64_t checksum = 0;
  const std::size_t stride = m.packed_dim();
  (void)m.store.value->with_vectors(
      [&](std::span<const std::byte> all, std::size_t n) {
        std::vector<std::uint64_t> sums(n, 0);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i != r.end(); ++i) sums[i] = read_block(all.data() + i * stride, stride);
        });
        for (const auto s : sums) checksum ^= s;
      },
      true);
  benchmark::DoNotOptimize(checksum);
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// The clean plain reads of one run: a warm-up, then `count` reads.
void clean_reads(const DiskManager& m, std::vector<double>& reads, int count = 5) {
  (void)plain_read_ms(m);
  for (int i = 0; i < count; ++i) reads.push_back(plain_read_ms(m));
}

// p50/p99 of the timed runs, the clean read and their ratio.
void report(benchmark::State& state, const std::vector<double>& latencies, const std::vector<double>& reads) {
  const double read = percentile(reads, 0.5);
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["read_ms"] = read;
  state.counters["p50_vs_read"] = read > 0 ? percentile(latencies, 0.5) / read : 0.0;
}

std::vector<std::string> queries() {
  std::mt19937 rng(11);
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) out.push_back(words(rng, 3 + static_cast<int>(rng() % 10)));
  return out;
}

const DiskManager& episodic(const SharedEngine& engine) {
  return *(**(**engine->read())->episodic_index.read());
}

// `start` and `stop` run around the timed queries, outside the clean reads.
void run_queries(benchmark::State& state, const SharedEngine& engine, const std::function<void()>& start = {},
                 const std::function<void()>& stop = {}) {
  const auto qs = queries();
  const DiskManager& m = episodic(engine);
  std::vector<double> latencies;
  std::vector<double> reads;
  clean_reads(m, reads);
  if (start) start();
  std::size_t next = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto out = query_with_options(engine, qs[next++ % qs.size()], QueryOptions{10, 0.0f, 3.4028235e38f, false});
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    must(out && out->count > 0, "query");
  }
  if (stop) stop();
  clean_reads(m, reads);
  report(state, latencies, reads);
}

void BM_Query(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  SharedEngine engine = engine_over(stored, state.range(2) != 0);
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
  run_queries(state, engine);
}

void BM_QueryIngesting(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  // A private copy: the batches go into it.
  static tessel_bench::TempRoot temp("tessel_query_bench");
  const fs::path root = temp.path / std::to_string(stored);
  fs::remove_all(root);
  const std::string copy =
      "cp -r --reflink=auto '" + fixture(stored, state.range(2) != 0).string() + "' '" + root.string() + "'";
  must(std::system(copy.c_str()) == 0, "copy fixture");
  SharedEngine engine = open_engine(root);
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> batches{0};
  std::thread writer;
  run_queries(
      state, engine,
      [&] {
        writer = std::thread([&] {
          std::mt19937 rng(21);
          while (!stop.load()) {
            std::vector<std::string> texts, metas;
            for (int i = 0; i < 8; ++i) {
              texts.push_back(words(rng, 200));
              metas.push_back(R"({"source":"ingest","title":"t"})");
            }
            auto guard = engine->read();
            must(bool(add_to_index(***guard, texts, metas, std::nullopt, "episodic")), "add_to_index");
            ++batches;
          }
        });
      },
      [&] {
        stop.store(true);
        writer.join();
      });
  state.counters["batches"] = static_cast<double>(batches.load());
  fs::remove_all(root);
}

// The part of a query that grows with the index: both pipelines on a query
// vector already embedded and weighted (409 set bits), no model involved.
void BM_Pipelines(benchmark::State& state) {
  SharedEngine engine = engine_over(static_cast<std::size_t>(state.range(0)), state.range(2) != 0);
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
  auto guard = engine->read();
  const TesselClient& client = ***guard;
  const DiskManager& m = *(**client.episodic_index.read());
  const auto qs = query_vectors(state.range(2) != 0, 2, 0.9f);
  std::vector<double> latencies;
  std::vector<double> reads;
  clean_reads(m, reads);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto hits = run_episodic_pipeline(client, qs[next++ % qs.size()], 10, m, "memory window engine");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    must(hits && !hits->empty(), "pipeline");
  }
  clean_reads(m, reads);
  report(state, latencies, reads);
}

void BM_Postings(benchmark::State& state) {
  SharedEngine engine = engine_over(static_cast<std::size_t>(state.range(0)), state.range(2) != 0);
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
  const DiskManager& m = episodic(engine);
  const auto qs = query_vectors(state.range(2) != 0, 1, 1.0f);
  std::vector<double> latencies;
  std::vector<double> reads;
  clean_reads(m, reads);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    benchmark::DoNotOptimize(overlap_counts(m, qs[next++ % qs.size()]));
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  clean_reads(m, reads);
  report(state, latencies, reads);
}

void BM_PlainRead(benchmark::State& state) {
  SharedEngine engine = engine_over(static_cast<std::size_t>(state.range(0)), state.range(2) != 0);
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
  const DiskManager& m = episodic(engine);
  for (auto _ : state) benchmark::DoNotOptimize(plain_read_ms(m));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 1024);
}

void Sizes(benchmark::internal::Benchmark* b) {
  const long all = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
  for (const long skewed : {0L, 1L}) {
    for (const long n : {10'000L, 100'000L, 1'000'000L}) {
      b->Args({n, 1, skewed});
      if (all > 1) b->Args({n, all, skewed});
    }
  }
}

BENCHMARK(BM_Query)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_Pipelines)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_QueryIngesting)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_Postings)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_PlainRead)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

// The engine's diagnostic lines go to standard output; the figures are
// written to standard error so they stay readable.
int main(int argc, char** argv) {
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
  ::setenv("TESSEL_INDEX_PATH", (kCache / "tessel-query-fixtures" / "trace" / "index").c_str(), 1);
  fs::create_directories(kCache / "tessel-query-fixtures" / "trace");
  // As the retrieval service runs queries: each one's matrix products on its
  // own thread, and freed score lists kept for the next query.
  tessel::matrix_products_on_calling_thread();
  tessel::keep_freed_score_lists();
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
