// The two query pipelines: the episodic one (overlap counts, sharpening,
// convolution over neighbouring chunks, one hop through the best chunks,
// calibration against chance, BM25 and per-source damping) and the
// directive one (overlap scaled to a volumetric score, whole documents).
// Each writes its rankings to the score trace log.
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "fetcher/white_space.hpp"
#include "support/json/record.hpp"
#include "tessel/bm25_stats.hpp"
#include "tessel/directive.hpp"
#include "tessel/metadata.hpp"
#include "tessel/query.hpp"
#include "tessel/score_log.hpp"

namespace tessel {

namespace {

namespace json = support::json;

using Ranked = std::vector<std::pair<std::size_t, float>>;

thread_local EpisodicStages* stage_sink = nullptr;

// Runs fn(i) for every i below n on the data-parallel pool. Each score is
// computed from its own inputs alone, so the results are those of a plain
// loop.
template <typename Fn>
void for_each_index(std::size_t n, Fn&& fn) {
  constexpr std::size_t kGrain = 16384;
  if (n < 2 * kGrain) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

// Runs fn(first, last) over consecutive ranges that together cover every
// index below n, on the data-parallel pool when n is large; for loops whose
// body the compiler can run over several indices at once.
template <typename Fn>
void for_each_range(std::size_t n, Fn&& fn) {
  constexpr std::size_t kGrain = 16384;
  if (n < 2 * kGrain) {
    fn(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
}

// A float as "{:.6}" prints it: six decimals, "inf" and "NaN" spelled out.
std::string six(float v) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{:.6f}", v);
}

// x raised to an integer power by repeated squaring in single precision;
// a negative power gives the reciprocal.
float powi(float x, std::int32_t n) noexcept {
  const bool reciprocal = n < 0;
  std::int64_t b = n;
  if (b < 0) b = -b;
  float r = 1.0f;
  while (true) {
    if ((b & 1) != 0) r *= x;
    b /= 2;
    if (b == 0) break;
    x *= x;
  }
  return reciprocal ? 1.0f / r : r;
}

// ⌊hyper_dim × sparsity⌋ in single precision; 1 when that is not above 0.
float k_baseline(const EngineConfig& c) {
  const float k = std::floor(static_cast<float>(c.hyper_dim) * c.sparsity);
  return k > 0.0f ? k : 1.0f;
}

void log_ranked(const Ranked& ranked, std::size_t m, std::string_view label) {
  for (std::size_t r = 0; r < m && r < ranked.size(); ++r) {
    append_score_log(fmt::format("    [{}] idx={} {}={}", r, ranked[r].first, label, six(ranked[r].second)));
  }
}

// 4 × top_k without wrapping round.
std::size_t times_four(std::size_t top_k) {
  return top_k > std::numeric_limits<std::size_t>::max() / 4 ? std::numeric_limits<std::size_t>::max() : top_k * 4;
}

// The meta text as a value; repeated keys keep their last value.
std::optional<json::Value> parse_meta(std::string_view meta) {
  auto parsed = json::parse_buffered(meta);
  if (!parsed) return std::nullopt;
  return json::to_value(*parsed);
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->if_string()) return *s;
  return std::nullopt;
}

// The maximum of the numbers of a list, NaN skipped; -inf for none. The
// maximum does not depend on the order the numbers are taken in, so long
// lists are split over the data-parallel pool.
float max_number(std::span<const float> values) {
  auto max_of = [values](std::size_t first, std::size_t last, float m) {
    for (std::size_t i = first; i < last; ++i) {
      if (!std::isnan(values[i]) && values[i] > m) m = values[i];
    }
    return m;
  };
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  constexpr std::size_t kGrain = 65536;
  if (values.size() < 2 * kGrain) return max_of(0, values.size(), kNone);
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, values.size(), kGrain), kNone,
      [&](const tbb::blocked_range<std::size_t>& r, float m) { return max_of(r.begin(), r.end(), m); },
      [](float a, float b) { return std::max(a, b); });
}

// The hop through the best chunks: the stored vectors of the seeds are
// summed, their strongest bits form a second query, and its overlaps (seeds
// excluded) are to be added to the convolved scores, scaled to hop_weight of
// the best convolved score. The hop's overlaps start from the main query's
// (`query`, `raw`) where the lists of the bits the two do not share are the
// cheaper read.
struct Hop {
  // Empty: nothing to add; else each chunk's convolved score becomes
  // overlaps[i] * factor + convolved[i].
  std::vector<float> overlaps;
  float factor = 0.0f;
};

Hop multi_hop(const EngineConfig& c, const DiskManager& index, std::size_t seeds_wanted, std::span<const float> query,
              std::span<const float> raw, std::span<const float> convolved) {
  const std::size_t n = convolved.size();
  const std::size_t hyper_dim = static_cast<std::size_t>(c.hyper_dim);
  const Ranked seeds = top_ranked(convolved, std::min(n, seeds_wanted));
  {
    // Scattered over a file that may not be in memory yet (the first query
    // after a start): their pages are asked for together, and only those.
    std::vector<std::size_t> wanted;
    wanted.reserve(seeds.size());
    for (const auto& [seed, score] : seeds) wanted.push_back(seed);
    std::shared_lock slot(index.store.mutex);
    if (index.store.value) prefetch_vectors(*index.store.value, wanted);
  }
  std::vector<float> accumulator(hyper_dim, 0.0f);
  std::size_t summed = 0;
  for (const auto& [seed, score] : seeds) {
    Result<std::vector<float>> vector = std::unexpected(EngineError::empty_index());
    {
      std::shared_lock slot(index.store.mutex);
      if (index.store.value) vector = get_vector(*index.store.value, seed);
    }
    if (!vector || vector->size() != hyper_dim || hyper_dim == 0) continue;
    for (std::size_t i = 0; i < hyper_dim; ++i) accumulator[i] += (*vector)[i];
    ++summed;
  }
  // Without a seed's vector there is no second query: strongest bits of an
  // all-zero sum would be every bit, and the hop would add each chunk's own
  // bit count.
  if (summed == 0) {
    if (stage_sink != nullptr) stage_sink->hop.assign(n, 0.0f);
    return {};
  }
  std::uint64_t k = winner_count(c.sparsity, c.hyper_dim);
  if (k == 0) k = 1;
  const std::vector<float> hop_query = binarize_top_k(accumulator, k);
  auto hop = overlap_counts_from(index, query, raw, hop_query);
  // A document that cannot be read scores 0.
  std::vector<float> hops = hop ? std::move(*hop) : std::vector<float>{};
  hops.resize(n, 0.0f);
  for (const auto& [seed, score] : seeds) {
    if (seed < hops.size()) hops[seed] = 0.0f;
  }
  if (stage_sink != nullptr) stage_sink->hop = hops;
  const float mc = max_number(convolved);
  const float mh = max_number(hops);
  if (!(mh > 0.0f)) return {};
  return Hop{std::move(hops), mc / mh * c.hop_weight};
}

}  // namespace

