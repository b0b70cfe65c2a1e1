#include "tessel/maintenance.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "database/statements.hpp"
#include "io/files.hpp"
#include "support/json/record.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "tessel/bm25_stats.hpp"
#include "tessel/directive.hpp"
#include "tessel/indexing.hpp"
#include "tessel/inverted_index.hpp"
#include "tessel/keyed_locks.hpp"
#include "tessel/metadata.hpp"
#include "tessel/source_path.hpp"

namespace tessel {

namespace sq = support::sqlite;

namespace {

EngineError lock_failure(std::string_view what, const std::string& reason) {
  return EngineError::validation(fmt::format("Failed to acquire {}: {}", what, reason));
}

// The value at `path` of a meta text, never handing text that is not JSON
// to json_extract (which would fail the whole statement).
std::string json_at(std::string_view path) {
  return fmt::format("(CASE WHEN json_valid(meta) THEN json_extract(meta, '{}') END)", path);
}

std::int64_t now_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? secs : 0;
}

bool is_continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

std::size_t char_start(std::string_view s, std::size_t i, std::size_t floor) {
  while (i > floor && is_continuation(s, i)) --i;
  return i;
}

}  // namespace

// ---- statistics ---------------------------------------------------------------

DirectiveCacheStats directive_cache_stats(const DirectiveCache& cache) {
  DirectiveCacheStats out;
  out.max_size = cache.max_size();
  out.ttl_seconds = cache.ttl_seconds();
  const DirectiveCacheCounters c = cache.counters();
  out.entries = c.entries;
  out.hits = c.hits;
  out.misses = c.misses;
  out.evictions = c.evictions;
  out.expirations = c.expirations;
  out.lookups = c.hits + c.misses;
  out.hit_rate = out.lookups == 0 ? 0.0 : static_cast<double>(c.hits) / static_cast<double>(out.lookups);
  return out;
}

