#include "tessel/bm25_stats.hpp"

#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;
namespace sq = support::sqlite;

class Bm25StatsTest : public TempDirTest {
 protected:
  Bm25Stats make() {
    auto stats = bm25_ensure_schema(dir_, 1.2f, 0.75f);
    EXPECT_TRUE(stats) << stats.error().display();
    return *stats;
  }
  std::string terms() const {
    return sql_text(dir_ / "bm25_stats.db", "SELECT term, doc_freq FROM bm25_terms ORDER BY term");
  }
  std::string meta() const { return sql_text(dir_ / "bm25_stats.db", "SELECT key, value FROM bm25_meta ORDER BY key"); }
};

TEST_F(Bm25StatsTest, UpdatesDocumentFrequenciesCountAndMeanLength) {
  const Bm25Stats stats = make();
  EXPECT_EQ(stats.db_path, dir_ / "bm25_stats.db");
  EXPECT_EQ(stats.k1, 1.2f);
  EXPECT_EQ(stats.b, 0.75f);
  EXPECT_EQ(stats.retry.max_retries, 3u);
  EXPECT_EQ(meta(), "avg_doc_len,0|total_docs,0");
  EXPECT_EQ(file_mode(stats.db_path), 0600u);

  const std::vector<std::string> first{"alpha beta beta", "beta gamma"};
  ASSERT_TRUE(update_bm25_terms(stats, first));
  EXPECT_EQ(terms(), "alpha,1|beta,2|gamma,1");
  EXPECT_EQ(meta(), "avg_doc_len,2.5|total_docs,2");

  ASSERT_TRUE(update_bm25_terms(stats, std::vector<std::string>{"delta"}));
  EXPECT_EQ(meta(), "avg_doc_len,2|total_docs,3");

  // No texts: nothing moves. A text without terms counts as a chunk of length 0.
  ASSERT_TRUE(update_bm25_terms(stats, std::vector<std::string>{}));
  EXPECT_EQ(meta(), "avg_doc_len,2|total_docs,3");
  ASSERT_TRUE(update_bm25_terms(stats, std::vector<std::string>{"! x ?"}));
  EXPECT_EQ(meta(), "avg_doc_len,1.5|total_docs,4");
  EXPECT_EQ(terms(), "alpha,1|beta,2|delta,1|gamma,1");

  // Opening an existing file keeps everything.
  make();
  EXPECT_EQ(meta(), "avg_doc_len,1.5|total_docs,4");
}

TEST_F(Bm25StatsTest, FailedUpdateLeavesTheFileAsItWas) {
  const Bm25Stats stats = make();
  ASSERT_TRUE(update_bm25_terms(stats, std::vector<std::string>{"alpha"}));
  int steps = 0;
  // Fail after the term rows and the count were written.
  seams::set_step_hook([&](std::string_view op) -> std::optional<sq::Error> {
    if (op == "bm25_update_terms" && ++steps == 5) return sq::Error{13, "database or disk is full"};
    return std::nullopt;
  });
  auto failed = update_bm25_terms(stats, std::vector<std::string>{"alpha beta"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Database operation failed: database or disk is full");
  EXPECT_EQ(terms(), "alpha,1");
  EXPECT_EQ(meta(), "avg_doc_len,1|total_docs,1");
}

TEST_F(Bm25StatsTest, MissingFolderCreatesNothingAndUpdatesThenFail) {
  auto stats = bm25_ensure_schema(dir_ / "absent", 1.2f, 0.75f);
  ASSERT_TRUE(stats);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_EQ(update_bm25_terms(*stats, std::vector<std::string>{"alpha"}).error().display(),
            "Database operation failed: unable to open database file");
  fs::create_directories(dir_ / "absent");
  auto failed = update_bm25_terms(*stats, std::vector<std::string>{"alpha"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Database operation failed: no such table: bm25_terms");
}

}  // namespace
