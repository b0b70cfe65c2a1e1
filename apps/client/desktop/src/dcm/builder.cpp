#include "kestrin/dcm/builder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kestrin/dcm/budget.hpp"
#include "kestrin/runtime/log.hpp"
#include "support/log.hpp"
#include "support/overload.hpp"

namespace kestrin {

namespace {

// The builder's trace names ids, counts, scores and lengths; never the
// user's or the captured text. Written only with debug lines on.
void debug(std::string_view line) {
  support::log::write(kestrin::channel::dcm_debug, line);
}
void banner(std::string_view line) {
  if (support::log::debug_enabled()) support::log::write_line(support::log::Stream::out, line);
}

constexpr std::uint32_t kHitTokenBudget = 8000;

std::string_view added(bool ok) {
  return ok ? "ADDED" : "SKIPPED (dup)";
}

ContextItem reference_item(std::string id, double score, const DcmConfig& settings,
                           std::optional<support::Uuid> reference, std::optional<ContentSourceType> kind) {
  ContextItem item = new_reference_item(std::move(id), score);
  item.token_count = static_cast<std::int32_t>(std::min<std::uint32_t>(settings.per_item_overhead, INT32_MAX));
  item.is_sticky = true;
  item.reference_id = reference;
  item.kind = kind;
  return item;
}

ContextItem attachment_item(const support::Uuid& id, const DcmConfig& settings) {
  return reference_item(fmt::format("attachment-{}", id), 1.0, settings, id, ContentSourceType::Attachment);
}

ContextItem rule_item(const support::Uuid& id, const DcmConfig& settings) {
  return reference_item(fmt::format("ruleset-{}", id), 1.0, settings, id, ContentSourceType::Directive);
}

const std::string* user_text(const store::CNode& turn) {
  const auto* payload = turn.payload.turn();
  if (payload == nullptr || !payload->user.text) return nullptr;
  return &*payload->user.text;
}

const std::string* assistant_text(const store::CNode& turn) {
  const auto* payload = turn.payload.turn();
  if (payload == nullptr || !payload->assistant || !payload->assistant->text) return nullptr;
  return &*payload->assistant->text;
}

void add_history(ContextBuilder& b, const std::vector<store::CNode>& turns, std::uint32_t x) {
  const std::size_t n = turns.size();
  const std::size_t first_recent = n > x ? n - x : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const store::CNode& turn = turns[i];
    if (i < first_recent && !turn.is_important) continue;
    b.included_ids.insert(fmt::format("turn-{}", turn.id));
    if (const std::string* text = user_text(turn)) {
      ChatMessage m{"user", *text, std::nullopt};
      if (!turn.attachment_refs.empty()) {
        std::vector<HistoryAttachment> list;
        for (const auto& a : turn.attachment_refs) {
          HistoryAttachment h;
          h.id = a.id.to_string();
          h.originalFilename = a.filename;
          h.mimeType = a.mime_type;
          if (a.size_bytes) h.sizeBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(*a.size_bytes, INT64_MAX));
          list.push_back(std::move(h));
        }
        m.attachments = std::move(list);
      }
      b.running_tokens += estimate_tokens(*text);
      b.history.push_back(std::move(m));
    }
    if (const std::string* text = assistant_text(turn)) {
      b.running_tokens += estimate_tokens(*text);
      b.history.push_back(ChatMessage{"assistant", *text, std::nullopt});
    }
  }
}

