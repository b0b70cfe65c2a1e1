#pragma once
// A large turn payload, shared by the benchmarks that read and write it: an
// answer document of 200 interface nodes and 50 tool operations with results
// (about 84 KB of text).

#include <string>

#include "store/model.hpp"
#include "support/json.hpp"

namespace bench_support {

using namespace store;
namespace json = support::json;

inline Uuid id_of(std::uint64_t n) {
  Uuid::Bytes b{};
  for (int k = 0; k < 8; ++k) b[15 - k] = static_cast<std::uint8_t>(n >> (8 * k));
  b[6] = 0x40;
  b[8] = 0x80;
  return Uuid(b);
}

inline NodePayload large_payload() {
  TurnPayload t;
  t.user.text = "Summarise the quarterly figures and compare them with last year's, by region.";
  for (std::uint64_t k = 0; k < 8; ++k) {
    ContextChunkRef c;
    c.chunk_id = id_of(k + 1);
    c.relevance_score = 0.5f + static_cast<float>(k) / 32.0f;
    c.title = "Chunk " + std::to_string(k);
    c.source = "/Users/kim/Documents/report-" + std::to_string(k) + ".docx";
    c.app_name = "Writer";
    c.chunk_type = "document";
    t.user.context_chunks.push_back(c);
  }
  AssistantContent a;
  a.text = std::string(4000, 'x');
  L3Document doc{1, {}};
  static const L3NodeType kinds[] = {L3NodeType::smart_text, L3NodeType::data_grid, L3NodeType::metric_card,
                                     L3NodeType::code_display, L3NodeType::step_list};
  for (int k = 0; k < 200; ++k) {
    json::Object props{{"title", "Section " + std::to_string(k)},
                       {"columns", json::Array{"region", "q3", "q2", "delta"}},
                       {"rows", json::Array{json::Array{"north", 1250000, 1190000, 0.0504},
                                            json::Array{"south", 980000, 1010000, -0.0297}}},
                       {"emphasis", k % 2 == 0}};
    doc.nodes.push_back(L3Node{"node-" + std::to_string(k), kinds[k % 5], json::Value(std::move(props)),
                               "Paragraph " + std::to_string(k) + " of the answer, with some text.", std::nullopt,
                               std::nullopt});
  }
  a.l3_content = std::move(doc);
  t.assistant = std::move(a);
  for (std::uint64_t k = 0; k < 50; ++k) {
    ToolOperation op;
    op.id = id_of(1000 + k);
    op.tool_name = "search_files";
    op.status = ToolStatus::completed;
    op.arguments = json::Value(json::Object{{"query", "figures " + std::to_string(k)}, {"limit", 10}});
    ToolResult r;
    r.content.push_back(ContentBlock{ContentBlock::Text{"Found 3 files for query " + std::to_string(k), std::nullopt}});
    r.content.push_back(ContentBlock{ContentBlock::ResourceLink{
        {"file:///docs/" + std::to_string(k) + ".txt", "doc.txt", std::nullopt, std::nullopt, "text/plain", 2048}}});
    r.content.push_back(ContentBlock{ContentBlock::EmbeddedResource{
        "res://" + std::to_string(k), ResourceContent{ResourceContent::Text{"res://body", "hello", std::nullopt}},
        std::nullopt}});
    r.structured_content = json::Value(json::Object{{"count", 3}});
    op.result = std::move(r);
    op.started_at = UtcTime::from_unix(1714557600 + static_cast<std::int64_t>(k), 500'000'000);
    op.completed_at = UtcTime::from_unix(1714557601 + static_cast<std::int64_t>(k));
    op.progress = ToolProgress{3, 3, "done"};
    t.tool_operations.push_back(std::move(op));
  }
  return NodePayload(std::move(t));
}

inline const NodePayload& payload() {
  static const NodePayload p = large_payload();
  return p;
}

inline const std::string& payload_text() {
  static const std::string text = [] {
    std::string out;
    write_node_payload_json(payload(), out);
    return out;
  }();
  return text;
}

}  // namespace bench_support
