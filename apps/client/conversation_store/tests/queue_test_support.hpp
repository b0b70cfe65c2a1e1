// Helpers of the tests of the capture queue: a pool beside the test's own
// connection, content sources, jobs and pending rows written as the capture
// listener writes them, and a capture of standard output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "db_test_support.hpp"
#include "store/crypto/content_key.hpp"
#include "store/db/pending_content_repo.hpp"
#include "store/db/pool.hpp"

namespace store_test {

// Captures what is written to standard output while it lives.
class CapturedStdout {
 public:
  CapturedStdout() : sink_(std::make_shared<support::log::MemorySink>()), scope_(support::log::Stream::out, sink_) {}
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<support::log::MemorySink> sink_;
  support::log::ScopedSink scope_;
};

inline store::ContentKeyBytes test_key(std::uint8_t seed) {
  store::ContentKeyBytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

inline constexpr std::int64_t kStart = 1'714'557'600;  // 2024-05-01T10:00:00Z

class QueueDbTest : public StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    build_pool(store::PoolSettings{}.max_size);
    key_.set(test_key(1));
  }

  // Replaces the pool by one of at most `max_size` connections. A test that
  // changes the schema under the pool asks for one: each connection the pool
  // opens sets the schema up again, on the pool's own threads, whenever a
  // check-out leaves it without an idle connection, so with more than one a
  // dropped table can come back at any moment.
  void build_pool(std::size_t max_size) {
    pool_.reset();
    store::PoolSettings s;
    s.max_size = max_size;
    s.connection_timeout = std::chrono::seconds(2);
    s.first_retry_delay = std::chrono::milliseconds(20);
    auto pool = store::DatabasePool::build(file_, s);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(std::move(*pool));
  }

  store::DatabasePool& pool() { return *pool_; }

  support::Uuid add_source(std::string_view url, std::string_view status = "pending") {
    using namespace store::db;
    const support::Uuid id = support::Uuid::v4();
    auto r = execute(db_,
                     "INSERT INTO content_sources (id, source_type, source_path, chunk_count, ingestion_status, "
                     "created_at, updated_at) VALUES (?1, 'url', ?2, 0, ?3, ?4, ?4)",
                     {sql_uuid(id), sql_text(url), sql_text(status), sql_time(support::UtcTime::from_unix(kStart))});
    if (!r) throw std::runtime_error(r.error().display());
    return id;
  }

  support::Uuid add_job(const support::Uuid& source, std::string_view status, std::int64_t queued_offset_s) {
    using namespace store::db;
    const support::Uuid id = support::Uuid::v4();
    auto r = execute(db_,
                     "INSERT INTO ingestion_queue (id, source_id, job_type, status, queued_at) "
                     "VALUES (?1, ?2, 'ingest', ?3, ?4)",
                     {sql_uuid(id), sql_uuid(source), sql_text(status),
                      sql_time(support::UtcTime::from_unix(kStart + queued_offset_s))});
    if (!r) throw std::runtime_error(r.error().display());
    return id;
  }

  // A pending row as the capture listener writes it, `stored` being the
  // content column's text; created `created_offset_s` after the start.
  support::Uuid add_pending_stored(const support::Uuid& source, std::string_view url, std::string_view stored,
                                   std::int64_t size, std::int64_t created_offset_s = 0) {
    using namespace store::db;
    const support::Uuid id = support::Uuid::v4();
    const auto created = sql_time(support::UtcTime::from_unix(kStart + created_offset_s));
    auto r = execute(db_,
                     "INSERT INTO pending_content (id, source_id, content_hash, content, title, author, channel, "
                     "app_name, bundle_id, source_url, source_type, content_size, retry_count, next_retry_at, "
                     "last_error, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, NULL, NULL, NULL, 'Browser', 'com.example.browser', ?5, 'chrome', ?6, "
                     "0, NULL, NULL, ?7, ?7)",
                     {sql_uuid(id), sql_uuid(source), sql_text(support::Uuid::v4().to_string()), sql_text(stored),
                      sql_text(url), sql_int(size), created});
    if (!r) throw std::runtime_error(r.error().display());
    return id;
  }

  support::Uuid add_capture(const support::Uuid& source, std::string_view url, std::string_view text,
                            std::int64_t created_offset_s = 0) {
    return add_pending_stored(source, url, store::encrypt_content(text, key_), static_cast<std::int64_t>(text.size()),
                              created_offset_s);
  }

  // The row as the batch sender reads it.
  std::optional<store::PendingContent> read_pending(const support::Uuid& id) {
    auto stmt = store::db::prepare(db_, "SELECT * FROM pending_content WHERE id = ?1");
    if (!stmt) throw std::runtime_error(stmt.error().display());
    if (auto b = store::db::bind_all(*stmt, {store::db::sql_uuid(id)}); !b) throw std::runtime_error("bind");
    auto row = store::next_pending_content_row(*stmt, key_);
    if (!row) throw std::runtime_error(row.error().display());
    return std::move(*row);
  }

  support::ManualClock clock_{support::UtcTime::from_unix(kStart)};
  store::ContentKey key_;
  std::optional<store::DatabasePool> pool_;
};

}  // namespace store_test
