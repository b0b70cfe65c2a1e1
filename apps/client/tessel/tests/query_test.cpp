// Queries end to end over a real engine with the generated model: both
// pipelines, the merge, the score bounds and the trace log they write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "engine_fixtures.hpp"
#include "support/json/record.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/indexing.hpp"
#include "tessel/maintenance.hpp"
#include "tessel/metadata.hpp"
#include "tessel/query.hpp"
#include "tessel/score_log.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
namespace fs = std::filesystem;

// Words of the test vocabulary; the target chunks use words no filler uses.
const std::vector<std::string> kFiller = {
    "the",  "of",   "and",   "to",    "in",    "is",      "was",   "for",   "on",    "that",    "with",  "as",
    "by",   "at",   "from",  "it",    "his",   "an",      "were",  "are",   "which", "this",    "be",    "or",
    "has",  "had",  "not",   "but",   "first", "one",     "their", "its",   "new",   "after",   "who",   "they",
    "have", "her",  "she",   "two",   "been",  "other",   "when",  "there", "all",   "also",    "into",  "during",
    "time", "only", "some",  "world", "city",  "most",    "later", "may",   "would", "many",    "over",  "more",
    "year", "such", "these", "up",    "where", "between", "under", "can",   "made",  "through", "state", "people"};
const std::string kRare = "quick brown fox jumps lazy dog cafe resume naive facade";

std::string filler_text(std::mt19937& rng, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kFiller[rng() % kFiller.size()];
  }
  return out;
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Query : public tessel_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (const char* v = std::getenv("TESSEL_INDEX_PATH")) saved_index_ = v;
    ::setenv("TESSEL_INDEX_PATH", (dir_ / "index").c_str(), 1);
    log_ = dir_ / "tessel-query-scores.log";
    shared_ = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(std::move(engine_));
  }
  void TearDown() override {
    if (saved_index_) ::setenv("TESSEL_INDEX_PATH", saved_index_->c_str(), 1);
    else ::unsetenv("TESSEL_INDEX_PATH");
    EngineTest::TearDown();
  }
  const TesselClient& client() { return ***shared_->read(); }

  // `count` episodic chunks of filler, one source each; chunk `rare_at`
  // (if in range) holds the rare words instead.
  void add_episodic(std::size_t count, std::size_t rare_at = SIZE_MAX, std::size_t first_id = 0) {
    std::mt19937 rng(static_cast<unsigned>(first_id + 11));
    std::vector<std::string> texts;
    std::vector<std::string> metas;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t id = first_id + i;
      texts.push_back(i == rare_at ? kRare : filler_text(rng, 12));
      metas.push_back(
          fmt::format(R"({{"source":"doc-{}","title":"Title {}","app_name":"Editor","doc":"d{}"}})", id, id, id));
    }
    auto added = add_to_index(client(), texts, metas, std::nullopt, "episodic");
    ASSERT_TRUE(added) << added.error().display();
  }
  QueryOutcome query(std::string_view text, std::size_t top_k) {
    auto out = query_with_options(shared_, text, QueryOptions{top_k, 0.0f, std::numeric_limits<float>::max(), true});
    EXPECT_TRUE(out) << out.error().display();
    return out ? std::move(*out) : QueryOutcome{};
  }
  std::string take_log() {
    const std::string text = tessel_test::read_file(log_);
    fs::remove(log_);
    return text == "<missing>" ? std::string() : text;
  }

  SharedEngine shared_;
  fs::path log_;
  std::optional<std::string> saved_index_;
};

TEST_F(Query, BlankAndEmptyIndicesGiveNothing) {
  for (const char* blank : {"", "   ", "\t\n", "\u3000\u2003"}) {
    const QueryOutcome out = query(blank, 5);
    EXPECT_EQ(out.count, 0u);
    EXPECT_TRUE(out.results.empty());
    EXPECT_GE(out.latency_ms, 0.0);
    EXPECT_EQ(out.query, blank);
  }
  // Nothing stored: both pipelines are skipped and nothing is logged.
  EXPECT_EQ(query("hello world", 5).count, 0u);
  EXPECT_EQ(take_log(), "");
}

