// BM25 re-scoring of candidates over a real statistics file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tessel/bm25_stats.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;

struct Hit {
  std::string text;
  float score = 1.0f;
};

class Bm25ScoreTest : public tessel_test::TempDirTest {
 protected:
  Bm25Stats stats() {
    auto s = bm25_ensure_schema(dir_, 1.2f, 0.75f);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
};

TEST_F(Bm25ScoreTest, ScoresMatchTheFormula) {
  const auto s = stats();
  const std::vector<std::string> corpus{"hello world of rust", "world peace now", "unrelated words only",
                                        "hello hello hello"};
  ASSERT_TRUE(update_bm25_terms(s, corpus));
  // N = 4, avg length = (4 + 3 + 3 + 3) / 4; "hello" in 2, "world" in 2.
  std::vector<Hit> hits{{"hello world", 1.0f}, {"nothing matching", 0.5f}, {"", 2.0f}};
  ASSERT_TRUE(score_bm25(s, "Hello, World! hello HELLO", std::span<Hit>(hits), 0.7f));
  const double n = 4, avg = 13.0 / 4, k1 = 1.2, b = 0.75;
  const double idf = std::log(1.0 + (n - 2 + 0.5) / (2 + 0.5));
  const double m = 2 * idf * (k1 + 1);
  const double k = k1 * (1 - b + b * 2 / avg);
  const double x = 2 * idf * 1 * (k1 + 1) / (1 + k);
  const float r = std::min(static_cast<float>(x) / static_cast<float>(m), 1.0f);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f * 0.7f * (0.4f + 0.6f * std::sqrt(r)) + 0.3f * r);
  EXPECT_FLOAT_EQ(hits[1].score, 0.5f * 0.7f * 0.4f);  // no term: 0.28 of its score
  EXPECT_FLOAT_EQ(hits[2].score, 2.0f * 0.7f * 0.4f);  // no terms at all
}

TEST_F(Bm25ScoreTest, EmptyStatisticsOrTermlessQueriesScaleEveryScore) {
  const auto s = stats();
  std::vector<Hit> hits{{"hello world"}, {"x"}};
  ASSERT_TRUE(score_bm25(s, "hello", std::span<Hit>(hits), 0.7f));  // total_docs 0
  EXPECT_FLOAT_EQ(hits[0].score, 0.28f);
  // A query without terms never opens the file, even one that cannot exist.
  Bm25Stats missing = s;
  missing.db_path = dir_ / "no" / "such" / "bm25_stats.db";
  hits = {{"a b c"}};
  ASSERT_TRUE(score_bm25(missing, "a b c", std::span<Hit>(hits), 0.7f));
  EXPECT_FLOAT_EQ(hits[0].score, 0.28f);
}

TEST_F(Bm25ScoreTest, AHandlePointedAtAnotherFileScoresWithThatFilesStatistics) {
  const auto first = stats();
  ASSERT_TRUE(update_bm25_terms(first, std::vector<std::string>{"hello world", "world peace", "more words"}));
  std::filesystem::create_directories(dir_ / "other");
  const auto second = bm25_ensure_schema(dir_ / "other", 1.2f, 0.75f).value();
  ASSERT_TRUE(update_bm25_terms(second, std::vector<std::string>{"hello there", "hello again", "hello"}));
  auto score_with = [](const Bm25Stats& s) {
    std::vector<Hit> hits{{"hello world", 1.0f}};
    EXPECT_TRUE(score_bm25(s, "hello world", std::span<Hit>(hits), 0.7f));
    return hits[0].score;
  };
  const float from_first = score_with(first);
  const float from_second = score_with(second);
  ASSERT_NE(from_first, from_second);
  Bm25Stats repointed = first;
  repointed.db_path = second.db_path;
  EXPECT_EQ(score_with(repointed), from_second);
  EXPECT_EQ(score_with(first), from_first);
}

TEST_F(Bm25ScoreTest, UnreadableStatisticsLeaveScoresAlone) {
  const auto s = stats();
  seams::set_sleep_hook([](auto) {});
  ASSERT_EQ(tessel_test::sql_text(s.db_path, "SELECT COUNT(*) FROM bm25_meta"), "2");
  {
    auto db = support::sqlite::Database::open(s.db_path, support::sqlite::open_flags::read_write);
    ASSERT_TRUE(db && db->exec("DROP TABLE bm25_meta"));
  }
  std::vector<Hit> hits{{"hello", 0.9f}};
  auto scored = score_bm25(s, "hello", std::span<Hit>(hits), 0.7f);
  ASSERT_FALSE(scored);
  EXPECT_TRUE(scored.error().is<errors::DatabaseError>());
  EXPECT_FLOAT_EQ(hits[0].score, 0.9f);
}

TEST_F(Bm25ScoreTest, StatisticsMapAndClear) {
  Bm25Stats absent;
  absent.db_path = dir_ / "missing.db";
  EXPECT_EQ(bm25_stats(absent).value(), (std::map<std::string, std::string>{{"bm25_status", "no database"}}));
  const auto s = stats();
  const std::vector<std::string> corpus{"one two three", "two three"};
  ASSERT_TRUE(update_bm25_terms(s, corpus));
  EXPECT_EQ(bm25_stats(s).value(), (std::map<std::string, std::string>{{"bm25_total_docs", "2"},
                                                                       {"bm25_avg_doc_len", "2.5"},
                                                                       {"bm25_unique_terms", "3"},
                                                                       {"bm25_k1", "1.20"},
                                                                       {"bm25_b", "0.75"}}));
  ASSERT_TRUE(bm25_clear(s));
  EXPECT_EQ(bm25_stats(s).value().at("bm25_unique_terms"), "0");
  EXPECT_EQ(bm25_stats(s).value().at("bm25_total_docs"), "0");
  EXPECT_EQ(bm25_stats(s).value().at("bm25_avg_doc_len"), "0.0");
}

}  // namespace
