#pragma once
// The context manager's bridge to the outside of the process: the local
// retrieval service (through the shared client and the service host's state)
// and the context tables of the local store (through the shared pool).
//
// Its operations block their thread on the store and on the service: call
// them from a command body (the runtime's blocking pool), never from a
// runtime worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/asio.hpp"
#include "kestrin/tessel_sidecar/client.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"
#include "store/db/context_window_repo.hpp"
#include "store/db/pool.hpp"
#include "store/db/retrieval_repo.hpp"
#include "support/uuid.hpp"

namespace kestrin {

struct SyncError {
  enum class Kind {
    TesselUnavailable,
    SidecarStartFailed,
    SidecarConnectionFailed,
    ChunkNotFound,
    IngestionFailed,
    QueryTimeout,
    Database,
    SourceNotFound,
    InvalidSourceState,
    ConstraintViolation,
    Serialization,
    SidecarClient,
    Cancelled,
    Internal,
  };
  Kind kind = Kind::Internal;
  // The payload text: the message, the chunk id, the reason, or the
  // expected state.
  std::string text;
  // IngestionFailed, SourceNotFound.
  support::Uuid source_id;
  // InvalidSourceState.
  std::string actual;
  // QueryTimeout.
  std::uint64_t timeout_ms = 0;

  static SyncError tessel_unavailable(std::string text) { return {Kind::TesselUnavailable, std::move(text)}; }
  static SyncError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  // "tessel sidecar unavailable: …", "Query timeout after 8000ms", …
  [[nodiscard]] std::string display() const;
  // The kind's name and its payload: "TesselUnavailable(\"…\")",
  // "QueryTimeout { timeout_ms: 8000 }".
  [[nodiscard]] std::string debug() const;
};

enum class SourceSystem { Tessel, WebSearch, McpTool, UserProvided };
std::string_view to_string(SourceSystem system);

// The kind of content a retrieved chunk came from, in the store's order.
enum class ContentSourceType { File, Directive, Url, Clipboard, Conversation, Attachment };
std::string_view to_string(ContentSourceType kind);
// "file", "directive", …; any other text: "Invalid source type: {}".
std::expected<ContentSourceType, std::string> parse_content_source_type(std::string_view text);

struct RetrievalRequest {
  support::Uuid conversation_id;
  support::Uuid turn_id;
  std::string query;
  std::uint32_t top_k = 10;
  std::optional<double> min_score;
  std::optional<std::uint32_t> max_tokens;
  // The conversation's turn number for its context-window columns; none:
  // counted from the stored turns.
  std::optional<std::uint32_t> turn_number;
};

struct RetrievedChunk {
  std::string chunk_id;  // "{source}:{index}"
  std::string content;
  std::optional<std::string> app_name;
  std::optional<std::string> source;
  double score = 0;
  std::uint32_t token_count = 0;
  std::optional<support::Uuid> source_id;
  SourceSystem source_system = SourceSystem::Tessel;
  std::optional<ContentSourceType> source_type;
};

using RetrievalSessionRecord = store::RetrievalSession;

struct RetrievalOutcome {
  RetrievalSessionRecord session;
  std::vector<RetrievedChunk> chunks;
  std::vector<store::ContextWindowEntry> context_window;
};

// SHA-256 (lower-case hex) of the query trimmed, lower-cased and with its
// white-space runs made single blanks.
std::string query_hash(std::string_view query);

// A reply's latency in whole milliseconds, saturated to 32 bits; not a
// number gives 0.
std::int32_t saturate_latency(double latency_ms);

class SyncCoordinator {
 public:
  static constexpr std::string_view state_name = "SyncCoordinator";
  // How long a retrieval waits for a start of the service under way.
  static constexpr std::chrono::milliseconds kStartWait{4000};

  SyncCoordinator(AppHandle app, std::shared_ptr<store::DatabasePool> pool, std::shared_ptr<TesselSidecarClient> client,
                  std::shared_ptr<TesselSidecarState> sidecar_state)
      : app_(std::move(app)), pool_(std::move(pool)), client_(std::move(client)), sidecar_(std::move(sidecar_state)) {}

  [[nodiscard]] const AppHandle& app() const { return app_; }
  [[nodiscard]] const std::shared_ptr<store::DatabasePool>& pool() const { return pool_; }
  [[nodiscard]] const TesselSidecarClient& client() const { return *client_; }
  [[nodiscard]] const std::shared_ptr<TesselSidecarState>& sidecar_state() const { return sidecar_; }

  // Queries the service (never starting it: a start under way is waited for
  // up to kStartWait), keeps the hits that fit the request's token budget
  // and records the retrieval in the store.
  Task<std::expected<RetrievalOutcome, SyncError>> retrieve_from_sidecar(RetrievalRequest request) const;

  // Records each (chunk id, score) in the conversation's context window at
  // `turn` and makes it sticky until turn + span. A chunk that fails is
  // passed over.
  void upsert_context_window_entry(const support::Uuid& conversation_id,
                                   const std::vector<std::pair<std::string, double>>& chunks, std::uint32_t turn,
                                   std::uint32_t span) const;

  // A positive and a negative text, both judged against one query.
  struct FeedbackPair {
    std::string positive;
    std::string negative;
  };

  // Starts the service when it is down, then sends one calibration request
  // per pair. The requests go out together, started in the order given, so
  // the caller waits for the slowest of them rather than for their sum. One
  // result per pair, in the pairs' order.
  Task<std::vector<std::expected<void, SyncError>>> send_calibration_feedback(std::string query,
                                                                              std::vector<FeedbackPair> pairs,
                                                                              float learning_rate) const;

  // Makes sure the service runs (starting it when it is down).
  Task<std::expected<void, SyncError>> ensure_service() const;

 private:
  AppHandle app_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::shared_ptr<TesselSidecarClient> client_;
  std::shared_ptr<TesselSidecarState> sidecar_;
};

}  // namespace kestrin