TEST_F(Query, ColdStartUntilFiftyLiveChunksAndItsTrace) {
  add_episodic(49, 7);
  QueryOutcome out = query(kRare, 3);
  std::string log = take_log();
  ASSERT_FALSE(out.results.empty());
  EXPECT_EQ(out.results[0].source, "doc-7");
  EXPECT_EQ(out.results[0].text, kRare);
  EXPECT_EQ(out.results[0].title, "Title 7");
  EXPECT_EQ(out.results[0].app_name, "Editor");
  ASSERT_TRUE(out.results[0].metadata);
  EXPECT_TRUE(out.results[0].metadata->is_object());
  EXPECT_EQ(out.results[0].kind, IndexKind::Episodic);
  EXPECT_NE(log.find("] EPISODIC pipeline (COLD START) | total_docs=49 | threshold=50 | top_k=3 | k_baseline=409\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("]   Step D' (volumetric cold start, k_baseline=409) top-3:\n"), std::string::npos);
  EXPECT_NE(log.find("]     [0] idx=7 raw_score="), std::string::npos) << log;
  EXPECT_EQ(count_lines(log), 3u + 2u * 3u);
  // The cold-start score is the overlap over 409, within [0, 1].
  for (const auto& hit : out.results) {
    EXPECT_GE(hit.score, 0.0f);
    EXPECT_LE(hit.score, 1.0f);
  }

  add_episodic(1, SIZE_MAX, 49);
  out = query(kRare, 3);
  log = take_log();
  ASSERT_FALSE(out.results.empty());
  EXPECT_EQ(out.results[0].source, "doc-7");
  EXPECT_NE(log.find("] EPISODIC pipeline | total_docs=50 | top_k=3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]   Step B (sharpened, exponent=1) top-3:\n"), std::string::npos);
  EXPECT_EQ(log.find("Step C"), std::string::npos);  // no hop below 150 chunks
  EXPECT_EQ(count_lines(log), 4u + 3u * 3u);
  // top_k 0: headers with top-0, no entries, no hits.
  out = query(kRare, 0);
  log = take_log();
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(count_lines(log), 4u);
  EXPECT_NE(log.find("Step A (raw intersections) top-0:"), std::string::npos);
}

// The cold start divides each overlap by the bits a stored vector is
// expected to have, ⌊hyper_dim × sparsity⌋, and by one bit where that comes
// to less than one; the trace names the divisor it used.
TEST_F(Query, TheColdStartDividesTheOverlapByTheExpectedBitsAtLeastOne) {
  constexpr std::size_t kWidth = 64;
  std::vector<float> query(kWidth, 0.0f);
  for (std::size_t b = 0; b < 10; ++b) query[b] = 1.0f;
  auto index = open_index_dir(dir_ / "baseline", kWidth);
  ASSERT_TRUE(index) << index.error().display();
  // Chunk i shares the query's first i bits, and has bits of its own.
  constexpr std::size_t kChunks = 11;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> texts;
  std::vector<std::string> metas;
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::vector<float> v(kWidth, 0.0f);
    for (std::size_t b = 0; b < i; ++b) v[b] = 1.0f;
    for (std::size_t b = 40; b < 44; ++b) v[b] = 1.0f;
    vectors.push_back(std::move(v));
    texts.push_back(fmt::format("chunk {}", i));
    metas.push_back(fmt::format(R"({{"source":"s{}"}})", i));
  }
  ASSERT_TRUE(add_batch(**index, vectors, texts, metas));
  struct Case {
    float sparsity;
    float baseline;
  };
  // 64 × 0.05 = 3.2, 64 × 0.125 = 8, 64 × 0.01 = 0.64.
  for (const Case& c : {Case{0.05f, 3.0f}, Case{0.125f, 8.0f}, Case{0.01f, 1.0f}, Case{0.0f, 1.0f}}) {
    SCOPED_TRACE(c.sparsity);
    {
      auto guard = shared_->write();
      (*guard)->get()->config.hyper_dim = kWidth;
      (*guard)->get()->config.sparsity = c.sparsity;
    }
    EpisodicStages stages;
    observe_episodic_stages(&stages);
    auto hits = run_episodic_pipeline(client(), query, kChunks, **index, "");
    observe_episodic_stages(nullptr);
    ASSERT_TRUE(hits) << hits.error().display();
    ASSERT_TRUE(stages.cold_start);
    ASSERT_EQ(stages.final_scores.size(), kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) {
      EXPECT_EQ(stages.final_scores[i], std::min(1.0f, static_cast<float>(i) / c.baseline)) << i;
    }
    const std::string log = take_log();
    EXPECT_NE(log.find(fmt::format("| top_k={} | k_baseline={}\n", kChunks, c.baseline)), std::string::npos) << log;
  }
}

