// The pending-content queue on a real database file: reading rows, the retry
// schedule and the dead-letter step under an injected clock, statistics, and
// the due-row selection with unreadable content and rows left behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "queue_test_support.hpp"
#include "store/db/content_source_repo.hpp"
#include "store/db/ingestion_queue_repo.hpp"
#include "store/db/pending_content_repo.hpp"

namespace {

using namespace store_test;
using store::IngestionStats;
using store::PendingContent;
using support::UtcTime;
using support::Uuid;

constexpr std::string_view kUrl = "https://example.com/a";

TEST(ContentHashTest, HashesSourceUrlAndPlaintext) {
  // Known answer from an independent SHA-256 of "chrome|https://example.com/a|hello world".
  EXPECT_EQ(store::content_hash("chrome", kUrl, "hello world"),
            "c7c285eb5769e5b976b17ffca31b1b8605e1adc8bcb13c88469e9a3a1b4d0685");
  EXPECT_NE(store::content_hash("chrome", kUrl, "hello world"), store::content_hash("safari", kUrl, "hello world"));
}

TEST(RetryDelayTest, DoublesFromThirtySeconds) {
  EXPECT_EQ(store::retry_delay_seconds(-3), 30);
  EXPECT_EQ(store::retry_delay_seconds(0), 30);
  EXPECT_EQ(store::retry_delay_seconds(3), 240);
  EXPECT_EQ(store::retry_delay_seconds(100), std::numeric_limits<std::int64_t>::max());
}

class PendingContentTest : public QueueDbTest {};

TEST_F(PendingContentTest, ReadsAnEncryptedRowBackAsItsText) {
  const Uuid source = add_source(kUrl);
  const Uuid id = add_capture(source, kUrl, "captured words", 5);
  auto stored = text(fmt::format("SELECT content FROM pending_content WHERE id = '{}'", id));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("ENC:1:"));

  auto item = read_pending(id);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->id, id);
  EXPECT_EQ(item->source_id, source);
  EXPECT_EQ(item->content, "captured words");
  EXPECT_FALSE(item->content_unreadable);
  EXPECT_EQ(item->app_name, "Browser");
  EXPECT_EQ(item->title, std::nullopt);
  EXPECT_EQ(item->source_url, kUrl);
  EXPECT_EQ(item->source_type, "chrome");
  EXPECT_EQ(item->content_size, 14);
  EXPECT_EQ(item->retry_count, 0);
  EXPECT_EQ(item->next_retry_at, std::nullopt);
  EXPECT_EQ(item->created_at, UtcTime::from_unix(kStart + 5));
}

