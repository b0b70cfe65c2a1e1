// Figures, listings and upkeep of the engine's two indices outside queries
// and ingestion, and the writers of directive documents: a directive stored
// as overlapping byte ranges of its text, and its removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/directive_cache.hpp"
#include "tessel/engine.hpp"
#include "tessel/error.hpp"

namespace tessel {

struct IndexSummary {
  std::uint64_t chunk_count = 0;  // vectors held, soft-deleted rows included
  double size_mb = 0.0;           // vectors.bin + metadata.db, two decimals
};

struct IndexStats {
  IndexSummary episodic;
  IndexSummary directives;
  std::uint64_t hyper_dim = 0;
  std::uint64_t input_dim = 0;
  float sparsity = 0.0f;
  bool bicameral_mode = false;
};

struct DirectiveCacheStats {
  std::uint64_t entries = 0;
  std::uint64_t max_size = 0;
  std::uint64_t ttl_seconds = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  double hit_rate = 0.0;
  std::uint64_t evictions = 0;
  std::uint64_t expirations = 0;
  std::uint64_t lookups = 0;
};

struct DirectiveSummary {
  std::string directive_id;
  std::string title;
  std::int64_t chunk_count = 0;
  std::int64_t total_chunks = 0;
  std::int64_t created_timestamp = 0;
  std::int64_t last_modified = 0;
};

// Takes the engine lock for reading itself.
Result<IndexStats> index_stats(const SharedEngine& engine);

// The same figures only when the engine and both indices can be read at
// once; none while a write holds or waits for one of them (a write waits for
// the queries under way, so this never waits behind them).
Result<std::optional<IndexStats>> index_stats_if_free(const SharedEngine& engine);

// Runs the sentence model once on a short text, so the first query after a
// start does not pay for the model's first inference (the runtime prepares
// its kernels and buffers then). Needs no engine: it can run while the
// engine is still being assembled. Nothing is stored or logged.
Result<void> warm_up_model(const Embedder& embedder);

// The indices of an engine that are open (episodic, then directives), held
// apart from it: for work on a thread of its own that must not hold the
// engine (which may not even be finished, see IndicesOpened).
std::vector<std::shared_ptr<DiskManager>> open_indices(const TesselClient& engine);

// Counts the live chunk rows of the indices once, so the count is kept (see
// LiveRowCount) before the first query, which would otherwise count a large
// table itself. Returns the rows of all of them.
Result<std::size_t> count_live_rows(std::span<const std::shared_ptr<DiskManager>> indices);

// Reads ahead the postings of the indices (see read_ahead in
// inverted_index.hpp), holding no engine or index lock while it reads.
// Returns the bytes touched.
std::size_t read_ahead_postings(std::span<const std::shared_ptr<DiskManager>> indices);
// The statistics map; the caller holds the engine lock for reading.
Result<std::map<std::string, std::string>> collect_stats(const TesselClient& engine);
DirectiveCacheStats directive_cache_stats(const DirectiveCache& cache);

// One summary per stored directive, newest first (by first time stamp).
Result<std::vector<DirectiveSummary>> list_directive_docs(const TesselClient& engine);

// Empty one index each (the episodic one with its BM25 statistics).
Result<void> clear_episodic(const TesselClient& engine);
Result<void> clear_directives(const TesselClient& engine);

struct DirectiveIngestResult {
  std::size_t chunks = 0;
  double elapsed_ms = 0.0;
  std::size_t content_length = 0;
  std::string id;  // the identifier stored (made here when none was given)
};

// Byte ranges [start, end) of a directive's chunks: at most 512 bytes, ended
// after white space in the last fifth where there is some, overlapping the
// next by 50 bytes, always on character boundaries.
std::vector<std::pair<std::size_t, std::size_t>> directive_chunk_ranges(std::string_view content);

// Stores a directive's new version, then marks the chunks of its earlier
// versions deleted: a failed store keeps the old version.
Result<DirectiveIngestResult> ingest_directive(const SharedEngine& engine, std::string_view id, std::string_view title,
                                               std::string_view content);

Result<bool> remove_directive_chunks(const SharedEngine& engine, std::string_view id);

}  // namespace tessel