void observe_episodic_stages(EpisodicStages* sink) noexcept {
  stage_sink = sink;
}

std::string diversity_key(std::string_view source) {
  if (const auto dash = source.find(" - "); dash != std::string_view::npos) return std::string(source.substr(0, dash));
  const std::string_view word = text::first_word(source);
  return word.empty() ? std::string("unknown") : std::string(word);
}

void apply_source_diversity(const EngineConfig& config, std::vector<RetrievalHit>& hits) {
  if (hits.empty()) return;
  if (hits.size() >= 2) sort_hits_by_score(hits);
  std::unordered_map<std::string, std::uint32_t> seen;
  for (auto& hit : hits) {
    std::string key = diversity_key(hit.source);
    std::string lower = key;
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    std::uint32_t& count = seen[key];
    const float decay = lower == "chat" ? config.chat_source_decay : config.standard_source_decay;
    hit.score = powi(decay, static_cast<std::int32_t>(std::min<std::uint32_t>(count, 0x7fffffff))) * hit.score;
    ++count;
  }
}

Result<std::vector<RetrievalHit>> run_episodic_pipeline(const TesselClient& engine, std::span<const float> query,
                                                        std::size_t top_k, const DiskManager& index,
                                                        std::string_view query_text) {
  const EngineConfig& c = engine.config;
  auto live = get_chunk_count(index);
  if (!live) return std::unexpected(live.error());
  const std::size_t total_docs = *live;
  auto counted = overlap_counts(index, query);
  if (!counted) return std::unexpected(counted.error());
  const std::vector<float> raw = std::move(*counted);
  const std::size_t n = raw.size();
  if (n == 0) return std::vector<RetrievalHit>{};
  const std::size_t m = std::min(top_k, n);
  const std::size_t t = std::min({times_four(top_k), total_docs, n});

  // Every score below is written by its pass before it is read, so the
  // buffers start unfilled: a zero-fill would be a pass over a million
  // scores on one thread while the pool waits.
  const auto final_buffer = std::make_unique_for_overwrite<float[]>(n);
  const std::span<float> final_scores(final_buffer.get(), n);
  // The convolved scores (normal path only) break ties of the final ones.
  std::unique_ptr<float[]> convolved_buffer;
  std::span<float> convolved;
  if (total_docs < c.episodic_cold_start_threshold) {
    const float kb = k_baseline(c);
    append_score_log(
        fmt::format("EPISODIC pipeline (COLD START) | total_docs={} | threshold={} | top_k={} | "
                    "k_baseline={}",
                    total_docs, c.episodic_cold_start_threshold, top_k, kb));
    append_score_log(fmt::format("  Step A (raw intersections) top-{}:", m));
    log_ranked(top_ranked(raw, m), m, "raw_score");
    for_each_index(n, [&](std::size_t i) { final_scores[i] = std::min(1.0f, std::max(0.0f, raw[i] / kb)); });
    append_score_log(fmt::format("  Step D' (volumetric cold start, k_baseline={}) top-{}:", kb, m));
  } else {
    // x¹ is x: with the exponent 1 the sharpened scores are the raw ones,
    // with no pass of their own.
    std::vector<float> powers;
    if (c.score_exponent != 1) {
      powers.resize(n);
      for_each_index(n, [&](std::size_t i) { powers[i] = powi(raw[i], c.score_exponent); });
    }
    const std::span<const float> sharpened = c.score_exponent != 1 ? std::span<const float>(powers) : raw;
    append_score_log(fmt::format("EPISODIC pipeline | total_docs={} | top_k={}", total_docs, top_k));
    append_score_log(fmt::format("  Step A (raw intersections) top-{}:", m));
    const Ranked raw_leaders = top_ranked(raw, m);
    log_ranked(raw_leaders, m, "raw_score");
    append_score_log(fmt::format("  Step B (sharpened, exponent={}) top-{}:", c.score_exponent, m));
    log_ranked(c.score_exponent != 1 ? top_ranked(sharpened, m) : raw_leaders, m, "sharpened_score");

    convolved_buffer = std::make_unique_for_overwrite<float[]>(n);
    convolved = std::span<float>(convolved_buffer.get(), n);
    if (n == 1) {
      convolved[0] = sharpened[0];
    } else {
      const auto& w = c.resonance_kernel;
      const std::size_t half = w.size() / 2;
      const std::size_t after = w.size() == 0 ? 0 : w.size() - 1 - half;
      const auto count = static_cast<std::ptrdiff_t>(n);
      // A chunk near either end: the taps that fall outside are left out.
      const auto edge = [&](std::size_t at) {
        const auto i = static_cast<std::ptrdiff_t>(at);
        float sum = 0.0f;
        for (std::size_t k = 0; k < w.size(); ++k) {
          const std::ptrdiff_t j = i - static_cast<std::ptrdiff_t>(half) + static_cast<std::ptrdiff_t>(k);
          if (j >= 0 && j < count) sum += w[k] * sharpened[static_cast<std::size_t>(j)];
        }
        convolved[at] = sum;
      };
      const float* s = sharpened.data();
      float* out = convolved.data();
      for_each_range(n, [&](std::size_t first, std::size_t last) {
        // Every tap inside: the same sums in the same order, with no test
        // per tap, so the loop runs over several chunks at once.
        const std::size_t inner_first = std::min(last, std::max(first, half));
        const std::size_t inner_last = std::max(inner_first, std::min(last, n > after ? n - after : 0));
        for (std::size_t at = first; at < inner_first; ++at) edge(at);
        if (w.size() == 5) {
          const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4];
          for (std::size_t at = inner_first; at < inner_last; ++at) {
            float sum = 0.0f;
            sum += w0 * s[at - 2];
            sum += w1 * s[at - 1];
            sum += w2 * s[at];
            sum += w3 * s[at + 1];
            sum += w4 * s[at + 2];
            out[at] = sum;
          }
        } else {
          for (std::size_t at = inner_first; at < inner_last; ++at) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < w.size(); ++k) sum += w[k] * s[at - half + k];
            out[at] = sum;
          }
        }
        for (std::size_t at = inner_last; at < last; ++at) edge(at);
      });
    }

    const std::size_t seeds = total_docs < 150 ? 0 : total_docs < 1000 ? 1 : static_cast<std::size_t>(c.hop_seed_count);
    if (stage_sink != nullptr) {
      *stage_sink = EpisodicStages{};
      stage_sink->sharpened.assign(sharpened.begin(), sharpened.end());
      stage_sink->convolved.assign(convolved.begin(), convolved.end());
    }
    Hop hop;
    if (seeds != 0 && n >= 2 && c.multi_hop_enabled) {
      append_score_log(fmt::format("  Step C (multi-hop) seeds={} (total_docs={})", seeds, total_docs));
      hop = multi_hop(c, index, seeds, query, raw, convolved);
    }

    float sum = 0.0f;
    float sum_sq = 0.0f;
    for (const float v : query) {
      sum += v;
      sum_sq += v * v;
    }
    const float p = c.sparsity;
    const float mean = sum * p;
    float sd = std::sqrt((1.0f - p) * (sum_sq * p));
    if (!(sd > 1.0f)) sd = 1.0f;
    // One pass adds the hop and calibrates, a short run of scores at a
    // time: the arithmetic before and after the exponential runs over
    // several scores at once (the same operations on each score, in the
    // same order, as one score at a time), the exponential one by one.
    const float center = c.sigmoid_z_center;
    const float slope = -c.sigmoid_slope_z;
    for_each_range(n, [&](std::size_t first, std::size_t last) {
      constexpr std::size_t kRun = 256;
      float e[kRun];
      for (std::size_t at = first; at < last; at += kRun) {
        const std::size_t count = std::min(kRun, last - at);
        float* conv = convolved.data() + at;
        if (!hop.overlaps.empty()) {
          const float* o = hop.overlaps.data() + at;
          for (std::size_t j = 0; j < count; ++j) conv[j] = o[j] * hop.factor + conv[j];
        }
        for (std::size_t j = 0; j < count; ++j) e[j] = ((conv[j] - mean) / sd - center) * slope;
        for (std::size_t j = 0; j < count; ++j) e[j] = std::exp(e[j]);
        float* out = final_scores.data() + at;
        for (std::size_t j = 0; j < count; ++j) out[j] = 1.0f / (1.0f + e[j]);
      }
    });
    append_score_log(fmt::format("  Step D (calibrated/sigmoid) top-{}:", m));
  }
  if (stage_sink != nullptr) {
    if (convolved.empty()) *stage_sink = EpisodicStages{};
    stage_sink->cold_start = convolved.empty();
    stage_sink->raw = raw;
    stage_sink->hopped.assign(convolved.begin(), convolved.end());
    stage_sink->final_scores.assign(final_scores.begin(), final_scores.end());
  }
  // One ranking serves the last log step and the candidates. Final scores
  // saturate (the sigmoid reaches 1.0f in single precision from z of about
  // 45, the cold-start ratio at k_baseline shared bits), so equal final
  // scores are ordered by the raw overlap, then by the convolved score, and
  // only then by vector index: otherwise the pool of a query whose best
  // chunks all saturate would be the lowest vector indices, and a newer
  // exact match would never reach it.
  Ranked ranked = top_ranked(final_scores, std::max(m, t), raw, convolved);
  log_ranked(ranked, m, "calibrated_score");

  // The t candidates are live chunks. A deleted chunk keeps its vector and
  // would otherwise hold a place: a text stored again after its earlier copy
  // was withdrawn ties with that copy, whose lower vector index ranks first,
  // and with few live chunks the new one fell out of the pool. The window
  // widens past deleted chunks until it holds t live ones or every document.
  std::size_t window = t;
  Result<std::vector<MetadataRow>> rows = std::vector<MetadataRow>{};
  for (;;) {
    std::vector<std::size_t> candidates;
    candidates.reserve(window);
    for (std::size_t r = 0; r < window; ++r) candidates.push_back(ranked[r].first);
    rows = fetch_metadata(index, candidates);
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() >= t || window >= n) break;
    window = std::min(n, window + 2 * (t - rows->size()));
    if (ranked.size() < window) ranked = top_ranked(final_scores, window, raw, convolved);
  }
  std::vector<RetrievalHit> hits;
  if (window > 0 && !rows->empty()) {
    std::unordered_map<std::size_t, std::size_t> by_index;
    for (std::size_t i = 0; i < rows->size(); ++i) by_index[(*rows)[i].vector_index] = i;  // the later row wins
    std::size_t live_seen = 0;
    for (std::size_t r = 0; r < window && live_seen < t; ++r) {
      const auto found = by_index.find(ranked[r].first);
      if (found == by_index.end()) continue;
      ++live_seen;
      MetadataRow& row = (*rows)[found->second];
      if (!row.meta_is_json) continue;
      RetrievalHit hit;
      hit.source = "unknown";
      if (auto meta = parse_meta(row.meta); meta && meta->is_object()) {
        if (auto s = string_member(*meta, "source")) hit.source = std::move(*s);
        hit.app_name = string_member(*meta, "app_name");
        hit.title = string_member(*meta, "title");
      }
      hit.text = row.text;
      hit.metadata = row.meta;
      hit.index = ranked[r].first;
      hit.score = ranked[r].second;
      hit.kind = IndexKind::Episodic;
      hits.push_back(std::move(hit));
    }
  }
  if (c.bm25_rerank_enabled && engine.bm25 && !query_text.empty() && !hits.empty()) {
    // A failure leaves every score as it was.
    (void)score_bm25(*engine.bm25, query_text, std::span<RetrievalHit>(hits), c.bm25_alpha);
  }
  if (c.source_diversity_enabled) apply_source_diversity(c, hits);
  if (hits.size() >= 2) sort_hits_by_score(hits);
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

