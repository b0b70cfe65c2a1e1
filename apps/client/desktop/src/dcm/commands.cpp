#include "kestrin/dcm/commands.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "kestrin/conversation/commands/rule_files.hpp"
#include "kestrin/dcm/builder.hpp"
#include "kestrin/runtime/log.hpp"
#include "store/db/access.hpp"
#include "store/db/context_window_repo.hpp"
#include "store/db/node_repo.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

namespace db = store::db;
namespace log = support::log;

std::string debug_optional(const auto& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}

// The conversation's stored turns; none when the store cannot answer.
std::vector<store::CNode> load_turns(const SyncCoordinator* coordinator, const support::Uuid& conversation_id) {
  if (coordinator == nullptr) return {};
  auto conn = coordinator->pool()->get_connection();
  auto turns = conn ? store::list_conversation_turns(conn->db(), conversation_id)
                    : store::StoreResult<std::vector<store::CNode>>(std::unexpected(conn.error()));
  if (!turns) {
    const auto err = SyncError::internal(
        fmt::format("Failed to get conversation turns for {}: {}", conversation_id, turns.error().display()));
    log::warn(channel::dcm, "Failed to load conversation turns: {}, using empty", err.display());
    return {};
  }
  return std::move(*turns);
}

void decay_relevance(const SyncCoordinator* coordinator, const support::Uuid& conversation_id) {
  if (coordinator == nullptr) return;
  auto conn = coordinator->pool()->get_connection();
  std::optional<std::string> failure;
  if (!conn) {
    failure = conn.error().display();
  } else if (auto r = store::decay_context_window(conn->db(), conversation_id); !r) {
    failure = r.error().display();
  }
  if (failure)
    log::warn(channel::dcm, "Warning: failed to decay relevance: {}, continuing",
              SyncError::internal(fmt::format("Failed to decay relevance: {}", *failure)).display());
}

// The number of turns the conversation has stored: where a session that is
// new in this run starts counting.
std::uint32_t stored_turn_count(const SyncCoordinator* coordinator, const support::Uuid& conversation_id) {
  if (coordinator == nullptr) return 0;
  auto conn = coordinator->pool()->get_connection();
  if (!conn) return 0;
  const std::int64_t n = store::count_linked_turns(conn->db(), conversation_id).value_or(0);
  return n < 0 || n > INT32_MAX ? 0U : static_cast<std::uint32_t>(n);
}

store::InclusionMeta inclusion_at(std::uint32_t turn, double score) {
  store::InclusionMeta meta;
  meta.first_included_turn = turn;
  meta.consecutive_inclusions = 1;
  meta.original_score = static_cast<float>(score);
  return meta;
}

store::PolicySnapshot snapshot_of(const ContextWindowResult& built, const DcmSession& session,
                                  const std::vector<store::CNode>& turns) {
  store::PolicySnapshot snap;
  snap.turn = session.current_turn;
  for (const auto& item : built.fixed_items) {
    if (item.kind == ContentSourceType::Directive && item.reference_id) snap.active_rules.push_back(*item.reference_id);
    if (item.kind == ContentSourceType::Attachment && item.reference_id)
      snap.active_attachments.insert_or_assign(*item.reference_id, inclusion_at(session.current_turn, item.score));
  }
  for (const auto& turn : turns)
    if (turn.is_important) snap.starred_messages.insert(turn.id);
  for (const auto* list : {&built.fixed_items, &built.auto_items})
    for (const auto& item : *list)
      if (item.is_sticky)
        if (auto id = support::Uuid::parse(item.id); id && item.id.size() == 36)
          snap.sticky_context.insert_or_assign(*id, inclusion_at(session.current_turn, item.score));
  snap.token_count = built.total_tokens < 0 ? 0 : static_cast<std::uint64_t>(built.total_tokens);
  snap.dynamic_threshold = static_cast<float>(built.dynamic_threshold);
  return snap;
}