TEST_F(PendingContentTest, LenientAndStrictColumns) {
  const Uuid source = add_source(kUrl);
  const Uuid id = add_pending_stored(source, kUrl, "written before the key was set", 30);
  struct Case {
    const char* name;
    const char* set;
    std::optional<std::string> error;  // start of the failure's display text, none when the row reads
  };
  const Case cases[] = {
      {"plaintext", "content = content", std::nullopt},
      {"schema time form", "created_at = '2024-05-01T10:00:00.250Z'", std::nullopt},
      {"unreadable retry time", "next_retry_at = 'soon'", std::nullopt},
      {"retry count of another type", "retry_count = 'many'", std::nullopt},
      {"retry count out of range", "retry_count = 1099511627776", std::nullopt},
      {"malformed source id", "source_id = 'nope'", "Database error: Conversion error from type Text at index: 1, "},
      {"bad created time", "created_at = 'yesterday'",
       "Database error: Conversion error from type Text at index: 15, input contains invalid characters"},
      {"size of another type", "content_size = 'large'",
       "Database error: Invalid column type Text at index: 11, name: content_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("PRAGMA foreign_keys = OFF");
    exec("SAVEPOINT edit");
    exec(fmt::format("UPDATE pending_content SET {} WHERE id = '{}'", c.set, id));
    auto stmt = store::db::prepare(db_, "SELECT * FROM pending_content");
    auto item = store::next_pending_content_row(*stmt, key_);
    if (c.error) {
      ASSERT_FALSE(item.has_value());
      EXPECT_TRUE(item.error().display().starts_with(*c.error)) << item.error().display();
    } else {
      ASSERT_TRUE(item.has_value()) << item.error().display();
      ASSERT_TRUE(item->has_value());
      EXPECT_EQ((*item)->content, "written before the key was set");
      EXPECT_FALSE((*item)->content_unreadable);
      EXPECT_EQ((*item)->next_retry_at, std::nullopt);
      EXPECT_EQ((*item)->retry_count, 0);
    }
    stmt = store::db::Statement();
    exec("ROLLBACK TO edit");
    exec("RELEASE edit");
    exec("PRAGMA foreign_keys = ON");
  }
}

TEST_F(PendingContentTest, RetryScheduleAndDueTimes) {
  const Uuid source = add_source(kUrl);
  const Uuid id = add_capture(source, kUrl, "text");
  const std::int64_t delays[] = {30, 60, 120, 240};
  IngestionStats stats;
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    const std::int64_t delay = delays[k - 1];
    auto item = read_pending(id);
    ASSERT_TRUE(item.has_value());
    const UtcTime failed_at = clock_.now();
    CapturedStdout out;
    auto r = store::record_ingest_failure(pool(), *item, "HTTP 503", stats, clock_);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(out.lines()[0], fmt::format("[ingestion] ⏳ RETRY SCHEDULED: {} | error: HTTP 503 | attempt {}/5 | "
                                          "next retry in {}s",
                                          kUrl, k, delay));
    EXPECT_EQ(stats.failed, static_cast<std::uint64_t>(k));

    auto after = read_pending(id);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->retry_count, k);
    EXPECT_EQ(after->next_retry_at, UtcTime::from_unix(failed_at.unix_seconds() + delay));
    EXPECT_EQ(after->last_error, "HTTP 503");
    EXPECT_EQ(after->updated_at, failed_at);

    // Not due a moment before its time, due at its time.
    clock_.advance(std::chrono::seconds(delay) - std::chrono::milliseconds(1));
    auto early = store::select_due_pending_content(db_, 10, key_, clock_);
    ASSERT_TRUE(early.has_value()) << early.error().display();
    EXPECT_TRUE(early->empty());
    clock_.advance(std::chrono::milliseconds(1));
    auto due = store::select_due_pending_content(db_, 10, key_, clock_);
    ASSERT_TRUE(due.has_value()) << due.error().display();
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ(due->front().id, id);
  }
  EXPECT_EQ(stats, (IngestionStats{0, 0, 0, 4}));
}

TEST_F(PendingContentTest, FifthFailureDeadLetters) {
  const Uuid source = add_source(kUrl);
  const Uuid old_completed = add_job(source, "completed", 0);
  const Uuid old_failed = add_job(source, "failed", 10);
  const Uuid queued = add_job(source, "queued", 20);
  const Uuid id = add_capture(source, kUrl, "text");
  exec(
      fmt::format("UPDATE pending_content SET retry_count = 4, next_retry_at = '2024-05-01T10:00:00+00:00' "
                  "WHERE id = '{}'",
                  id));
  auto item = read_pending(id);
  ASSERT_TRUE(item.has_value());
  clock_.advance(std::chrono::minutes(5));

  IngestionStats stats{3, 1, 1, 0};
  CapturedStdout out;
  ASSERT_TRUE(store::record_ingest_failure(pool(), *item, "HTTP 500", stats, clock_).has_value());
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{
                fmt::format("[ingestion] 💀 DEAD-LETTER: {} | error: HTTP 500 (exhausted 5/5 retries, removed)", kUrl)});
  EXPECT_EQ(stats, (IngestionStats{3, 1, 1, 1}));
  EXPECT_FALSE(read_pending(id).has_value());

  const std::string now = support::format_rfc3339(clock_.now());
  auto jobs = store::list_ingestion_jobs_for_source(db_, source);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().display();
  // The queued job failed and took the place of the older failed one; the
  // completed job is left alone.
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].id, queued);
  EXPECT_EQ((*jobs)[0].status, store::JobStatus::Failed);
  EXPECT_EQ((*jobs)[0].error_message, "HTTP 500");
  EXPECT_EQ((*jobs)[0].completed_at, clock_.now());
  EXPECT_EQ((*jobs)[1].id, old_completed);
  EXPECT_EQ((*jobs)[1].status, store::JobStatus::Completed);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM ingestion_queue WHERE id = '{}'", old_failed)), 0);

  EXPECT_EQ(text(fmt::format("SELECT ingestion_status FROM content_sources WHERE id = '{}'", source)), "failed");
  EXPECT_EQ(text(fmt::format("SELECT ingestion_error FROM content_sources WHERE id = '{}'", source)), "HTTP 500");
  EXPECT_EQ(text(fmt::format("SELECT updated_at FROM content_sources WHERE id = '{}'", source)), now);
}

