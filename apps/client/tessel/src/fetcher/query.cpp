// The query entry, the dispatch over both pipelines and the ranking helpers
// they share.
#include "tessel/query.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "fetcher/white_space.hpp"
#include "support/json/record.hpp"
#include "support/unicode.hpp"
#include "tessel/metadata.hpp"

namespace tessel {

namespace {

EngineError lock_failure(std::string_view what, const std::string& reason) {
  return EngineError::validation(fmt::format("Failed to acquire {}: {}", what, reason));
}

// Ranking order: a higher score first, NaN after every number; among equal
// scores a higher first tie key, then a higher second tie key (NaN last,
// absent keys skipped), then the lower vector index. A strict total order,
// so any selection algorithm gives exactly what a stable descending sort by
// these keys would.
class RankOrder {
 public:
  RankOrder(std::span<const float> first_tie, std::span<const float> second_tie) noexcept
      : first_(first_tie), second_(second_tie) {}

  bool operator()(const std::pair<std::size_t, float>& a, const std::pair<std::size_t, float>& b) const noexcept {
    if (const int c = compare(a.second, b.second); c != 0) return c < 0;
    if (const int c = compare_key(first_, a.first, b.first); c != 0) return c < 0;
    if (const int c = compare_key(second_, a.first, b.first); c != 0) return c < 0;
    return a.first < b.first;
  }

 private:
  // -1 when x ranks first, 1 when y does, 0 when neither.
  static int compare(float x, float y) noexcept {
    const bool x_nan = std::isnan(x);
    const bool y_nan = std::isnan(y);
    if (x_nan != y_nan) return x_nan ? 1 : -1;
    if (x_nan || x == y) return 0;
    return x > y ? -1 : 1;
  }
  static int compare_key(std::span<const float> key, std::size_t a, std::size_t b) noexcept {
    if (a >= key.size() || b >= key.size()) return 0;
    return compare(key[a], key[b]);
  }

  std::span<const float> first_;
  std::span<const float> second_;
};

// The leaders of scores[first, last) with a bounded heap whose top is the
// weakest leader so far. Once the heap is full, a score below the weakest
// leader's (a number) cannot enter whatever its tie keys, so most entries
// cost one float comparison; equal scores and NaN take the whole order.
std::vector<std::pair<std::size_t, float>> heap_leaders(std::span<const float> scores, std::size_t first,
                                                        std::size_t last, std::size_t m, const RankOrder& before) {
  std::vector<std::pair<std::size_t, float>> out;
  out.reserve(m);
  // -inf lets every number through while the weakest leader is NaN.
  float floor = -std::numeric_limits<float>::infinity();
  const auto consider = [&](std::size_t i) {
    if (scores[i] < floor) return;
    const std::pair<std::size_t, float> entry{i, scores[i]};
    if (out.size() < m) {
      out.push_back(entry);
      std::push_heap(out.begin(), out.end(), before);
    } else if (before(entry, out.front())) {
      std::pop_heap(out.begin(), out.end(), before);
      out.back() = entry;
      std::push_heap(out.begin(), out.end(), before);
    } else {
      return;
    }
    if (out.size() == m && !std::isnan(out.front().second)) floor = out.front().second;
  };
  // Runs whose scores are all below the floor are passed over with one test
  // of the whole run, which compiles to a few vector compares.
  constexpr std::size_t kRun = 16;
  std::size_t i = first;
  for (; i + kRun <= last; i += kRun) {
    bool open = false;
    for (std::size_t j = 0; j < kRun; ++j) open |= !(scores[i + j] < floor);
    if (!open) continue;
    for (std::size_t j = 0; j < kRun; ++j) consider(i + j);
  }
  for (; i < last; ++i) consider(i);
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, float>> top_ranked(std::span<const float> scores, std::size_t m) {
  return top_ranked(scores, m, {}, {});
}

std::vector<std::pair<std::size_t, float>> top_ranked(std::span<const float> scores, std::size_t m,
                                                      std::span<const float> first_tie,
                                                      std::span<const float> second_tie) {
  const RankOrder before(first_tie, second_tie);
  const std::size_t n = scores.size();
  m = std::min(m, n);
  std::vector<std::pair<std::size_t, float>> out;
  if (m == 0) return out;
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  if (n >= 4 * kBlock && m * 64 <= kBlock) {
    // Long list, few leaders: the leaders of each block in parallel; the
    // overall leaders are among them, and the order is a total one, so the
    // result is the same as from one pass.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<std::vector<std::pair<std::size_t, float>>> parts(blocks);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b != r.end(); ++b) {
        parts[b] = heap_leaders(scores, b * kBlock, std::min(n, (b + 1) * kBlock), m, before);
      }
    });
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m - 1), out.end(), before);
    out.resize(m);
    std::sort(out.begin(), out.end(), before);
    return out;
  }
  if (m * 4 >= n) {
    // A large share of the list: select, then sort the selected part.
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(i, scores[i]);
    if (m < n) {
      std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m - 1), out.end(), before);
      out.resize(m);
    }
    std::sort(out.begin(), out.end(), before);
    return out;
  }
  out = heap_leaders(scores, 0, n, m, before);
  std::sort_heap(out.begin(), out.end(), before);
  return out;
}

