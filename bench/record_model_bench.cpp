// Reading and writing a large turn payload: an answer document of 200
// interface nodes and 50 tool operations with results.

#include <benchmark/benchmark.h>

#include <string>

#include "store/model.hpp"
#include "support/json.hpp"
#include "turn_payload_bench_support.hpp"

namespace {

namespace json = support::json;
using namespace store;
using bench_support::payload;
using bench_support::payload_text;

void BM_WritePayloadText(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_node_payload_json(payload(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_text().size()));
}
BENCHMARK(BM_WritePayloadText);

void BM_ReadPayloadText(benchmark::State& state) {
  for (auto _ : state) {
    auto p = node_payload_from_str(payload_text());
    if (!p) state.SkipWithError(p.error().display().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_text().size()));
}
BENCHMARK(BM_ReadPayloadText);

void BM_PayloadToValue(benchmark::State& state) {
  for (auto _ : state) {
    auto v = node_payload_to_value(payload());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PayloadToValue);

// What every row read does with a payload: read the text, turn it into a
// value, and read that value again (its data comes first, so it is held
// back as a buffered value).
void BM_ReadPayloadRowRoad(benchmark::State& state) {
  for (auto _ : state) {
    auto p = node_payload_from_str(payload_text());
    if (!p) state.SkipWithError(p.error().display().c_str());
    auto again = node_payload_from_value(node_payload_to_value(*p));
    if (!again) state.SkipWithError(again.error().display().c_str());
    benchmark::DoNotOptimize(again);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_text().size()));
}
BENCHMARK(BM_ReadPayloadRowRoad);

}  // namespace

BENCHMARK_MAIN();
