#pragma once
// The phased context builder: phase 1 takes what is always included (the
// message's attachments, the history, approved rule libraries, attachments in
// force, sticky chunks), phase 2 auto-includes retrieved passages that are
// very likely relevant, phase 3 proposes the rest for approval; then the
// budget is enforced. It never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/dcm/dcm_state.hpp"
#include "kestrin/sync/coordinator.hpp"
#include "store/model/cnode.hpp"

namespace kestrin {

struct ContextWindowResult {
  std::vector<ContextItem> fixed_items;
  std::vector<ContextItem> auto_items;
  std::vector<ContextItem> phase3_items;
  std::vector<ContextProposal> proposals;
  std::vector<ShedItem> shed;
  std::vector<ChatMessage> history;
  std::optional<std::string> truncated_prompt;
  std::int64_t total_tokens = 0;
  double dynamic_threshold = 0;
  support::Uuid session_id;
};

// Where a retrieved chunk came from, as far as its record tells.
struct ChunkOrigin {
  std::optional<ContentSourceType> kind;
  bool is_conversation = false;
  std::optional<support::Uuid> chat_id;
  std::optional<std::uint32_t> turn_number;
};

// The user texts of the last `y` turns, oldest first, then the message,
// joined by single blanks.
std::string formulate_query(const std::vector<store::CNode>& turns, std::string_view user_message, std::uint32_t y);

ChunkOrigin parse_chunk_source(const RetrievedChunk& hit);
ContextSource classify_chunk(const RetrievedChunk& hit, const ChunkOrigin& origin, const support::Uuid& conversation_id,
                             std::uint32_t current_turn, std::uint32_t x,
                             const std::unordered_map<std::string, double>& recycled_candidates);

// Assembles one request's context. `coordinator` may be null: no retrieval
// and no sticky entries then.
Task<ContextWindowResult> build_context_window(const DcmConfig& settings, DcmSession& session,
                                               std::shared_ptr<SyncCoordinator> coordinator,
                                               const support::Uuid& conversation_id, const support::Uuid& turn_id,
                                               std::string user_message, std::vector<support::Uuid> attachment_ids,
                                               const std::vector<store::CNode>& turns);

}  // namespace kestrin