void keep_freed_score_lists() {
  // Blocks up to the largest the heap takes (half its 64 MiB arena heaps)
  // come from the heap, and up to this much free memory at a heap's top
  // stays with it. Fixed values also turn off the allocator's own
  // adjustment of both.
  constexpr int kLargestHeapBlock = 32 << 20;
  constexpr int kKeptAtTop = 512 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeptAtTop);
}

void sort_hits_by_score(std::vector<RetrievalHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const RetrievalHit& a, const RetrievalHit& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.score > b.score;
  });
}

namespace {

// The postings when they cover every stored vector, else none: then (files
// missing or behind) the vectors themselves are scanned, so no stored chunk
// scores zero for want of its postings.
std::shared_ptr<InvertedIndex> covering_postings(const DiskManager& index, const std::shared_ptr<VectorStore>& store) {
  std::shared_ptr<InvertedIndex> inverted;
  if (index.use_inverted()) {
    std::shared_lock lock(index.inverted.mutex);
    inverted = index.inverted.value;
  }
  const std::size_t stored = store ? store->count() : 0;
  if (inverted && (!store || inverted->n_docs() == stored)) return inverted;
  return nullptr;
}

// Counting through the postings costs about this many bytes of a scan of
// the packed vectors per posting walked: the id's four bytes and an increment
// of a counter at a place of its own, against popcounts over whole words.
// Timed again with the 32-byte popcount scan, whole queries over a million
// chunks whose common bits hold nearly every chunk, on one thread and on
// eight: 8 stays the fastest of 0 (postings always), 4, 8, 12 and 16; a
// posting costs 7 to 12 bytes of scan, less in long dense lists.
constexpr std::size_t kPostingScanBytes = 8;

// True when counting through the index would cost more than scanning every
// packed vector: with skewed bit popularity the lists of a query's common
// bits hold most of the chunks, and their postings together outweigh the
// vectors. The blocks of columns count at a byte of scan per byte read
// (both stream through memory), however common the bits.
bool scan_costs_less(const InvertedIndex& inverted, const VectorStore& store, std::span<const float> query) {
  const std::size_t scan = store.count() * store.packed_dim();
  const CountingCost cost = counting_cost(inverted, query);
  return cost.postings * kPostingScanBytes + cost.column_bytes > scan;
}

}  // namespace

Result<std::vector<float>> overlap_counts(const DiskManager& index, std::span<const float> query) {
  std::shared_ptr<VectorStore> store = index.store.load();
  if (auto inverted = covering_postings(index, store)) {
    // Both ways give the same counts: each chunk's shared bits.
    if (!store || !scan_costs_less(*inverted, *store, query)) return intersect_query(*inverted, query);
  }
  if (!store) return std::unexpected(EngineError::empty_index());
  auto packed = pack_bits(query);
  if (!packed) return std::unexpected(packed.error());
  std::vector<float> scores;
  std::shared_lock slot(index.store.mutex);
  auto scanned = store->with_vectors(
      [&](std::span<const std::byte> vectors, std::size_t count) {
        scores = overlap_scores(*packed, vectors, store->packed_dim(), count);
      },
      /*empty_is_error=*/false);
  if (!scanned) return std::unexpected(scanned.error());
  return scores;
}

Result<std::vector<float>> overlap_counts_from(const DiskManager& index, std::span<const float> base_query,
                                               std::span<const float> base_counts, std::span<const float> query) {
  std::shared_ptr<VectorStore> store = index.store.load();
  if (auto inverted = covering_postings(index, store); inverted && base_counts.size() <= inverted->n_docs()) {
    // The recount must also cost less than a scan of the vectors would.
    const std::size_t scan =
        store ? store->count() * store->packed_dim() / kPostingScanBytes : std::numeric_limits<std::size_t>::max();
    if (auto counts = recount_query(*inverted, base_query, base_counts, query, scan)) return std::move(*counts);
  }
  auto counts = overlap_counts(index, query);
  if (counts) counts->resize(base_counts.size(), 0.0f);
  return counts;
}