TEST_F(Query, TheHopRunsFrom150ChunksAndDeletedChunksLeaveTheNewestVisible) {
  {
    // The generated model makes every text overlap much, which puts every
    // chunk far past the built-in sigmoid centre; a wider curve keeps the
    // calibrated scores apart.
    auto guard = shared_->write();
    (*guard)->get()->config.sigmoid_z_center = 100.0f;
    (*guard)->get()->config.sigmoid_slope_z = 0.02f;
  }
  add_episodic(180, 3);
  // Deleting early chunks must not hide the latest ones.
  auto& episodic = ***client().episodic_index.read();
  for (int i = 0; i < 20; ++i) {
    auto marked = delete_by_metadata_field(episodic, "doc", fmt::format("d{}", i + 10));
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, 1u);
  }
  add_episodic(1, 0, 180);  // vector index 180, above the live count of 161
  QueryOutcome out = query(kRare, 2);
  const std::string log = take_log();
  ASSERT_EQ(out.results.size(), 2u);
  std::vector<std::string> sources = {out.results[0].source, out.results[1].source};
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"doc-180", "doc-3"})) << log;
  EXPECT_NE(log.find("] EPISODIC pipeline | total_docs=161 | top_k=2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]   Step C (multi-hop) seeds=1 (total_docs=161)\n"), std::string::npos) << log;
  EXPECT_EQ(count_lines(log), 5u + 3u * 2u);
  // The calibrated scores lie in (0, 1); a deleted chunk never comes back.
  for (const auto& hit : out.results) {
    EXPECT_GT(hit.score, 0.0f);
    EXPECT_LT(hit.score, 1.0f);
  }
  out = query(kRare, std::numeric_limits<std::size_t>::max());
  EXPECT_GT(out.count, 100u);
  EXPECT_LE(out.count, 161u);
  for (const auto& hit : out.results) {
    const int id = std::stoi(hit.source.substr(4));
    EXPECT_FALSE(id >= 10 && id < 30) << hit.source;
  }
}

// A text stored again after its earlier copy was withdrawn (a capture sent
// again after a crash cut its first storing short) ties with the withdrawn
// copy, whose vector stays; the live copy is found however few live chunks
// there are, and a withdrawn one never comes back.
TEST_F(Query, ATextStoredAgainAfterItsCopyWasWithdrawnIsFound) {
  auto& episodic = ***client().episodic_index.read();
  for (std::size_t copy = 0; copy < 3; ++copy) {
    SCOPED_TRACE(copy);
    add_episodic(1, 0, copy);  // the same rare text, as doc-<copy>
    const QueryOutcome out = query(kRare, 1);
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].source, fmt::format("doc-{}", copy));
    auto marked = delete_by_metadata_field(episodic, "doc", fmt::format("d{}", copy));
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, 1u);
  }
  EXPECT_TRUE(query(kRare, 5).results.empty());
}

TEST_F(Query, DirectivesComeWholeAndFirstAndTheEpisodicShareFillsTheRest) {
  std::string content;
  for (int i = 0; content.size() < 1100; ++i)
    content += fmt::format("rule {} says the engine text window is kept. ", i);
  auto stored = ingest_directive(shared_, "", "House rules", content);
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(stored->chunks, 3u);  // with the other one, four chunks: all among the top 4
  auto other = ingest_directive(shared_, "", "Animals", "quick brown fox rule");
  ASSERT_TRUE(other) << other.error().display();
  add_episodic(60, 5);

  QueryOutcome out = query("rule says the engine text window is kept", 4);
  std::size_t directives = 0;
  for (const auto& hit : out.results) directives += hit.kind == IndexKind::Directive ? 1 : 0;
  ASSERT_EQ(directives, 2u) << tessel_test::read_file(log_);  // one hit per directive, however many chunks match
  ASSERT_EQ(out.results.size(), 4u);
  // Directive hits first, whatever the episodic scores.
  EXPECT_EQ(out.results[0].kind, IndexKind::Directive);
  EXPECT_EQ(out.results[1].kind, IndexKind::Directive);
  EXPECT_EQ(out.results[2].kind, IndexKind::Episodic);
  EXPECT_EQ(out.results[3].kind, IndexKind::Episodic);
  for (std::size_t i = 0; i < 2; ++i) {
    const QueryHit& hit = out.results[i];
    EXPECT_EQ(hit.app_name, "Ombu");
    if (hit.source == stored->id) {
      EXPECT_EQ(hit.text, "## DIRECTIVE: House rules\n\n" + content);
      EXPECT_EQ(hit.title, "House rules");
    } else {
      EXPECT_EQ(hit.source, other->id);
      EXPECT_EQ(hit.text, "## DIRECTIVE: Animals\n\nquick brown fox rule");
    }
  }
  EXPECT_GE(out.results[0].score, out.results[1].score);
  EXPECT_GE(out.results[2].score, out.results[3].score);
  const std::string log = take_log();
  EXPECT_NE(log.find("] DIRECTIVES pipeline | total_docs="), std::string::npos);

  // top_k 2: the directive hits of the two best chunks, then episodic
  // hits only while room is left.
  out = query("rule says the engine text window is kept", 2);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].kind, IndexKind::Directive);

  // Score bounds are inclusive and applied after the cut.
  out = query("rule says the engine text window is kept", 4);
  const float bound = out.results[2].score;
  auto bounded =
      query_with_options(shared_, "rule says the engine text window is kept", QueryOptions{4, bound, bound, false});
  ASSERT_TRUE(bounded);
  ASSERT_GE(bounded->count, 1u);
  for (const auto& hit : bounded->results) {
    EXPECT_EQ(hit.score, bound);
    EXPECT_FALSE(hit.metadata);
  }
}

