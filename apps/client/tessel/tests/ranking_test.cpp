// Rankings, per-source damping and the score trace log's file, without a
// model.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <tuple>

#include "platform/runtime_dir.hpp"
#include "tessel/query.hpp"
#include "tessel/score_log.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
namespace fs = std::filesystem;

// What a stable sort of the whole list gives: descending score, then
// descending tie keys, NaN last at every level, then ascending index.
std::vector<std::pair<std::size_t, float>> reference_ranking(const std::vector<float>& scores, std::size_t m,
                                                             const std::vector<float>& first = {},
                                                             const std::vector<float>& second = {}) {
  std::vector<std::pair<std::size_t, float>> all;
  for (std::size_t i = 0; i < scores.size(); ++i) all.emplace_back(i, scores[i]);
  // NaN becomes -inf's lower neighbour: below every number.
  auto key = [](float v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : static_cast<double>(v); };
  auto nan_rank = [](float v) { return std::isnan(v) ? 1 : 0; };
  std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    auto levels = [&](std::size_t i) {
      return std::tuple{nan_rank(scores[i]),
                        -key(scores[i]),
                        first.empty() ? 0 : nan_rank(first[i]),
                        first.empty() ? 0.0 : -key(first[i]),
                        second.empty() ? 0 : nan_rank(second[i]),
                        second.empty() ? 0.0 : -key(second[i])};
    };
    return levels(a.first) < levels(b.first);
  });
  all.resize(std::min(m, all.size()));
  return all;
}

TEST(TopRanked, EqualsAStableSortOfTheWholeList) {
  std::mt19937 rng(7);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto draw = [&](std::size_t n, unsigned distinct) {
    std::vector<float> v(n);
    // Few distinct values, so ties are everywhere; some NaN and infinities.
    for (auto& s : v) {
      const unsigned r = rng() % 20;
      s = r == 0 ? nan : r == 1 ? std::numeric_limits<float>::infinity() : static_cast<float>(r % distinct);
    }
    return v;
  };
  // The last size takes the block-parallel selection.
  for (const std::size_t n : {0u, 1u, 5u, 100u, 5000u, 300000u}) {
    const std::vector<float> scores = draw(n, 6);
    const std::vector<float> first = draw(n, 4);
    const std::vector<float> second = draw(n, 3);
    // Without tie keys, with one and with both.
    const std::vector<std::vector<std::pair<std::size_t, float>>> wholes = {
        reference_ranking(scores, n), reference_ranking(scores, n, first), reference_ranking(scores, n, first, second)};
    for (const std::size_t m :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{40}, n / 5, n / 2, n, n + 4}) {
      const std::vector<std::vector<std::pair<std::size_t, float>>> got = {
          top_ranked(scores, m), top_ranked(scores, m, first), top_ranked(scores, m, first, second)};
      for (std::size_t variant = 0; variant < got.size(); ++variant) {
        const auto& whole = wholes[variant];
        ASSERT_EQ(got[variant].size(), std::min(m, n)) << n << " " << m;
        for (std::size_t i = 0; i < got[variant].size(); ++i) {
          ASSERT_EQ(got[variant][i].first, whole[i].first) << n << " " << m << " keys " << variant << " at " << i;
        }
      }
    }
  }
}

// A query's score list, freed, stays with the heap for the next query's:
// it is not a mapping of its own that goes back to the system (whose pages
// the kernel would zero again for the next list), nor trimmed from the top.
TEST(TopRanked, FreedScoreListsStayWithTheProcess) {
  keep_freed_score_lists();
  constexpr std::size_t kScores = 4'000'000;
  const struct mallinfo2 before = ::mallinfo2();
  {
    std::vector<float> list(kScores, 1.0f);
    EXPECT_EQ(::mallinfo2().hblks, before.hblks);
  }
  EXPECT_GE(::mallinfo2().fordblks, kScores * sizeof(float));
}

// Lists whose order is already known: the best may come first, last, or
// alone among equals, and a selection that only keeps what beats the
// leaders seen so far must still fill every place.
TEST(TopRanked, OrderedListsGiveTheirBestWhereverTheyStand) {
  constexpr std::size_t n = 200;
  std::vector<float> descending(n), ascending(n), one_best(n, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    descending[i] = static_cast<float>(n - i);
    ascending[i] = static_cast<float>(i);
  }
  one_best[0] = 2.0f;
  struct Case {
    const char* name;
    const std::vector<float>& scores;
  };
  for (const Case& c : {Case{"descending", descending}, Case{"ascending", ascending}, Case{"one best", one_best}}) {
    // Few places (a bounded selection), a quarter and more (a full sort).
    for (const std::size_t m : {std::size_t{1}, std::size_t{3}, std::size_t{10}, n / 4, n}) {
      const auto got = top_ranked(c.scores, m);
      const auto want = reference_ranking(c.scores, m);
      ASSERT_EQ(got.size(), m) << c.name << " " << m;
      for (std::size_t i = 0; i < m; ++i) {
        ASSERT_EQ(got[i].first, want[i].first) << c.name << " " << m << " at " << i;
        ASSERT_EQ(got[i].second, want[i].second) << c.name << " " << m << " at " << i;
      }
    }
  }
}

