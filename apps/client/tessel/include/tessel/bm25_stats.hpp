// Corpus statistics for BM25 in `bm25_stats.db` of the episodic folder: per
// term the number of chunks containing it, the number of chunks counted and
// their mean length in terms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/database.hpp"
#include "tessel/error.hpp"

namespace tessel {

struct Bm25Stats {
  std::filesystem::path db_path;
  RetryConfig retry{};
  float k1 = 1.2f;
  float b = 0.75f;
  // Connections kept for the queries' scoring (shared by the copies of one
  // handle), used while db_path is still the path they were made for;
  // otherwise each scoring opens its own.
  std::shared_ptr<const KeptConnections> readers;
};

using TermCounts = std::unordered_map<std::string, std::uint32_t>;

// Terms: maximal runs of letters, digits (Unicode alphabetic or numeric) and
// apostrophes, lower-cased with the full Unicode mapping, kept when 2 to 80
// bytes long in UTF-8; mapped to their number of occurrences.
TermCounts count_terms(std::string_view text);

// Creates the tables and the two statistics rows when missing; returns the
// handle at once, creating nothing, when the folder does not exist.
Result<Bm25Stats> bm25_ensure_schema(const std::filesystem::path& directory, float k1, float b);

// Adds one batch of chunk texts to the statistics in one transaction.
Result<void> update_bm25_terms(const Bm25Stats& stats, std::span<const std::string> texts);

// Rewrites every candidate's score in place: its BM25 score for the query's
// distinct terms, normalised by the largest score a text can reach, blended
// with the vector score by `alpha`. On error no score has changed. `texts`
// and `scores` run in step.
Result<void> score_bm25(const Bm25Stats& stats, std::string_view query, std::span<const std::string_view> texts,
                        std::span<float> scores, float alpha);

// The same over hits carrying `text` and `score` members.
template <typename Hit>
Result<void> score_bm25(const Bm25Stats& stats, std::string_view query, std::span<Hit> hits, float alpha) {
  std::vector<std::string_view> texts;
  std::vector<float> scores;
  texts.reserve(hits.size());
  scores.reserve(hits.size());
  for (const auto& h : hits) {
    texts.emplace_back(h.text);
    scores.push_back(h.score);
  }
  auto done = score_bm25(stats, query, texts, scores, alpha);
  if (!done) return done;
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].score = scores[i];
  return {};
}

// idf of a term in `n` documents of which `df` hold it; never negative, 0 for
// a value that is not a number.
double bm25_idf(double n, double df);

// The blend of a vector score `s` with a BM25 score `x` under the normaliser
// `m`, in single precision.
float bm25_blend(float s, float x, float m, float alpha);

// Figures of the statistics file for the engine's statistics map: only
// "bm25_status" = "no database" when the file is missing, else
// "bm25_total_docs", "bm25_avg_doc_len", "bm25_unique_terms", "bm25_k1" and
// "bm25_b".
Result<std::map<std::string, std::string>> bm25_stats(const Bm25Stats& stats);

// Empties the statistics (every term row removed, both figures 0) in one
// transaction.
Result<void> bm25_clear(const Bm25Stats& stats);

}  // namespace tessel