namespace {

using StatsMap = std::map<std::string, std::string>;

// A read guard of an index: waited for, or (`wait` false) taken only when it
// is free at once; none when it was not.
std::optional<std::expected<IndexLock::ReadGuard, std::string>> read_index(const IndexLock& lock, bool wait) {
  if (wait) return lock.read();
  return lock.try_read();
}

// The size in megabytes with the two decimals the statistics map shows.
double two_decimals(double mb) {
  const std::string text = fmt::format("{:.2f}", mb);
  return std::strtod(text.c_str(), nullptr);
}

// The summaries of both indices, read under their locks one after the
// other; none when `wait` is false and an index was not free at once. Only
// counters and file sizes: no database is opened, so a status request costs
// the same at any size of the index and under any load of captures.
Result<std::optional<IndexStats>> summarize(const TesselClient& engine, bool wait) {
  IndexStats out;
  for (const auto& [lock, summary, label] :
       {std::tuple{&engine.episodic_index, &out.episodic, "episodic index read lock"},
        std::tuple{&engine.directives_index, &out.directives, "directives index read lock"}}) {
    auto taken = read_index(*lock, wait);
    if (!taken) return std::nullopt;
    if (!*taken) return std::unexpected(lock_failure(label, taken->error()));
    if (!***taken) continue;
    auto size = index_disk_size(****taken);
    if (!size) return std::unexpected(size.error());
    *summary = {size->vector_count, two_decimals(size->total_mb)};
  }
  out.hyper_dim = engine.config.hyper_dim;
  out.input_dim = engine.config.input_dim;
  out.sparsity = engine.config.sparsity;
  out.bicameral_mode = engine.bicameral_mode;
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> collect_stats(const TesselClient& engine) {
  auto summaries = summarize(engine, true);
  if (!summaries) return std::unexpected(summaries.error());
  const IndexStats& stats = **summaries;
  StatsMap out;
  out["episodic_chunk_count"] = fmt::format("{}", stats.episodic.chunk_count);
  out["episodic_size_mb"] = fmt::format("{:.2f}", stats.episodic.size_mb);
  out["directives_chunk_count"] = fmt::format("{}", stats.directives.chunk_count);
  out["directives_size_mb"] = fmt::format("{:.2f}", stats.directives.size_mb);
  std::shared_ptr<DirectiveCache> cache;
  {
    auto directives = engine.directives_index.read();
    if (!directives) return std::unexpected(lock_failure("directives index read lock", directives.error()));
    if (**directives) cache = (**directives)->cache.load();
  }
  if (cache) {
    const auto cached = directive_cache_stats(*cache);
    out["cache_size"] = fmt::format("{}", cached.entries);
    out["cache_hits"] = fmt::format("{}", cached.hits);
    out["cache_misses"] = fmt::format("{}", cached.misses);
    out["cache_hit_rate"] = fmt::format("{:.2f}", cached.hit_rate);
  }
  out["hyper_dim"] = fmt::format("{}", engine.config.hyper_dim);
  out["input_dim"] = fmt::format("{}", engine.config.input_dim);
  out["bicameral_mode"] = engine.bicameral_mode ? "true" : "false";
  if (engine.bm25) {
    if (auto bm25 = bm25_stats(*engine.bm25)) out.insert(bm25->begin(), bm25->end());
  }
  return out;
}

Result<IndexStats> index_stats(const SharedEngine& engine) {
  auto guard = engine->read();
  if (!guard) return std::unexpected(lock_failure("read lock", guard.error()));
  auto stats = summarize(***guard, true);
  if (!stats) return std::unexpected(stats.error());
  return **stats;
}

Result<std::optional<IndexStats>> index_stats_if_free(const SharedEngine& engine) {
  auto guard = engine->try_read();
  if (!guard) return std::nullopt;
  if (!*guard) return std::unexpected(lock_failure("read lock", guard->error()));
  return summarize(****guard, false);
}

Result<void> warm_up_model(const Embedder& embedder) {
  const std::string texts[1] = {"warm up"};
  auto tokens = embed_texts(embedder, texts);
  if (!tokens) return std::unexpected(tokens.error());
  return {};
}

std::vector<std::shared_ptr<DiskManager>> open_indices(const TesselClient& engine) {
  std::vector<std::shared_ptr<DiskManager>> open;
  for (const IndexLock* lock : {&engine.episodic_index, &engine.directives_index}) {
    auto index = lock->read();
    if (index && **index) open.push_back(**index);
  }
  return open;
}

Result<std::size_t> count_live_rows(std::span<const std::shared_ptr<DiskManager>> indices) {
  std::size_t rows = 0;
  for (const auto& index : indices) {
    auto counted = get_chunk_count(*index);
    if (!counted) return std::unexpected(counted.error());
    rows += *counted;
  }
  return rows;
}

std::size_t read_ahead_postings(std::span<const std::shared_ptr<DiskManager>> indices) {
  std::size_t touched = 0;
  for (const auto& index : indices) {
    if (auto inverted = index->inverted.load()) touched += read_ahead(*inverted);
  }
  return touched;
}

// ---- listing --------------------------------------------------------------------

Result<std::vector<DirectiveSummary>> list_directive_docs(const TesselClient& engine) {
  auto guard = engine.directives_index.read();
  if (!guard) return std::unexpected(lock_failure("directives index read lock", guard.error()));
  if (!**guard) return std::vector<DirectiveSummary>{};
  const DiskManager& m = ***guard;
  if (!io::exists(m.metadata_path())) return std::vector<DirectiveSummary>{};
  auto db = open_database_connection(m.metadata_path(), m.retry());
  if (!db) return std::unexpected(db.error());
  const std::string id = json_at("$.id");
  const std::string sql = fmt::format(
      "SELECT {} as directive_id, {} as title, COUNT(*) as chunk_count, MAX({}) as total_chunks, "
      "MIN({}) as created_timestamp, MAX({}) as last_modified FROM chunks WHERE is_deleted = 0 AND {} IS NOT NULL "
      "GROUP BY {} ORDER BY created_timestamp DESC",
      id, json_at("$.title"), json_at("$.total_chunks"), json_at("$.timestamp"), json_at("$.last_modified"), id, id);
  return execute_with_retry(m.retry(), "list_directives", [&]() -> Result<std::vector<DirectiveSummary>> {
    auto st = db::prepare(*db, sql);
    if (!st) return std::unexpected(st.error());
    std::vector<DirectiveSummary> out;
    auto optional_int = [&](int column) -> Result<std::optional<std::int64_t>> {
      if (st->column_type(column) == sq::StorageClass::Null) return std::optional<std::int64_t>{};
      auto v = db::check(st->column_int64(column));
      if (!v) return std::unexpected(v.error());
      return std::optional<std::int64_t>(*v);
    };
    while (true) {
      auto row = db::step(*st);
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      DirectiveSummary s;
      auto directive_id = db::check(st->column_text(0));
      if (!directive_id) return std::unexpected(directive_id.error());
      s.directive_id = std::move(*directive_id);
      if (st->column_type(1) == sq::StorageClass::Null) {
        s.title = "Untitled";
      } else {
        auto title = db::check(st->column_text(1));
        if (!title) return std::unexpected(title.error());
        s.title = std::move(*title);
      }
      auto count = db::check(st->column_int64(2));
      if (!count) return std::unexpected(count.error());
      s.chunk_count = *count;
      auto total = optional_int(3);
      if (!total) return std::unexpected(total.error());
      auto created = optional_int(4);
      if (!created) return std::unexpected(created.error());
      auto modified = optional_int(5);
      if (!modified) return std::unexpected(modified.error());
      s.total_chunks = total->value_or(s.chunk_count);
      s.created_timestamp = created->value_or(0);
      s.last_modified = modified->value_or(s.created_timestamp);
      out.push_back(std::move(s));
    }
  });
}

// ---- clearing -------------------------------------------------------------------

Result<void> clear_episodic(const TesselClient& engine) {
  auto guard = engine.episodic_index.write();
  if (!guard) return std::unexpected(lock_failure("episodic index write lock", guard.error()));
  if (!**guard) return {};
  // The folder's BM25 statistics are reset inside the clearing, under the
  // same crash marker.
  return clear_all_chunks(***guard);
}

Result<void> clear_directives(const TesselClient& engine) {
  auto guard = engine.directives_index.write();
  if (!guard) return std::unexpected(lock_failure("directives index write lock", guard.error()));
  if (!**guard) return {};
  DiskManager& m = ***guard;
  if (auto cache = m.cache.load()) directive_cache_clear(*cache);
  return clear_all_chunks(m);
}

// ---- directives -----------------------------------------------------------------

std::vector<std::pair<std::size_t, std::size_t>> directive_chunk_ranges(std::string_view content) {
  constexpr std::size_t kChunk = 512;
  constexpr std::size_t kOverlap = 50;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t n = content.size();
  std::size_t s = 0;
  while (true) {
    if (s + kChunk >= n) {
      out.emplace_back(s, n);
      break;
    }
    std::size_t e = char_start(content, s + kChunk, s);
    // No character starts in (s, s + 512]: bytes that continue none, which
    // the decoder takes one at a time. The chunk is cut at its size.
    if (e == s) e = s + kChunk;
    std::size_t f = (e - s) / 5;
    if (f == 0) f = 1;
    const std::size_t w = char_start(content, e - f, s);
    // The last white-space character lying wholly in [w, e).
    std::size_t after_space = 0;
    for (std::size_t i = w; i < e;) {
      std::size_t next = i;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
      auto at = static_cast<int32_t>(next);
      UChar32 c = 0;
      // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
      U8_NEXT(bytes, at, static_cast<int32_t>(n), c);
      next = static_cast<std::size_t>(at);
      if (next <= e && c >= 0 && u_isUWhiteSpace(c)) after_space = next;
      i = next;
    }
    if (after_space > s && after_space < e) e = after_space;
    out.emplace_back(s, e);
    if (e - s > kOverlap) {
      // Likewise, with no character start in (s, e - 50], the next chunk
      // starts 50 bytes before this one's end, so each chunk moves on.
      const std::size_t next = char_start(content, e - kOverlap, s);
      s = next > s ? next : e - kOverlap;
    } else {
      s = e;
    }
    if (s >= n) break;
  }
  return out;
}

namespace {

// Ingestions of one identifier run one at a time: each withdraws the
// versions stored before its own, so two at once would each keep the other's.
KeyedLocks& directive_ingestions() {
  static KeyedLocks locks;
  return locks;
}

}  // namespace

Result<DirectiveIngestResult> ingest_directive(const SharedEngine& engine, std::string_view id, std::string_view title,
                                               std::string_view content) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<KeyedLocks::Guard> serial;
  if (!id.empty()) serial.emplace(directive_ingestions(), std::string(id));
  auto guard = engine->read();
  if (!guard) return std::unexpected(lock_failure("read lock", guard.error()));
  const TesselClient& client = ***guard;
  if (support::unicode::trim(content).empty())
    return std::unexpected(EngineError::validation("Content cannot be empty"));
  std::string directive_id;
  if (id.empty()) {
    directive_id = support::Uuid::v4().to_string();
  } else {
    if (!support::Uuid::parse(id))
      return std::unexpected(EngineError::validation(fmt::format("Invalid UUID format: {}", id)));
    directive_id = std::string(id);
  }
  const std::int64_t timestamp = now_seconds();
  const auto ranges = directive_chunk_ranges(content);
  std::vector<std::string> texts;
  std::vector<std::string> metas;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    RulesetMetadata meta;
    meta.id = directive_id;
    meta.sequence_index = i;
    meta.total_chunks = ranges.size();
    meta.title = std::string(title);
    meta.timestamp = timestamp;
    meta.last_modified = timestamp;
    meta.source_app = "DirectivesAPI";
    meta.chunk_size = 512;
    meta.overlap = 50;
    meta.chunk_start = ranges[i].first;
    meta.chunk_end = ranges[i].second;
    meta.document_length = content.size();
    texts.emplace_back(content.substr(ranges[i].first, ranges[i].second - ranges[i].first));
    metas.push_back(support::json::to_text(meta));
  }
  auto source = encode_source_vector(client, fmt::format("directive:{} {}", directive_id, title));
  if (!source) return std::unexpected(source.error());

