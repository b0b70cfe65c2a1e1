#pragma once
// The context manager's state between requests: its settings, one session
// per conversation, the token estimate, the dynamic threshold, the item and
// proposal records and the builder's duplicate-free additions.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kestrin/stream/request.hpp"
#include "kestrin/sync/coordinator.hpp"
#include "store/model/policy_snapshot.hpp"
#include "support/uuid.hpp"

namespace kestrin {

struct DcmConfig {
  std::size_t max_context_tokens = 200000;
  double context_threshold_a = 0.3;
  double ruleset_threshold_b = 0.21;
  double recycled_score_decay = 0.1;
  std::uint32_t per_item_overhead = 500;
  std::size_t preamble_overhead = 150;
  std::uint32_t top_k = 10;
  std::uint32_t turn_threshold_x = 10;
  std::uint32_t query_turns_y = 5;
  float learning_rate = 0.001F;
  bool retrieval_enabled = true;
};

struct DcmError {
  enum class Kind { CoordinatorUnavailable, RetrievalFailed, ContextWindow, InvalidConfiguration, Internal };
  Kind kind = Kind::Internal;
  std::string message;
  [[nodiscard]] std::string display() const;
};

// Where a proposal comes from.
struct GeneralContextOrigin {
  friend bool operator==(const GeneralContextOrigin&, const GeneralContextOrigin&) = default;
};
struct ExternalChatOrigin {
  support::Uuid chat_id;
  friend bool operator==(const ExternalChatOrigin&, const ExternalChatOrigin&) = default;
};
struct RulesetOrigin {
  support::Uuid ruleset_id;
  friend bool operator==(const RulesetOrigin&, const RulesetOrigin&) = default;
};
using ProposalOrigin = std::variant<GeneralContextOrigin, ExternalChatOrigin, RulesetOrigin>;
// "GeneralContext", "ExternalChat { chat_id: … }", "Ruleset { ruleset_id: … }".
std::string debug_string(const ProposalOrigin& origin);

// The class of a retrieved chunk.
struct RecentHistory {
  std::uint32_t turn_number = 0;
};
struct InternalChatMemory {
  std::uint32_t turn_number = 0;
  double score = 0;
};
struct RecycledContext {
  double original_score = 0;
  double current_score = 0;
};
struct GeneralContext {
  double score = 0;
};
struct ExternalChat {
  support::Uuid chat_id;
  double score = 0;
};
struct Ruleset {
  support::Uuid ruleset_id;
  double score = 0;
};
using ContextSource =
    std::variant<RecentHistory, InternalChatMemory, RecycledContext, GeneralContext, ExternalChat, Ruleset>;
std::string debug_string(const ContextSource& source);

enum class ShedReason {
  RecycledContextOldest,
  Phase3LowestScore,
  Phase2LowestScore,
  AttachmentTruncated,
  HistoryOldest
};
std::string_view to_string(ShedReason reason);

// One entry shed to fit the budget.
struct ShedItem {
  std::string id;
  std::uint32_t freed_tokens = 0;
  ShedReason reason = ShedReason::HistoryOldest;
};

struct ContextItem {
  std::string id;
  std::string content;
  std::optional<std::string> app_name;
  std::optional<std::string> source;
  double score = 0;
  std::int32_t token_count = 0;
  bool is_sticky = false;
  std::optional<support::Uuid> reference_id;
  std::optional<ContentSourceType> kind;
};

struct ContextProposal {
  std::string id;
  std::string content;
  std::optional<std::string> app_name;
  std::optional<std::string> source;
  double score = 0;
  std::int32_t token_count = 0;
  ProposalOrigin origin;
};

struct DcmSession {
  support::Uuid conversation_id;
  std::uint32_t current_turn = 0;
  double dynamic_threshold = 0.3;
  // Oldest first, at most X values.
  std::deque<double> score_history;
  std::optional<store::PolicySnapshot> last_snapshot;
  std::vector<ContextProposal> pending_proposals;
  std::unordered_set<std::string> included_ids;
  std::unordered_set<std::string> auto_included_ids;
  std::unordered_map<std::string, double> recycled_candidates;
  // Approved rule-library passages of a conversation that was not stored
  // yet (its first answer still to come), by score: made sticky for good at
  // the first build that finds the conversation stored.
  std::unordered_map<std::string, double> pending_rule_approvals;
};

// The token estimate: a quarter of the UTF-8 byte length, rounded down, and
// at least 1.
std::int32_t estimate_tokens(std::string_view text);

// The mean of the score history (oldest to newest), or 0.3 when it is empty
// or the mean is not finite.
double compute_dynamic_threshold(const DcmSession& session);

// Appends a build's mean auto-included score, keeps the newest `x` values
// and recomputes the session's threshold.
void record_score(DcmSession& session, double mean_score, std::uint32_t x);

ContextItem new_context_item(std::string id, std::string content, double score);
ContextItem new_reference_item(std::string id, double score);

// What one build assembles; the additions keep ids unique within the build.
struct ContextBuilder {
  DcmSession& session;
  std::unordered_set<std::string> included_ids;
  std::vector<ContextItem> fixed_items;
  std::vector<ContextItem> auto_items;
  std::vector<ContextItem> phase3_items;
  std::vector<ContextProposal> proposals;
  std::vector<ChatMessage> history;
  std::vector<ShedItem> shed;
  std::optional<std::string> truncated_prompt;
  std::int64_t running_tokens = 0;

  explicit ContextBuilder(DcmSession& s) : session(s) {}

  // True when added to the fixed items (tokens counted, id recorded in the
  // build and in the session's included ids).
  bool push_unique_item(ContextItem item);
  // True when added to the auto-included items (id recorded in the session's
  // auto-included ids).
  bool push_auto_included(ContextItem item);
  // True when added; proposals count no tokens.
  bool push_proposal(ContextProposal proposal);
};

// The managed state the context manager's commands receive as "dcm".
class DcmState {
 public:
  static constexpr std::string_view state_name = "DcmState";

  explicit DcmState(std::shared_ptr<SyncCoordinator> coordinator, DcmConfig config = {})
      : coordinator_(std::move(coordinator)), config_(config) {}

  [[nodiscard]] const DcmConfig& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<SyncCoordinator>& coordinator() const { return coordinator_; }

  // Stores the flag and returns the previous one.
  bool swap_context_enabled(bool enabled) { return context_enabled_.exchange(enabled); }
  [[nodiscard]] bool context_enabled() const { return context_enabled_.load(); }

  // A copy of the conversation's session, created on first use with the
  // threshold `context_threshold_a` at turn `initial_turn` (the turns the
  // conversation has stored, so that turn numbers go on across runs).
  std::expected<DcmSession, DcmError> get_or_create_session(const support::Uuid& conversation_id,
                                                            std::uint32_t initial_turn = 0);
  // Replaces the conversation's session.
  std::expected<void, DcmError> store_session(const support::Uuid& conversation_id, DcmSession session);

  // Marks the session map unusable, as after a holder failed while holding
  // its lock; every later lookup and replacement fails.
  void poison() { poisoned_.store(true); }

 private:
  std::shared_ptr<SyncCoordinator> coordinator_;
  DcmConfig config_;
  std::atomic<bool> context_enabled_{true};
  std::shared_mutex lock_;
  std::atomic<bool> poisoned_{false};
  std::map<support::Uuid, DcmSession> sessions_;
};

}  // namespace kestrin
