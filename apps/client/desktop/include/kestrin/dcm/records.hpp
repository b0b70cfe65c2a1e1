#pragma once
// The records `build_context` returns for review: the chunks that go with
// the request and the proposals the user may add.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrin/dcm/dcm_state.hpp"
#include "support/json.hpp"

namespace kestrin {

// What a chunk and a proposal both carry, with its keys in their order; each
// record adds its last member.
struct ReviewRecord {
  std::string id;
  std::string type;
  std::string title;
  std::string content;
  std::optional<std::string> source;
  std::optional<std::string> appName;
  double relevance = 0;

  static constexpr auto shared_fields() {
    using support::json::field;
    using R = ReviewRecord;
    return std::tuple{field("id", &R::id),
                      field("type", &R::type),
                      field("title", &R::title),
                      field("content", &R::content),
                      field("source", &R::source),
                      field("appName", &R::appName),
                      field("relevance", &R::relevance)};
  }
};

struct ChunkRecord : ReviewRecord {
  bool isSticky = false;

  static constexpr std::string_view json_name = "ChunkRecord";
  static constexpr auto json_fields() {
    return std::tuple_cat(shared_fields(), std::tuple{support::json::field("isSticky", &ChunkRecord::isSticky)});
  }
};

struct ProposalRecord : ReviewRecord {
  std::int32_t tokenCount = 0;

  static constexpr std::string_view json_name = "ProposalRecord";
  static constexpr auto json_fields() {
    return std::tuple_cat(shared_fields(), std::tuple{support::json::field("tokenCount", &ProposalRecord::tokenCount)});
  }
};

// None when the content is empty or only white space.
std::optional<ChunkRecord> to_chunk_record(ContextItem item);
std::optional<ProposalRecord> to_proposal_record(ContextProposal proposal);

// The first line, whole when it is at most 50 bytes, else its first 47
// characters and "...".
std::string chunk_title(std::string_view content);
// As the chunk title, after leading "## DIRECTIVE:" markers and the white
// space around the rest are removed (the line as it was when nothing is left).
std::string proposal_title(std::string_view content);

void write_json(support::json::Writer& w, const ChunkRecord& record);
void write_json(support::json::Writer& w, const ProposalRecord& record);

}  // namespace kestrin