Result<std::vector<RetrievalHit>> run_directives_pipeline(const TesselClient& engine, std::span<const float> query,
                                                          std::size_t top_k, const DiskManager& index) {
  const EngineConfig& c = engine.config;
  auto live = get_chunk_count(index);
  if (!live) return std::unexpected(live.error());
  const std::size_t total_docs = *live;
  auto counted = overlap_counts(index, query);
  if (!counted) return std::unexpected(counted.error());
  const std::vector<float>& raw = *counted;
  const std::size_t n = raw.size();
  if (n == 0) return std::vector<RetrievalHit>{};

  const float kb = k_baseline(c);
  std::vector<float> vol(n);
  for (std::size_t i = 0; i < n; ++i) vol[i] = std::min(1.0f, std::max(0.0f, raw[i] / kb));
  const std::size_t m = std::min(top_k, n);
  append_score_log(
      fmt::format("DIRECTIVES pipeline | total_docs={} | top_k={} | k_baseline={}", total_docs, top_k, kb));
  append_score_log(fmt::format("  Step A (raw intersections) top-{}:", m));
  log_ranked(top_ranked(raw, m), m, "raw_score");
  append_score_log(fmt::format("  Step D (volumetric, k_baseline={}) top-{}:", kb, m));
  const Ranked ranked = top_ranked(vol, m);
  log_ranked(ranked, m, "calibrated_score");

  std::vector<std::size_t> candidates;
  std::unordered_map<std::size_t, float> score_of;
  for (const auto& [i, s] : ranked) {
    candidates.push_back(i);
    score_of.emplace(i, s);
  }
  auto rows = fetch_metadata(index, candidates);
  if (!rows) return std::unexpected(rows.error());

  struct Group {
    std::string id;
    std::string title;
    std::size_t index = 0;
    float score = 0.0f;
    std::string meta;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (const MetadataRow& row : *rows) {
    const auto candidate = score_of.find(row.vector_index);
    if (candidate == score_of.end()) continue;
    // Metadata that is not an object has no members, so no id either.
    const auto meta = parse_meta(row.meta);
    auto id = meta ? string_member(*meta, "id") : std::nullopt;
    if (!id) continue;
    std::string title = string_member(*meta, "title").value_or("Untitled Directive");
    const auto [at, fresh] = group_of.try_emplace(*id, groups.size());
    if (fresh) {
      groups.push_back(Group{std::move(*id), std::move(title), row.vector_index, candidate->second, row.meta});
    } else if (candidate->second > groups[at->second].score) {
      Group& g = groups[at->second];
      g.title = std::move(title);
      g.index = row.vector_index;
      g.score = candidate->second;
      g.meta = row.meta;
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (std::isnan(a.score) || std::isnan(b.score)) return !std::isnan(a.score) && std::isnan(b.score);
    return a.score > b.score;
  });
  if (groups.size() > top_k) groups.resize(top_k);

  std::vector<RetrievalHit> hits;
  for (Group& g : groups) {
    auto document = get_full_document(index, g.id);
    if (!document) {
      append_score_log(
          fmt::format("  WARN: get_full_document('{}') failed: {} — skipping", g.id, document.error().display()));
      continue;
    }
    if (!*document) {
      append_score_log(fmt::format("  WARN: get_full_document('{}') returned None — skipping", g.id));
      continue;
    }
    RetrievalHit hit;
    hit.text = fmt::format("## DIRECTIVE: {}\n\n{}", g.title, **document);
    hit.source = g.id;
    hit.metadata = std::move(g.meta);
    hit.title = std::move(g.title);
    hit.app_name = "Ombu";
    hit.index = g.index;
    hit.score = g.score;
    hit.kind = IndexKind::Directive;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace tessel
