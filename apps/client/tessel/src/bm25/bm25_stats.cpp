#include "tessel/bm25_stats.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "database/statements.hpp"
#include "io/files.hpp"
#include "support/unicode.hpp"

namespace tessel {

namespace sq = support::sqlite;

namespace {

bool is_term_char(UChar32 c) {
  if (c == '\'') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void add_word(TermCounts& counts, std::string_view word) {
  if (word.empty()) return;
  // Full (not simple) lower-case mapping of the whole word, so context such
  // as a final sigma is honoured.
  const std::string lowered = support::unicode::lower(word);
  if (lowered.size() < 2 || lowered.size() > 80) return;
  ++counts[lowered];
}

}  // namespace

TermCounts count_terms(std::string_view text) {
  TermCounts counts;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t word_start = 0;
  while (i < length) {
    const int32_t at = i;
    UChar32 c = 0;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
    U8_NEXT(s, i, length, c);
    // A malformed byte sequence ends a word like any other separator.
    if (c < 0 || !is_term_char(c)) {
      add_word(counts, text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(at - word_start)));
      word_start = i;
    }
  }
  add_word(counts, text.substr(static_cast<std::size_t>(word_start)));
  return counts;
}

Result<Bm25Stats> bm25_ensure_schema(const std::filesystem::path& directory, float k1, float b) {
  Bm25Stats stats;
  stats.db_path = directory / "bm25_stats.db";
  stats.k1 = k1;
  stats.b = b;
  stats.readers = std::make_shared<const KeptConnections>(stats.db_path);
  if (!io::exists(stats.db_path.parent_path())) return stats;
  auto db = open_database_connection(stats.db_path, stats.retry);
  if (!db) return std::unexpected(db.error());
  auto made = execute_with_retry(stats.retry, "bm25_ensure_schema", [&]() -> Result<void> {
    return db::exec(
        *db,
        "CREATE TABLE IF NOT EXISTS bm25_terms (term TEXT PRIMARY KEY, doc_freq INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS bm25_meta (key TEXT PRIMARY KEY, value REAL NOT NULL);"
        "INSERT OR IGNORE INTO bm25_meta (key, value) VALUES ('total_docs', 0);"
        "INSERT OR IGNORE INTO bm25_meta (key, value) VALUES ('avg_doc_len', 0);");
  });
  if (!made) return std::unexpected(made.error());
  return stats;
}

namespace {

Result<double> read_meta(sq::Database& db, const char* sql) {
  auto stmt = db::prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = db::step(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(from_sqlite({21, "Query returned no rows"}));
  return db::check(stmt->column_double(0));
}

}  // namespace

Result<void> update_bm25_terms(const Bm25Stats& stats, std::span<const std::string> texts) {
  auto db = open_database_connection(stats.db_path, stats.retry);
  if (!db) return std::unexpected(db.error());

  // The batch is merged in memory first: one statement per distinct term.
  std::uint64_t total_length = 0;
  std::unordered_map<std::string, std::uint32_t> batch_doc_freq;
  for (const auto& text : texts) {
    for (const auto& [term, occurrences] : count_terms(text)) {
      total_length += occurrences;
      ++batch_doc_freq[term];
    }
  }
  const auto n = static_cast<double>(texts.size());

  return execute_with_retry(stats.retry, "bm25_update_terms", [&]() -> Result<void> {
    if (auto begun = db::exec(*db, "BEGIN TRANSACTION"); !begun) return begun;
    auto body = [&]() -> Result<void> {
      auto upsert = db::prepare(*db,
                                "INSERT INTO bm25_terms (term, doc_freq) VALUES (?1, ?2) "
                                "ON CONFLICT(term) DO UPDATE SET doc_freq = doc_freq + excluded.doc_freq");
      if (!upsert) return std::unexpected(upsert.error());
      for (const auto& [term, df] : batch_doc_freq) {
        if (auto r = db::check(upsert->reset()); !r) return r;
        if (auto r = db::check(upsert->bind_text(1, term)); !r) return r;
        if (auto r = db::check(upsert->bind_int64(2, df)); !r) return r;
        if (auto r = db::run(*upsert); !r) return r;
      }
      upsert = sq::Statement{};
      auto add_docs = db::prepare(*db, "UPDATE bm25_meta SET value = value + ?1 WHERE key = 'total_docs'");
      if (!add_docs) return std::unexpected(add_docs.error());
      if (auto r = db::check(add_docs->bind_double(1, n)); !r) return r;
      if (auto r = db::run(*add_docs); !r) return r;
      add_docs = sq::Statement{};
      auto total = read_meta(*db, "SELECT value FROM bm25_meta WHERE key = 'total_docs'");
      if (!total) return std::unexpected(total.error());
      auto avg = read_meta(*db, "SELECT value FROM bm25_meta WHERE key = 'avg_doc_len'");
      if (!avg) return std::unexpected(avg.error());
      // Weight the old mean by the old count so batching keeps it exact.
      const double next = *total > 0.0 ? ((*total - n) * *avg + static_cast<double>(total_length)) / *total : 0.0;
      auto set_avg = db::prepare(*db, "UPDATE bm25_meta SET value = ?1 WHERE key = 'avg_doc_len'");
      if (!set_avg) return std::unexpected(set_avg.error());
      if (auto r = db::check(set_avg->bind_double(1, next)); !r) return r;
      if (auto r = db::run(*set_avg); !r) return r;
      set_avg = sq::Statement{};
      return db::exec(*db, "COMMIT");
    };
    auto done = body();
    if (!done) (void)db->exec("ROLLBACK");
    return done;
  });
}

}  // namespace tessel