void add_rules_and_attachments(ContextBuilder& b, const std::vector<store::CNode>& turns, const DcmConfig& settings) {
  const auto& cached = b.session.last_snapshot;
  debug("Phase 1.3: Approved Rulesets");
  if (turns.empty()) {
    debug("  - No conversation turns available");
    if (cached && (!cached->active_rules.empty() || !cached->active_attachments.empty())) {
      debug(fmt::format("Phase 1.3c: Cached PolicySnapshot (no turns) - {} rules, {} attachments",
                        cached->active_rules.size(), cached->active_attachments.size()));
      for (const auto& rule : cached->active_rules)
        debug(fmt::format("  - Cached rule {} ({})", rule, added(b.push_unique_item(rule_item(rule, settings)))));
      for (const auto& [id, meta] : cached->active_attachments)
        debug(
            fmt::format("  - Cached attachment {} ({})", id, added(b.push_unique_item(attachment_item(id, settings)))));
    } else {
      debug("  - No cached snapshot either, skipping rulesets/attachments");
    }
    return;
  }
  const store::CNode& last = turns.back();
  for (const auto& ref : last.ruleset_refs) {
    if (!ref.approved) continue;
    debug(fmt::format("  - Ruleset {} ({})", ref.id, added(b.push_unique_item(rule_item(ref.id, settings)))));
  }
  const auto& rules = last.policy_snapshot.active_rules;
  debug(fmt::format("Phase 1.3b: Active Rules from PolicySnapshot - {} rules", rules.size()));
  for (const auto& rule : rules)
    debug(fmt::format("  - Active rule {} ({})", rule, added(b.push_unique_item(rule_item(rule, settings)))));
  if (rules.empty() && cached && !cached->active_rules.empty()) {
    debug(fmt::format("Phase 1.3c: Cached PolicySnapshot fallback - {} rules", cached->active_rules.size()));
    for (const auto& rule : cached->active_rules)
      debug(fmt::format("  - Cached rule {} ({})", rule, added(b.push_unique_item(rule_item(rule, settings)))));
  }

  debug("Phase 1.4: Active Attachments");
  for (const auto& a : last.attachment_refs)
    debug(fmt::format("  - Attachment {} ({})", a.id, added(b.push_unique_item(attachment_item(a.id, settings)))));
  const auto& attachments = last.policy_snapshot.active_attachments;
  debug(fmt::format("Phase 1.4b: Attachments from PolicySnapshot - {} attachments", attachments.size()));
  for (const auto& [id, meta] : attachments)
    debug(fmt::format("  - PolicySnapshot attachment {} ({})", id,
                      added(b.push_unique_item(attachment_item(id, settings)))));
  if (attachments.empty() && cached && !cached->active_attachments.empty()) {
    debug(
        fmt::format("Phase 1.4c: Cached PolicySnapshot fallback - {} attachments", cached->active_attachments.size()));
    for (const auto& [id, meta] : cached->active_attachments)
      debug(fmt::format("  - Cached attachment {} ({})", id, added(b.push_unique_item(attachment_item(id, settings)))));
  }
}

// The chunks earlier turns made sticky: reference items like attachments
// and rule libraries, each estimated at the per-item overhead in the budget.
// Expired ones become candidates for recycling.
void add_sticky_window(ContextBuilder& b, const SyncCoordinator* coordinator, const support::Uuid& conversation_id,
                       const DcmConfig& settings) {
  debug(fmt::format("Phase 1.5: Sticky Context Window (current_turn={})", b.session.current_turn));
  if (coordinator == nullptr) return;
  std::vector<store::ContextWindowEntry> rows;
  auto conn = coordinator->pool()->get_connection();
  auto listed = conn ? store::list_context_window(conn->db(), conversation_id)
                     : store::StoreResult<std::vector<store::ContextWindowEntry>>(std::unexpected(conn.error()));
  if (!listed) {
    debug("  - Failed to get active context from sync coordinator");
    return;
  }
  rows = std::move(*listed);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const store::ContextWindowEntry& x, const store::ContextWindowEntry& y) {
                     if (!x.current_score || !y.current_score) return !x.current_score && y.current_score;
                     // Not-a-number scores go last and keep their order.
                     if (std::isnan(*y.current_score)) return !std::isnan(*x.current_score);
                     return *x.current_score > *y.current_score;
                   });
  debug(fmt::format("  - Found {} active context entries", rows.size()));
  for (const auto& row : rows) {
    if (!row.is_sticky) continue;
    if (!row.sticky_until_turn || *row.sticky_until_turn < 0 ||
        static_cast<std::uint32_t>(*row.sticky_until_turn) >= b.session.current_turn) {
      ContextItem item =
          reference_item(row.chunk_id, row.current_score.value_or(1.0), settings, std::nullopt, std::nullopt);
      const double score = item.score;
      debug(fmt::format("  - Active sticky: {} (score={:.3}) ({})", row.chunk_id, score,
                        added(b.push_unique_item(std::move(item)))));
    } else if (row.initial_score) {
      b.session.recycled_candidates.insert_or_assign(row.chunk_id, *row.initial_score);
      debug(fmt::format("  - EXPIRED sticky: {} (original_score={:.3}) -> marked for Phase 2 recycling", row.chunk_id,
                        *row.initial_score));
    }
  }
}