TEST_F(PendingContentTest, FailureOfARowAlreadyGone) {
  const Uuid source = add_source(kUrl);
  const Uuid id = add_capture(source, kUrl, "text");
  auto item = read_pending(id);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(store::delete_pending_content(db_, id).has_value());

  IngestionStats stats;
  CapturedStdout out;
  auto r = store::record_ingest_failure(pool(), *item, "HTTP 503", stats, clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Database error recording failure: Not found: PendingContent {}", id));
  EXPECT_TRUE(out.lines().empty());
  EXPECT_EQ(stats, IngestionStats{});

  auto again = store::delete_pending_content(db_, id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), fmt::format("Not found: PendingContent {}", id));
}

TEST_F(PendingContentTest, DeadRowLeftBehindIsRemovedOnTheNextPass) {
  const Uuid source = add_source(kUrl);
  const Uuid queued = add_job(source, "queued", 0);
  const Uuid id = add_capture(source, kUrl, "text");
  exec(fmt::format("UPDATE pending_content SET retry_count = 4 WHERE id = '{}'", id));
  auto item = read_pending(id);
  ASSERT_TRUE(item.has_value());
  // The removal fails at the fifth failure.
  exec("CREATE TRIGGER keep_pending BEFORE DELETE ON pending_content BEGIN SELECT RAISE(ABORT, 'disk I/O'); END");

  IngestionStats stats;
  {
    CapturedStdout out;
    ASSERT_TRUE(store::record_ingest_failure(pool(), *item, "HTTP 500", stats, clock_).has_value());
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_TRUE(out.lines()[0].starts_with("[ingestion] 💀 DEAD-LETTER: "));
  }
  auto left = read_pending(id);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->retry_count, 5);
  EXPECT_EQ(left->next_retry_at, std::nullopt);

  // While it still cannot be removed, it is never selected and the pass says why.
  {
    CapturedStdout out;
    auto due = store::select_due_pending_content(db_, 10, key_, clock_);
    ASSERT_TRUE(due.has_value()) << due.error().display();
    EXPECT_TRUE(due->empty());
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(out.lines()[0], "[ingestion] could not remove items given up earlier: Database error: disk I/O");
  }

  exec("DROP TRIGGER keep_pending");
  exec(fmt::format("UPDATE ingestion_queue SET status = 'queued' WHERE id = '{}'", queued));
  exec(fmt::format("UPDATE content_sources SET ingestion_status = 'pending' WHERE id = '{}'", source));
  CapturedStdout out;
  auto due = store::select_due_pending_content(db_, 10, key_, clock_);
  ASSERT_TRUE(due.has_value()) << due.error().display();
  EXPECT_TRUE(due->empty());
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{fmt::format("[ingestion] removed item given up on an earlier pass: {}", kUrl)});
  EXPECT_FALSE(read_pending(id).has_value());
  EXPECT_EQ(text(fmt::format("SELECT status FROM ingestion_queue WHERE id = '{}'", queued)), "failed");
  EXPECT_EQ(text(fmt::format("SELECT error_message FROM ingestion_queue WHERE id = '{}'", queued)), "HTTP 500");
  EXPECT_EQ(text(fmt::format("SELECT ingestion_status FROM content_sources WHERE id = '{}'", source)), "failed");
}

