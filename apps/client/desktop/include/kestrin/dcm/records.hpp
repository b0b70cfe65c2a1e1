#pragma once
// The records `build_context` returns for review: the chunks that go with
// the request and the proposals the user may add.

#include <optional>
#include <string>
#include <vector>

#include "kestrin/dcm/dcm_state.hpp"
#include "support/json.hpp"

namespace kestrin {

struct ChunkRecord {
  std::string id;
  std::string type;
  std::string title;
  std::string content;
  std::optional<std::string> source;
  std::optional<std::string> appName;
  double relevance = 0;
  bool isSticky = false;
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