void log_items(std::string_view title, const std::vector<ContextItem>& items, std::int64_t tokens) {
  debug(title);
  debug(fmt::format("  items: {}, running tokens: {}", items.size(), tokens));
  for (std::size_t i = 0; i < items.size(); ++i)
    debug(fmt::format("  [{}] chunk_id={}, score={:.3}, sticky={}, tokens={}", i, items[i].id, items[i].score,
                      items[i].is_sticky, items[i].token_count));
}

}  // namespace

std::string formulate_query(const std::vector<store::CNode>& turns, std::string_view user_message, std::uint32_t y) {
  const std::size_t take = std::min<std::size_t>(y, turns.size());
  std::vector<std::string_view> parts;
  for (std::size_t i = turns.size() - take; i < turns.size(); ++i)
    if (const std::string* text = user_text(turns[i])) parts.emplace_back(*text);
  std::string query;
  for (const auto part : parts) {
    query.append(part);
    query += ' ';
  }
  query.append(user_message);
  return query;
}

ChunkOrigin parse_chunk_source(const RetrievedChunk& hit) {
  ChunkOrigin origin;
  if (hit.source_type) {
    origin.kind = hit.source_type;
    origin.is_conversation = *hit.source_type == ContentSourceType::Conversation;
    return origin;
  }
  const auto colon = hit.chunk_id.rfind(':');
  if (colon == std::string::npos) return origin;
  const std::string_view label = std::string_view(hit.chunk_id).substr(0, colon);
  constexpr std::string_view kConversation = "conversation:";
  constexpr std::string_view kDirective = "directive:";
  if (label.size() >= 13 && label.starts_with(kConversation)) {
    if (auto id = support::Uuid::parse(label.substr(kConversation.size()))) {
      origin.kind = ContentSourceType::Conversation;
      origin.is_conversation = true;
      origin.chat_id = *id;
      return origin;
    }
  }
  if (label.size() >= 10 && label.starts_with(kDirective)) origin.kind = ContentSourceType::Directive;
  return origin;
}

namespace {

// The rule library a directive passage belongs to: the hit's source id, else
// the id the retrieval service names a directive's passages by (their
// source), else the id in a "directive:{id}" label; the nil id when none is
// one.
support::Uuid ruleset_of(const RetrievedChunk& hit) {
  if (hit.source_id) return *hit.source_id;
  if (hit.source)
    if (auto id = support::Uuid::parse(*hit.source)) return *id;
  constexpr std::string_view kDirective = "directive:";
  const auto colon = hit.chunk_id.rfind(':');
  if (colon != std::string::npos && std::string_view(hit.chunk_id).starts_with(kDirective) && colon > kDirective.size())
    if (auto id =
            support::Uuid::parse(std::string_view(hit.chunk_id).substr(kDirective.size(), colon - kDirective.size())))
      return *id;
  return support::Uuid{};
}

}  // namespace

ContextSource classify_chunk(const RetrievedChunk& hit, const ChunkOrigin& origin, const support::Uuid& conversation_id,
                             std::uint32_t current_turn, std::uint32_t x,
                             const std::unordered_map<std::string, double>& recycled_candidates) {
  if (auto it = recycled_candidates.find(hit.chunk_id); it != recycled_candidates.end())
    return RecycledContext{it->second, hit.score};
  if (origin.kind == ContentSourceType::Directive) return Ruleset{ruleset_of(hit), hit.score};
  if (!origin.chat_id) return GeneralContext{hit.score};
  if (*origin.chat_id == conversation_id) {
    if (origin.turn_number) {
      const std::uint32_t age = current_turn > *origin.turn_number ? current_turn - *origin.turn_number : 0;
      if (age < x) return RecentHistory{*origin.turn_number};
    }
    return InternalChatMemory{origin.turn_number.value_or(0), hit.score};
  }
  return ExternalChat{*origin.chat_id, hit.score};
}