TEST_F(Query, EveryCaptureIsFoundByItsOwnTextWhenScoresSaturate) {
  // Chunks of words the tokenizer knows, drawn at random: with the
  // generated model every text overlaps every other so much that the
  // calibrated scores of the best chunks all reach 1.0f, and only the raw
  // overlap still tells the exact match from the rest. First 80 chunks, then
  // 240, where the candidates are chosen among many times as many chunks as
  // they number and the exact match may lie far behind the first that tie.
  const std::vector<std::string> words = {
      "school", "called", "united", "national", "film",   "game",   "team",   "season", "war",     "house",
      "work",   "music",  "hello",  "token",    "engine", "memory", "window", "vector", "play",    "player",
      "run",    "runner", "jumped", "walk",     "talk",   "quick",  "brown",  "fox",    "lazy",    "dog",
      "cafe",   "resume", "naive",  "facade",   "uber",   "known",  "used",   "three",  "each",    "about",
      "like",   "high",   "while",  "since",    "before", "well",   "state",  "people", "through", "between"};
  std::mt19937 rng(45);
  std::vector<std::string> texts;
  for (const std::size_t count : {std::size_t{80}, std::size_t{240}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> added;
    std::vector<std::string> metas;
    for (std::size_t i = texts.size(); i < count; ++i) {
      std::string text;
      for (int w = 0; w < 14; ++w) text += (w ? " " : "") + words[rng() % words.size()];
      added.push_back(text);
      metas.push_back(fmt::format(R"({{"source":"capture-{}","title":"Capture {}"}})", i, i));
    }
    ASSERT_TRUE(add_to_index(client(), added, metas, std::nullopt, "episodic"));
    texts.insert(texts.end(), added.begin(), added.end());
    std::size_t saturated = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const QueryOutcome out = query(texts[i], 5);
      const std::string log = take_log();
      // Five hits, each chunk at most once.
      ASSERT_EQ(out.results.size(), 5u) << i;
      std::vector<std::size_t> found;
      for (const QueryHit& hit : out.results) found.push_back(hit.index);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << i;
      EXPECT_EQ(out.results[0].index, i) << texts[i] << "\n" << log;
      EXPECT_EQ(out.results[0].text, texts[i]);
      saturated += log.find("calibrated_score=1.000000") != std::string::npos ? 1 : 0;
    }
    // The case this guards: the top calibrated scores tie at 1.
    EXPECT_GT(saturated, count / 2);
  }
}

TEST_F(Query, AnAdapterOfTheWrongWidthFailsTheQuery) {
  add_episodic(3);
  {
    auto adapter = init_adapter(768, 16);
    ASSERT_TRUE(adapter);
    **client().adapter.write() = std::move(*adapter);
  }
  auto out = query_with_options(shared_, "hello world", QueryOptions{5, 0.0f, 1.0f, true});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Dimension mismatch: expected 8192, got 16");
}

TEST_F(Query, ThePostingsAndTheScanGiveTheSameAnswer) {
  add_episodic(70, 12);
  const QueryOutcome with_postings = query(kRare, 5);
  const std::string postings_log = take_log();
  // Drop the postings: the vectors are scanned instead of scoring zero.
  {
    auto& episodic = ***client().episodic_index.read();
    std::unique_lock slot(episodic.inverted.mutex);
    ASSERT_TRUE(clear_index(*episodic.inverted.value));
  }
  const QueryOutcome with_scan = query(kRare, 5);
  ASSERT_EQ(with_scan.results.size(), with_postings.results.size());
  for (std::size_t i = 0; i < with_scan.results.size(); ++i) {
    EXPECT_EQ(with_scan.results[i].index, with_postings.results[i].index);
    EXPECT_EQ(with_scan.results[i].score, with_postings.results[i].score);
  }
  EXPECT_EQ(with_scan.results[0].source, "doc-12");
  // The same trace, time stamps apart.
  auto strip = [](const std::string& log) {
    std::string out;
    std::size_t at = 0;
    while (at < log.size()) {
      const auto end = log.find('\n', at);
      out += log.substr(log.find("] ", at) + 2, end - log.find("] ", at) - 1);
      at = end + 1;
    }
    return out;
  };
  EXPECT_EQ(strip(take_log()), strip(postings_log));
}

