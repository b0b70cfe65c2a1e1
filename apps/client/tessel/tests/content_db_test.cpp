// content.db on a real file: schema, the row operations and their edge cases,
// and that a deleted memory's text leaves the file.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tessel/content_db.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using tessel_test::sql_text;
namespace fs = std::filesystem;

class ContentDbTest : public tessel_test::TempDirTest {
 protected:
  fs::path path() const { return dir_ / "content.db"; }
  ContentDb open() {
    auto db = ContentDb::open(path());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
    return std::move(*db);
  }
  static NewContentSource source(std::string path, std::string id) {
    NewContentSource s;
    s.source_type = "web";
    s.source_path = std::move(path);
    s.content_hash = std::string(64, 'a');
    s.tessel_doc_id = std::move(id);
    s.title = "T";
    return s;
  }
  static std::vector<std::pair<std::int32_t, std::string>> chunks(std::initializer_list<const char*> texts) {
    std::vector<std::pair<std::int32_t, std::string>> out;
    for (const char* t : texts) out.emplace_back(static_cast<std::int32_t>(out.size()), t);
    return out;
  }
};

TEST_F(ContentDbTest, SchemaIsCreatedOnceAndKeepsRows) {
  {
    auto db = open();
    ASSERT_TRUE(db.insert_content_source(source("p", "d1")));
  }
  auto db = open();
  EXPECT_EQ(
      sql_text(path(), "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_content%' ORDER BY name"),
      "idx_content_chunks_active|idx_content_chunks_doc|idx_content_sources_hash|idx_content_sources_path|"
      "idx_content_sources_tessel_doc_id");
  auto row = db.find_content_source("p");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->tessel_doc_id, "d1");
  EXPECT_EQ((*row)->title, "T");
  EXPECT_EQ((*row)->author, std::nullopt);
  EXPECT_EQ(db.find_content_source("q").value(), std::nullopt);
  EXPECT_EQ(db.find_content_source("").value(), std::nullopt);
  ASSERT_TRUE(db.insert_content_source(source("", "d2")));
  EXPECT_EQ(db.find_content_source("").value()->tessel_doc_id, "d2");
}

