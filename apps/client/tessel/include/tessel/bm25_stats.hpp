// Corpus statistics for BM25 in `bm25_stats.db` of the episodic folder: per
// term the number of chunks containing it, the number of chunks counted and
// their mean length in terms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessel/error.hpp"
#include "tessel/database.hpp"

namespace tessel {

struct Bm25Stats {
  std::filesystem::path db_path;
  RetryConfig retry{};
  float k1 = 1.2f;
  float b = 0.75f;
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

}  // namespace tessel
