// The tokenizer's regex Split pre-tokenizer over long texts of many pieces:
// the time per byte stays flat as the text grows (linear splitting). Run with
// --benchmark_filter=Split; the complexity line at the end names the fit.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "tessel/tokenizer.hpp"

namespace {

const tessel::Tokenizer& split_tokenizer() {
  static const tessel::Tokenizer tokenizer = [] {
    auto t = tessel::Tokenizer::from_json(
        R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"\\s+"},"behavior":"Removed","invert":false},)"
        R"("model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"a":1,"aa":2}}})");
    if (!t) throw std::runtime_error(t.error());
    t->set_engine_overrides();
    return std::move(*t);
  }();
  return tokenizer;
}

// `unit` repeated `state.range(0)` times, encoded whole (the engine cuts to
// 256 tokens only after splitting, so the whole text is split each time).
void encode_repeated(benchmark::State& state, const std::string& unit) {
  const auto& tokenizer = split_tokenizer();
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += unit;
  for (auto _ : state) {
    auto encoding = tokenizer.encode(text);
    if (!encoding) state.SkipWithError(encoding.error().c_str());
    benchmark::DoNotOptimize(encoding);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SplitManyShortPieces(benchmark::State& state) {
  encode_repeated(state, "a ");
}
void BM_SplitPiecesAndRuns(benchmark::State& state) {
  encode_repeated(state, "aa  ");
}

BENCHMARK(BM_SplitManyShortPieces)->RangeMultiplier(2)->Range(4000, 64000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_SplitPiecesAndRuns)->RangeMultiplier(2)->Range(4000, 64000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