namespace {

// What the retrieval phases need to classify and weigh a hit.
struct HitClassifier {
  const DcmConfig& settings;
  const DcmSession& session;
  const support::Uuid& conversation_id;
  double t_dyn;

  ContextSource operator()(const RetrievedChunk& hit) const {
    const ContextSource cls = classify_chunk(hit, parse_chunk_source(hit), conversation_id, session.current_turn,
                                             settings.turn_threshold_x, session.recycled_candidates);
    debug(fmt::format("  - Chunk {} (score={:.3}): classification={}", hit.chunk_id, hit.score, debug_string(cls)));
    return cls;
  }
};

void log_settings(const DcmConfig& settings, const DcmSession& session, double t_dyn) {
  debug(fmt::format("X={}, Y={}, A={:.3}, B={:.3}, max_tokens={}, retrieval_enabled={}", settings.turn_threshold_x,
                    settings.query_turns_y, settings.context_threshold_a, settings.ruleset_threshold_b,
                    settings.max_context_tokens, settings.retrieval_enabled));
  debug(fmt::format("current_turn={}, T_dyn={:.3}, score_history={}", session.current_turn, t_dyn,
                    session.score_history.size()));
}

// Phase 2: this conversation's memory at or above T_dyn, and recycled context
// still near its first score, are included without asking.
void include_auto_hits(ContextBuilder& b, std::vector<RetrievedChunk>& hits, const HitClassifier& hits_of) {
  const double t_dyn = hits_of.t_dyn;
  for (auto& hit : hits) {
    const ContextSource cls = hits_of(hit);
    std::optional<double> include_at;
    if (const auto* memory = std::get_if<InternalChatMemory>(&cls); memory && memory->score >= t_dyn) {
      include_at = memory->score;
      debug(fmt::format("    -> InternalChatMemory: score {:.3} >= T_dyn {:.3}", memory->score, t_dyn));
    } else if (const auto* recycled = std::get_if<RecycledContext>(&cls)) {
      const double threshold = (1.0 - hits_of.settings.recycled_score_decay) * recycled->original_score;
      if (recycled->current_score >= threshold) {
        include_at = recycled->current_score;
        debug(fmt::format("    -> RecycledContext: current {:.3} >= threshold {:.3} (orig {:.3} * 0.9)",
                          recycled->current_score, threshold, recycled->original_score));
      }
    }
    if (!include_at) {
      debug("    -> Not eligible for Phase 2 auto-inclusion");
      continue;
    }
    ContextItem item = new_context_item(hit.chunk_id, std::move(hit.content), *include_at);
    item.token_count = static_cast<std::int32_t>(std::min<std::uint32_t>(hit.token_count, INT32_MAX));
    item.app_name = std::move(hit.app_name);
    item.source = std::move(hit.source);
    debug(fmt::format("    -> {}", added(b.push_auto_included(std::move(item)))));
  }
}

// Phase 3: general context at or above A, other conversations at or above
// T_dyn and rule passages at or above B are offered for approval.
void propose_hits(ContextBuilder& b, std::vector<RetrievedChunk>& hits, const HitClassifier& hits_of) {
  const double a = hits_of.settings.context_threshold_a;
  const double bt = hits_of.settings.ruleset_threshold_b;
  const double t_dyn = hits_of.t_dyn;
  for (auto& hit : hits) {
    const ContextSource cls = hits_of(hit);
    std::optional<ProposalOrigin> origin;
    std::visit(support::Overload{
                   [&](const GeneralContext& g) {
                     if (g.score >= a) origin = GeneralContextOrigin{};
                   },
                   [&](const ExternalChat& e) {
                     if (e.score >= t_dyn) origin = ExternalChatOrigin{e.chat_id};
                   },
                   [&](const Ruleset& r) {
                     if (r.score >= bt) origin = RulesetOrigin{r.ruleset_id};
                   },
                   [](const auto&) {},
               },
               cls);
    if (!origin) {
      debug("    -> Below threshold, skipped");
      continue;
    }
    ContextProposal p;
    p.id = hit.chunk_id;
    p.content = std::move(hit.content);
    p.app_name = std::move(hit.app_name);
    p.source = std::move(hit.source);
    p.score = hit.score;
    p.token_count = static_cast<std::int32_t>(std::min<std::uint32_t>(hit.token_count, INT32_MAX));
    p.origin = *origin;
    debug(fmt::format("    -> Proposal {}", added(b.push_proposal(std::move(p)))));
  }
}

void log_summary(const ContextBuilder& b, double t_dyn) {
  debug("CONTEXT WINDOW CONSTRUCTION COMPLETE");
  debug("Final Summary:");
  debug(fmt::format("  - Phase 1 items (fixed/sticky): {}", b.fixed_items.size()));
  debug(fmt::format("  - Phase 2 items (auto-included): {}", b.auto_items.size()));
  debug(fmt::format("  - Phase 3 proposals (awaiting approval): {}", b.proposals.size()));
  debug(fmt::format("  - Total tokens: {}", b.running_tokens));
  debug(fmt::format("  - T_dyn: {:.3}", t_dyn));
  debug(fmt::format("  - Items shed: {}", b.shed.size()));
}

ContextWindowResult result_of(ContextBuilder&& b, double t_dyn) {
  ContextWindowResult result;
  result.fixed_items = std::move(b.fixed_items);
  result.auto_items = std::move(b.auto_items);
  result.phase3_items = std::move(b.phase3_items);
  result.proposals = std::move(b.proposals);
  result.shed = std::move(b.shed);
  result.history = std::move(b.history);
  result.truncated_prompt = std::move(b.truncated_prompt);
  result.total_tokens = b.running_tokens;
  result.dynamic_threshold = t_dyn;
  result.session_id = support::Uuid::v4();
  return result;
}

}  // namespace

