// Captured content entering the engine: each capture is classified as a
// conversation (grows; new lines are appended) or a document (replaced whole
// when it changes), recognised by its normalised source path, deduplicated by
// its SHA-256 against a cache and content.db, cut into word windows and
// stored in the episodic index.
//
// Captures of one source path run one at a time (every capture arrives twice
// by design). Lock order: the path's lock, then the engine's pause lock
// (shared), then the engine's read lock, then an index lock; the content
// database's mutex is never held with the last two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/content_db.hpp"
#include "tessel/engine.hpp"
#include "tessel/error.hpp"
#include "tessel/keyed_locks.hpp"
#include "tessel/source_path.hpp"
#include "wire/retrieval.hpp"

namespace tessel {

// What a capture brings: the body of the service's content route.
using IngestPayload = wire::IngestPayload;

enum class IngestStatus : std::uint8_t { Created, Updated, Skipped, Error };
// "created", "updated", "skipped", "error".
std::string_view ingest_status_text(IngestStatus status) noexcept;

struct IngestOutcome {
  IngestStatus status = IngestStatus::Skipped;
  std::optional<std::string> tessel_doc_id;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> vectors_created;
  std::optional<std::uint64_t> vectors_deleted;
  std::optional<std::string> message;
  double latency_ms = 0.0;
};

// Path -> (content hash, document id) last stored: at most `capacity`
// entries (the oldest written goes first), each living `ttl` from its last
// write; a hit does not prolong it.
class DedupeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Entry {
    std::string hash;
    std::string tessel_doc_id;
  };

  DedupeCache(std::size_t capacity, std::chrono::seconds ttl, Clock clock = std::chrono::steady_clock::now);

  std::optional<Entry> get(const std::string& path);
  void put(const std::string& path, Entry entry);
  void remove(const std::string& path);
  void invalidate_all();
  std::size_t size();

 private:
  struct Slot {
    Entry entry;
    std::chrono::steady_clock::time_point written;
    std::list<std::string>::iterator order;
  };
  std::size_t capacity_;
  std::chrono::seconds ttl_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> order_;  // front: written longest ago
};

class IngestionEngine {
 public:
  // When the episodic index holds no chunk at all while content.db still
  // holds live chunks (a clearing of the two stopped between them),
  // content.db is cleared too: left alone, its hashes would answer
  // "unchanged" for content that is no longer indexed. Chunk rows whose
  // vectors were lost still count as held: their texts are never dropped for
  // an empty vector file.
  IngestionEngine(SharedEngine tessel_client, std::shared_ptr<ContentDb> content_db,
                  DedupeCache::Clock clock = std::chrono::steady_clock::now);

  SharedEngine tessel_client;
  std::shared_ptr<ContentDb> content_db;
  DedupeCache dedupe_cache;
  std::size_t chunk_size = 256;
  std::size_t chunk_stride = 192;

  // Captures of one source path run one at a time.
  KeyedLocks paths;

  // Waits for the captures under way and keeps new ones from starting while
  // the lock is held: a clearing of the stored content runs under it, so no
  // capture is half on each side of it.
  [[nodiscard]] std::unique_lock<std::shared_mutex> pause();
  // Held shared by every capture for its whole run.
  [[nodiscard]] std::shared_lock<std::shared_mutex> running();

 private:
  std::shared_mutex pause_mutex_;
};

inline constexpr std::size_t kDedupeCapacity = 10'000;
inline constexpr std::chrono::seconds kDedupeTtl{86'400};

Result<IngestOutcome> ingest_captured_content(IngestionEngine& engine, const IngestPayload& payload);

// Empties content.db; on success every cache entry goes at once, on failure
// the cache stays as it was. Captures are paused meanwhile; the second form
// is for a caller that paused them itself (to clear the episodic index in
// the same pause).
Result<void> clear_content_db(IngestionEngine& engine);
Result<void> clear_content_db(IngestionEngine& engine, const std::unique_lock<std::shared_mutex>& paused);

// True for a conversation source: append_mode, one of the chat sources, or a
// url with a conversation segment.
bool is_conversation_source(const IngestPayload& payload);

// The seven-key chunk metadata, keys in byte order, compact.
std::string content_chunk_metadata(const IngestPayload& payload, std::string_view tessel_doc_id,
                                   const ContentChunk& chunk);

// The lines of `new_content` worth appending to a conversation whose stored
// text is `existing`, joined with "\n".
std::string new_conversation_text(std::string_view existing, std::string_view new_content);

Result<IngestOutcome> store_content_source(IngestionEngine& engine, const IngestPayload& payload,
                                           const std::string& source_path, const std::string& content_hash);
Result<IngestOutcome> reingest_content(IngestionEngine& engine, const IngestPayload& payload,
                                       const std::string& source_path, const std::string& content_hash,
                                       const std::string& tessel_doc_id);
Result<std::size_t> store_content_vectors(IngestionEngine& engine, std::string_view tessel_doc_id,
                                          const IngestPayload& payload, const std::vector<ContentChunk>& chunks);

// Marks every episodic row of one captured document deleted (its text
// emptied); returns how many. The caller holds the engine's read lock.
Result<std::size_t> remove_document_vectors(const TesselClient& engine, std::string_view tessel_doc_id);

}  // namespace tessel
