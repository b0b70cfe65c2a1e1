#pragma once
// The context manager's commands. They fail with a plain text, sent as a
// JSON string.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/dcm/dcm_state.hpp"
#include "kestrin/dcm/records.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/sync/coordinator.hpp"
#include "store/db/ruleset_repo.hpp"

namespace kestrin {

// What build_context answers.
struct BuildContextResult {
  support::Uuid session_id;
  std::vector<ChunkRecord> chunks;
  std::vector<ProposalRecord> proposals;
  std::int64_t total_tokens = 0;
  std::vector<ChatMessage> history;
  std::optional<std::string> truncated_prompt;
};

struct BuildContextArgs {
  std::string conversation_id;
  std::string turn_id;
  std::string user_message;
  bool context_enabled = true;
  std::optional<std::uint32_t> max_chunks;
  std::optional<double> context_quality;
  std::optional<std::vector<std::string>> attachment_ids;
};

// Stores the context switch of the interface.
void set_context_enabled(DcmState& state, bool enabled);

// The context of one request: relevance decay, the next turn, the phased
// build within the budget, the session and the sticky chunks updated.
Task<std::expected<BuildContextResult, std::string>> build_context(std::shared_ptr<DcmState> state,
                                                                   BuildContextArgs args);

// Records an approval: a rule-library chunk stays for good, any other for
// the next turns; its score is kept for recycling.
Task<std::expected<void, DcmError>> make_chunk_sticky(std::shared_ptr<DcmState> state, support::Uuid conversation_id,
                                                      std::string chunk_id);

Task<std::expected<void, std::string>> approve_context_chunks(std::shared_ptr<DcmState> state,
                                                              std::string conversation_id, std::string user_message,
                                                              std::vector<std::string> approved_chunk_ids,
                                                              std::optional<bool> adaptive_learning_enabled);
Task<std::expected<void, std::string>> approve_context_chunk(std::shared_ptr<DcmState> state,
                                                             std::string conversation_id, std::string chunk_id);

struct DirectiveSummary {
  std::string id;
  std::string title;
  std::uint64_t chunkCount = 0;
  static constexpr std::string_view json_name = "DirectiveSummary";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &DirectiveSummary::id), field("title", &DirectiveSummary::title),
                      field("chunkCount", &DirectiveSummary::chunkCount)};
  }
};

struct DirectiveList {
  std::vector<DirectiveSummary> directives;
  std::uint64_t count = 0;
  static constexpr std::string_view json_name = "DirectiveList";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    return std::tuple{field("directives", &DirectiveList::directives, flags::required),
                      field("count", &DirectiveList::count)};
  }
};

// The rule library's files joined with "\n\n---\n\n" (unreadable ones and
// text that is not UTF-8 passed over), else its description, else its name.
std::string directive_content(const store::RuleLibrary& library, const std::vector<store::RuleLibraryFile>& files);

Task<std::expected<void, std::string>> ingest_ruleset(std::shared_ptr<SyncCoordinator> coordinator,
                                                      std::string ruleset_id);
Task<std::expected<DirectiveList, std::string>> list_ingested_directives(std::shared_ptr<SyncCoordinator> coordinator);
Task<std::expected<bool, std::string>> delete_directive(std::shared_ptr<SyncCoordinator> coordinator,
                                                        std::string directive_id);

void register_dcm_commands(CommandRegistry& registry);

// The setup hook's step: one SyncCoordinator over the opened store, the
// shared client and the service host's state, managed, then the DcmState
// that holds it.
void register_context_manager(const AppHandle& app, const std::shared_ptr<store::DatabasePool>& pool,
                              const std::shared_ptr<TesselSidecarClient>& client,
                              const std::shared_ptr<TesselSidecarState>& sidecar);

}  // namespace kestrin

template <>
struct support::json::Codec<kestrin::BuildContextResult> {
  static void write(Writer& w, const kestrin::BuildContextResult& r);
};