TEST_F(ContentDbTest, DuplicatePathOrIdIsRefusedAndChangesNothing) {
  auto db = open();
  ASSERT_TRUE(db.insert_content_source(source("p", "d1")));
  auto again = db.insert_content_source(source("p", "d2"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("Database operation failed: UNIQUE constraint failed"), std::string::npos)
      << again.error().display();
  EXPECT_FALSE(db.insert_content_source(source("q", "d1")));
  EXPECT_EQ(sql_text(path(), "SELECT source_path, tessel_doc_id FROM content_sources"), "p,d1");
}

TEST_F(ContentDbTest, ChunkRowsThroughReplaceAppendTruncateAndSoftDelete) {
  auto db = open();
  ASSERT_TRUE(db.insert_content_source(source("p", "d")));
  ASSERT_TRUE(db.insert_content_chunks("d", chunks({"a0", "a1"}), 2));
  // Replaced twice: both earlier versions stay, marked; one live row per index.
  for (auto version : {chunks({"b0", "b1", "b2"}), chunks({"c0", "c1"})}) {
    EXPECT_EQ(db.soft_delete_content_chunks("d").value(), db.count_live_chunks("d").value());
    ASSERT_TRUE(db.insert_content_chunks("d", version, static_cast<std::int32_t>(version.size())));
  }
  EXPECT_EQ(sql_text(path(), "SELECT COUNT(*) FROM content_chunks WHERE is_deleted = 1"), "5");
  EXPECT_EQ(db.read_live_chunk_texts("d").value(), (std::vector<std::string>{"c0", "c1"}));
  EXPECT_EQ(db.find_content_source("p").value()->chunk_count, 2);

  const std::vector<std::string> more{"c2", "c3", "c4"};
  ASSERT_TRUE(db.append_content_chunks("d", more, 2));
  EXPECT_EQ(db.count_live_chunks("d").value(), 5);
  EXPECT_EQ(db.find_content_source("p").value()->chunk_count, 5);

  ASSERT_TRUE(db.truncate_content_chunks("d", 3));
  EXPECT_EQ(sql_text(path(), "SELECT COUNT(*) FROM content_chunks WHERE chunk_index >= 3"), "0");
  EXPECT_EQ(db.read_live_chunk_texts("d").value(), (std::vector<std::string>{"c0", "c1", "c2"}));

  EXPECT_EQ(db.soft_delete_content_chunks("d").value(), 3);
  EXPECT_EQ(db.soft_delete_content_chunks("d").value(), 0);
  // The source row and its hash stay after a content deletion.
  EXPECT_EQ(db.find_content_source("p").value()->content_hash, std::string(64, 'a'));
  ASSERT_TRUE(db.update_content_hash("d", std::string(64, 'b')));
  ASSERT_TRUE(db.update_content_hash("missing", std::string(64, 'b')));
  EXPECT_EQ(db.find_content_source("p").value()->content_hash, std::string(64, 'b'));
}

TEST_F(ContentDbTest, ClearEmptiesBothTablesAndRestartsIds) {
  auto db = open();
  ASSERT_TRUE(db.insert_content_source(source("p", "d")));
  ASSERT_TRUE(db.insert_content_source(source("q", "e")));
  ASSERT_TRUE(db.insert_content_chunks("d", chunks({"x", "y"}), 2));
  ASSERT_TRUE(db.clear_content_db());
  EXPECT_EQ(sql_text(path(), "SELECT COUNT(*) FROM content_sources"), "0");
  ASSERT_TRUE(db.insert_content_source(source("r", "f")));
  ASSERT_TRUE(db.insert_content_chunks("f", chunks({"z"}), 1));
  EXPECT_EQ(sql_text(path(), "SELECT id FROM content_sources"), "1");
  EXPECT_EQ(sql_text(path(), "SELECT id FROM content_chunks"), "1");
}

TEST_F(ContentDbTest, FailedChunkWriteLeavesNoPartialRows) {
  auto db = open();
  ASSERT_TRUE(db.insert_content_source(source("p", "d")));
  int steps = 0;
  seams::set_step_hook([&](std::string_view) -> std::optional<support::sqlite::Error> {
    if (++steps == 3) return support::sqlite::Error{10, "disk I/O error"};
    return std::nullopt;
  });
  EXPECT_FALSE(db.insert_content_chunks("d", chunks({"a", "b", "c"}), 3));
  steps = 0;
  const std::vector<std::string> texts{"a", "b", "c"};
  EXPECT_FALSE(db.append_content_chunks("d", texts, 0));
  seams::reset();
  EXPECT_EQ(sql_text(path(), "SELECT COUNT(*) FROM content_chunks"), "0");
  EXPECT_EQ(db.find_content_source("p").value()->chunk_count, 0);
}

TEST_F(ContentDbTest, DeletedTextLeavesTheFiles) {
  const std::string secret = "zebracorn-password-ledger-7731";
  auto db = open();
  ASSERT_TRUE(db.insert_content_source(source("p", "d")));
  std::vector<std::pair<std::int32_t, std::string>> rows;
  for (int i = 0; i < 50; ++i) rows.emplace_back(i, secret + " line " + std::to_string(i));
  ASSERT_TRUE(db.insert_content_chunks("d", rows, 50));
  const auto holds = [&](const char* suffix) {
    return tessel_test::read_file(fs::path(path().string() + suffix)).find(secret) != std::string::npos;
  };
  ASSERT_TRUE(holds("") || holds("-wal"));
  ASSERT_EQ(db.soft_delete_content_chunks("d").value(), 50);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto bytes = tessel_test::read_file(fs::path(path().string() + suffix));
    EXPECT_EQ(bytes.find(secret), std::string::npos) << suffix;
  }
}

TEST_F(ContentDbTest, ADocumentsRowsAreReachedThroughItsIndex) {
  auto db = open();
  for (const char* sql : {content_sql::kCountLive, content_sql::kLiveTexts, content_sql::kSoftDelete}) {
    const std::string plan = sql_text(path(), std::string("EXPLAIN QUERY PLAN ") + sql);
    EXPECT_NE(plan.find("USING INDEX idx_content_chunks_doc"), std::string::npos) << sql << "\n" << plan;
  }
}

TEST_F(ContentDbTest, PathComesFromTheEnvironmentWhenSet) {
  ::unsetenv("TESSEL_CONTENT_DB");
  EXPECT_EQ(content_db_path("/idx"), fs::path("/idx/content.db"));
  ::setenv("TESSEL_CONTENT_DB", "", 1);
  EXPECT_EQ(content_db_path("/idx"), fs::path(""));
  ::setenv("TESSEL_CONTENT_DB", "/other/c.db", 1);
  EXPECT_EQ(content_db_path("/idx"), fs::path("/other/c.db"));
  ::unsetenv("TESSEL_CONTENT_DB");
}

}  // namespace