TEST(SourceDiversity, KeysAndDamping) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Chat - A", "Chat"}, {"Chat", "Chat"},   {"chat - x", "chat"}, {"web page", "web"},
      {" - x", ""},         {"   ", "unknown"}, {"", "unknown"},      {"\u3000doc\tmore", "doc"}};
  for (const auto& [source, key] : keys) EXPECT_EQ(diversity_key(source), key) << source;

  EngineConfig c;
  auto hit = [](std::string source, float score) {
    RetrievalHit h;
    h.source = std::move(source);
    h.score = score;
    return h;
  };
  std::vector<RetrievalHit> same = {hit("site a", 0.8f), hit("site b", 0.8f), hit("site", 0.8f)};
  apply_source_diversity(c, same);
  EXPECT_FLOAT_EQ(same[0].score, 0.8f);
  EXPECT_FLOAT_EQ(same[1].score, 0.784f);
  EXPECT_FLOAT_EQ(same[2].score, 0.76832f);

  // Hits that come worst first (a re-rank moved them) are damped by rank:
  // the best of a source keeps its score, however few hits there are.
  for (const std::size_t count : {2u, 3u}) {
    SCOPED_TRACE(count);
    std::vector<RetrievalHit> worst_first;
    for (std::size_t i = 0; i < count; ++i) worst_first.push_back(hit("site", 0.5f + 0.1f * static_cast<float>(i)));
    const float best = worst_first.back().score;
    apply_source_diversity(c, worst_first);
    ASSERT_EQ(worst_first.size(), count);
    EXPECT_FLOAT_EQ(worst_first[0].score, best);
    EXPECT_FLOAT_EQ(worst_first[1].score, (best - 0.1f) * 0.98f);
  }

  // The chat decay is chosen without regard to case, the counting is not.
  std::vector<RetrievalHit> chat = {hit("Chat - A", 1.0f), hit("Chat - B", 0.9f), hit("chat - x", 0.8f),
                                    hit("Chat", 0.7f),     hit("CHAT - Z", 0.6f), hit("CHAT", 0.5f)};
  apply_source_diversity(c, chat);
  EXPECT_FLOAT_EQ(chat[0].score, 1.0f);
  EXPECT_FLOAT_EQ(chat[1].score, 0.9f * 0.955f);
  EXPECT_FLOAT_EQ(chat[2].score, 0.8f);
  EXPECT_FLOAT_EQ(chat[3].score, 0.7f * 0.955f * 0.955f);
  EXPECT_FLOAT_EQ(chat[4].score, 0.6f);
  EXPECT_FLOAT_EQ(chat[5].score, 0.5f * 0.955f);
}

class ScoreLog : public tessel_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // As the service sets it at start.
    set_score_log_fallback([]() -> std::optional<fs::path> {
      auto dir = platform::private_runtime_dir("tessel");
      if (!dir) return std::nullopt;
      return *dir;
    });
    for (const char* name : {"TESSEL_INDEX_PATH", "HOME", "XDG_RUNTIME_DIR"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      else saved_.emplace_back(name, std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    TempDirTest::TearDown();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ScoreLog, PathFollowsTheEnvironmentOfTheMoment) {
  struct Case {
    std::optional<std::string> index, home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/data/idx", "/home/u", "/data/tessel-query-scores.log"},
      {"/data/idx/", std::nullopt, "/data/tessel-query-scores.log"},
      {"idx", std::nullopt, "tessel-query-scores.log"},
      {"a/b//", std::nullopt, "a/tessel-query-scores.log"},
      {"/idx", std::nullopt, "/tessel-query-scores.log"},
      {"/", std::nullopt, "./tessel-query-scores.log"},
      {"", "/home/u", "./tessel-query-scores.log"},
      {std::nullopt, "/Users/u", "/Users/u/tessel-query-scores.log"},
  };
  for (const auto& c : cases) {
    if (c.index) ::setenv("TESSEL_INDEX_PATH", c.index->c_str(), 1);
    else ::unsetenv("TESSEL_INDEX_PATH");
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    else ::unsetenv("HOME");
    const auto path = score_log_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->string(), c.expected) << c.index.value_or("(unset)");
  }
  // Neither: the user's own private folder, never a shared name in /tmp.
  ::unsetenv("TESSEL_INDEX_PATH");
  ::unsetenv("HOME");
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  const auto fallback = score_log_path();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, dir_ / "tessel" / "tessel-query-scores.log");
  EXPECT_EQ(tessel_test::file_mode(dir_ / "tessel"), 0700u);
}

