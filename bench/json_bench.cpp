// Parsing and writing a payload-like JSON document of about 1 MB, and the
// reading of an 84 KB turn payload, each beside nlohmann::json on the same
// text in the same binary: parsing to a value tree, and the record path
// (text to TurnPayload) against nlohmann's parse plus get<> of an equivalent
// struct.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "store/model.hpp"
#include "support/json.hpp"
#include "turn_payload_bench_support.hpp"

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

void BM_NlohmannParse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// --- the 84 KB turn payload -------------------------------------------------------

void BM_TurnPayloadParseValue(benchmark::State& state) {
  const auto& text = bench_support::payload_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void BM_TurnPayloadNlohmannParse(benchmark::State& state) {
  const auto& text = bench_support::payload_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TurnPayloadRecord(benchmark::State& state) {
  const auto& text = bench_support::payload_text();
  for (auto _ : state) {
    auto p = store::node_payload_from_str(text);
    if (!p) state.SkipWithError(p.error().display().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// The turn payload's records mirrored for nlohmann: the same members, read
// with get<>; identifiers and times stay text, as nlohmann has no reader for
// them.
namespace mirror {

using nlohmann::json;

template <class T>
void opt(const json& j, const char* key, std::optional<T>& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}
template <class T>
void list(const json& j, const char* key, std::vector<T>& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::vector<T>>();
}

struct ChunkRef {
  std::string chunk_id;
  std::optional<std::string> source_doc_id;
  std::optional<float> relevance_score;
  std::optional<json> source_range, inclusion;
  std::optional<std::string> title, source, app_name, chunk_type;
};
inline void from_json(const json& j, ChunkRef& c) {
  j.at("chunk_id").get_to(c.chunk_id);
  opt(j, "source_doc_id", c.source_doc_id);
  opt(j, "relevance_score", c.relevance_score);
  opt(j, "source_range", c.source_range);
  opt(j, "inclusion", c.inclusion);
  opt(j, "title", c.title);
  opt(j, "source", c.source);
  opt(j, "app_name", c.app_name);
  opt(j, "chunk_type", c.chunk_type);
}

struct AttachmentRef {
  std::string id, filename, mime_type;
  std::optional<std::uint64_t> size_bytes;
  std::optional<json> inclusion;
};
inline void from_json(const json& j, AttachmentRef& a) {
  j.at("id").get_to(a.id);
  j.at("filename").get_to(a.filename);
  j.at("mime_type").get_to(a.mime_type);
  opt(j, "size_bytes", a.size_bytes);
  opt(j, "inclusion", a.inclusion);
}

struct User {
  std::optional<std::string> text;
  std::vector<AttachmentRef> attachments;
  std::vector<ChunkRef> context_chunks;
  std::vector<json> rulesets, images, audio;
};
inline void from_json(const json& j, User& u) {
  opt(j, "text", u.text);
  list(j, "attachments", u.attachments);
  list(j, "context_chunks", u.context_chunks);
  list(j, "rulesets", u.rulesets);
  list(j, "images", u.images);
  list(j, "audio", u.audio);
}

struct Node {
  std::string id, type;
  std::optional<json> props;
  std::optional<std::string> content;
  std::optional<std::int64_t> created_at, updated_at;
};
inline void from_json(const json& j, Node& n) {
  j.at("id").get_to(n.id);
  j.at("type").get_to(n.type);
  opt(j, "props", n.props);
  opt(j, "content", n.content);
  opt(j, "created_at", n.created_at);
  opt(j, "updated_at", n.updated_at);
}

struct Document {
  std::uint32_t version = 0;
  std::vector<Node> nodes;
};
inline void from_json(const json& j, Document& d) {
  if (auto it = j.find("version"); it != j.end()) it->get_to(d.version);
  j.at("nodes").get_to(d.nodes);
}

struct Assistant {
  std::optional<std::string> text;
  std::optional<Document> l3_content;
  std::vector<AttachmentRef> attachments;
  std::vector<json> images, audio, resource_links;
};
inline void from_json(const json& j, Assistant& a) {
  opt(j, "text", a.text);
  opt(j, "l3_content", a.l3_content);
  list(j, "attachments", a.attachments);
  list(j, "images", a.images);
  list(j, "audio", a.audio);
  list(j, "resource_links", a.resource_links);
}

struct ResourceBody {
  std::string type, uri;
  std::optional<std::string> text, blob, mime_type;
};
inline void from_json(const json& j, ResourceBody& r) {
  j.at("type").get_to(r.type);
  j.at("uri").get_to(r.uri);
  opt(j, "text", r.text);
  opt(j, "blob", r.blob);
  opt(j, "mime_type", r.mime_type);
}

struct Block {
  std::string type;
  std::optional<std::string> text, uri, name, title, description, mime_type, data;
  std::optional<std::uint64_t> size;
  std::optional<json> annotations;
  std::optional<ResourceBody> content;
};
inline void from_json(const json& j, Block& b) {
  j.at("type").get_to(b.type);
  opt(j, "text", b.text);
  opt(j, "uri", b.uri);
  opt(j, "name", b.name);
  opt(j, "title", b.title);
  opt(j, "description", b.description);
  opt(j, "mime_type", b.mime_type);
  opt(j, "data", b.data);
  opt(j, "size", b.size);
  opt(j, "annotations", b.annotations);
  opt(j, "content", b.content);
}

struct ToolResult {
  std::vector<Block> content;
  std::optional<json> structured_content;
  bool is_error = false;
};
inline void from_json(const json& j, ToolResult& r) {
  list(j, "content", r.content);
  opt(j, "structured_content", r.structured_content);
  if (auto it = j.find("is_error"); it != j.end()) it->get_to(r.is_error);
}

struct Progress {
  std::uint64_t progress = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;
};
inline void from_json(const json& j, Progress& p) {
  j.at("progress").get_to(p.progress);
  opt(j, "total", p.total);
  opt(j, "message", p.message);
}

struct ToolOperation {
  std::string id, tool_name, status;
  std::optional<json> arguments;
  std::optional<ToolResult> result;
  std::optional<std::string> plan_reason;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<Progress> progress;
};
inline void from_json(const json& j, ToolOperation& o) {
  j.at("id").get_to(o.id);
  j.at("tool_name").get_to(o.tool_name);
  j.at("status").get_to(o.status);
  opt(j, "arguments", o.arguments);
  opt(j, "result", o.result);
  opt(j, "plan_reason", o.plan_reason);
  j.at("started_at").get_to(o.started_at);
  opt(j, "completed_at", o.completed_at);
  opt(j, "progress", o.progress);
}

struct Turn {
  User user;
  std::optional<Assistant> assistant;
  std::vector<ToolOperation> tool_operations;
  std::optional<std::string> incomplete_reason;
};
inline void from_json(const json& j, Turn& t) {
  j.at("user").get_to(t.user);
  opt(j, "assistant", t.assistant);
  list(j, "tool_operations", t.tool_operations);
  opt(j, "incomplete_reason", t.incomplete_reason);
}

struct Payload {
  std::string type;
  Turn data;
};
inline void from_json(const json& j, Payload& p) {
  j.at("type").get_to(p.type);
  j.at("data").get_to(p.data);
}

}  // namespace mirror

namespace {

void BM_TurnPayloadNlohmannRecord(benchmark::State& state) {
  const auto& text = bench_support::payload_text();
  for (auto _ : state) {
    auto p = nlohmann::json::parse(text).get<mirror::Payload>();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnPayloadParseValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnPayloadNlohmannParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnPayloadRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnPayloadNlohmannRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRecordFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecordToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteValueToText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
