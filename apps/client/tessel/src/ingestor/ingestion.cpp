#include "tessel/ingestion.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <shared_mutex>
#include <unordered_set>

#include "support/crypto.hpp"
#include "support/json/writer.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/indexing.hpp"
#include "tessel/log.hpp"
#include "tessel/metadata.hpp"

namespace tessel {

namespace {

using Clock = std::chrono::steady_clock;

IngestOutcome skipped(std::optional<std::string> id, std::string message) {
  IngestOutcome out;
  out.status = IngestStatus::Skipped;
  out.tessel_doc_id = std::move(id);
  out.message = std::move(message);
  return out;
}

EngineError lock_failure(std::string_view what, const std::string& reason) {
  return EngineError::validation(fmt::format("Failed to acquire {}: {}", what, reason));
}

// Lines of a text: split at "\n", a "\r" before it dropped, white space
// trimmed at both ends.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(support::unicode::trim(line));
    begin = end + 1;
  }
  return out;
}

}  // namespace

std::string_view ingest_status_text(IngestStatus status) noexcept {
  switch (status) {
    case IngestStatus::Created: return "created";
    case IngestStatus::Updated: return "updated";
    case IngestStatus::Skipped: return "skipped";
    case IngestStatus::Error: return "error";
  }
  return "error";
}

// ---- dedupe cache -----------------------------------------------------------

DedupeCache::DedupeCache(std::size_t capacity, std::chrono::seconds ttl, Clock clock)
    : capacity_(capacity), ttl_(ttl), clock_(std::move(clock)) {}

std::optional<DedupeCache::Entry> DedupeCache::get(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(path);
  if (found == slots_.end()) return std::nullopt;
  if (clock_() - found->second.written >= ttl_) {
    order_.erase(found->second.order);
    slots_.erase(found);
    return std::nullopt;
  }
  return found->second.entry;
}

void DedupeCache::put(const std::string& path, Entry entry) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(path);
  if (found != slots_.end()) {
    order_.erase(found->second.order);
    slots_.erase(found);
  }
  order_.push_back(path);
  slots_.emplace(path, Slot{std::move(entry), clock_(), std::prev(order_.end())});
  while (slots_.size() > capacity_) {
    slots_.erase(order_.front());
    order_.pop_front();
  }
}

void DedupeCache::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(path);
  if (found == slots_.end()) return;
  order_.erase(found->second.order);
  slots_.erase(found);
}

void DedupeCache::invalidate_all() {
  std::lock_guard lock(mutex_);
  slots_.clear();
  order_.clear();
}

std::size_t DedupeCache::size() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

// ---- engine -----------------------------------------------------------------

namespace {

// Chunks stored in the episodic index: its vectors, and the rows whose
// vectors are still to be made again from their texts; absent when the
// engine cannot be read.
std::optional<std::size_t> episodic_chunks(const SharedEngine& shared) {
  auto guard = shared->read();
  if (!guard || !**guard) return std::nullopt;
  auto index = (***guard).episodic_index.read();
  if (!index || !**index) return std::nullopt;
  DiskManager& m = ***index;
  const auto store = m.store.load();
  std::shared_lock rows(m.write_lock);
  return (store ? store->count() : 0) + m.vectors_missing;
}

}  // namespace

IngestionEngine::IngestionEngine(SharedEngine client, std::shared_ptr<ContentDb> db, DedupeCache::Clock clock)
    : tessel_client(std::move(client)),
      content_db(std::move(db)),
      dedupe_cache(kDedupeCapacity, kDedupeTtl, std::move(clock)) {
  if (episodic_chunks(tessel_client) != std::size_t{0}) return;
  auto live = content_db->has_live_chunks();
  if (!live || !*live) return;
  auto cleared = content_db->clear_content_db();
  support::log::writef(channel::ingest, "The episodic index is empty: content.db cleared to match{}{}",
                       cleared ? "" : ", failed: ", cleared ? std::string() : cleared.error().display());
}

std::unique_lock<std::shared_mutex> IngestionEngine::pause() {
  return std::unique_lock(pause_mutex_);
}
std::shared_lock<std::shared_mutex> IngestionEngine::running() {
  return std::shared_lock(pause_mutex_);
}

// ---- pieces -----------------------------------------------------------------

bool is_conversation_source(const IngestPayload& p) {
  if (p.append_mode.value_or(false)) return true;
  for (const char* s : {"ocr", "ocr-capture", "slack", "teams", "discord"}) {
    if (p.source == s) return true;
  }
  for (const char* segment : {"/conversation/", "/chat/", "/messages/", "/archives/"}) {
    if (p.url.find(segment) != std::string::npos) return true;
  }
  return false;
}