std::expected<support::Uuid, std::string> parse_id(std::string_view what, std::string_view text) {
  auto id = support::Uuid::parse(text);
  if (!id) return std::unexpected(fmt::format("Invalid {}: {}", what, id.error().message()));
  return *id;
}

}  // namespace

void set_context_enabled(DcmState& state, bool enabled) {
  log::info(channel::dcm, "set_context_enabled called: {}", enabled);
  state.swap_context_enabled(enabled);
}

namespace {

// A rule-library passage stays in the conversation for good: its window row
// is made (a proposal has none yet), then marked sticky with no end turn.
store::StoreResult<void> stick_for_good(const SyncCoordinator& coordinator, const support::Uuid& conversation_id,
                                        const std::string& chunk_id, double score, std::uint32_t turn,
                                        std::uint32_t span) {
  coordinator.upsert_context_window_entry(conversation_id, {{chunk_id, score}}, turn, span);
  auto conn = coordinator.pool()->get_connection();
  if (!conn) return std::unexpected(conn.error());
  return store::make_context_window_sticky(conn->db(), conversation_id, chunk_id, std::nullopt);
}

}  // namespace

Task<std::expected<BuildContextResult, std::string>> build_context(std::shared_ptr<DcmState> state,
                                                                   BuildContextArgs args) {
  // The message itself is never logged, only its length.
  log::info(channel::dcm, "build_context called:");
  log::info(channel::dcm, "  conversation_id: {}", args.conversation_id);
  log::info(channel::dcm, "  turn_id: {}", args.turn_id);
  log::info(channel::dcm, "  user_message: {} chars", args.user_message.size());
  log::info(channel::dcm, "  context_enabled: {}", args.context_enabled);
  log::info(channel::dcm, "  max_chunks: {}", debug_optional(args.max_chunks));
  log::info(channel::dcm, "  context_quality: {}", debug_optional(args.context_quality));
  log::info(channel::dcm, "  attachment_ids: {}",
            args.attachment_ids ? fmt::format("Some({} ids)", args.attachment_ids->size()) : "None");

  auto conversation = parse_id("conversation_id", args.conversation_id);
  if (!conversation) co_return std::unexpected(conversation.error());
  auto turn_id = parse_id("turn_id", args.turn_id);
  if (!turn_id) co_return std::unexpected(turn_id.error());
  std::vector<support::Uuid> attachments;
  if (args.attachment_ids)
    for (const auto& text : *args.attachment_ids)
      if (auto id = support::Uuid::parse(text)) attachments.push_back(*id);

  state->swap_context_enabled(args.context_enabled);
  const std::shared_ptr<SyncCoordinator> coordinator = state->coordinator();
  decay_relevance(coordinator.get(), *conversation);

  const auto failed = [](const DcmError& e) {
    log::error(channel::dcm, "build_context failed: {}", e.display());
    return std::unexpected(fmt::format("DCM build_context failed: {}", e.display()));
  };
  auto session = state->get_or_create_session(*conversation, stored_turn_count(coordinator.get(), *conversation));
  if (!session) co_return failed(session.error());
  session->current_turn += 1;
  session->dynamic_threshold = compute_dynamic_threshold(*session);
  // Rule libraries approved before the conversation was stored.
  if (coordinator) {
    for (auto it = session->pending_rule_approvals.begin(); it != session->pending_rule_approvals.end();) {
      if (stick_for_good(*coordinator, *conversation, it->first, it->second, session->current_turn,
                         state->config().turn_threshold_x))
        it = session->pending_rule_approvals.erase(it);
      else ++it;
    }
  }

  DcmConfig settings = state->config();
  settings.retrieval_enabled = state->context_enabled();
  if (args.max_chunks) settings.top_k = *args.max_chunks;
  if (args.context_quality) settings.context_threshold_a = *args.context_quality;

  const std::vector<store::CNode> turns = load_turns(coordinator.get(), *conversation);
  ContextWindowResult built =
      co_await build_context_window(settings, *session, coordinator, *conversation, *turn_id,
                                    std::move(args.user_message), std::move(attachments), turns);

  const std::uint32_t x = state->config().turn_threshold_x;
  if (!built.auto_items.empty()) {
    double sum = 0;
    for (const auto& item : built.auto_items) sum += item.score;
    record_score(*session, sum / static_cast<double>(built.auto_items.size()), x);
  }
  session->last_snapshot = snapshot_of(built, *session, turns);
  const std::uint32_t current_turn = session->current_turn;
  if (auto stored = state->store_session(*conversation, std::move(*session)); !stored) co_return failed(stored.error());

  std::vector<std::pair<std::string, double>> sticky;
  for (const auto* list : {&built.auto_items, &built.phase3_items})
    for (const auto& item : *list) sticky.emplace_back(item.id, item.score);
  if (!sticky.empty() && coordinator) {
    log::info(channel::dcm, "Persisting {} auto-included items as sticky (until turn {})", sticky.size(),
              static_cast<std::uint64_t>(current_turn) + x);
    coordinator->upsert_context_window_entry(*conversation, sticky, current_turn, x);
  }

  log::info(channel::dcm, "DCM returned {} items, {} proposals",
            built.fixed_items.size() + built.auto_items.size() + built.phase3_items.size(), built.proposals.size());
  BuildContextResult result;
  result.session_id = built.session_id;
  std::int64_t total = 0;
  for (auto* list : {&built.fixed_items, &built.auto_items, &built.phase3_items})
    for (auto& item : *list) {
      total += item.token_count;
      if (auto record = to_chunk_record(std::move(item))) result.chunks.push_back(std::move(*record));
    }
  for (auto& p : built.proposals)
    if (auto record = to_proposal_record(std::move(p))) result.proposals.push_back(std::move(*record));
  result.total_tokens = total;
  result.history = std::move(built.history);
  result.truncated_prompt = std::move(built.truncated_prompt);
  log::info(channel::dcm, "Returning {} chunks, {} proposals, {} history messages, {} total tokens",
            result.chunks.size(), result.proposals.size(), result.history.size(), result.total_tokens);
  co_return result;
}