// The engine has no folder of its own: without the program's, a line with
// neither variable set goes nowhere.
TEST_F(ScoreLog, NoProgramFolderMeansNoLastResort) {
  ::unsetenv("TESSEL_INDEX_PATH");
  ::unsetenv("HOME");
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  set_score_log_fallback({});
  EXPECT_FALSE(score_log_path().has_value());
  append_score_log("nowhere");
  EXPECT_FALSE(fs::exists(dir_ / "tessel"));
}

TEST_F(ScoreLog, LinesArePrivateAppendedAndNeverThroughALink) {
  ::setenv("TESSEL_INDEX_PATH", (dir_ / "index").c_str(), 1);
  const fs::path log = dir_ / "tessel-query-scores.log";
  append_score_log("first");
  append_score_log("  Step A (raw intersections) top-0:");
  const std::string text = tessel_test::read_file(log);
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string first = text.substr(0, newline);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first.front(), '[');
  const auto close = first.find("] ");
  ASSERT_NE(close, std::string::npos);
  EXPECT_GT(std::stoll(first.substr(1, close - 1)), 1700000000);
  EXPECT_EQ(first.substr(close + 2), "first");
  EXPECT_NE(text.find("]   Step A (raw intersections) top-0:\n"), std::string::npos);
  EXPECT_EQ(tessel_test::file_mode(log), 0600u);

  // Deleted while running: the next line makes it again.
  fs::remove(log);
  append_score_log("again");
  EXPECT_NE(tessel_test::read_file(log).find("] again\n"), std::string::npos);

  // A link planted in its place is not followed.
  fs::remove(log);
  const fs::path target = dir_ / "elsewhere";
  tessel_test::write_file(target, "");
  fs::create_symlink(target, log);
  append_score_log("secret");
  EXPECT_EQ(tessel_test::read_file(target), "");

  // A folder that cannot be written loses the line and nothing else.
  ::setenv("TESSEL_INDEX_PATH", "/proc/idx", 1);
  append_score_log("lost");
}

// What the trace keeps is the query and the starts of the texts it found:
// private, with credentials redacted and control bytes escaped, never larger
// than its limit plus one older file.
TEST_F(ScoreLog, LinesHoldNoSecretsNoControlBytesAndTheFileIsCapped) {
  struct Case {
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Query: 'my password: hunter22 and api_key=0123456789abcdefghijKLMN'",
       "[7] Query: 'my password=[REDACTED_PASSWORD] and api_key=[REDACTED_KEY]'\n"},
      {"    #0 idx=3 text='Authorization: Bearer abcDEF123456789xyz'",
       "[7]     #0 idx=3 text='Authorization: Bearer [REDACTED_KEY]'\n"},
      {std::string("nul\0byte\nnew line\x1b[31m\x7f", 23), "[7] nul\\x00byte\\x0anew line\\x1b[31m\\x7f\n"},
      {"bad \xff utf-8", "[7] bad \xef\xbf\xbd utf-8\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(score_log_line(7, c.message), c.line) << c.message;
  // A message larger than the whole file is cut to fit, at a character.
  const std::string huge = score_log_line(7, std::string(kScoreLogLimit, 'q') + "\xc3\xa9");
  EXPECT_EQ(huge.size(), kScoreLogLimit);
  EXPECT_TRUE(huge.ends_with("q [cut]\n"));
  const std::string escapes = score_log_line(7, std::string(kScoreLogLimit, '\x01'));
  EXPECT_LE(escapes.size(), kScoreLogLimit);
  EXPECT_TRUE(escapes.ends_with("\\x01 [cut]\n"));

  ::setenv("TESSEL_INDEX_PATH", (dir_ / "index").c_str(), 1);
  const fs::path log = dir_ / "tessel-query-scores.log";
  const fs::path older = dir_ / "tessel-query-scores.log.1";
  // A file left readable to others by an earlier version is made private.
  tessel_test::write_file(log, "[1] old line\n");
  fs::permissions(log, fs::perms(0644));
  append_score_log("token=SECRETTOKEN123 typed as a query");
  EXPECT_EQ(tessel_test::file_mode(log), 0600u);
  const std::string text = tessel_test::read_file(log);
  EXPECT_EQ(text.find("SECRETTOKEN123"), std::string::npos) << text;
  EXPECT_NE(text.find("token=[REDACTED_KEY] typed as a query\n"), std::string::npos) << text;

  // Four-megabyte queries: the file never passes its limit, the full one is
  // kept once as the older file, and the newest line is always there.
  const std::string big(4u << 20, 'x');
  for (int i = 0; i < 7; ++i) {
    append_score_log(std::to_string(i) + big);
    EXPECT_LE(fs::file_size(log), kScoreLogLimit);
    const std::string now = tessel_test::read_file(log);
    EXPECT_NE(now.find("] " + std::to_string(i) + "xxx"), std::string::npos) << i;
  }
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(older), kScoreLogLimit);
  EXPECT_GT(fs::file_size(older), 2 * big.size());
  EXPECT_EQ(tessel_test::file_mode(older), 0600u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.path().filename().string().starts_with(kScoreLogName);
  EXPECT_EQ(files, 2u);
}

}  // namespace
