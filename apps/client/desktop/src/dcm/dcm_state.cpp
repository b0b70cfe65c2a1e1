#include "kestrin/dcm/dcm_state.hpp"

#include <array>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "support/overload.hpp"

namespace kestrin {

namespace {

constexpr double kDefaultThreshold = 0.3;
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

}  // namespace

std::string DcmError::display() const {
  switch (kind) {
    case Kind::CoordinatorUnavailable: return fmt::format("Sync coordinator unavailable: {}", message);
    case Kind::RetrievalFailed: return fmt::format("Retrieval failed: {}", message);
    case Kind::ContextWindow: return fmt::format("Context window error: {}", message);
    case Kind::InvalidConfiguration: return fmt::format("Invalid configuration: {}", message);
    case Kind::Internal: break;
  }
  return fmt::format("Internal error: {}", message);
}

std::string debug_string(const ProposalOrigin& origin) {
  return std::visit(
      support::Overload{
          [](const GeneralContextOrigin&) { return std::string("GeneralContext"); },
          [](const ExternalChatOrigin& o) { return fmt::format("ExternalChat {{ chat_id: {} }}", o.chat_id); },
          [](const RulesetOrigin& o) { return fmt::format("Ruleset {{ ruleset_id: {} }}", o.ruleset_id); },
      },
      origin);
}

std::string debug_string(const ContextSource& source) {
  return std::visit(
      support::Overload{
          [](const RecentHistory& s) { return fmt::format("RecentHistory {{ turn_number: {} }}", s.turn_number); },
          [](const InternalChatMemory& s) {
            return fmt::format("InternalChatMemory {{ turn_number: {}, score: {} }}", s.turn_number, s.score);
          },
          [](const RecycledContext& s) {
            return fmt::format("RecycledContext {{ original_score: {}, current_score: {} }}", s.original_score,
                               s.current_score);
          },
          [](const GeneralContext& s) { return fmt::format("GeneralContext {{ score: {} }}", s.score); },
          [](const ExternalChat& s) {
            return fmt::format("ExternalChat {{ chat_id: {}, score: {} }}", s.chat_id, s.score);
          },
          [](const Ruleset& s) {
            return fmt::format("Ruleset {{ ruleset_id: {}, score: {} }}", s.ruleset_id, s.score);
          },
      },
      source);
}

std::int32_t estimate_tokens(std::string_view text) {
  const std::size_t quarter = text.size() / 4;
  if (quarter == 0) return 1;
  return quarter > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(quarter);
}

double compute_dynamic_threshold(const DcmSession& session) {
  if (session.score_history.empty()) return kDefaultThreshold;
  double sum = 0;
  for (double v : session.score_history) sum += v;
  const double mean = sum / static_cast<double>(session.score_history.size());
  return std::isfinite(mean) ? mean : kDefaultThreshold;
}

void record_score(DcmSession& session, double mean_score, std::uint32_t x) {
  session.score_history.push_back(mean_score);
  while (session.score_history.size() > x) session.score_history.pop_front();
  session.dynamic_threshold = compute_dynamic_threshold(session);
}

ContextItem new_context_item(std::string id, std::string content, double score) {
  ContextItem item;
  item.token_count = estimate_tokens(content);
  item.id = std::move(id);
  item.content = std::move(content);
  item.score = score;
  return item;
}

ContextItem new_reference_item(std::string id, double score) {
  ContextItem item;
  item.id = std::move(id);
  item.score = score;
  item.token_count = 1;
  return item;
}

bool ContextBuilder::push_unique_item(ContextItem item) {
  if (!included_ids.insert(item.id).second) return false;
  running_tokens += item.token_count;
  session.included_ids.insert(item.id);
  fixed_items.push_back(std::move(item));
  return true;
}

bool ContextBuilder::push_auto_included(ContextItem item) {
  if (!included_ids.insert(item.id).second) return false;
  running_tokens += item.token_count;
  session.auto_included_ids.insert(item.id);
  auto_items.push_back(std::move(item));
  return true;
}

bool ContextBuilder::push_proposal(ContextProposal proposal) {
  if (!included_ids.insert(proposal.id).second) return false;
  proposals.push_back(std::move(proposal));
  return true;
}

std::expected<DcmSession, DcmError> DcmState::get_or_create_session(const support::Uuid& conversation_id,
                                                                    std::uint32_t initial_turn) {
  {
    std::shared_lock read(lock_);
    if (poisoned_.load())
      return std::unexpected(
          DcmError{DcmError::Kind::Internal, fmt::format("Failed to acquire read lock: {}", kPoisoned)});
    if (auto it = sessions_.find(conversation_id); it != sessions_.end()) return it->second;
  }
  std::unique_lock write(lock_);
  if (poisoned_.load())
    return std::unexpected(
        DcmError{DcmError::Kind::Internal, fmt::format("Failed to acquire write lock: {}", kPoisoned)});
  try {
    DcmSession fresh;
    fresh.conversation_id = conversation_id;
    fresh.dynamic_threshold = config_.context_threshold_a;
    fresh.current_turn = initial_turn;
    sessions_.insert_or_assign(conversation_id, fresh);
    return fresh;
  } catch (...) {
    poisoned_.store(true);
    throw;
  }
}

std::expected<void, DcmError> DcmState::store_session(const support::Uuid& conversation_id, DcmSession session) {
  std::unique_lock write(lock_);
  if (poisoned_.load())
    return std::unexpected(
        DcmError{DcmError::Kind::Internal, fmt::format("Failed to acquire write lock: {}", kPoisoned)});
  try {
    sessions_.insert_or_assign(conversation_id, std::move(session));
  } catch (...) {
    poisoned_.store(true);
    throw;
  }
  return {};
}

}  // namespace kestrin
