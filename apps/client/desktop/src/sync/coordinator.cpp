#include "kestrin/sync/coordinator.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "kestrin/tessel_sidecar/manager.hpp"
#include "store/db/chat_repo.hpp"
#include "store/db/node_repo.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace kestrin {

namespace {

namespace db = store::db;

constexpr std::array<std::string_view, 6> kSourceTypeNames = {"file",      "directive",    "url",
                                                              "clipboard", "conversation", "attachment"};
constexpr double kDecayRate = 0.03;

void retrieval_log(std::string_view line) {
  support::log::write_line(support::log::Stream::out, fmt::format("[tessel-retrieval] {}", line));
}

// The number of stored turns created no later than this one (itself not
// counted), plus one; 1 for a turn that is not stored or on any failure.
std::uint32_t stored_turn_number(const store::DatabasePool& pool, const support::Uuid& turn_id) {
  auto conn = pool.get_connection();
  if (!conn) return 1;
  const std::int64_t n = store::turn_number(conn->db(), turn_id).value_or(1);
  return n < 1 || n > std::numeric_limits<std::int32_t>::max() ? 1U : static_cast<std::uint32_t>(n);
}

// Whether the turn and the conversation are stored; any failure counts as not.
bool turn_stored(const store::DatabasePool& pool, const support::Uuid& id) {
  auto conn = pool.get_connection();
  return conn && store::turn_exists(conn->db(), id).value_or(false);
}
bool conversation_stored(const store::DatabasePool& pool, const support::Uuid& id) {
  auto conn = pool.get_connection();
  return conn && store::conversation_exists(conn->db(), id).value_or(false);
}

std::int32_t as_i32(std::uint32_t v) {
  return v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(v);
}

// The entry refreshed for one more inclusion at `turn`.
void count_inclusion(store::ContextWindowEntry& entry, std::int32_t turn, support::UtcTime now) {
  entry.consecutive_inclusions = turn == entry.last_included_turn + 1 ? entry.consecutive_inclusions + 1 : 1;
  entry.last_included_turn = turn;
  entry.total_inclusions += 1;
  entry.updated_at = now;
}

store::ContextWindowEntry new_entry(const support::Uuid& conversation, std::string chunk_id,
                                    std::optional<support::Uuid> source_id, std::int32_t turn, double score,
                                    support::UtcTime now) {
  store::ContextWindowEntry e;
  e.conversation_id = conversation;
  e.chunk_id = std::move(chunk_id);
  e.source_id = source_id;
  e.first_included_turn = turn;
  e.last_included_turn = turn;
  e.consecutive_inclusions = 1;
  e.total_inclusions = 1;
  e.initial_score = score;
  e.current_score = score;
  e.relevance_decay_rate = kDecayRate;
  e.created_at = now;
  e.updated_at = now;
  return e;
}

// The kept chunks' references for a stored turn, as one batch: all rows or
// none. A chunk the turn holds already (both retrievals of one build may
// return it) is passed over.
std::expected<void, SyncError> store_turn_refs(const store::DatabasePool& pool, const RetrievalRequest& request,
                                               const std::vector<RetrievedChunk>& chunks) {
  const auto failed = [](const std::string& why) {
    return std::unexpected(SyncError::internal(fmt::format("Failed to store retrieval refs: {}", why)));
  };
  auto conn = pool.get_connection();
  if (!conn) return failed(conn.error().display());
  std::vector<store::TurnContextRef> refs;
  refs.reserve(chunks.size());
  for (const RetrievedChunk& c : chunks)
    refs.push_back(store::TurnContextRef{c.chunk_id, c.source_id, c.score, c.token_count, to_string(c.source_system)});
  if (auto r = store::insert_turn_context_refs(conn->db(), request.turn_id, request.query, refs); !r)
    return failed(r.error().display());
  return {};
}

std::expected<void, SyncError> update_context_window(const store::DatabasePool& pool, const support::Uuid& conversation,
                                                     const std::vector<RetrievedChunk>& chunks, std::int32_t turn) {
  const auto failed = [](const std::string& why) {
    return std::unexpected(SyncError::internal(fmt::format("Failed to update context window: {}", why)));
  };
  for (const RetrievedChunk& c : chunks) {
    auto conn = pool.get_connection();
    if (!conn) return failed(conn.error().display());
    const auto now = support::now_utc();
    auto found = store::get_context_window_entry(conn->db(), conversation, c.chunk_id);
    store::ContextWindowEntry entry;
    if (found) {
      entry = std::move(*found);
      count_inclusion(entry, turn, now);
    } else if (found.error().kind() == store::StoreError::Kind::NotFound) {
      entry = new_entry(conversation, c.chunk_id, c.source_id, turn, c.score, now);
    } else {
      return failed(found.error().display());
    }
    if (auto w = store::insert_context_window_entry(conn->db(), entry); !w) return failed(w.error().display());
  }
  return {};
}

std::expected<void, SyncError> store_session_row(const store::DatabasePool& pool, const RetrievalSessionRecord& s) {
  auto conn = pool.get_connection();
  if (!conn)
    return std::unexpected(
        SyncError::internal(fmt::format("Failed to store retrieval session: {}", conn.error().display())));
  const std::string_view systems[] = {to_string(SourceSystem::Tessel)};
  auto r = store::insert_retrieval_session(conn->db(), s, systems);
  if (!r)
    return std::unexpected(
        SyncError::internal(fmt::format("Failed to store retrieval session: {}", r.error().display())));
  return {};
}

std::uint32_t token_estimate(std::string_view text) {
  const std::size_t quarter = text.size() / 4;
  if (quarter == 0) return 1;
  return quarter > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(quarter);
}

}  // namespace