Task<std::expected<void, DcmError>> make_chunk_sticky(std::shared_ptr<DcmState> state, support::Uuid conversation_id,
                                                      std::string chunk_id) {
  auto session =
      state->get_or_create_session(conversation_id, stored_turn_count(state->coordinator().get(), conversation_id));
  if (!session) co_return std::unexpected(session.error());
  const auto& pending = session->pending_proposals;
  const auto found =
      std::find_if(pending.begin(), pending.end(), [&](const ContextProposal& p) { return p.id == chunk_id; });
  const bool matched = found != pending.end();
  if (matched) session->recycled_candidates.insert_or_assign(chunk_id, found->score);
  const auto& coordinator = state->coordinator();
  if (matched && std::holds_alternative<RulesetOrigin>(found->origin)) {
    session->included_ids.insert(chunk_id);
    if (!coordinator)
      co_return std::unexpected(DcmError{DcmError::Kind::Internal, "Failed to make chunk sticky: no local store"});
    auto marked = stick_for_good(*coordinator, conversation_id, chunk_id, found->score, session->current_turn,
                                 state->config().turn_threshold_x);
    if (!marked && marked.error().kind() == store::StoreError::Kind::NotFound) {
      // The conversation is not stored before its first answer: the
      // approval is kept and made good by the next build.
      log::info(channel::dcm, "Conversation {} not stored yet: {} stays approved until it is", conversation_id,
                chunk_id);
      session->pending_rule_approvals.insert_or_assign(chunk_id, found->score);
    } else if (!marked) {
      co_return std::unexpected(
          DcmError{DcmError::Kind::Internal, fmt::format("Failed to make chunk sticky: {}", marked.error().display())});
    }
  } else if (coordinator) {
    const double score = matched ? found->score : 0.0;
    coordinator->upsert_context_window_entry(conversation_id, {{chunk_id, score}}, session->current_turn,
                                             state->config().turn_threshold_x);
  }
  if (auto stored = state->store_session(conversation_id, std::move(*session)); !stored)
    co_return std::unexpected(stored.error());
  co_return std::expected<void, DcmError>{};
}