Task<ContextWindowResult> build_context_window(const DcmConfig& settings, DcmSession& session,
                                               std::shared_ptr<SyncCoordinator> coordinator,
                                               const support::Uuid& conversation_id, const support::Uuid& turn_id,
                                               std::string user_message, std::vector<support::Uuid> attachment_ids,
                                               const std::vector<store::CNode>& turns) {
  ContextBuilder b(session);
  const std::uint32_t x = settings.turn_threshold_x;
  const double t_dyn = session.dynamic_threshold;

  debug("CONTEXT WINDOW CONSTRUCTION START");
  debug(fmt::format("conversation={}, turn={}, message={} bytes, turns={}, attachments={}", conversation_id, turn_id,
                    user_message.size(), turns.size(), attachment_ids.size()));
  log_settings(settings, session, t_dyn);
  const HitClassifier hits_of{settings, session, conversation_id, t_dyn};

  b.running_tokens = estimate_tokens(user_message);
  debug(fmt::format("User prompt tokens: {} (budget now: {})", b.running_tokens, b.running_tokens));
  b.running_tokens += static_cast<std::int64_t>(settings.preamble_overhead);
  debug(fmt::format("Context preamble overhead: {} tokens (budget now: {})", settings.preamble_overhead,
                    b.running_tokens));
  cut_prompt(b, user_message, settings);

  debug(fmt::format("Phase 1.0: Current Turn Attachments - {} attachments", attachment_ids.size()));
  for (const auto& id : attachment_ids)
    debug(fmt::format("  - Current turn attachment {} ({})", id,
                      added(b.push_unique_item(attachment_item(id, settings)))));

  add_history(b, turns, x);

  banner("--- PHASE 1: Fixed & Sticky Context ---");
  debug(fmt::format("Phase 1: Processing {} conversation turns (X={}, per_item_overhead={})", turns.size(), x,
                    settings.per_item_overhead));
  const std::size_t n = turns.size();
  debug(fmt::format("Phase 1.1: Recent History - including turns {}..{}", n > x ? n - x : 0, n));
  debug(fmt::format("Phase 1.2: Starred Messages - found {} starred",
                    std::count_if(turns.begin(), turns.end(), [](const store::CNode& t) { return t.is_important; })));
  add_rules_and_attachments(b, turns, settings);
  add_sticky_window(b, coordinator.get(), conversation_id, settings);
  log_items("Phase 1 complete:", b.fixed_items, b.running_tokens);

  const bool retrieve = settings.retrieval_enabled && coordinator != nullptr;
  const auto make_request = [&](std::optional<double> min_score) {
    RetrievalRequest r;
    r.conversation_id = conversation_id;
    r.turn_id = turn_id;
    r.query = formulate_query(turns, user_message, settings.query_turns_y);
    r.top_k = settings.top_k;
    r.min_score = min_score;
    r.max_tokens = kHitTokenBudget;
    r.turn_number = session.current_turn;
    return r;
  };

  banner("--- PHASE 2: Tessel Auto-Inclusion ---");
  if (!retrieve) {
    debug("SKIPPED: retrieval_enabled=false");
    debug("Phase 2: SKIPPED (retrieval_enabled=false)");
  } else {
    debug(fmt::format("Phase 2: T_dyn threshold = {:.3}", t_dyn));
    RetrievalRequest request = make_request(std::nullopt);
    debug(fmt::format("Phase 2: Query formulated from last {} turns ({} bytes)", settings.query_turns_y,
                      request.query.size()));
    debug(fmt::format("Phase 2: Querying Tessel with top_k={}", settings.top_k));
    auto outcome = co_await coordinator->retrieve_from_sidecar(std::move(request));
    if (!outcome) {
      debug("Phase 2: Tessel retrieval FAILED");
    } else {
      debug(fmt::format("Phase 2: Tessel returned {} chunks", outcome->chunks.size()));
      include_auto_hits(b, outcome->chunks, hits_of);
    }
  }
  log_items("Phase 2 complete:", b.auto_items, b.running_tokens);

  banner("--- PHASE 3: Tessel Proposals ---");
  if (!retrieve) {
    debug("SKIPPED: retrieval_enabled=false");
    debug("Phase 3: SKIPPED (retrieval_enabled=false)");
  } else {
    const double a = settings.context_threshold_a;
    const double bt = settings.ruleset_threshold_b;
    std::optional<double> minimum;
    for (double v : {a, t_dyn, bt})
      if (!std::isnan(v) && (!minimum || v < *minimum)) minimum = v;
    debug(fmt::format("Phase 3: Thresholds - Context_A={:.3}, T_dyn={:.3}, Ruleset_B={:.3}", a, t_dyn, bt));
    if (minimum) debug(fmt::format("Phase 3: Using min threshold {:.3} for Tessel query", *minimum));
    auto outcome = co_await coordinator->retrieve_from_sidecar(make_request(minimum));
    if (!outcome) {
      debug(fmt::format("Phase 3: Tessel retrieval FAILED: {}", outcome.error().debug()));
    } else {
      debug(fmt::format("Phase 3: Tessel returned {} chunks", outcome->chunks.size()));
      propose_hits(b, outcome->chunks, hits_of);
      session.pending_proposals = b.proposals;
    }
  }
  debug("Phase 3 complete:");
  debug(fmt::format("  proposals: {}", b.proposals.size()));
  for (std::size_t i = 0; i < b.proposals.size(); ++i)
    debug(fmt::format("  [prop-{}] chunk_id={}, score={:.3}, type={}, tokens={}", i, b.proposals[i].id,
                      b.proposals[i].score, debug_string(b.proposals[i].origin), b.proposals[i].token_count));

  shed_to_budget(b, settings);

  log_summary(b, t_dyn);
  ContextWindowResult result = result_of(std::move(b), t_dyn);
  co_return result;
}

}  // namespace kestrin