std::string_view to_string(SourceSystem system) {
  switch (system) {
    case SourceSystem::WebSearch: return "web_search";
    case SourceSystem::McpTool: return "mcp_tool";
    case SourceSystem::UserProvided: return "user_provided";
    case SourceSystem::Tessel: break;
  }
  return "tessel";
}

std::string_view to_string(ContentSourceType kind) {
  return kSourceTypeNames.at(static_cast<std::size_t>(kind));
}

std::expected<ContentSourceType, std::string> parse_content_source_type(std::string_view text) {
  for (std::size_t i = 0; i < kSourceTypeNames.size(); ++i)
    if (kSourceTypeNames[i] == text) return static_cast<ContentSourceType>(i);
  return std::unexpected(fmt::format("Invalid source type: {}", text));
}

std::string SyncError::display() const {
  switch (kind) {
    case Kind::TesselUnavailable: return fmt::format("tessel sidecar unavailable: {}", text);
    case Kind::SidecarStartFailed: return fmt::format("tessel sidecar failed to start: {}", text);
    case Kind::SidecarConnectionFailed: return fmt::format("tessel sidecar connection failed: {}", text);
    case Kind::ChunkNotFound: return fmt::format("Chunk not found: {}", text);
    case Kind::IngestionFailed: return fmt::format("Ingestion failed for source {}: {}", source_id, text);
    case Kind::QueryTimeout: return fmt::format("Query timeout after {}ms", timeout_ms);
    case Kind::Database: return fmt::format("Database error: {}", text);
    case Kind::SourceNotFound: return fmt::format("Source not found: {}", source_id);
    case Kind::InvalidSourceState: return fmt::format("Invalid source state: expected {}, got {}", text, actual);
    case Kind::ConstraintViolation: return fmt::format("Constraint violation: {}", text);
    case Kind::Serialization: return fmt::format("Serialization error: {}", text);
    case Kind::SidecarClient: return fmt::format("Sidecar client error: {}", text);
    case Kind::Cancelled: return fmt::format("Operation cancelled: {}", text);
    case Kind::Internal: break;
  }
  return fmt::format("Internal error: {}", text);
}