// The BM25 re-rank changes the calibrated scores only when it is enabled and
// there is a query text: otherwise every hit keeps its calibrated score.
TEST_F(Query, TheBm25ReRankRunsOnlyWhenEnabledAndGivenAText) {
  add_episodic(80, 7);
  const DiskManager& episodic = ***client().episodic_index.read();
  auto rare = get_vector_locked(episodic, 7);
  ASSERT_TRUE(rare);
  struct Case {
    bool enabled;
    std::string text;
    bool reranked;
  };
  for (const Case& c : {Case{true, kRare, true}, Case{false, kRare, false}, Case{true, "", false}}) {
    SCOPED_TRACE(fmt::format("enabled {} text '{}'", c.enabled, c.text));
    {
      auto guard = shared_->write();
      (*guard)->get()->config.bm25_rerank_enabled = c.enabled;
      (*guard)->get()->config.source_diversity_enabled = false;
    }
    EpisodicStages stages;
    observe_episodic_stages(&stages);
    auto hits = run_episodic_pipeline(client(), *rare, 10, episodic, c.text);
    observe_episodic_stages(nullptr);
    ASSERT_TRUE(hits) << hits.error().display();
    ASSERT_EQ(hits->size(), 10u);
    std::size_t changed = 0;
    for (const RetrievalHit& hit : *hits) changed += hit.score != stages.final_scores.at(hit.index) ? 1 : 0;
    if (c.reranked) {
      EXPECT_GT(changed, 0u);
    } else {
      EXPECT_EQ(changed, 0u);
    }
  }
}

// The hits come out best first after the BM25 re-rank, however few there
// are: of two chunks whose calibrated scores tie, the one whose words the
// query names moves ahead of the one stored first.
TEST_F(Query, ReRankedHitsComeOutBestFirstEvenWhenThereAreTwo) {
  add_episodic(2, 1);  // chunk 1 holds the rare words
  {
    auto guard = shared_->write();
    (*guard)->get()->config.source_diversity_enabled = false;
  }
  const DiskManager& episodic = ***client().episodic_index.read();
  // Every bit set: each chunk's overlap is its own bit count, which reaches
  // the cold start's full score.
  const std::vector<float> every_bit(static_cast<std::size_t>(client().config.hyper_dim), 1.0f);
  for (const bool rerank : {false, true}) {
    SCOPED_TRACE(rerank ? "re-ranked" : "calibrated only");
    {
      auto guard = shared_->write();
      (*guard)->get()->config.bm25_rerank_enabled = rerank;
    }
    auto hits = run_episodic_pipeline(client(), every_bit, 2, episodic, kRare);
    ASSERT_TRUE(hits) << hits.error().display();
    ASSERT_EQ(hits->size(), 2u);
    if (!rerank) {
      // The tie the re-rank must break: the first stored chunk leads.
      ASSERT_EQ((*hits)[0].score, (*hits)[1].score);
      ASSERT_EQ((*hits)[0].index, 0u);
      continue;
    }
    EXPECT_EQ((*hits)[0].index, 1u);
    EXPECT_GT((*hits)[0].score, (*hits)[1].score);
  }
}

// The hop's second query is the strongest bits of the best chunks' summed
// vectors. A stored vector of another width than the engine's is no seed,
// and without any seed there is no hop at all (an all-zero sum would make
// every bit "strongest" and add each chunk's own bit count). A hop whose
// query meets no chunk but its seed adds nothing either: scaling an all-zero
// hop to the best convolved score would divide by zero.
TEST_F(Query, TheHopAddsOnlyWhatItsSeedsShareWithOtherChunks) {
  constexpr std::size_t kWidth = 64;
  {
    auto guard = shared_->write();
    (*guard)->get()->config.hyper_dim = kWidth;
    (*guard)->get()->config.bm25_rerank_enabled = false;
  }
  // The query is bits 0-9; the hop's query is three of them (5 % of 64).
  std::vector<float> query(kWidth, 0.0f);
  for (std::size_t b = 0; b < 10; ++b) query[b] = 1.0f;
  enum class Hop { adds, none };
  struct Case {
    std::string name;
    std::size_t stored_width;
    std::size_t lowest_other_bit;  // chunks after the first draw their bits from here on
    Hop hop;
  };
  const std::vector<Case> cases = {
      {"seeds of the engine's width", kWidth, 0, Hop::adds},
      {"seeds of another width", 2 * kWidth, 0, Hop::none},
      {"a seed sharing no bit with any other chunk", kWidth, 16, Hop::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = open_index_dir(dir_ / fmt::format("hop-{}-{}", c.stored_width, c.lowest_other_bit), c.stored_width);
    ASSERT_TRUE(index) << index.error().display();
    std::mt19937 rng(3);
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> texts;
    std::vector<std::string> metas;
    for (std::size_t i = 0; i < 200; ++i) {
      std::vector<float> v(c.stored_width, 0.0f);
      if (i == 0) {
        v.assign(query.begin(), query.end());  // the best chunk, so the seed
        v.resize(c.stored_width, 0.0f);
      } else {
        // Inside the engine's width either way.
        for (int k = 0; k < 12; ++k) v[c.lowest_other_bit + rng() % (kWidth - c.lowest_other_bit)] = 1.0f;
      }
      vectors.push_back(std::move(v));
      texts.push_back(fmt::format("chunk {}", i));
      metas.push_back(fmt::format(R"({{"source":"s{}"}})", i));
    }
    ASSERT_TRUE(add_batch(**index, vectors, texts, metas));
    EpisodicStages stages;
    observe_episodic_stages(&stages);
    auto hits = run_episodic_pipeline(client(), query, 5, **index, "");
    observe_episodic_stages(nullptr);
    ASSERT_TRUE(hits) << hits.error().display();
    ASSERT_FALSE(stages.cold_start);
    ASSERT_EQ(stages.hop.size(), 200u);
    EXPECT_EQ(stages.hop[0], 0.0f);  // the seed itself never counts
    const float strongest_hop = *std::max_element(stages.hop.begin(), stages.hop.end());
    if (c.hop == Hop::adds) {
      EXPECT_GT(strongest_hop, 0.0f);
      EXPECT_NE(stages.hopped, stages.convolved);
    } else {
      EXPECT_EQ(strongest_hop, 0.0f);
      EXPECT_EQ(stages.hopped, stages.convolved);
    }
    for (const float v : stages.final_scores) ASSERT_FALSE(std::isnan(v));
    // Each final score is its hopped score calibrated on its own, to the
    // last bit: z against chance for the query's bits, then the sigmoid.
    const EngineConfig& config = client().config;
    float sum = 0.0f;
    float sum_sq = 0.0f;
    for (const float v : query) {
      sum += v;
      sum_sq += v * v;
    }
    const float mean = sum * config.sparsity;
    float sd = std::sqrt((1.0f - config.sparsity) * (sum_sq * config.sparsity));
    if (!(sd > 1.0f)) sd = 1.0f;
    ASSERT_EQ(stages.final_scores.size(), stages.hopped.size());
    for (std::size_t i = 0; i < stages.hopped.size(); ++i) {
      const float z = (stages.hopped[i] - mean) / sd;
      const float x = (z - config.sigmoid_z_center) * (-config.sigmoid_slope_z);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(stages.final_scores[i]),
                std::bit_cast<std::uint32_t>(1.0f / (1.0f + std::exp(x))))
          << "chunk " << i;
    }
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().index, 0u);
  }
}

