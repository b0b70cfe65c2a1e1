// The read side of the BM25 statistics: scoring candidates for a query, the
// figures shown in the engine's statistics and the reset on clearing.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "database/statements.hpp"
#include "io/files.hpp"
#include "tessel/bm25_stats.hpp"

namespace tessel {

namespace sq = support::sqlite;

double bm25_idf(double n, double df) {
  const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  if (std::isnan(idf)) return 0.0;
  return std::max(idf, 0.0);
}

float bm25_blend(float s, float x, float m, float alpha) {
  if (m <= 1e-9f) return s * alpha * 0.4f;
  const float r = std::min(x / m, 1.0f);
  return s * alpha * (0.4f + 0.6f * std::sqrt(r)) + (1.0f - alpha) * r;
}

namespace {

Result<double> meta_value(sq::Database& db, const char* sql) {
  auto st = db::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  auto row = db::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(from_sqlite({21, "Query returned no rows"}));
  return db::check(st->column_double(0));
}

}  // namespace

Result<void> score_bm25(const Bm25Stats& stats, std::string_view query, std::span<const std::string_view> texts,
                        std::span<float> scores, float alpha) {
  const std::size_t n = std::min(texts.size(), scores.size());
  if (n == 0) return {};
  std::vector<std::string> terms;
  {
    std::unordered_set<std::string> seen;
    for (auto& [term, count] : count_terms(query)) {
      if (seen.insert(term).second) terms.push_back(term);
    }
  }
  std::vector<float> bm25(n, 0.0f);
  double normaliser = 0.0;
  if (!terms.empty()) {
    // Kept connections only to the file this handle names (a copy may have
    // been pointed at another).
    std::optional<KeptConnections> own;
    const KeptConnections& readers =
        stats.readers && stats.readers->path() == stats.db_path ? *stats.readers : own.emplace(stats.db_path);
    auto db = readers.take(stats.retry);
    if (!db) return std::unexpected(db.error());
    struct Meta {
      double total_docs;
      double avg_doc_len;
    };
    auto meta = execute_with_retry(stats.retry, "bm25_get_meta", [&]() -> Result<Meta> {
      auto total = meta_value(**db, "SELECT value FROM bm25_meta WHERE key = 'total_docs'");
      if (!total) return std::unexpected(total.error());
      auto avg = meta_value(**db, "SELECT value FROM bm25_meta WHERE key = 'avg_doc_len'");
      if (!avg) return std::unexpected(avg.error());
      return Meta{*total, *avg};
    });
    if (!meta) {
      db->discard();
      return std::unexpected(meta.error());
    }
    if (meta->total_docs >= 1.0 && meta->avg_doc_len >= 1.0) {
      auto lookup = db::prepare(**db, "SELECT term, doc_freq FROM bm25_terms WHERE term = ?1");
      if (!lookup) {
        db->discard();
        return std::unexpected(lookup.error());
      }
      const double k1 = stats.k1;
      const double b = stats.b;
      std::vector<double> idf(terms.size(), 0.0);
      for (std::size_t t = 0; t < terms.size(); ++t) {
        double df = 0.0;
        if (lookup->reset() && lookup->bind_text(1, terms[t])) {
          auto row = db::step(*lookup);
          if (row && *row) df = lookup->column_double(1).value_or(0.0);
        }
        idf[t] = bm25_idf(meta->total_docs, df);
        normaliser += idf[t] * (k1 + 1.0);
      }
      for (std::size_t i = 0; i < n; ++i) {
        const TermCounts counts = count_terms(texts[i]);
        double length = 0.0;
        for (const auto& [term, count] : counts) length += count;
        const double k = k1 * (1.0 - b + b * length / meta->avg_doc_len);
        double sum = 0.0;
        for (std::size_t t = 0; t < terms.size(); ++t) {
          const auto found = counts.find(terms[t]);
          const double tf = found == counts.end() ? 0.0 : found->second;
          if (tf + k > 0.0) sum += idf[t] * tf * (k1 + 1.0) / (tf + k);
        }
        bm25[i] = static_cast<float>(sum);
      }
    }
  }
  const auto m = static_cast<float>(normaliser);
  for (std::size_t i = 0; i < n; ++i) scores[i] = bm25_blend(scores[i], bm25[i], m, alpha);
  return {};
}

Result<std::map<std::string, std::string>> bm25_stats(const Bm25Stats& stats) {
  std::map<std::string, std::string> out;
  if (!io::exists(stats.db_path)) {
    out["bm25_status"] = "no database";
    return out;
  }
  auto db = open_database_connection(stats.db_path, stats.retry);
  if (!db) return std::unexpected(db.error());
  auto single = [&](const char* sql) -> std::optional<double> {
    auto st = db->prepare(sql);
    if (!st || !st->step().value_or(false)) return std::nullopt;
    if (st->column_type(0) != sq::StorageClass::Float && st->column_type(0) != sq::StorageClass::Integer) {
      return std::nullopt;
    }
    return st->column_double(0).value_or(0.0);
  };
  const double total = single("SELECT value FROM bm25_meta WHERE key = 'total_docs'").value_or(0.0);
  std::uint64_t total_docs = 0;
  if (total >= 18446744073709551615.0) {
    total_docs = UINT64_MAX;
  } else if (total > 0.0) {
    total_docs = static_cast<std::uint64_t>(total);
  }
  const double avg = single("SELECT value FROM bm25_meta WHERE key = 'avg_doc_len'").value_or(0.0);
  std::int64_t unique_terms = 0;
  if (auto st = db->prepare("SELECT COUNT(*) FROM bm25_terms"); st && st->step().value_or(false)) {
    unique_terms = st->column_int64(0).value_or(0);
  }
  out["bm25_total_docs"] = fmt::format("{}", total_docs);
  out["bm25_avg_doc_len"] = fmt::format("{:.1f}", avg);
  out["bm25_unique_terms"] = fmt::format("{}", unique_terms);
  out["bm25_k1"] = fmt::format("{:.2f}", stats.k1);
  out["bm25_b"] = fmt::format("{:.2f}", stats.b);
  return out;
}

Result<void> bm25_clear(const Bm25Stats& stats) {
  auto db = open_database_connection(stats.db_path, stats.retry);
  if (!db) return std::unexpected(db.error());
  return execute_with_retry(stats.retry, "bm25_clear", [&]() -> Result<void> {
    if (auto begun = db::exec(*db, "BEGIN IMMEDIATE"); !begun) return begun;
    auto done = db::exec(*db,
                         "DELETE FROM bm25_terms;"
                         "UPDATE bm25_meta SET value = 0 WHERE key = 'total_docs';"
                         "UPDATE bm25_meta SET value = 0 WHERE key = 'avg_doc_len';"
                         "COMMIT;");
    if (!done) (void)db->exec("ROLLBACK");
    return done;
  });
}

}  // namespace tessel