std::string SyncError::debug() const {
  const auto q = [](std::string_view t) {
    std::string out = "\"";
    support::json::append_escaped(out, t);
    return out + "\"";
  };
  const auto tuple = [&](std::string_view name, std::string_view t) { return fmt::format("{}({})", name, q(t)); };
  switch (kind) {
    case Kind::TesselUnavailable: return tuple("TesselUnavailable", text);
    case Kind::SidecarStartFailed: return tuple("SidecarStartFailed", text);
    case Kind::SidecarConnectionFailed: return tuple("SidecarConnectionFailed", text);
    case Kind::ChunkNotFound: return fmt::format("ChunkNotFound {{ chunk_id: {} }}", q(text));
    case Kind::IngestionFailed:
      return fmt::format("IngestionFailed {{ source_id: {}, reason: {} }}", source_id, q(text));
    case Kind::QueryTimeout: return fmt::format("QueryTimeout {{ timeout_ms: {} }}", timeout_ms);
    case Kind::Database: return tuple("Database", text);
    case Kind::SourceNotFound: return fmt::format("SourceNotFound {{ source_id: {} }}", source_id);
    case Kind::InvalidSourceState:
      return fmt::format("InvalidSourceState {{ expected: {}, actual: {} }}", q(text), q(actual));
    case Kind::ConstraintViolation: return tuple("ConstraintViolation", text);
    case Kind::Serialization: return tuple("Serialization", text);
    case Kind::SidecarClient: return tuple("SidecarClient", text);
    case Kind::Cancelled: return tuple("Cancelled", text);
    case Kind::Internal: break;
  }
  return tuple("Internal", text);
}

std::string query_hash(std::string_view query) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), static_cast<std::int32_t>(query.size())));
  text.toLower(icu::Locale::getRoot());
  std::string joined;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (u_isUWhiteSpace(c)) {
      flush();
    } else {
      icu::UnicodeString one(c);
      one.toUTF8String(word);
    }
    i += U16_LENGTH(c);
  }
  flush();
  return support::sha256_hex(std::string_view(joined));
}

