#include "tessel/metadata.hpp"

#include <chrono>

#include "support/log.hpp"
#include "tessel/disk_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;
namespace sq = support::sqlite;

class MetadataTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    manager_ = open_index_dir(dir_ / "idx", 8).value();
    seams::set_sleep_hook([this](std::chrono::duration<double> d) { sleeps_.push_back(d.count()); });
  }

  // Rows with vector indices first .. first + metas.size() - 1.
  void add_rows(std::size_t first, const std::vector<std::string>& metas) {
    auto db = open_database_connection(manager_->metadata_path(), manager_->retry()).value();
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < metas.size(); ++i) texts.push_back("text " + std::to_string(first + i));
    ASSERT_TRUE(save_batch_metadata(manager_->retry(), db, first, texts, metas));
  }
  std::string db_value(const std::string& sql) { return sql_text(manager_->metadata_path(), sql); }

  std::unique_ptr<DiskManager> manager_;
  std::vector<double> sleeps_;
};

TEST_F(MetadataTest, FreshDatabaseHasTheTableItsIndexesAndPrivateMode) {
  EXPECT_EQ(db_value("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx%' ORDER BY name"),
            "idx_chunks_deleted|idx_chunks_id|idx_chunks_tessel_doc_id|idx_chunks_vector_index");
  EXPECT_EQ(db_value("SELECT group_concat(name) FROM pragma_table_info('chunks')"),
            "id,vector_index,text,meta,is_deleted");
  EXPECT_EQ(db_value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(file_mode(manager_->metadata_path()), 0600u);
}

TEST_F(MetadataTest, OlderFileIsMigratedOnceAndKeepsItsRows) {
  const fs::path old = dir_ / "old";
  fs::create_directories(old);
  {
    auto db = sq::Database::open(old / "metadata.db", sq::open_flags::read_write | sq::open_flags::create).value();
    ASSERT_TRUE(
        db.exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, "
                "meta TEXT NOT NULL); INSERT INTO chunks (text, meta) VALUES ('a','{}'),('b','{}'),('c','{}')"));
  }
  write_file(old / "vectors.bin", std::string("\x01\x02\x03", 3));
  ASSERT_TRUE(open_index_dir(old, 8));
  EXPECT_EQ(sql_text(old / "metadata.db", "SELECT id, vector_index, is_deleted, text FROM chunks ORDER BY id"),
            "1,0,0,a|2,1,0,b|3,2,0,c");
  const std::string schema = sql_text(old / "metadata.db", "SELECT group_concat(sql, ';') FROM sqlite_master");
  EXPECT_NE(schema.find("idx_chunks_vector_index"), std::string::npos);
  ASSERT_TRUE(open_index_dir(old, 8));
  EXPECT_EQ(sql_text(old / "metadata.db", "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

TEST_F(MetadataTest, FetchReturnsLiveRowsOnceAndPrintsItsTrace) {
  add_rows(5, {"{\"a\":1}", "not json"});
  add_rows(9, {"{}"});
  auto db = sq::Database::open(manager_->metadata_path(), sq::open_flags::read_write).value();
  ASSERT_TRUE(db.exec("UPDATE chunks SET is_deleted = 1 WHERE vector_index = 9"));

  support::log::ScopedDebugLines debug_on(true);
  testing::internal::CaptureStdout();
  const std::size_t wanted[] = {5, 5, 9, 6};
  auto rows = fetch_metadata(*manager_, wanted);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.vector_index < b.vector_index; });
  EXPECT_EQ((*rows)[0].vector_index, 5u);
  EXPECT_EQ((*rows)[0].text, "text 5");
  EXPECT_TRUE((*rows)[0].meta_is_json);
  EXPECT_EQ((*rows)[1].meta, "not json");
  EXPECT_FALSE((*rows)[1].meta_is_json);
  EXPECT_NE(out.find("[TESSEL-DEBUG] fetch_metadata: db_path=\"" + manager_->metadata_path().string() +
                     "\", indices=[5, 5, 9, 6]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[TESSEL-DEBUG] fetch_metadata row: vector_index=5, text_len=6, meta_len=7\n"), std::string::npos);
  EXPECT_NE(out.find("[TESSEL-DEBUG] fetch_metadata returning 2 results\n"), std::string::npos);

  testing::internal::CaptureStdout();
  EXPECT_TRUE(fetch_metadata(*manager_, {}).value().empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Without debug lines (KESTRIN_LOG below debug, as by default) the reads
// print nothing at all, found rows or not.
TEST_F(MetadataTest, FetchPrintsNothingWithDebugLinesOff) {
  add_rows(3, {"{}"});
  support::log::ScopedDebugLines debug_off(false);
  const std::size_t wanted[] = {3, 4};
  testing::internal::CaptureStdout();
  EXPECT_EQ(fetch_metadata(*manager_, wanted).value().size(), 1u);
  fs::remove(manager_->metadata_path());
  EXPECT_TRUE(fetch_metadata(*manager_, wanted).value().empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The flag says whether the text is JSON at all, not whether it is a record:
// a repeated key or a bare scalar still counts.
TEST_F(MetadataTest, MetaIsJsonOnlyForWellFormedText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{\"k\":1,\"k\":2}", true},
      {"7", true},
      {" [1, -0, 2.5e3] ", true},
      {"{\"a\":1} x", false},
      {"{\"a\":1,}", false},
      {"\"\\ud800\"", false},
      {"01", false},
      {"", false},
  };
  std::vector<std::string> metas;
  for (const auto& c : cases) metas.push_back(c.first);
  add_rows(0, metas);
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < cases.size(); ++i) wanted.push_back(i);
  testing::internal::CaptureStdout();
  auto rows = fetch_metadata(*manager_, wanted);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), cases.size());
  for (const auto& row : *rows) {
    EXPECT_EQ(row.meta_is_json, cases[row.vector_index].second) << row.meta;
  }
}

TEST_F(MetadataTest, TraceShowsNoCapturedTextTitleOrUrl) {
  const std::string meta = R"({"title":"Private diagnosis letter","url":"https://clinic.example/p/77"})";
  add_rows(0, {meta});
  support::log::ScopedDebugLines debug_on(true);
  testing::internal::CaptureStdout();
  const std::size_t wanted[] = {0};
  auto rows = fetch_metadata(*manager_, wanted);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows->front().meta, meta);
  for (const char* secret : {"diagnosis", "clinic.example", "text 0"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
  EXPECT_NE(out.find("vector_index=0, text_len=6, meta_len=" + std::to_string(meta.size())), std::string::npos) << out;
}

TEST_F(MetadataTest, MissingDatabaseReadsAsEmptyWithoutCreatingIt) {
  fs::remove(manager_->metadata_path());
  support::log::ScopedDebugLines debug_on(true);
  testing::internal::CaptureStdout();
  const std::size_t wanted[] = {1};
  EXPECT_TRUE(fetch_metadata(*manager_, wanted).value().empty());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[TESSEL-DEBUG] fetch_metadata: database does not exist!\n"), std::string::npos);
  EXPECT_EQ(get_chunk_count(*manager_).value(), 0u);
  EXPECT_EQ(delete_by_metadata_field(*manager_, "tessel_doc_id", "x").value(), 0u);
  EXPECT_FALSE(fs::exists(manager_->metadata_path()));
}

TEST_F(MetadataTest, DeleteByFieldMatchesBothFormsAndOnlyTheLiteralValue) {
  add_rows(0, {R"({"tessel_doc_id":"abc","x":1})", R"({"tessel_doc_id": "abc"})", R"({"tessel_doc_id":"abd"})",
               R"({"tessel_doc_id":"a%c"})", R"({"tessel-doc_id":"abd"})", R"({"tessel_doc_id":"a\\c"})"});
  EXPECT_EQ(get_chunk_count(*manager_).value(), 6u);
  EXPECT_EQ(delete_by_metadata_field(*manager_, "tessel_doc_id", "abc").value(), 2u);
  EXPECT_EQ(delete_by_metadata_field(*manager_, "tessel_doc_id", "abc").value(), 0u);
  // Wildcards in a request's id are literal characters.
  EXPECT_EQ(delete_by_metadata_field(*manager_, "tessel_doc_id", "%").value(), 0u);
  EXPECT_EQ(delete_by_metadata_field(*manager_, "tessel_doc_id", "a_d").value(), 0u);
  EXPECT_EQ(delete_by_metadata_field(*manager_, "tessel_doc_id", "a%c").value(), 1u);
  EXPECT_EQ(delete_by_metadata_field(*manager_, "tessel_doc_id", "a\\\\c").value(), 1u);
  EXPECT_EQ(get_chunk_count(*manager_).value(), 2u);
  EXPECT_EQ(db_value("SELECT vector_index FROM chunks WHERE is_deleted = 0 ORDER BY vector_index"), "2|4");
  EXPECT_EQ(escape_like("50%_a\\b"), "50\\%\\_a\\\\b");
  // A document's rows are found through the index on the live rows' ids,
  // not by reading every row.
  EXPECT_NE(db_value(std::string("EXPLAIN QUERY PLAN UPDATE chunks SET is_deleted = 1 WHERE is_deleted = 0 AND ") +
                     kDocIdExpression + " = 'abd'")
                .find("USING INDEX idx_chunks_tessel_doc_id"),
            std::string::npos);
}

// A row is live exactly when its is_deleted equals 0, whatever else a file
// written by hand or by an older version holds there.
TEST_F(MetadataTest, ChunkCountHoldsExactlyTheRowsWhoseDeletedMarkIsZero) {
  add_rows(0, {"{}", "{}", "{}", "{}"});
  auto db = open_database_connection(manager_->metadata_path(), manager_->retry()).value();
  ASSERT_TRUE(db.exec("UPDATE chunks SET is_deleted = 1 WHERE vector_index = 3"));
  const struct {
    const char* value;
    bool live;
  } cases[] = {{"0", true},  {"0.0", true},   {"'0'", true},   {"1", false},        {"-1", false}, {"2", false},
               {"0.5", false}, {"-0.5", false}, {"NULL", false}, {"'yes'", false}, {"''", false}, {"x'00'", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(db.exec(std::string("UPDATE chunks SET is_deleted = ") + c.value + " WHERE vector_index = 0"));
    manager_->live_rows.changed();
    const std::size_t expected = c.live ? 3 : 2;
    EXPECT_EQ(get_chunk_count(*manager_).value(), expected);
    EXPECT_EQ(db_value("SELECT COUNT(*) FROM chunks WHERE is_deleted = 0"), std::to_string(expected));
  }
}

TEST_F(MetadataTest, RollbackRemovesRowsFromStartOnDeletedOrNot) {
  add_rows(8, {"{}", "{}", "{}", "{}", "{}"});
  auto db = open_database_connection(manager_->metadata_path(), manager_->retry()).value();
  ASSERT_TRUE(db.exec("UPDATE chunks SET is_deleted = 1 WHERE vector_index = 11"));
  ASSERT_TRUE(rollback_save_batch_metadata(manager_->retry(), db, 10));
  EXPECT_EQ(db_value("SELECT group_concat(vector_index) FROM chunks"), "8,9");
}

TEST_F(MetadataTest, LockedDatabaseIsRetriedFourTimesWithGrowingSleeps) {
  add_rows(0, {R"({"tessel_doc_id":"a"})"});
  seams::set_busy_timeout_ms(5);
  auto blocker = sq::Database::open(manager_->metadata_path(), sq::open_flags::read_write).value();
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE; UPDATE chunks SET text = text"));

  auto failed = delete_by_metadata_field(*manager_, "tessel_doc_id", "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Database operation failed: Operation 'delete_by_metadata_field' failed after 4 retries: "
            "Database operation failed: database is locked");
  EXPECT_EQ(sleeps_, (std::vector<double>{1.0, 1.5, 2.25}));

  // The lock goes away during the second sleep: the third attempt succeeds.
  sleeps_.clear();
  seams::set_sleep_hook([&](std::chrono::duration<double> d) {
    sleeps_.push_back(d.count());
    if (sleeps_.size() == 2) {
      ASSERT_TRUE(blocker.exec("ROLLBACK"));
    }
  });
  EXPECT_EQ(delete_by_metadata_field(*manager_, "tessel_doc_id", "a").value(), 1u);
  EXPECT_EQ(sleeps_, (std::vector<double>{1.0, 1.5}));
}

TEST_F(MetadataTest, OtherErrorsFailAtOnceAndFailedBatchAttemptsRollBack) {
  // A transient error in the middle of a batch: the attempt rolls back and
  // the retry stores every row once.
  int steps = 0;
  int failures = 0;
  seams::set_step_hook([&](std::string_view op) -> std::optional<sq::Error> {
    // Steps: BEGIN, insert 0, insert 1 <- fails once.
    if (op == "save_batch_metadata" && failures == 0 && ++steps == 3) {
      ++failures;
      return sq::Error{10, "disk I/O error"};
    }
    return std::nullopt;
  });
  add_rows(0, {"{}", "{}", "{}"});
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(sleeps_, std::vector<double>{1.0});
  EXPECT_EQ(db_value("SELECT group_concat(vector_index) FROM chunks"), "0,1,2");

  seams::reset();
  sleeps_.clear();
  seams::set_sleep_hook([this](std::chrono::duration<double> d) { sleeps_.push_back(d.count()); });
  auto db = sq::Database::open(manager_->metadata_path(), sq::open_flags::read_write).value();
  ASSERT_TRUE(db.exec("DROP TABLE chunks"));
  auto missing = get_chunk_count(*manager_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Database operation failed: no such table: chunks");
  EXPECT_TRUE(sleeps_.empty());
}

}  // namespace
