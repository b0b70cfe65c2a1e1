// Content sources and ingestion jobs on a real database file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "queue_test_support.hpp"
#include "store/db/content_source_repo.hpp"
#include "store/db/ingestion_queue_repo.hpp"
#include "store/db/row.hpp"

namespace {

using namespace store_test;
using store::IngestionStatus;
using store::JobStatus;
using store::JobType;
using store::SourceType;
using support::UtcTime;
using support::Uuid;

TEST(ContentSourceEnumsTest, StoredTextsAreMatchedExactly) {
  EXPECT_EQ(store::parse_content_source_type("url"), SourceType::Url);
  EXPECT_EQ(store::parse_content_source_type("attachment"), SourceType::Attachment);
  EXPECT_EQ(store::parse_ingestion_status("stale"), IngestionStatus::Stale);
  EXPECT_EQ(store::parse_job_type("reingest"), JobType::Reingest);
  EXPECT_EQ(store::parse_job_status("cancelled"), JobStatus::Cancelled);
  EXPECT_EQ(store::source_type_text(SourceType::Clipboard), "clipboard");
  EXPECT_EQ(store::job_status_text(JobStatus::Processing), "processing");

  struct Case {
    store::StoreResult<int> result;
    const char* display;
  };
  auto as_int = [](auto r) -> store::StoreResult<int> {
    if (!r) return std::unexpected(r.error());
    return static_cast<int>(*r);
  };
  const Case cases[] = {
      {as_int(store::parse_content_source_type("URL")), "Invalid operation: Invalid source type: URL"},
      {as_int(store::parse_content_source_type("")), "Invalid operation: Invalid source type: "},
      {as_int(store::parse_ingestion_status(" pending")), "Invalid operation: Invalid ingestion status:  pending"},
      {as_int(store::parse_job_type("Ingest")), "Invalid operation: Invalid job type: Ingest"},
      {as_int(store::parse_job_status("done")), "Invalid operation: Invalid job status: done"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.display;
    EXPECT_EQ(c.result.error().kind(), store::StoreError::Kind::InvalidOperation);
    EXPECT_EQ(c.result.error().display(), c.display);
  }
}

class ContentSourceTest : public QueueDbTest {
 protected:
  store::StoreResult<store::ContentSource> by_id(const Uuid& id) {
    auto stmt = store::db::prepare(db_, store::kContentSourceByIdSql);
    if (!stmt) return std::unexpected(stmt.error());
    return store::query_content_source_row(*stmt, id.to_string());
  }
};

TEST_F(ContentSourceTest, ReadsASourceAndTellsAbsentFromBroken) {
  const Uuid id = add_source("https://example.com/a");
  auto stmt = store::db::prepare(db_, store::kContentSourceByPathSql);
  auto s = store::query_content_source_row(*stmt, "https://example.com/a");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->id, id);
  EXPECT_EQ(s->source_type, SourceType::Url);
  EXPECT_EQ(s->source_path, "https://example.com/a");
  EXPECT_EQ(s->content_size, std::nullopt);
  EXPECT_EQ(s->chunk_count, 0);
  EXPECT_EQ(s->ingestion_status, IngestionStatus::Pending);
  EXPECT_EQ(s->last_ingested_at, std::nullopt);
  EXPECT_EQ(s->created_at, UtcTime::from_unix(kStart));

  auto again = store::db::prepare(db_, store::kContentSourceByPathSql);
  auto none = store::query_content_source_row(*again, "https://example.com/other");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(store::db::is_query_returned_no_rows(none.error()));
  EXPECT_EQ(none.error().display(), "Database error: Query returned no rows");

  exec(fmt::format("UPDATE content_sources SET content_size = 512, chunk_count = NULL WHERE id = '{}'", id));
  auto broken = by_id(id);
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(store::db::is_query_returned_no_rows(broken.error()));
  EXPECT_EQ(broken.error().display(), "Database error: Invalid column type Null at index: 8, name: chunk_count");

  exec(fmt::format("UPDATE content_sources SET chunk_count = 3 WHERE id = '{}'", id));
  EXPECT_EQ(by_id(id)->content_size, 512);
}

TEST_F(ContentSourceTest, MarkIngested) {
  const Uuid id = add_source("https://example.com/a");
  exec(fmt::format("UPDATE content_sources SET ingestion_error = 'earlier failure' WHERE id = '{}'", id));
  clock_.advance(std::chrono::milliseconds(2500));
  ASSERT_TRUE(store::mark_content_source_ingested(db_, id, "doc-17", 4, clock_).has_value());
  auto s = by_id(id);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->tessel_doc_id, "doc-17");
  EXPECT_EQ(s->chunk_count, 4);
  EXPECT_EQ(s->embedding_model_version, "all-mpnet-base-v2");
  EXPECT_EQ(s->ingestion_status, IngestionStatus::Ingested);
  EXPECT_EQ(s->ingestion_error, std::nullopt);
  EXPECT_EQ(s->last_ingested_at, clock_.now());
  EXPECT_EQ(scalar(fmt::format("SELECT last_ingested_at = updated_at FROM content_sources WHERE id = '{}'", id)), 1);

