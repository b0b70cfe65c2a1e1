// Answering a query: the query text becomes the adapter-weighted query
// vector, the directives index answers with whole rule documents, the
// episodic index with calibrated, BM25-blended chunks, and the two lists are
// merged (directives first) and cut to the requested size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/value.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/engine.hpp"
#include "tessel/error.hpp"

namespace tessel {

// One hit of a query pipeline.
struct RetrievalHit {
  std::string text;      // the chunk text, or the assembled directive document
  std::string source;    // the chunk's source, or the directive id
  std::string metadata;  // the chunk's meta JSON text as stored
  std::optional<std::string> title;
  std::optional<std::string> app_name;
  std::uint64_t index = 0;  // vector index
  float score = 0.0f;
  IndexKind kind = IndexKind::Episodic;
};

struct QueryOptions {
  std::size_t top_k = 0;
  float min_score = 0.0f;
  float max_score = std::numeric_limits<float>::max();
  bool parse_metadata = false;
};

struct QueryHit {
  std::string text;
  std::string source;
  std::optional<std::string> title;
  std::optional<std::string> app_name;
  std::optional<support::json::Value> metadata;
  std::uint64_t index = 0;
  float score = 0.0f;
  IndexKind kind = IndexKind::Episodic;
};

struct QueryOutcome {
  std::vector<QueryHit> results;
  std::size_t count = 0;
  double latency_ms = 0.0;
  std::string query;
};

// The entry behind the service's query routes: takes the engine lock for
// reading, runs dispatch_query, keeps the hits whose score lies in
// [min_score, max_score] (NaN never) and times the call.
Result<QueryOutcome> query_with_options(const SharedEngine& engine, std::string_view query, QueryOptions options);

// Embeds the query, weights it by the adapter, runs the directive and the
// episodic pipeline and merges: directive hits first, episodic hits filling
// what is left of top_k. The caller holds the engine lock for reading.
Result<std::vector<RetrievalHit>> dispatch_query(const TesselClient& engine, std::string_view query, std::size_t top_k);

// Up to top_k hits of the episodic index, best first. The caller holds the
// episodic index lock for reading.
Result<std::vector<RetrievalHit>> run_episodic_pipeline(const TesselClient& engine, std::span<const float> query,
                                                        std::size_t top_k, const DiskManager& index,
                                                        std::string_view query_text);

// Up to top_k whole directive documents, one per directive, best first. The
// caller holds the directives index lock for reading.
Result<std::vector<RetrievalHit>> run_directives_pipeline(const TesselClient& engine, std::span<const float> query,
                                                          std::size_t top_k, const DiskManager& index);

// The per-document score lists of one episodic run, in vector-index order,
// for checking the scoring against an independent computation. `hop` is
// empty when no hop ran; the normal path's lists are empty on the cold
// start.
struct EpisodicStages {
  bool cold_start = false;
  std::vector<float> raw, sharpened, convolved, hop, hopped, final_scores;
};

// While a sink is set on a thread, run_episodic_pipeline on that thread
// copies its stage lists into it (nullptr stops it).
void observe_episodic_stages(EpisodicStages* sink) noexcept;

// Damps repeated hits of one source: the c-th earlier hit of the same
// diversity key multiplies the score by decay^c. Leaves the list in the
// order it had before the damping (sorted by score first).
void apply_source_diversity(const EngineConfig& config, std::vector<RetrievalHit>& hits);

// The diversity key of a source: the text before the first " - ", else its
// first run of non-white-space characters, else "unknown".
std::string diversity_key(std::string_view source);

// The first `m` (vector index, score) pairs of `scores` in ranking order:
// higher score first, NaN after every number, equal scores by ascending
// index (the order a stable descending sort of the whole list gives).
std::vector<std::pair<std::size_t, float>> top_ranked(std::span<const float> scores, std::size_t m);

// The same with tie keys: among equal scores the higher `first_tie` value
// ranks first, then the higher `second_tie` value (NaN last), then the lower
// index. A key list shorter than `scores` takes no part in the order.
std::vector<std::pair<std::size_t, float>> top_ranked(std::span<const float> scores, std::size_t m,
                                                      std::span<const float> first_tie,
                                                      std::span<const float> second_tie = {});

// A query's score lists (megabytes each at a million chunks) go back to the
// process's heap when the query ends instead of to the system, so the next
// query writes pages it already has rather than fresh ones the kernel must
// zero first. Nothing of a query is kept: each list is written whole before
// it is read. Once at start-up, before the threads that query start.
void keep_freed_score_lists();

// Stable sort of hits on descending score; NaN never moves ahead.
void sort_hits_by_score(std::vector<RetrievalHit>& hits);

// Overlap counts of `query` (components above 0.5 set) with every stored
// vector of the index, in vector-index order: through the postings when the
// inverted index covers every stored vector, else by scanning vectors.bin.
// EmptyIndex when the index has neither.
Result<std::vector<float>> overlap_counts(const DiskManager& index, std::span<const float> query);

// The overlap counts of `query` for the documents below base_counts.size(),
// given the counts `base_counts` of `base_query` over those documents: from
// the postings, only the lists of the bits the two queries do not share are
// walked when they hold fewer postings than a fresh count would walk and
// than a scan of the vectors would read; otherwise the counts are taken
// afresh.
Result<std::vector<float>> overlap_counts_from(const DiskManager& index, std::span<const float> base_query,
                                               std::span<const float> base_counts, std::span<const float> query);

}  // namespace tessel