Task<std::expected<void, std::string>> approve_context_chunks(std::shared_ptr<DcmState> state,
                                                              std::string conversation_id, std::string user_message,
                                                              std::vector<std::string> approved_chunk_ids,
                                                              std::optional<bool> adaptive_learning_enabled) {
  auto conversation = parse_id("conversation_id", conversation_id);
  if (!conversation) co_return std::unexpected(conversation.error());
  const bool adaptive = adaptive_learning_enabled.value_or(true);
  log::info(channel::dcm, "approve_context_chunks: conversation={}, approved={} chunks, adaptive_learning={}",
            conversation_id, approved_chunk_ids.size(), adaptive);
  for (const auto& id : approved_chunk_ids) {
    auto made = co_await make_chunk_sticky(state, *conversation, id);
    if (!made) log::warn(channel::dcm, "Warning: failed to approve chunk {}: {}", id, made.error().display());
  }
  if (!adaptive) {
    log::info(channel::dcm, "Adaptive learning disabled \u2014 skipping Tessel calibration feedback");
    co_return std::expected<void, std::string>{};
  }
  auto session =
      state->get_or_create_session(*conversation, stored_turn_count(state->coordinator().get(), *conversation));
  if (!session || session->pending_proposals.empty()) co_return std::expected<void, std::string>{};
  log::info(channel::dcm, "Sending Tessel feedback: {} proposals, {} approved", session->pending_proposals.size(),
            approved_chunk_ids.size());
  const std::unordered_set<std::string> wanted(approved_chunk_ids.begin(), approved_chunk_ids.end());
  std::vector<const ContextProposal*> approved;
  std::vector<const ContextProposal*> rejected;
  for (const auto& p : session->pending_proposals) (wanted.contains(p.id) ? approved : rejected).push_back(&p);
  if (rejected.empty() || !state->coordinator()) co_return std::expected<void, std::string>{};
  const auto& coordinator = *state->coordinator();
  const float rate = state->config().learning_rate;
  const std::string& positive = approved.empty() ? user_message : approved.front()->content;
  // Every rejected proposal against the positive text, then every approved
  // one against the first rejected; the requests go out together and a
  // failed one is dropped.
  std::vector<SyncCoordinator::FeedbackPair> pairs;
  for (const auto* r : rejected) pairs.push_back({positive, r->content});
  for (const auto* a : approved) pairs.push_back({a->content, rejected.front()->content});
  (void)co_await coordinator.send_calibration_feedback(user_message, std::move(pairs), rate);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> approve_context_chunk(std::shared_ptr<DcmState> state,
                                                             std::string conversation_id, std::string chunk_id) {
  auto conversation = parse_id("conversation_id", conversation_id);
  if (!conversation) co_return std::unexpected(conversation.error());
  log::info(channel::dcm, "Approve chunk {} for conversation {}", chunk_id, conversation_id);
  auto made = co_await make_chunk_sticky(state, *conversation, std::move(chunk_id));
  if (!made) co_return std::unexpected(fmt::format("Failed to approve chunk: {}", made.error().display()));
  co_return std::expected<void, std::string>{};
}

std::string directive_content(const store::RuleLibrary& library, const std::vector<store::RuleLibraryFile>& files) {
  std::string content;
  for (const auto& file : files) {
    auto text = read_rule_file(file.file_path);
    if (!text || !support::utf8::is_valid(*text)) continue;
    if (!content.empty()) content += "\n\n---\n\n";
    content += *text;
  }
  if (!content.empty()) return content;
  return library.description ? *library.description : library.name;
}

Task<std::expected<void, std::string>> ingest_ruleset(std::shared_ptr<SyncCoordinator> coordinator,
                                                      std::string ruleset_id) {
  log::info(channel::dcm, "ingest_ruleset called for: {}", ruleset_id);
  auto id = parse_id("ruleset_id", ruleset_id);
  if (!id) co_return std::unexpected(id.error());
  log::info(channel::dcm, "Ensuring Tessel sidecar is running for ingestion...");
  if (auto up = co_await coordinator->ensure_service(); !up) {
    log::error(channel::dcm, "Failed to start Tessel sidecar: {}", up.error().display());
    co_return std::unexpected(fmt::format("Failed to start Tessel sidecar: {}", up.error().display()));
  }
  log::info(channel::dcm, "Tessel sidecar is running");
  std::optional<store::StoreError> failure;
  store::RuleLibrary library;
  std::vector<store::RuleLibraryFile> files;
  if (auto conn = coordinator->pool()->get_connection(); !conn) {
    failure = conn.error();
  } else if (auto got = store::get_rule_library(conn->db(), *id); !got) {
    failure = got.error();
  } else if (auto listed = store::list_rule_library_files(conn->db(), *id); !listed) {
    failure = listed.error();
  } else {
    library = std::move(*got);
    files = std::move(*listed);
  }
  if (failure) {
    log::error(channel::dcm, "Failed to get rule library: {}", failure->display());
    co_return std::unexpected(fmt::format("Failed to get rule library: {}", failure->display()));
  }
  DirectiveRequest body;
  body.id = ruleset_id;
  body.title = library.name;
  body.content = directive_content(library, files);
  log::info(channel::dcm, "Ingesting ruleset '{}' with {} chars of content", library.name, body.content.size());
  if (auto reply = coordinator->client().ingest_directive(body); !reply) {
    log::error(channel::dcm, "Failed to ingest ruleset: {}", reply.error().display());
    co_return std::unexpected(fmt::format("Failed to ingest ruleset: {}", reply.error().display()));
  }
  log::info(channel::dcm, "Successfully ingested ruleset '{}' ({})", library.name, ruleset_id);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<DirectiveList, std::string>> list_ingested_directives(std::shared_ptr<SyncCoordinator> coordinator) {
  log::info(channel::dcm, "list_ingested_directives called");
  log::info(channel::dcm, "Ensuring Tessel sidecar is running...");
  if (auto up = co_await coordinator->ensure_service(); !up) {
    log::warn(channel::dcm, "Could not start Tessel sidecar: {}", up.error().display());
    co_return DirectiveList{};
  }
  log::info(channel::dcm, "Tessel sidecar is running");
  auto reply = coordinator->client().list_directives();
  if (!reply) {
    log::error(channel::dcm, "Failed to list directives: {}", reply.error().display());
    co_return std::unexpected(fmt::format("Failed to list directives: {}", reply.error().display()));
  }
  DirectiveList list;
  for (auto& d : *reply)
    list.directives.push_back(DirectiveSummary{std::move(d.id), std::move(d.title), d.chunk_count});
  list.count = list.directives.size();
  log::info(channel::dcm, "Found {} ingested directives", list.count);
  co_return list;
}

Task<std::expected<bool, std::string>> delete_directive(std::shared_ptr<SyncCoordinator> coordinator,
                                                        std::string directive_id) {
  log::info(channel::dcm, "delete_directive called for: {}", directive_id);
  if (auto up = co_await coordinator->ensure_service(); !up) {
    log::warn(channel::dcm, "Tessel sidecar not running, skipping deletion: {}", up.error().display());
    co_return false;
  }
  if (auto reply = coordinator->client().delete_directive_request(directive_id); !reply) {
    log::error(channel::dcm, "Failed to delete directive: {}", reply.error().display());
    co_return std::unexpected(fmt::format("Failed to delete directive: {}", reply.error().display()));
  }
  log::info(channel::dcm, "Successfully deleted directive: {}", directive_id);
  co_return true;
}

void register_context_manager(const AppHandle& app, const std::shared_ptr<store::DatabasePool>& pool,
                              const std::shared_ptr<TesselSidecarClient>& client,
                              const std::shared_ptr<TesselSidecarState>& sidecar) {
  auto coordinator = std::make_shared<SyncCoordinator>(app, pool, client, sidecar);
  app.manage(coordinator);
  app.manage(std::make_shared<DcmState>(coordinator));
}

void register_dcm_commands(CommandRegistry& registry) {
  registry.add(command(
      "set_context_enabled",
      [](bool enabled, std::shared_ptr<DcmState> dcm) -> Task<std::expected<void, std::string>> {
        set_context_enabled(*dcm, enabled);
        co_return std::expected<void, std::string>{};
      },
      arg<bool>("enabled"), state<DcmState>("dcm")));
  registry.add(command(
      "build_context",
      [](std::string conversation_id, std::string turn_id, std::string user_message, bool context_enabled,
         std::optional<std::uint32_t> max_chunks, std::optional<double> context_quality,
         std::optional<std::vector<std::string>> attachment_ids,
         std::shared_ptr<DcmState> dcm) -> Task<std::expected<BuildContextResult, std::string>> {
        BuildContextArgs a{std::move(conversation_id),
                           std::move(turn_id),
                           std::move(user_message),
                           context_enabled,
                           max_chunks,
                           context_quality,
                           std::move(attachment_ids)};
        auto result = co_await build_context(std::move(dcm), std::move(a));
        co_return result;
      },
      arg<std::string>("conversationId"), arg<std::string>("turnId"), arg<std::string>("userMessage"),
      arg<bool>("contextEnabled"), arg<std::optional<std::uint32_t>>("maxChunks"),
      arg<std::optional<double>>("contextQuality"), arg<std::optional<std::vector<std::string>>>("attachmentIds"),
      state<DcmState>("dcm")));
  registry.add(command("approve_context_chunks", approve_context_chunks, state<DcmState>("dcm"),
                       arg<std::string>("conversationId"), arg<std::string>("userMessage"),
                       arg<std::vector<std::string>>("approvedChunkIds"),
                       arg<std::optional<bool>>("adaptiveLearningEnabled")));
  registry.add(command("approve_context_chunk", approve_context_chunk, state<DcmState>("dcm"),
                       arg<std::string>("conversationId"), arg<std::string>("chunkId")));
  registry.add(
      command("ingest_ruleset", ingest_ruleset, state<SyncCoordinator>("coordinator"), arg<std::string>("rulesetId")));
  registry.add(command("list_ingested_directives", list_ingested_directives, state<SyncCoordinator>("coordinator")));
  registry.add(command("delete_directive", delete_directive, state<SyncCoordinator>("coordinator"),
                       arg<std::string>("directiveId")));
}

}  // namespace kestrin

void support::json::Codec<kestrin::BuildContextResult>::write(Writer& w, const kestrin::BuildContextResult& r) {
  w.begin_object();
  w.key("sessionId");
  w.string(r.session_id.to_string());
  w.key("chunks");
  w.begin_array();
  for (const auto& c : r.chunks) kestrin::write_json(w, c);
  w.end_array();
  w.key("proposals");
  w.begin_array();
  for (const auto& p : r.proposals) kestrin::write_json(w, p);
  w.end_array();
  w.key("totalTokens");
  w.i64(r.total_tokens);
  w.key("history");
  w.begin_array();
  for (const auto& m : r.history) kestrin::write_chat_message(w, m);
  w.end_array();
  if (r.truncated_prompt) {
    w.key("truncatedPrompt");
    w.string(*r.truncated_prompt);
  }
  w.end_object();
}
