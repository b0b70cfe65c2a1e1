// Parsing and writing a payload-like JSON document of about 1 MB.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace {

namespace json = support::json;
using json::field;

struct Annotation {
  std::optional<std::vector<std::string>> audience;
  std::optional<float> priority;
  static constexpr std::string_view json_name = "ContentAnnotations";
  static constexpr auto json_fields() {
    return std::tuple{field("audience", &Annotation::audience), field("priority", &Annotation::priority)};
  }
};

struct Node {
  std::string id;
  std::string type;
  json::Value props;
  std::optional<std::string> content;
  std::optional<Annotation> annotations;
  static constexpr std::string_view json_name = "L3Node";
  static constexpr auto json_fields() {
    return std::tuple{field("id", &Node::id), field("type", &Node::type), field("props", &Node::props),
                      field("content", &Node::content), field("annotations", &Node::annotations)};
  }
};

struct Payload {
  std::optional<std::string> text;
  std::vector<Node> nodes;
  std::vector<float> scores;
  static constexpr std::string_view json_name = "AssistantContent";
  static constexpr auto json_fields() {
    return std::tuple{field("text", &Payload::text), field("nodes", &Payload::nodes),
                      field("scores", &Payload::scores)};
  }
};

const std::string& document() {
  static const std::string doc = [] {
    Payload p;
    p.text = std::string(20000, 'x') + " \"quoted\" and\tescaped\n é€";
    for (int k = 0; p.nodes.size() < 4200; ++k) {
      Node n;
      n.id = "node-" + std::to_string(k);
      n.type = k % 3 == 0 ? "smart_text" : (k % 3 == 1 ? "data_grid" : "metric_card");
      json::Object props;
      props["title"] = json::Value("Quarterly figures " + std::to_string(k));
      props["value"] = json::Value(k * 1.25);
      props["rows"] = json::Value(json::Array{json::Value(k), json::Value("cell"), json::Value(true)});
      n.props = json::Value(std::move(props));
      n.content = "Some generated text for node " + std::to_string(k) + " with a few more words in it.";
      if (k % 2 == 0) n.annotations = Annotation{std::vector<std::string>{"user", "assistant"}, 0.5f};
      p.nodes.push_back(std::move(n));
      p.scores.push_back(static_cast<float>(k) / 7.0f);
    }
    return json::to_text(p);
  }();
  return doc;
}

void BM_ParseValue(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

void BM_ReadRecordFromText(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto p = json::read_from_text<Payload>(doc);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_WriteRecordToText(benchmark::State& state) {
  const auto& doc = document();
  const auto payload = *json::read_from_text<Payload>(doc);
  for (auto _ : state) {
    std::string out;
    out.reserve(doc.size());
    json::write_to_text(out, payload);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_WriteValueToText(benchmark::State& state) {
  const auto& doc = document();
  const auto value = *json::parse(doc);
  for (auto _ : state) {
    auto out = json::to_string(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecordToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteValueToText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