  const Uuid missing = Uuid::v4();
  auto r = store::mark_content_source_ingested(db_, missing, "doc", 1, clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), fmt::format("Not found: ContentSource {}", missing));
}

TEST_F(ContentSourceTest, NewJobsAndTheirListing) {
  const Uuid source = add_source("https://example.com/a");
  auto empty = store::list_ingestion_jobs_for_source(db_, source);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const store::IngestionJob job = store::new_ingestion_job(source, clock_);
  EXPECT_EQ(job.source_id, source);
  EXPECT_EQ(job.id.version(), 4);
  EXPECT_EQ(job.priority, 0);
  EXPECT_EQ(job.job_type, JobType::Ingest);
  EXPECT_EQ(job.status, JobStatus::Queued);
  EXPECT_EQ(job.attempts, 0);
  EXPECT_EQ(job.max_attempts, 3);
  EXPECT_EQ(job.queued_at, clock_.now());
  ASSERT_TRUE(store::insert_ingestion_job(db_, job).has_value());

  // A second queued ingest job of the same source breaks the table's rule.
  auto twin = store::insert_ingestion_job(db_, store::new_ingestion_job(source, clock_));
  ASSERT_FALSE(twin.has_value());
  EXPECT_EQ(twin.error().kind(), store::StoreError::Kind::Database);

  const Uuid older = add_job(source, "completed", -60);
  const Uuid newest = add_job(source, "failed", 60);
  auto jobs = store::list_ingestion_jobs_for_source(db_, source);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().display();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].id, newest);
  EXPECT_EQ((*jobs)[1], job);
  EXPECT_EQ((*jobs)[2].id, older);

  exec("PRAGMA ignore_check_constraints = ON");
  exec(fmt::format("UPDATE ingestion_queue SET status = 'done' WHERE id = '{}'", older));
  auto broken = store::list_ingestion_jobs_for_source(db_, source);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(), "Invalid operation: Invalid job status: done");
}

TEST_F(ContentSourceTest, CompletingAJob) {
  const Uuid source = add_source("https://example.com/a");
  const Uuid job = add_job(source, "queued", 0);
  ASSERT_TRUE(store::complete_ingestion_job(db_, job, clock_).has_value());
  clock_.advance(std::chrono::seconds(5));
  // Again: still succeeds and rewrites the time.
  ASSERT_TRUE(store::complete_ingestion_job(db_, job, clock_).has_value());
  auto jobs = store::list_ingestion_jobs_for_source(db_, source);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().status, JobStatus::Completed);
  EXPECT_EQ(jobs->front().completed_at, clock_.now());
  EXPECT_EQ(jobs->front().error_message, std::nullopt);

  const Uuid missing = Uuid::v4();
  auto r = store::complete_ingestion_job(db_, missing, clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), fmt::format("Not found: IngestionJob {}", missing));
  auto f = store::fail_ingestion_job(db_, missing, "x", clock_);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().display(), fmt::format("Not found: IngestionJob {}", missing));
}

// A source is captured again after its first job finished: its second job
// must be able to finish too, completed or failed.
TEST_F(ContentSourceTest, SecondJobOfASourceFinishes) {
  struct Case {
    const char* finished_before;
    bool complete;  // else fail
  };
  const Case cases[] = {{"completed", true}, {"completed", false}, {"failed", true}, {"failed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}", c.finished_before, c.complete ? "complete" : "fail"));
    const Uuid source = add_source(fmt::format("https://example.com/{}", Uuid::v4()));
    const Uuid first = add_job(source, c.finished_before, 0);
    const Uuid second = add_job(source, "queued", 60);
    auto r = c.complete ? store::complete_ingestion_job(db_, second, clock_)
                        : store::fail_ingestion_job(db_, second, "HTTP 500", clock_);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto jobs = store::list_ingestion_jobs_for_source(db_, source);
    ASSERT_TRUE(jobs.has_value());
    const std::string_view new_status = c.complete ? "completed" : "failed";
    // The older job stays unless it had the status the new one took.
    const std::size_t expected = new_status == c.finished_before ? 1u : 2u;
    ASSERT_EQ(jobs->size(), expected);
    EXPECT_EQ(jobs->front().id, second);
    EXPECT_EQ(store::job_status_text(jobs->front().status), new_status);
    if (expected == 2u) {
      EXPECT_EQ(jobs->back().id, first);
    }
  }
}

}  // namespace