  // The rows of the versions stored so far, noted before the new one goes in.
  std::vector<std::int64_t> earlier;
  {
    auto index = client.directives_index.read();
    if (!index) return std::unexpected(lock_failure("directives index read lock", index.error()));
    const DiskManager& m = ***index;
    if (io::exists(m.metadata_path())) {
      auto db = open_database_connection(m.metadata_path(), m.retry());
      if (!db) return std::unexpected(db.error());
      auto ids = execute_with_retry(m.retry(), "find_directive_versions", [&]() -> Result<std::vector<std::int64_t>> {
        auto st = db::prepare(*db, "SELECT id FROM chunks WHERE is_deleted = 0 AND " + json_at("$.id") + " = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto r = db::check(st->bind_text(1, directive_id)); !r) return std::unexpected(r.error());
        std::vector<std::int64_t> out;
        while (true) {
          auto row = db::step(*st);
          if (!row) return std::unexpected(row.error());
          if (!*row) return out;
          auto v = db::check(st->column_int64(0));
          if (!v) return std::unexpected(v.error());
          out.push_back(*v);
        }
      });
      if (!ids) return std::unexpected(ids.error());
      earlier = std::move(*ids);
    }
  }
  if (auto stored = add_to_index(client, texts, metas, *source, "directives"); !stored) {
    return std::unexpected(stored.error());
  }
  if (!earlier.empty()) {
    auto index = client.directives_index.write();
    if (!index) return std::unexpected(lock_failure("directives index write lock", index.error()));
    DiskManager& m = ***index;
    auto db = open_database_connection(m.metadata_path(), m.retry());
    if (!db) return std::unexpected(db.error());
    std::string placeholders;
    for (std::size_t i = 0; i < earlier.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
    auto marked = execute_with_retry(m.retry(), "supersede_directive_versions", [&]() -> Result<void> {
      auto st =
          db::prepare(*db, fmt::format("UPDATE chunks SET is_deleted = 1, text = '' WHERE id IN ({})", placeholders));
      if (!st) return std::unexpected(st.error());
      for (std::size_t i = 0; i < earlier.size(); ++i) {
        if (auto r = db::check(st->bind_int64(static_cast<int>(i + 1), earlier[i])); !r) return r;
      }
      return db::run(*st);
    });
    m.live_rows.changed();
    if (!marked) return std::unexpected(marked.error());
    truncate_log(*db);
    if (auto cache = m.cache.load()) directive_cache_remove(*cache, directive_id);
  }
  DirectiveIngestResult out;
  out.chunks = ranges.size();
  out.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  out.content_length = content.size();
  out.id = std::move(directive_id);
  return out;
}

Result<bool> remove_directive_chunks(const SharedEngine& engine, std::string_view id) {
  auto guard = engine->read();
  if (!guard) return std::unexpected(lock_failure("read lock", guard.error()));
  const TesselClient& client = ***guard;
  auto index = client.directives_index.write();
  if (!index) return std::unexpected(lock_failure("directives index write lock", index.error()));
  if (!**index) return true;
  DiskManager& m = ***index;
  if (m.mode() == "r")
    return std::unexpected(EngineError::validation("Cannot delete_by_directive_id in read-only mode"));
  if (!io::exists(m.metadata_path())) return true;
  auto db = open_database_connection(m.metadata_path(), m.retry());
  if (!db) return std::unexpected(db.error());
  auto changed = execute_with_retry(m.retry(), "delete_by_directive_id", [&]() -> Result<std::int64_t> {
    auto st = db::prepare(
        *db, "UPDATE chunks SET is_deleted = 1, text = '' WHERE is_deleted = 0 AND " + json_at("$.id") + " = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = db::check(st->bind_text(1, id)); !r) return std::unexpected(r.error());
    if (auto r = db::run(*st); !r) return std::unexpected(r.error());
    return db->changes();
  });
  m.live_rows.changed();
  if (!changed) return std::unexpected(changed.error());
  if (*changed > 0) truncate_log(*db);
  if (auto cache = m.cache.load()) directive_cache_remove(*cache, id);
  return true;
}

}  // namespace tessel
