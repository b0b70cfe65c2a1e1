#pragma once
// The records `build_context` returns for review: the chunks that go with
// the request and the proposals the user may add.

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrin/dcm/dcm_state.hpp"
#include "support/json.hpp"

namespace kestrin {

// The keys both records share, in their order; each record adds its last one.
template <class Record>
constexpr auto review_record_fields() {
  using support::json::field;
  return std::tuple{field("id", &Record::id),           field("type", &Record::type),
                    field("title", &Record::title),     field("content", &Record::content),
                    field("source", &Record::source),   field("appName", &Record::appName),
                    field("relevance", &Record::relevance)};
}

struct ChunkRecord {
  std::string id;
  std::string type;
  std::string title;
  std::string content;
  std::optional<std::string> source;
  std::optional<std::string> appName;
  double relevance = 0;
  bool isSticky = false;

  static constexpr std::string_view json_name = "ChunkRecord";
  static constexpr auto json_fields() {
    return std::tuple_cat(review_record_fields<ChunkRecord>(),
                          std::tuple{support::json::field("isSticky", &ChunkRecord::isSticky)});
  }
};

struct ProposalRecord {
  std::string id;
  std::string type;
  std::string title;
  std::string content;
  std::optional<std::string> source;
  std::optional<std::string> appName;
  double relevance = 0;
  std::int32_t tokenCount = 0;

  static constexpr std::string_view json_name = "ProposalRecord";
  static constexpr auto json_fields() {
    return std::tuple_cat(review_record_fields<ProposalRecord>(),
                          std::tuple{support::json::field("tokenCount", &ProposalRecord::tokenCount)});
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