// Content that can never be read here (sealed with another machine's key, a
// damaged envelope) neither travels on nor blocks the queue, and is not
// opened again on every pass: the first pass takes it off the queue and
// fails its source. The batch is still filled from the rows behind it.
TEST_F(PendingContentTest, UnreadableContentIsDeadLetteredAndNeverBlocksTheQueue) {
  const Uuid source = add_source(kUrl);
  const Uuid queued = add_job(source, "queued", 0);
  store::ContentKey other;
  other.set(test_key(99));
  const Uuid foreign = add_pending_stored(source, kUrl, store::encrypt_content("other machine", other), 13, 0);
  const Uuid damaged = add_pending_stored(source, kUrl, "ENC:1:not base64!", 8, 1);
  const Uuid good = add_capture(source, kUrl, "readable", 2);
  const Uuid later = add_capture(source, kUrl, "readable too", 3);

  CapturedStderr err;
  {
    CapturedStdout out;
    // A batch of two: the two older unreadable rows must not hold it up.
    auto due = store::select_due_pending_content(db_, 2, key_, clock_);
    ASSERT_TRUE(due.has_value()) << due.error().display();
    ASSERT_EQ(due->size(), 2u);
    EXPECT_EQ((*due)[0].id, good);
    EXPECT_EQ((*due)[0].content, "readable");
    EXPECT_EQ((*due)[1].id, later);
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{
                  fmt::format("[ingestion] 💀 DEAD-LETTER: {} | error: Decryption failed (wrong key or corrupted data) "
                              "(content cannot be read, removed)",
                              kUrl),
                  fmt::format("[ingestion] 💀 DEAD-LETTER: {} | error: Failed to decode base64 encrypted content "
                              "(content cannot be read, removed)",
                              kUrl)}));
  }
  EXPECT_FALSE(read_pending(foreign).has_value());
  EXPECT_FALSE(read_pending(damaged).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_content"), 2);
  EXPECT_EQ(text(fmt::format("SELECT status FROM ingestion_queue WHERE id = '{}'", queued)), "failed");
  EXPECT_EQ(text(fmt::format("SELECT ingestion_status FROM content_sources WHERE id = '{}'", source)), "failed");

  // The next pass opens nothing it opened before.
  CapturedStdout out;
  auto again = store::select_due_pending_content(db_, 2, key_, clock_);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->size(), 2u);
  EXPECT_TRUE(out.lines().empty());
  EXPECT_EQ(err.lines(), (std::vector<std::string>{
                             "[encryption] WARNING: Decryption failed (wrong key or corrupted data)",
                             "[encryption] WARNING: Failed to decode base64 encrypted content",
                         }));
}

// Rows sealed before this process has its key wait for it: they stay queued.
TEST_F(PendingContentTest, RowsWaitingForTheKeyStayQueued) {
  const Uuid source = add_source(kUrl);
  const Uuid id = add_capture(source, kUrl, "later");
  store::ContentKey unset;
  CapturedStderr err;
  auto due = store::select_due_pending_content(db_, 5, unset, clock_);
  ASSERT_TRUE(due.has_value()) << due.error().display();
  EXPECT_TRUE(due->empty());
  EXPECT_EQ(read_pending(id)->content, "later");
  auto with_key = store::select_due_pending_content(db_, 5, key_, clock_);
  ASSERT_TRUE(with_key.has_value());
  ASSERT_EQ(with_key->size(), 1u);
  EXPECT_EQ(with_key->front().id, id);
}

TEST_F(PendingContentTest, ContentIsUnreadableUntilTheKeyIsSet) {
  const Uuid source = add_source(kUrl);
  const Uuid id = add_capture(source, kUrl, "later");
  store::ContentKey unset;
  CapturedStderr err;
  auto stmt = store::db::prepare(db_, "SELECT * FROM pending_content");
  auto item = store::next_pending_content_row(*stmt, unset);
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_TRUE((*item)->content_unreadable);
  EXPECT_EQ(err.lines(),
            std::vector<std::string>{"[encryption] WARNING: Encrypted content found but encryption not initialized"});
  EXPECT_EQ(read_pending(id)->content, "later");
}

TEST_F(PendingContentTest, DueSelectionOrderAndBatchSize) {
  const Uuid source = add_source(kUrl);
  const Uuid second = add_capture(source, kUrl, "b", 20);
  const Uuid first = add_capture(source, kUrl, "a", 10);
  const Uuid waiting = add_capture(source, kUrl, "c", 0);
  exec(
      fmt::format("UPDATE pending_content SET retry_count = 1, next_retry_at = '2024-05-01T10:00:30+00:00' "
                  "WHERE id = '{}'",
                  waiting));
  auto due = store::select_due_pending_content(db_, 10, key_, clock_);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].id, first);
  EXPECT_EQ((*due)[1].id, second);

  clock_.advance(std::chrono::seconds(30));
  auto two = store::select_due_pending_content(db_, 2, key_, clock_);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, waiting);
  EXPECT_EQ((*two)[1].id, first);
}