std::string content_chunk_metadata(const IngestPayload& p, std::string_view doc_id, const ContentChunk& chunk) {
  std::string out;
  support::json::Writer w(out);
  auto optional = [&](const std::optional<std::string>& v) {
    if (v) w.string(*v);
    else w.null();
  };
  w.begin_object();
  w.key("app_name");
  optional(p.app_name);
  w.key("chunk_idx");
  w.u64(chunk.chunk_index);
  w.key("source");
  w.string(p.source);
  w.key("tessel_doc_id");
  w.string(doc_id);
  w.key("title");
  optional(p.title);
  w.key("total_chunks");
  w.u64(chunk.total_chunks);
  w.key("url");
  w.string(p.url);
  w.end_object();
  return out;
}

std::string new_conversation_text(std::string_view existing, std::string_view new_content) {
  std::unordered_set<std::string_view> known_lines;
  for (const auto line : trimmed_lines(existing)) {
    if (line.size() >= 11) known_lines.insert(line);
  }
  std::unordered_set<std::string_view> known_words;
  for (const auto word : split_unicode_whitespace(existing)) known_words.insert(word);
  std::string out;
  bool first = true;
  for (const auto line : trimmed_lines(new_content)) {
    if (line.size() < 10 || known_lines.contains(line)) continue;
    const auto words = split_unicode_whitespace(line);
    std::size_t known = 0;
    for (const auto word : words) known += known_words.contains(word) ? 1 : 0;
    if (!words.empty() && static_cast<double>(known) / static_cast<double>(words.size()) >= 0.8) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

Result<std::size_t> remove_document_vectors(const TesselClient& engine, std::string_view tessel_doc_id) {
  auto guard = engine.episodic_index.write();
  if (!guard) return std::unexpected(lock_failure("episodic index write lock", guard.error()));
  const auto& manager = **guard;
  if (!manager) return std::size_t{0};
  return delete_by_metadata_field(*manager, "tessel_doc_id", tessel_doc_id);
}

Result<std::size_t> store_content_vectors(IngestionEngine& engine, std::string_view tessel_doc_id,
                                          const IngestPayload& payload, const std::vector<ContentChunk>& chunks) {
  if (chunks.empty()) return std::size_t{0};
  std::vector<std::string> texts;
  std::vector<std::string> metas;
  for (const auto& chunk : chunks) {
    texts.push_back(chunk.text);
    metas.push_back(content_chunk_metadata(payload, tessel_doc_id, chunk));
  }
  Result<void> added;
  {
    auto guard = engine.tessel_client->read();
    if (!guard) {
      added = std::unexpected(lock_failure("read lock", guard.error()));
    } else {
      added = add_to_index(***guard, texts, metas, std::nullopt, "episodic");
    }
  }
  if (!added) {
    support::log::writef(channel::ingest, "ERROR: Vector storage failed: {}", added.error().display());
    return std::unexpected(added.error());
  }
  support::log::writef(channel::ingest, "Vector storage succeeded: {} vectors stored", chunks.size());
  return chunks.size();
}

namespace {

std::vector<std::pair<std::int32_t, std::string>> indexed(const std::vector<ContentChunk>& chunks) {
  std::vector<std::pair<std::int32_t, std::string>> out;
  for (const auto& c : chunks) out.emplace_back(static_cast<std::int32_t>(c.chunk_index), c.text);
  return out;
}

// While a document's rows and vectors are being changed its stored hash is
// the empty text: should the process stop half way, no later capture can be
// answered "unchanged" from rows whose vectors never arrived (a document is
// then replaced whole, a conversation's vectors rebuilt from its rows).
constexpr std::string_view kPendingHash = "";

Result<void> mark_pending(IngestionEngine& engine, const std::string& path, const std::string& doc_id) {
  engine.dedupe_cache.remove(path);
  return engine.content_db->update_content_hash(doc_id, kPendingHash);
}

// After a replace failed past the removal of the old vectors: nothing stored
// may answer "unchanged" for this path any more, so the next capture of it
// stores its content again whatever that content is.
void forget_document(IngestionEngine& engine, const std::string& path, const std::string& doc_id) {
  engine.dedupe_cache.remove(path);
  (void)engine.content_db->soft_delete_content_chunks(doc_id);
  (void)engine.content_db->update_content_hash(doc_id, kPendingHash);
}

// A conversation left pending: its live rows are what was meant to be
// stored, so its vectors are withdrawn and made again from them.
Result<void> repair_conversation(IngestionEngine& engine, const IngestPayload& payload, const std::string& doc_id,
                                 const std::vector<std::string>& texts) {
  {
    auto guard = engine.tessel_client->read();
    if (!guard) return std::unexpected(lock_failure("read lock", guard.error()));
    if (auto removed = remove_document_vectors(***guard, doc_id); !removed) return std::unexpected(removed.error());
  }
  std::vector<ContentChunk> chunks;
  for (const auto& text : texts) {
    if (!text.empty()) chunks.push_back(ContentChunk{text, chunks.size(), 0});
  }
  for (auto& c : chunks) c.total_chunks = chunks.size();
  if (auto stored = store_content_vectors(engine, doc_id, payload, chunks); !stored) {
    return std::unexpected(stored.error());
  }
  support::log::writef(channel::ingest, "Rebuilt {} vectors of an interrupted conversation update", chunks.size());
  return {};
}

Result<IngestOutcome> document_path(IngestionEngine& engine, const IngestPayload& payload, const std::string& path,
                                    const std::string& hash) {
  if (auto hit = engine.dedupe_cache.get(path)) {
    if (hit->hash == hash) return skipped(hit->tessel_doc_id, "Content unchanged");
    return reingest_content(engine, payload, path, hash, hit->tessel_doc_id);
  }
  auto row = engine.content_db->find_content_source(path);
  if (!row) return std::unexpected(row.error());
  if (!*row) return store_content_source(engine, payload, path, hash);
  const ContentSourceRow& source = **row;
  if (source.content_hash == hash) {
    engine.dedupe_cache.put(path, {hash, source.tessel_doc_id});
    return skipped(source.tessel_doc_id, "Content unchanged");
  }
  return reingest_content(engine, payload, path, hash, source.tessel_doc_id);
}

Result<IngestOutcome> conversation_path(IngestionEngine& engine, const IngestPayload& payload, const std::string& path,
                                        const std::string& hash) {
  auto row = engine.content_db->find_content_source(path);
  if (!row) return std::unexpected(row.error());
  if (!*row) return store_content_source(engine, payload, path, hash);
  const ContentSourceRow source = **row;
  const std::string& id = source.tessel_doc_id;
  if (source.content_hash == hash) {
    engine.dedupe_cache.put(path, {hash, id});
    return skipped(id, "Content unchanged");
  }
  auto stored_texts = engine.content_db->read_live_chunk_texts(id);
  if (!stored_texts) return std::unexpected(stored_texts.error());
  const bool pending = source.content_hash == kPendingHash;
  if (pending) {
    if (auto repaired = repair_conversation(engine, payload, id, *stored_texts); !repaired) {
      return std::unexpected(repaired.error());
    }
  }
  std::string existing;
  for (std::size_t i = 0; i < stored_texts->size(); ++i) {
    if (i > 0) existing += "\n\n";
    existing += (*stored_texts)[i];
  }
  const std::string new_text = new_conversation_text(existing, payload.content);
  if (new_text.size() < 50) {
    // A repaired conversation holds what this capture holds but for a few
    // lines: its hash may be written.
    if (pending) (void)engine.content_db->update_content_hash(id, hash);
    return skipped(id, "New content too small");
  }

  const auto chunks = chunk_words(engine.chunk_size, engine.chunk_stride, new_text);
  auto base = engine.content_db->count_live_chunks(id);
  if (!base) return std::unexpected(base.error());
  std::vector<std::string> texts;
  for (const auto& c : chunks) texts.push_back(c.text);
  if (!pending) {
    if (auto marked = mark_pending(engine, path, id); !marked) return std::unexpected(marked.error());
  }
  // Undo of the append: its rows go and the previous hash comes back, so the
  // same lines are offered again by the next capture.
  auto undo = [&] {
    (void)engine.content_db->truncate_content_chunks(id, *base);
    (void)engine.content_db->update_content_hash(id, source.content_hash);
  };
  if (auto appended = engine.content_db->append_content_chunks(id, texts, *base); !appended) {
    undo();
    return std::unexpected(appended.error());
  }
  auto stored = store_content_vectors(engine, id, payload, chunks);
  if (!stored) {
    undo();
    return std::unexpected(stored.error());
  }
  // Rows and vectors are in: the hash is the last write.
  if (auto updated = engine.content_db->update_content_hash(id, hash); !updated)
    return std::unexpected(updated.error());
  engine.dedupe_cache.put(path, {hash, id});
  IngestOutcome out;
  out.status = IngestStatus::Updated;
  out.tessel_doc_id = id;
  out.chunk_count = chunks.size();
  out.vectors_created = *stored;
  return out;
}

}  // namespace

Result<IngestOutcome> store_content_source(IngestionEngine& engine, const IngestPayload& payload,
                                           const std::string& source_path, const std::string& content_hash) {
  const auto chunks = chunk_words(engine.chunk_size, engine.chunk_stride, payload.content);
  if (chunks.empty()) return skipped(std::nullopt, "Content too short to index");
  const std::string id = support::Uuid::v4().to_string();
  NewContentSource row;
  row.source_type = payload.source;
  row.source_path = source_path;
  row.content_hash = std::string(kPendingHash);
  row.tessel_doc_id = id;
  row.chunk_count = static_cast<std::int32_t>(chunks.size());
  row.title = payload.title;
  row.author = payload.author;
  row.app_name = payload.app_name;
  row.bundle_id = payload.bundle_id;
  if (auto inserted = engine.content_db->insert_content_source(row); !inserted) {
    return std::unexpected(inserted.error());
  }
  // Without its chunks or vectors the source row must go too: left in place,
  // its hash would answer "unchanged" and the content would never be stored.
  auto undo = [&] {
    if (engine.content_db->delete_content_chunks(id)) (void)engine.content_db->delete_content_source(id);
  };
  if (auto written = engine.content_db->insert_content_chunks(id, indexed(chunks), row.chunk_count); !written) {
    undo();
    return std::unexpected(written.error());
  }
  auto stored = store_content_vectors(engine, id, payload, chunks);
  if (!stored) {
    undo();
    return std::unexpected(stored.error());
  }
  // Left pending, the next capture of the path stores it again.
  if (auto hashed = engine.content_db->update_content_hash(id, content_hash); !hashed) {
    return std::unexpected(hashed.error());
  }
  engine.dedupe_cache.put(source_path, {content_hash, id});
  IngestOutcome out;
  out.status = IngestStatus::Created;
  out.tessel_doc_id = id;
  out.chunk_count = chunks.size();
  out.vectors_created = *stored;
  return out;
}

Result<IngestOutcome> reingest_content(IngestionEngine& engine, const IngestPayload& payload,
                                       const std::string& source_path, const std::string& content_hash,
                                       const std::string& tessel_doc_id) {
  if (auto marked = mark_pending(engine, source_path, tessel_doc_id); !marked) {
    return std::unexpected(marked.error());
  }
  // A failed removal is reported: answering "updated" would leave the old
  // version retrievable beside the new one.
  std::size_t removed = 0;
  {
    auto guard = engine.tessel_client->read();
    if (!guard) return std::unexpected(lock_failure("read lock", guard.error()));
    auto count = remove_document_vectors(***guard, tessel_doc_id);
    if (!count) return std::unexpected(count.error());
    removed = *count;
  }
  auto fail = [&](const EngineError& error) -> Result<IngestOutcome> {
    forget_document(engine, source_path, tessel_doc_id);
    return std::unexpected(error);
  };
  if (auto marked = engine.content_db->soft_delete_content_chunks(tessel_doc_id); !marked) return fail(marked.error());
  const auto chunks = chunk_words(engine.chunk_size, engine.chunk_stride, payload.content);
  const auto n = static_cast<std::int32_t>(chunks.size());
  if (auto written = engine.content_db->insert_content_chunks(tessel_doc_id, indexed(chunks), n); !written) {
    return fail(written.error());
  }
  auto stored = store_content_vectors(engine, tessel_doc_id, payload, chunks);
  if (!stored) return fail(stored.error());
  if (auto updated = engine.content_db->update_content_hash(tessel_doc_id, content_hash); !updated) {
    return std::unexpected(updated.error());
  }
  engine.dedupe_cache.put(source_path, {content_hash, tessel_doc_id});
  IngestOutcome out;
  out.status = IngestStatus::Updated;
  out.tessel_doc_id = tessel_doc_id;
  out.chunk_count = chunks.size();
  out.vectors_created = *stored;
  out.vectors_deleted = removed;
  return out;
}

Result<IngestOutcome> ingest_captured_content(IngestionEngine& engine, const IngestPayload& payload) {
  const auto start = Clock::now();
  const bool conversation = is_conversation_source(payload);
  const std::string hash = support::sha256_hex(std::string_view(payload.content));
  const std::string path = normalize_source_path(payload.source, payload.url);
  const auto serial = engine.paths.lock(path);
  const auto running = engine.running();
  auto out = conversation ? conversation_path(engine, payload, path, hash) : document_path(engine, payload, path, hash);
  if (out) {
    const auto elapsed = Clock::now() - start;
    out->latency_ms = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(elapsed).count();
  }
  return out;
}

Result<void> clear_content_db(IngestionEngine& engine, const std::unique_lock<std::shared_mutex>& paused) {
  if (!paused.owns_lock()) return std::unexpected(EngineError::validation("Captures are not paused"));
  auto cleared = engine.content_db->clear_content_db();
  if (cleared) engine.dedupe_cache.invalidate_all();
  return cleared;
}

Result<void> clear_content_db(IngestionEngine& engine) {
  const auto paused = engine.pause();
  return clear_content_db(engine, paused);
}

}  // namespace tessel
