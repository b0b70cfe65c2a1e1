// Events per second through the stream's line reader, the event reader and
// the re-emission as "quorvel-stream" to an in-process listener.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/assets.hpp"
#include "kestrin/runtime/config.hpp"
#include "kestrin/stream/event.hpp"
#include "kestrin/stream/line_reader.hpp"

namespace {

std::string reply(int events) {
  std::string out;
  for (int i = 0; i < events; ++i) {
    switch (i % 4) {
      case 0:
        out += R"({"type":"content_chunk","index":3,"chunk":"Some answer text, a few words long.","total_length":120})";
        break;
      case 1: out += R"({"type":"thought","text":"Looking at the question from another side."})"; break;
      case 2:
        out += R"({"type":"props_ready","index":2,"props":{"title":"Card","items":[1,2,3],"meta":{"k":"v"}}})";
        break;
      default: out += R"({"type":"content","text":"Hello, world."})"; break;
    }
    out += '\n';
  }
  return out;
}

void BM_StreamRelay(benchmark::State& state) {
  static const kestrin::AssetTable empty{};
  auto ctx = kestrin::app_context(empty, kestrin::BuildSettings{"https://api.kestrin.example", "", ""});
  auto app = kestrin::Builder().runtime_threads(1).build(std::move(*ctx));
  const auto handle = app->handle();
  std::atomic<std::size_t> heard{0};
  handle.events().listen(std::string(kestrin::kQuorvelStreamEvent), [&](const kestrin::Event&) { ++heard; });

  constexpr int kEvents = 1000;
  const std::string body = reply(kEvents);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    kestrin::LineReader reader;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      if (!reader.feed(std::string_view(body).substr(at, chunk))) state.SkipWithError("line too long");
      while (auto line = reader.next_line()) {
        auto event = kestrin::parse_quorvel_stream_event(*line);
        if (event && *event) (void)kestrin::emit_quorvel_stream_event(handle, **event);
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
  if (heard.load() != static_cast<std::size_t>(state.iterations()) * kEvents) state.SkipWithError("events lost");
}
BENCHMARK(BM_StreamRelay)->Arg(64)->Arg(4096);

// One long line (an event carrying a large document) arriving in small
// chunks: each byte is looked at once, so the cost grows with the line, not
// with its square.
void BM_LongLineInSmallChunks(benchmark::State& state) {
  const std::string line = std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\n";
  constexpr std::size_t kChunk = 64;
  for (auto _ : state) {
    kestrin::LineReader reader;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < line.size(); at += kChunk) {
      if (!reader.feed(std::string_view(line).substr(at, kChunk))) state.SkipWithError("line too long");
      while (reader.next_line()) ++lines;
    }
    if (lines != 1) state.SkipWithError("line lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_LongLineInSmallChunks)->Arg(256 * 1024)->Arg(1024 * 1024);

}  // namespace

BENCHMARK_MAIN();