std::int32_t saturate_latency(double latency_ms) {
  if (std::isnan(latency_ms)) return 0;
  if (latency_ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (latency_ms <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(latency_ms);
}

Task<std::expected<RetrievalOutcome, SyncError>> SyncCoordinator::retrieve_from_sidecar(
    RetrievalRequest request) const {
  const auto started = std::chrono::steady_clock::now();

  // The service must run already, or come up from a start under way; a
  // retrieval never starts it. Only a start that is running is waited for,
  // and one that ends between the check and the wait is not missed.
  bool up = co_await sidecar_->running();
  if (!up) {
    up = co_await sidecar_->wait_until_started(kStartWait);
    if (!up) {
      retrieval_log("Sidecar did not start within 4s, giving up");
      co_return std::unexpected(SyncError::tessel_unavailable("Tessel sidecar is not running"));
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    retrieval_log(fmt::format("Sidecar came online after {:.1f}s", waited.count()));
  }

  QueryRequest body;
  body.query = request.query;
  body.top_k = request.top_k;
  if (request.min_score) body.min_score = static_cast<float>(*request.min_score);
  auto reply = client_->query(body);
  if (!reply) co_return std::unexpected(SyncError::tessel_unavailable(reply.error().display()));

  RetrievalOutcome outcome;
  RetrievalSessionRecord& s = outcome.session;
  s.search_latency_ms = saturate_latency(reply->latency_ms);
  std::vector<RetrievedChunk> all;
  all.reserve(reply->results.size());
  for (auto& hit : reply->results) {
    RetrievedChunk c;
    c.chunk_id = fmt::format("{}:{}", hit.source, hit.index);
    c.token_count = token_estimate(hit.text);
    c.content = std::move(hit.text);
    c.app_name = hit.app_name ? std::move(hit.app_name) : std::optional<std::string>(hit.source);
    c.source = std::move(hit.source);
    c.score = static_cast<double>(hit.score);
    if (auto kind = parse_content_source_type(hit.source_type)) c.source_type = *kind;
    all.push_back(std::move(c));
  }
  s.chunks_returned = static_cast<std::uint32_t>(all.size());

  // The longest prefix within the token budget.
  std::uint64_t sum = 0;
  if (!request.max_tokens) {
    outcome.chunks = std::move(all);
  } else if (*request.max_tokens >= 1) {
    for (auto& c : all) {
      if (sum + c.token_count > *request.max_tokens) break;
      sum += c.token_count;
      outcome.chunks.push_back(std::move(c));
    }
  }
  sum = 0;
  for (const auto& c : outcome.chunks) sum += c.token_count;
  s.chunks_used = static_cast<std::uint32_t>(outcome.chunks.size());
  s.total_tokens = sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                   : static_cast<std::uint32_t>(sum);

  const std::uint32_t turn = request.turn_number ? *request.turn_number : stored_turn_number(*pool_, request.turn_id);
  const bool turn_is_stored = turn_stored(*pool_, request.turn_id);
  const bool conversation_is_stored = conversation_stored(*pool_, request.conversation_id);

  if (turn_is_stored && !outcome.chunks.empty()) {
    if (auto r = store_turn_refs(*pool_, request, outcome.chunks); !r) co_return std::unexpected(r.error());
  }
  if (conversation_is_stored) {
    if (auto r = update_context_window(*pool_, request.conversation_id, outcome.chunks, as_i32(turn)); !r)
      co_return std::unexpected(r.error());
  }

  s.id = support::Uuid::v4();
  if (conversation_is_stored) s.conversation_id = request.conversation_id;
  if (turn_is_stored) s.turn_id = request.turn_id;
  s.query_text = request.query;
  s.query_hash = query_hash(request.query);
  s.top_k = request.top_k;
  s.threshold = request.min_score;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  s.total_latency_ms =
      saturate_latency(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (auto r = store_session_row(*pool_, s); !r) co_return std::unexpected(r.error());

  if (auto conn = pool_->get_connection()) {
    if (auto window = store::list_context_window(conn->db(), request.conversation_id))
      outcome.context_window = std::move(*window);
  }
  co_return outcome;
}

void SyncCoordinator::upsert_context_window_entry(const support::Uuid& conversation_id,
                                                  const std::vector<std::pair<std::string, double>>& chunks,
                                                  std::uint32_t turn, std::uint32_t span) const {
  const std::int32_t at = as_i32(turn);
  const std::uint64_t until = static_cast<std::uint64_t>(turn) + span;
  const std::int32_t sticky_until = until > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                        ? std::numeric_limits<std::int32_t>::max()
                                        : static_cast<std::int32_t>(until);
  for (const auto& [chunk_id, score] : chunks) {
    auto conn = pool_->get_connection();
    if (!conn) continue;
    const auto now = support::now_utc();
    auto found = store::get_context_window_entry(conn->db(), conversation_id, chunk_id);
    if (found) {
      count_inclusion(*found, at, now);
      if (!store::insert_context_window_entry(conn->db(), *found)) continue;
    } else if (found.error().kind() == store::StoreError::Kind::NotFound) {
      const auto e = new_entry(conversation_id, chunk_id, std::nullopt, at, score, now);
      auto inserted = store::add_context_window_entry(conn->db(), e);
      if (!inserted) continue;
    } else {
      continue;
    }
    (void)store::make_context_window_sticky(conn->db(), conversation_id, chunk_id, sticky_until);
  }
}

Task<std::expected<void, SyncError>> SyncCoordinator::ensure_service() const {
  auto up = co_await ensure_running(app_, sidecar_);
  if (!up) co_return std::unexpected(SyncError::tessel_unavailable(up.error()));
  co_return std::expected<void, SyncError>{};
}

Task<std::vector<std::expected<void, SyncError>>> SyncCoordinator::send_calibration_feedback(
    std::string query, std::vector<FeedbackPair> pairs, float learning_rate) const {
  std::vector<std::expected<void, SyncError>> results;
  if (pairs.empty()) co_return results;
  if (auto up = co_await ensure_service(); !up) {
    results.assign(pairs.size(), std::unexpected(up.error()));
    co_return results;
  }
  const auto send = [this, &query, learning_rate](const FeedbackPair& pair) -> std::expected<void, SyncError> {
    CalibrateRequest body;
    body.feedback.push_back(CalibrationFeedback{query, pair.positive, true, std::nullopt, std::nullopt});
    body.feedback.push_back(CalibrationFeedback{query, pair.negative, false, std::nullopt, std::nullopt});
    body.learning_rate = learning_rate;
    body.iterations = 10;
    auto reply = client_->calibrate(body);
    if (!reply) return std::unexpected(SyncError::tessel_unavailable(reply.error().display()));
    return {};
  };
  // Each request blocks its thread until the service answers: all but the
  // first get a thread of their own, started in order; a thread that cannot
  // be had sends its pair here, after the others.
  std::vector<std::optional<std::future<std::expected<void, SyncError>>>> others(pairs.size());
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    try {
      others[i] = std::async(std::launch::async, send, std::cref(pairs[i]));
    } catch (const std::system_error&) {
    }
  }
  results.push_back(send(pairs.front()));
  for (std::size_t i = 1; i < pairs.size(); ++i) results.push_back(others[i] ? others[i]->get() : send(pairs[i]));
  co_return results;
}

}  // namespace kestrin
