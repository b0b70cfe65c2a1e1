// Queueing captured text: 10,000 captures of 4 KB are hashed, sealed in the
// content envelope and written to the pending queue of a real database file,
// one autocommit insert each, as the capture listener writes them.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/crypto/content_key.hpp"
#include "store/db/access.hpp"
#include "store/db/pending_content_repo.hpp"
#include "store/db/pool.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace {

constexpr int kCaptures = 10'000;
constexpr std::size_t kCaptureBytes = 4096;

// 4 KB of word-like text, different for each capture so that none is a
// duplicate of another.
std::vector<std::string> captures() {
  std::vector<std::string> out;
  out.reserve(kCaptures);
  static const char* const words[] = {"report", "quarter", "figures", "région", "delta", "meeting", "draft", "√"};
  for (int i = 0; i < kCaptures; ++i) {
    std::string text = "capture " + std::to_string(i) + ":";
    for (std::size_t w = static_cast<std::size_t>(i); text.size() < kCaptureBytes; ++w) {
      text += ' ';
      text += words[w % 8];
    }
    // Cut back to a character boundary at or below the size.
    std::size_t cut = kCaptureBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    out.push_back(std::move(text));
  }
  return out;
}

store::ContentKey& bench_key() {
  static store::ContentKey key;
  store::ContentKeyBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(3 * i + 1);
  key.set(bytes);
  return key;
}

void BM_EncryptCaptures(benchmark::State& state) {
  const auto texts = captures();
  store::ContentKey& key = bench_key();
  for (auto _ : state) {
    for (const std::string& text : texts) benchmark::DoNotOptimize(store::encrypt_content(text, key));
  }
  state.SetItemsProcessed(state.iterations() * kCaptures);
  state.SetBytesProcessed(state.iterations() * kCaptures * static_cast<std::int64_t>(kCaptureBytes));
}
BENCHMARK(BM_EncryptCaptures)->Unit(benchmark::kMillisecond);

void BM_EncryptAndQueueCaptures(benchmark::State& state) {
  using namespace store::db;
  const auto texts = captures();
  store::ContentKey& key = bench_key();
  const support::testing::TempDir folder{"kestrin-bench"};
  auto pool = store::DatabasePool::build(folder.path() / "conversations.db");
  if (!pool) {
    state.SkipWithError(pool.error().display().c_str());
    return;
  }
  auto conn = pool->get_connection();
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  const support::Uuid source = support::Uuid::v4();
  const std::string url = "https://example.com/doc";
  if (!execute(conn->db(),
               "INSERT INTO content_sources (id, source_type, source_path, chunk_count, ingestion_status) "
               "VALUES (?1, 'url', ?2, 0, 'pending')",
               {sql_uuid(source), sql_text(url)})) {
    state.SkipWithError("cannot add the content source");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)conn->db().exec("DELETE FROM pending_content");
    state.ResumeTiming();
    for (const std::string& text : texts) {
      const std::string now = now_text(support::system_clock());
      auto r =
          execute(conn->db(),
                  "INSERT INTO pending_content (id, source_id, content_hash, content, title, author, channel, "
                  "app_name, bundle_id, source_url, source_type, content_size, retry_count, next_retry_at, "
                  "last_error, created_at, updated_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6, ?7, ?8, ?9, ?10, 0, NULL, NULL, ?11, ?11)",
                  {sql_uuid(support::Uuid::v4()), sql_uuid(source), sql_text(store::content_hash("chrome", url, text)),
                   sql_text(store::encrypt_content(text, key)), sql_text("Quarterly report"), sql_text("Browser"),
                   sql_text("com.example.browser"), sql_text(url), sql_text("chrome"),
                   sql_int(static_cast<std::int64_t>(text.size())), sql_text(now)});
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kCaptures);
  state.SetBytesProcessed(state.iterations() * kCaptures * static_cast<std::int64_t>(kCaptureBytes));
}
BENCHMARK(BM_EncryptAndQueueCaptures)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