Result<std::vector<RetrievalHit>> dispatch_query(const TesselClient& engine, std::string_view query,
                                                 std::size_t top_k) {
  if (support::unicode::is_blank(query)) return std::vector<RetrievalHit>{};
  const std::string texts[1] = {std::string(query)};
  auto tokens = embed_texts(engine, texts);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->empty() || tokens->front().empty()) return std::vector<RetrievalHit>{};
  // The adapter's gate and the projection into the hypervector read the
  // same token rows and nothing of each other, and each is a product of its
  // own on one thread: the gate runs beside the projection instead of after
  // it. Each gives what it gives alone.
  const auto& rows = tokens->front();
  Result<Tensor> adapted = std::unexpected(EngineError::empty_index());
  tbb::task_group gating;
  gating.run([&] {
    auto adapter = engine.adapter.read();
    if (!adapter) {
      adapted = std::unexpected(lock_failure("adapter read lock", adapter.error()));
      return;
    }
    const std::size_t width = rows.front().size();
    Tensor x;
    x.shape = {1, rows.size(), width};
    x.data.reserve(rows.size() * width);
    for (const auto& row : rows) x.data.insert(x.data.end(), row.begin(), row.end());
    if (x.data.size() != rows.size() * width) {
      adapted = std::unexpected(errors::TensorError{fmt::format(
          "shape {} wants {} elements, the token rows hold {}", shape_text(x.shape), rows.size() * width, x.data.size())});
      return;
    }
    adapted = adapter_forward(***adapter, x);
  });
  auto hyper = [&] {
    try {
      return sequence_tokens(engine, *tokens, texts);
    } catch (...) {
      gating.wait();
      throw;
    }
  }();
  gating.wait();
  if (!hyper) return std::unexpected(hyper.error());
  if (hyper->empty()) return std::vector<RetrievalHit>{};
  const std::vector<float>& h = hyper->front();
  const std::size_t hyper_dim = static_cast<std::size_t>(engine.config.hyper_dim);

  if (!adapted) return std::unexpected(adapted.error());
  if (adapted->data.size() != hyper_dim) return std::unexpected(errors::DimensionMismatch{hyper_dim, adapted->data.size()});
  std::vector<float> q(hyper_dim, 0.0f);
  for (std::size_t i = 0; i < hyper_dim && i < h.size(); ++i) q[i] = h[i] * adapted->data[i];

  std::vector<RetrievalHit> collected;
  {
    auto guard = engine.directives_index.read();
    if (!guard) return std::unexpected(lock_failure("directives index read lock", guard.error()));
    if (const auto& index = **guard) {
      auto live = get_chunk_count(*index);
      if (!live) return std::unexpected(live.error());
      if (*live > 0) {
        auto hits = run_directives_pipeline(engine, q, top_k, *index);
        if (!hits) return std::unexpected(hits.error());
        std::move(hits->begin(), hits->end(), std::back_inserter(collected));
      }
    }
  }
  {
    auto guard = engine.episodic_index.read();
    if (!guard) return std::unexpected(lock_failure("episodic index read lock", guard.error()));
    if (const auto& index = **guard) {
      auto live = get_chunk_count(*index);
      if (!live) return std::unexpected(live.error());
      if (*live > 0) {
        auto hits = run_episodic_pipeline(engine, q, top_k, *index, query);
        if (!hits) return std::unexpected(hits.error());
        std::move(hits->begin(), hits->end(), std::back_inserter(collected));
      }
    }
  }

  std::vector<RetrievalHit> directive_hits;
  std::vector<RetrievalHit> episodic_hits;
  for (auto& hit : collected) {
    (hit.kind == IndexKind::Directive ? directive_hits : episodic_hits).push_back(std::move(hit));
  }
  sort_hits_by_score(directive_hits);
  sort_hits_by_score(episodic_hits);
  const std::size_t room = top_k > directive_hits.size() ? top_k - directive_hits.size() : 0;
  if (episodic_hits.size() > room) episodic_hits.resize(room);
  std::move(episodic_hits.begin(), episodic_hits.end(), std::back_inserter(directive_hits));
  return directive_hits;
}

Result<QueryOutcome> query_with_options(const SharedEngine& engine, std::string_view query, QueryOptions options) {
  const auto started = std::chrono::steady_clock::now();
  auto guard = engine->read();
  if (!guard) return std::unexpected(lock_failure("read lock", guard.error()));
  auto hits = dispatch_query(***guard, query, options.top_k);
  if (!hits) return std::unexpected(hits.error());
  QueryOutcome outcome;
  for (auto& hit : *hits) {
    // Written so that a score that is not a number never passes.
    if (!(options.min_score <= hit.score && hit.score <= options.max_score)) continue;
    QueryHit out;
    if (options.parse_metadata) {
      // Repeated keys keep their last value, as a parsed value does.
      if (auto parsed = support::json::parse_buffered(hit.metadata)) out.metadata = support::json::to_value(*parsed);
    }
    out.text = std::move(hit.text);
    out.source = std::move(hit.source);
    out.title = std::move(hit.title);
    out.app_name = std::move(hit.app_name);
    out.index = hit.index;
    out.score = hit.score;
    out.kind = hit.kind;
    outcome.results.push_back(std::move(out));
  }
  outcome.count = outcome.results.size();
  outcome.query = std::string(query);
  outcome.latency_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return outcome;
}

}  // namespace tessel