TEST_F(PendingContentTest, Statistics) {
  // The table is dropped below: one connection, so nothing sets it up again.
  build_pool(1);
  auto empty = store::pending_stats(pool());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, store::PendingStats{});

  const Uuid source = add_source(kUrl);
  add_capture(source, kUrl, "0123456789", 30);
  add_capture(source, kUrl, std::string(20, 'x'), 10);
  auto two = store::pending_stats(pool());
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(*two, (store::PendingStats{2, 30, UtcTime::from_unix(kStart + 10)}));

  exec("UPDATE pending_content SET created_at = 'not a time'");
  EXPECT_EQ(store::pending_stats(pool())->oldest_entry, std::nullopt);

  exec("DROP TABLE pending_content");
  auto broken = store::pending_stats(pool());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Database error: Database error: no such table: pending_content");
}

}  // namespace

namespace {

// A capture as the router reports it, on kUrl.
store::CapturedContent capture_of(std::string_view text, std::optional<std::string_view> title = std::nullopt) {
  return store::CapturedContent{.source = "chrome",
                                .source_type = store::SourceType::Url,
                                .url = kUrl,
                                .content = text,
                                .title = title,
                                .app_name = "Browser",
                                .bundle_id = "com.example.browser"};
}

}  // namespace

// The capture queue writes source, row and job in one unit of work: a new URL
// makes its pending source, the same text again only refreshes the labels, a
// new text on the URL joins the source and its open job.
TEST_F(PendingContentTest, CapturesQueueOncePerTextWithTheirSourceAndOneOpenJob) {
  struct Step {
    std::string_view text;
    std::optional<std::string_view> title;
    store::CaptureQueued outcome;
    std::int64_t rows, sources, jobs;
  };
  const Step steps[] = {
      {"first words", std::nullopt, store::CaptureQueued::Queued, 1, 1, 1},
      {"first words", "Now titled", store::CaptureQueued::Refreshed, 1, 1, 1},
      {"other words", std::nullopt, store::CaptureQueued::Queued, 2, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    clock_.advance(std::chrono::seconds(1));
    auto queued = store::queue_captured_content(db_, capture_of(step.text, step.title), key_, clock_);
    ASSERT_TRUE(queued.has_value()) << queued.error().display();
    EXPECT_EQ(*queued, step.outcome);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_content"), step.rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_sources"), step.sources);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingestion_queue WHERE job_type = 'ingest' AND status = 'queued'"),
              step.jobs);
    EXPECT_FALSE(store::db::in_transaction(db_));
  }
  EXPECT_EQ(text("SELECT source_type || ' ' || ingestion_status || ' ' || source_path FROM content_sources"),
            fmt::format("url pending {}", kUrl));
  const auto first = text(fmt::format("SELECT id FROM pending_content WHERE content_hash = '{}'",
                                      store::content_hash("chrome", kUrl, "first words")));
  ASSERT_TRUE(first.has_value());
  auto item = read_pending(Uuid::parse(*first).value());
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->content, "first words");
  EXPECT_EQ(item->title, "Now titled");
  EXPECT_EQ(item->created_at, UtcTime::from_unix(kStart + 1));
  EXPECT_EQ(item->updated_at, UtcTime::from_unix(kStart + 2));
  EXPECT_TRUE(text(fmt::format("SELECT content FROM pending_content WHERE id = '{}'", *first))->starts_with("ENC:1:"));
}

// A failure part-way leaves nothing behind: no source without its row.
TEST_F(PendingContentTest, AFailedCaptureLeavesNoSourceBehind) {
  exec("CREATE TRIGGER refuse_jobs BEFORE INSERT ON ingestion_queue BEGIN SELECT RAISE(ABORT, 'no jobs'); END");
  auto queued = store::queue_captured_content(db_, capture_of("words"), key_, clock_);
  ASSERT_FALSE(queued.has_value());
  EXPECT_NE(queued.error().display().find("no jobs"), std::string::npos) << queued.error().display();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_sources"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_content"), 0);
  EXPECT_FALSE(store::db::in_transaction(db_));
}