// The hop's seeds follow the live chunk count: none below 150, one below
// 1000, the configured number from there on; each count on either side of
// a step.
TEST_F(Query, TheHopsSeedsStepUpAt150And1000LiveChunks) {
  constexpr std::size_t kWidth = 64;
  {
    auto guard = shared_->write();
    (*guard)->get()->config.hyper_dim = kWidth;
    (*guard)->get()->config.hop_seed_count = 3;
  }
  std::vector<float> query(kWidth, 0.0f);
  for (std::size_t b = 0; b < 10; ++b) query[b] = 1.0f;
  auto index = open_index_dir(dir_ / "seeds", kWidth);
  ASSERT_TRUE(index) << index.error().display();
  std::mt19937 rng(9);
  std::size_t stored = 0;
  auto store_up_to = [&](std::size_t count) {
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> texts;
    std::vector<std::string> metas;
    for (; stored < count; ++stored) {
      std::vector<float> v(kWidth, 0.0f);
      for (int k = 0; k < 12; ++k) v[rng() % kWidth] = 1.0f;
      vectors.push_back(std::move(v));
      texts.push_back(fmt::format("chunk {}", stored));
      metas.push_back(fmt::format(R"({{"source":"s{}"}})", stored));
    }
    ASSERT_TRUE(add_batch(**index, vectors, texts, metas));
  };
  struct Case {
    std::size_t live;
    std::size_t seeds;  // 0: no hop
  };
  for (const Case& c : {Case{149, 0}, Case{150, 1}, Case{999, 1}, Case{1000, 3}}) {
    SCOPED_TRACE(c.live);
    store_up_to(c.live);
    EpisodicStages stages;
    observe_episodic_stages(&stages);
    auto hits = run_episodic_pipeline(client(), query, 5, **index, "");
    observe_episodic_stages(nullptr);
    ASSERT_TRUE(hits) << hits.error().display();
    const std::string log = take_log();
    ASSERT_NE(log.find(fmt::format("] EPISODIC pipeline | total_docs={} |", c.live)), std::string::npos) << log;
    if (c.seeds == 0) {
      EXPECT_EQ(log.find("Step C"), std::string::npos) << log;
      EXPECT_TRUE(stages.hop.empty());
    } else {
      EXPECT_NE(log.find(fmt::format("Step C (multi-hop) seeds={} (total_docs={})\n", c.seeds, c.live)),
                std::string::npos)
          << log;
      EXPECT_EQ(stages.hop.size(), c.live);
    }
  }
}

