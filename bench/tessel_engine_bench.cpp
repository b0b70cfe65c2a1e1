// Throughput of the retrieval engine's text path with the generated
// 768-wide sentence model (made once with python3-onnx and cached in the
// build folder, as are the stored-chunk fixtures).
//
//   BM_EmbedChunks/B      embed_texts + sequence_tokens of B chunk texts of
//                         about 250 tokens (items = chunks)
//   BM_Projection/R       sequence_tokens alone on one text of R x 768 token
//                         rows (256: a long chunk; 1 to 12: queries):
//                         projection, winner-take-all and the sequencer
//   BM_WinnersTakeAll     kwta_binarize alone on the 256 x 8192 projected rows
//                         of a long text (k = 409 of each row)
//   BM_StartupProjector   the random orthonormal 8192 x 768 projector drawn at
//                         a start without a saved checkpoint
//   BM_AddToIndex/N       add_to_index of one batch of 8 chunks onto an
//                         episodic index already holding N chunks
//
// The fixtures of N stored chunks (random 409-of-8192-bit vectors with their
// inverted index) are written directly, once, under
// <build>/bench/tessel-engine-fixtures, and copied into a private folder
// for each run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "tessel/indexing.hpp"
#include "tessel/inverted_index.hpp"
#include "tessel/neural.hpp"
#include "tessel_bench_model.hpp"
#include "tessel_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessel;

const fs::path kCache = TESSEL_BENCH_CACHE;
const fs::path kTools = TESSEL_TEST_TOOLS;

using tessel_bench::embedder;
using tessel_bench::generated;
using tessel_bench::must;

std::vector<std::string> chunk_texts(std::size_t n) {
  static const char* words[] = {"the",    "world",   "city",   "school", "music", "film",   "game",   "team",
                                "player", "running", "memory", "window", "text",  "engine", "vector", "people"};
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    for (int w = 0; w < 240; ++w) s += std::string(w ? " " : "") + words[rng() % 16];
    out.push_back(std::move(s));
  }
  return out;
}

tessel_bench::TempRoot& temp() {
  static tessel_bench::TempRoot t("tessel_engine_bench");
  return t;
}

// An engine whose episodic index holds `stored` chunks.
std::unique_ptr<TesselClient> engine_with(std::size_t stored) {
  const fs::path fixture = kCache / "tessel-engine-fixtures" / std::to_string(stored);
  if (!fs::exists(fixture / ".complete")) {
    tessel_bench::write_random_chunks(fixture, stored, stored + 1);
    auto m = open_index_dir(fixture, 8192);
    must(bool(m), "fixture index");
    if (stored > 0) {
      auto built = (*m)->store.value->with_vectors(
          [&](std::span<const std::byte> all, std::size_t n) {
            must(bool(rebuild_index(*(*m)->inverted.value, all, n)), "postings");
          },
          true);
      must(bool(built), "postings");
    }
    std::ofstream(fixture / ".complete") << "ok";
  }
  const fs::path root = temp().path / ("root" + std::to_string(stored));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string copy = "cp -r --reflink=auto '" + fixture.string() + "' '" + (root / "episodic").string() + "'";
  must(std::system(copy.c_str()) == 0, "copy fixture");
  auto e = assemble_engine(root, embedder());
  must(bool(e), "engine");
  return std::move(*e);
}

void BM_EmbedChunks(benchmark::State& state) {
  auto e = engine_with(0);
  const auto texts = chunk_texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto tokens = embed_texts(*e, texts);
    auto hv = sequence_tokens(*e, *tokens, texts);
    benchmark::DoNotOptimize(hv);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Projection(benchmark::State& state) {
  auto e = engine_with(0);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const auto rows = static_cast<std::size_t>(state.range(0));
  TokenBatch batch(1, std::vector<std::vector<float>>(rows, std::vector<float>(768)));
  for (auto& v : batch[0])
    for (float& x : v) x = normal(rng);
  const std::vector<std::string> texts{chunk_texts(1)[0]};
  for (auto _ : state) benchmark::DoNotOptimize(sequence_tokens(*e, batch, texts));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_WinnersTakeAll(benchmark::State& state) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  Tensor projected{{1, 256, 8192}, std::vector<float>(256 * 8192)};
  for (float& x : projected.data) x = normal(rng);
  for (auto _ : state) benchmark::DoNotOptimize(kwta_binarize(projected, 409));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_StartupProjector(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(new_random_projector(768, 8192, 0.05f));
}

void BM_AddToIndex(benchmark::State& state) {
  auto e = engine_with(static_cast<std::size_t>(state.range(0)));
  const auto texts = chunk_texts(8);
  const std::vector<std::string> metas(8, R"({"id":"x","source":"device","chunk_idx":0,"total_chunks":1})");
  for (auto _ : state) must(bool(add_to_index(*e, texts, metas, std::nullopt, "episodic")), "add_to_index");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 8);
}

BENCHMARK(BM_EmbedChunks)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Projection)->Arg(256)->Arg(1)->Arg(5)->Arg(7)->Arg(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WinnersTakeAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupProjector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddToIndex)->Arg(0)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

// As the retrieval service runs: each request's matrix products on its own
// thread.
int main(int argc, char** argv) {
  tessel::matrix_products_on_calling_thread();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