// Sharpening raises each raw overlap to the configured exponent (the
// exponent 1 leaves them as they are); the convolution and the trace take
// the sharpened scores. Over few chunks and over enough for the work to be
// split between threads.
TEST_F(Query, SharpeningRaisesTheOverlapsToTheExponent) {
  constexpr std::size_t kWidth = 64;
  std::vector<float> query(kWidth, 0.0f);
  for (std::size_t b = 0; b < 10; ++b) query[b] = 1.0f;
  for (const std::size_t chunks : {std::size_t{80}, std::size_t{40'000}}) {
    auto index = open_index_dir(dir_ / fmt::format("sharpen-{}", chunks), kWidth);
    ASSERT_TRUE(index) << index.error().display();
    std::mt19937 rng(5);
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> texts;
    std::vector<std::string> metas;
    for (std::size_t i = 0; i < chunks; ++i) {
      std::vector<float> v(kWidth, 0.0f);
      for (int k = 0; k < 12; ++k) v[rng() % kWidth] = 1.0f;
      vectors.push_back(std::move(v));
      texts.push_back(fmt::format("chunk {}", i));
      metas.push_back(fmt::format(R"({{"source":"s{}"}})", i));
    }
    ASSERT_TRUE(add_batch(**index, vectors, texts, metas));
    for (const std::int32_t exponent : {1, 2, 3}) {
      SCOPED_TRACE(fmt::format("{} chunks, exponent {}", chunks, exponent));
      {
        auto guard = shared_->write();
        (*guard)->get()->config.hyper_dim = kWidth;
        (*guard)->get()->config.score_exponent = exponent;
      }
      EpisodicStages stages;
      observe_episodic_stages(&stages);
      auto hits = run_episodic_pipeline(client(), query, 3, **index, "");
      observe_episodic_stages(nullptr);
      ASSERT_TRUE(hits) << hits.error().display();
      ASSERT_FALSE(stages.cold_start);
      ASSERT_EQ(stages.raw.size(), chunks);
      ASSERT_EQ(stages.sharpened.size(), chunks);
      const auto& w = client().config.resonance_kernel;
      for (std::size_t i = 0; i < chunks; ++i) {
        float power = 1.0f;
        for (std::int32_t e = 0; e < exponent; ++e) power *= stages.raw[i];
        ASSERT_EQ(stages.sharpened[i], power) << i;
      }
      // Chunk 40's convolved score is its neighbours' sharpened ones weighed.
      float sum = 0.0f;
      for (std::size_t k = 0; k < w.size(); ++k) sum += w[k] * stages.sharpened[40 - w.size() / 2 + k];
      EXPECT_FLOAT_EQ(stages.convolved[40], sum);
      const std::string log = take_log();
      EXPECT_NE(log.find(fmt::format("Step B (sharpened, exponent={}) top-3:", exponent)), std::string::npos) << log;
      const auto best = std::max_element(stages.sharpened.begin(), stages.sharpened.end());
      EXPECT_NE(log.find(fmt::format("[0] idx={} sharpened_score={:.6f}\n", best - stages.sharpened.begin(), *best)),
                std::string::npos)
          << log;
    }
  }
}

// Each convolved score is the kernel's taps over the chunk's neighbours,
// added in the kernel's order, the taps that fall past either end left out:
// for kernels of every length, at both ends, in the middle and where the
// work is split between threads (enough chunks for that), and over fewer
// chunks than the kernel reaches on either side, where taps fall past both
// ends at once.
TEST_F(Query, TheConvolutionWeighsEachChunksNeighboursAtEveryPlace) {
  constexpr std::size_t kWidth = 64;
  std::vector<float> query(kWidth, 0.0f);
  for (std::size_t b = 0; b < 12; ++b) query[b] = 1.0f;
  {
    // Convolved over so few chunks too, not scored as a cold start.
    auto guard = shared_->write();
    (*guard)->get()->config.hyper_dim = kWidth;
    (*guard)->get()->config.episodic_cold_start_threshold = 0;
  }
  const std::vector<std::vector<float>> kernels = {
      {0.0157f, 0.045f, 1.4773f, 0.045f, 0.0157f}, {0.3f, -0.7f, 1.9f}, {0.25f, 0.5f, 1.0f, 2.0f},
      {1.5f}, {}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, {0.9f, 1.1f}};
  for (const std::size_t chunks : {std::size_t{40'000}, std::size_t{2}, std::size_t{3}}) {
    auto index = open_index_dir(dir_ / fmt::format("convolve-{}", chunks), kWidth);
    ASSERT_TRUE(index) << index.error().display();
    std::mt19937 rng(9);
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> texts;
    std::vector<std::string> metas;
    for (std::size_t i = 0; i < chunks; ++i) {
      std::vector<float> v(kWidth, 0.0f);
      for (int k = 0; k < 10; ++k) v[rng() % kWidth] = 1.0f;
      vectors.push_back(std::move(v));
      texts.push_back(fmt::format("chunk {}", i));
      metas.push_back("{}");
    }
    ASSERT_TRUE(add_batch(**index, vectors, texts, metas));
    for (const auto& kernel : kernels) {
      SCOPED_TRACE(fmt::format("{} chunks, {} taps", chunks, kernel.size()));
      {
        auto guard = shared_->write();
        (*guard)->get()->config.resonance_kernel = kernel;
      }
      EpisodicStages stages;
      observe_episodic_stages(&stages);
      auto hits = run_episodic_pipeline(client(), query, 3, **index, "");
      observe_episodic_stages(nullptr);
      ASSERT_TRUE(hits) << hits.error().display();
      ASSERT_FALSE(stages.cold_start);
      ASSERT_EQ(stages.sharpened.size(), chunks);
      ASSERT_EQ(stages.convolved.size(), chunks);
      const auto& s = stages.sharpened;
      const auto half = static_cast<std::ptrdiff_t>(kernel.size() / 2);
      std::size_t wrong = 0;
      std::size_t first_wrong = chunks;
      for (std::size_t i = 0; i < chunks; ++i) {
        float want = 0.0f;
        for (std::size_t k = 0; k < kernel.size(); ++k) {
          const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) - half + static_cast<std::ptrdiff_t>(k);
          if (j >= 0 && j < static_cast<std::ptrdiff_t>(chunks)) want += kernel[k] * s[static_cast<std::size_t>(j)];
        }
        if (stages.convolved[i] != want) {
          if (wrong++ == 0) first_wrong = i;
        }
      }
      EXPECT_EQ(wrong, 0u) << "first at chunk " << first_wrong;
    }
  }
}

// Directive chunks whose metadata is not JSON, not an object or has no id
// are left out; directives that tie keep the order they were stored in.
TEST_F(Query, DirectivesWithoutAnIdAreLeftOutAndTiesKeepTheirOrder) {
  const std::string rule = "quick brown fox rule";
  auto first = ingest_directive(shared_, "", "First", rule);
  ASSERT_TRUE(first) << first.error().display();
  auto second = ingest_directive(shared_, "", "Second", rule);
  ASSERT_TRUE(second) << second.error().display();
  const DiskManager& directives = ***client().directives_index.read();
  auto vector = get_vector_locked(directives, 0);
  ASSERT_TRUE(vector);
  const std::vector<std::string> broken = {"not json", "[1,2]", R"("text")", R"({"title":"no id"})", R"({"id":7})"};
  {
    auto guard = client().directives_index.write();
    ASSERT_TRUE(guard);
    std::vector<std::vector<float>> vectors(broken.size(), *vector);
    std::vector<std::string> texts(broken.size(), rule);
    ASSERT_TRUE(add_batch(***guard, vectors, texts, broken));
  }
  auto hits = run_directives_pipeline(client(), *vector, 10, directives);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].source, first->id);
  EXPECT_EQ((*hits)[0].title, "First");
  EXPECT_EQ((*hits)[1].source, second->id);
  EXPECT_EQ((*hits)[0].score, (*hits)[1].score);
}

TEST_F(Query, TheCommandLineToolAnswersAQueryOverWhatItIngested) {
  const fs::path index = dir_ / "tool-index";
  const std::string env = "TESSEL_INDEX_PATH='" + index.string() + "' TESSEL_MODEL_PATH='" +
                          tessel_test::test_model().string() + "' TESSEL_TOKENIZER_PATH='" +
                          (tessel_test::test_tokenizers() / "bert.json").string() + "' ORT_DYLIB_PATH='" +
                          tessel_test::runtime_library().string() + "' ";
  const std::string tool = std::string("'") + TESSEL_ENGINE_TOOL + "'";
  ASSERT_EQ(tessel_test::run_output("echo 'the city and the world' | " + env + tool + " ingest-text plain 2>&1"),
            "{\"chunks\":1}\n");
  ASSERT_EQ(tessel_test::run_output("echo '" + kRare + "' | " + env + tool + " ingest-text animals 2>&1"),
            "{\"chunks\":1}\n");
  const std::string out = tessel_test::run_output(env + tool + " query '" + kRare + "' 1 2>/dev/null");
  std::string hits;
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line.starts_with("{")) hits += line + "\n";
    at = end == std::string::npos ? out.size() : end + 1;
  }
  auto hit = support::json::parse(hits.substr(0, hits.find('\n')));
  ASSERT_TRUE(hit) << out;
  EXPECT_EQ(std::count(hits.begin(), hits.end(), '\n'), 1);
  EXPECT_EQ(*hit->find("kind")->if_string(), "episodic");
  EXPECT_EQ(*hit->find("text")->if_string(), kRare);
  EXPECT_EQ(*hit->find("index")->if_u64(), 1u);
  // The trace went beside the index folder.
  EXPECT_NE(tessel_test::read_file(dir_ / "tessel-query-scores.log").find("EPISODIC pipeline (COLD START)"),
            std::string::npos);
}

}  // namespace
