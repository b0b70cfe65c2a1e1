// Statistics, listings, clearing and the directive writers over a real
// engine with the generated model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "engine_fixtures.hpp"
#include "support/uuid.hpp"
#include "tessel/directive.hpp"
#include "tessel/indexing.hpp"
#include "tessel/ingestion.hpp"
#include "tessel/maintenance.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
namespace fs = std::filesystem;
namespace sq = support::sqlite;
using tessel_test::sql_text;

class Maintenance : public tessel_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    root_ = engine_->index_root;
    shared_ = std::make_shared<PoisonLock<std::unique_ptr<TesselClient>>>(std::move(engine_));
  }
  const TesselClient& client() { return *client_guard(); }
  const std::unique_ptr<TesselClient>& client_guard() { return **shared_->read(); }
  DiskManager& directives() { return ***client().directives_index.read(); }
  std::optional<std::string> document(const std::string& id) {
    auto doc = get_full_document(directives(), id);
    EXPECT_TRUE(doc) << doc.error().display();
    return doc ? *doc : std::nullopt;
  }
  // Rows written straight into the directives index with the given metas.
  void raw_directive_rows(const std::vector<std::string>& metas) {
    std::vector<std::string> texts(metas.size(), "text");
    ASSERT_TRUE(add_to_index(client(), texts, metas, std::nullopt, "directives"));
  }

  fs::path root_;
  SharedEngine shared_;
};

TEST(DirectiveRanges, CutsAtWhiteSpaceInTheLastFifthWithOverlap) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  std::string words;
  while (words.size() < 1000) words += "word ";
  words.resize(1000);
  const std::size_t first_end = words.rfind(' ', 511) + 1;
  std::string accents;  // two-byte characters: byte 512 falls inside one
  while (accents.size() < 601) accents += "\xc3\xa9";
  std::string emoji;
  while (emoji.size() < 600) emoji += "\xf0\x9f\x98\x80";
  struct Case {
    std::string content;
    Ranges expected;
  };
  const std::vector<Case> cases = {
      {std::string(300, 'a'), {{0, 300}}},
      {std::string(512, 'a'), {{0, 512}}},
      {std::string(513, 'a'), {{0, 512}, {462, 513}}},
      {std::string(600, 'x'), {{0, 512}, {462, 600}}},
      {words, {{0, first_end}, {first_end - 50, 0}}},  // checked below: ends vary
      {accents, {{0, 512}, {462, 602}}},
      {"", {{0, 0}}},
      // Four-byte characters from byte 1: byte 512 falls inside the one at 509.
      {"a" + emoji, {{0, 509}, {457, 601}}},
  };
  for (const auto& c : cases) {
    const auto ranges = directive_chunk_ranges(c.content);
    if (c.content == words) {
      // Every chunk but the last ends after a space; the last ends at 1000.
      ASSERT_GE(ranges.size(), 2u);
      EXPECT_EQ(ranges[0], c.expected[0]);
      EXPECT_EQ(ranges[1].first, c.expected[1].first);
      EXPECT_EQ(ranges.back().second, 1000u);
      for (std::size_t i = 0; i + 1 < ranges.size(); ++i) EXPECT_EQ(words[ranges[i].second - 1], ' ');
      continue;
    }
    EXPECT_EQ(ranges, c.expected) << c.content.size();
  }
}

// Bytes that are not UTF-8 end in ranges too: a byte that continues no
// character is one unit, as the decoder takes it, and every chunk moves on.
TEST(DirectiveRanges, TextThatIsNotUtf8EndsInRangesOfAtMost512Bytes) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::string lead_only = "a" + std::string(511, '\x80') + std::string(100, 'b');
  struct Case {
    std::string name;
    std::string content;
    Ranges expected;
  };
  const std::vector<Case> cases = {
      {"three continuation bytes", "\x80\x80\x80", {{0, 3}}},
      {"only continuation bytes", std::string(1000, '\x80'), {{0, 512}, {462, 974}, {924, 1000}}},
      // The first three bytes make U+4000, the rest continue nothing.
      {"a lead byte and 600 continuation bytes", "\xe4" + std::string(600, '\x80'), {{0, 512}, {462, 601}}},
      // Byte 512 starts a character, but none starts in (0, 462].
      {"continuation bytes over the overlap", lead_only, {{0, 512}, {462, 612}}},
      {"a sequence cut short at the end", std::string(600, 'a') + "\xf0\x9f\x98", {{0, 512}, {462, 603}}},
      {"a sequence cut short at the cut", std::string(511, 'a') + "\xe2\x82" + std::string(88, 'a'),
       {{0, 511}, {461, 601}}},
  };
  for (const auto& c : cases) EXPECT_EQ(directive_chunk_ranges(c.content), c.expected) << c.name;
}

TEST_F(Maintenance, DirectiveVersionsReplaceEachOtherAndRemoveCleanly) {
  EXPECT_EQ(ingest_directive(shared_, "", "T", " \n\t ").error().display(),
            "Validation error: Content cannot be empty");
  EXPECT_EQ(ingest_directive(shared_, "not-a-uuid", "T", "x").error().display(),
            "Validation error: Invalid UUID format: not-a-uuid");

  auto made = ingest_directive(shared_, "", "Rules", "always answer in French");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->chunks, 1u);
  EXPECT_EQ(made->content_length, 23u);
  EXPECT_EQ(support::Uuid::parse(made->id)->to_string(), made->id);
  EXPECT_EQ(document(made->id), "always answer in French");

  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_TRUE(ingest_directive(shared_, upper, "Style", "version one of the style rules"));
  EXPECT_EQ(document(upper), "version one of the style rules");
  // Again within the same second: the earlier version is withdrawn, not tied.
  ASSERT_TRUE(ingest_directive(shared_, upper, "Style", "version two of the style rules"));
  EXPECT_EQ(document(upper), "version two of the style rules");
  EXPECT_EQ(
      sql_text(directives().metadata_path(),
               "SELECT is_deleted, text FROM chunks WHERE json_extract(meta, '$.id') = '" + upper + "' ORDER BY id"),
      "1,|0,version two of the style rules");

  // A store that fails keeps the version there is.
  seams::set_step_hook([](std::string_view op) -> std::optional<sq::Error> {
    if (op == "save_batch_metadata") return sq::Error{13, "database or disk is full"};
    return std::nullopt;
  });
  EXPECT_FALSE(ingest_directive(shared_, upper, "Style", "version three"));
  seams::reset();
  EXPECT_EQ(document(upper), "version two of the style rules");

  EXPECT_EQ(remove_directive_chunks(shared_, upper), true);
  EXPECT_EQ(document(upper), std::nullopt);
  EXPECT_EQ(remove_directive_chunks(shared_, "5b6ec0c1-0000-4000-8000-000000000000"), true);

  // With the index's database gone there is nothing left to remove: the
  // removal succeeds and makes no new database.
  const fs::path db = directives().metadata_path();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  EXPECT_EQ(remove_directive_chunks(shared_, made->id), true);
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(Maintenance, IngestionsOfOneDirectiveAtOnceLeaveOneVersion) {
  const std::string id = "6a1f3b2c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      EXPECT_TRUE(ingest_directive(shared_, id, "Race", "version " + std::to_string(t) + " of the racing rules"));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(sql_text(directives().metadata_path(),
                     "SELECT COUNT(*) FROM chunks WHERE is_deleted = 0 AND json_extract(meta, '$.id') = '" + id + "'"),
            "1");
  const auto doc = document(id);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("of the racing rules"), std::string::npos);
}

TEST_F(Maintenance, ListingGroupsDirectivesNewestFirstAndSurvivesBadMeta) {
  raw_directive_rows({
      R"({"id":"a","title":"Alpha","timestamp":100,"last_modified":150,"total_chunks":2})",
      R"({"id":"a","title":"Alpha","timestamp":120,"last_modified":140,"total_chunks":2})",
      R"({"id":"b","timestamp":300})",
      R"({"id":"c","title":"Gamma"})",
      "not json at all",
      R"({"title":"no id"})",
  });
  auto listed = list_directive_docs(client());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3u);
  const auto& l = *listed;
  EXPECT_EQ(l[0].directive_id, "b");
  EXPECT_EQ(l[0].title, "Untitled");
  EXPECT_EQ(l[0].total_chunks, 1);
  EXPECT_EQ(l[0].last_modified, 300);
  EXPECT_EQ(l[1].directive_id, "a");
  EXPECT_EQ(l[1].chunk_count, 2);
  EXPECT_EQ(l[1].created_timestamp, 100);
  EXPECT_EQ(l[1].last_modified, 150);
  EXPECT_EQ(l[2].directive_id, "c");
  EXPECT_EQ(l[2].created_timestamp, 0);
  // Removal by id also steps over rows that are not JSON.
  EXPECT_EQ(remove_directive_chunks(shared_, "a"), true);
  EXPECT_EQ(list_directive_docs(client())->size(), 2u);
  // A value of the wrong kind fails the listing.
  raw_directive_rows({R"({"id":"d","timestamp":1.5})"});
  EXPECT_FALSE(list_directive_docs(client()));
}

TEST_F(Maintenance, StatisticsAndClearing) {
  auto stats = collect_stats(client());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("episodic_chunk_count"), "0");
  EXPECT_EQ(stats->at("cache_hit_rate"), "0.00");
  EXPECT_EQ(stats->at("hyper_dim"), "8192");
  EXPECT_EQ(stats->at("input_dim"), "768");
  EXPECT_EQ(stats->at("bicameral_mode"), "true");
  EXPECT_EQ(stats->at("bm25_total_docs"), "0");
  EXPECT_EQ(stats->count("bm25_status"), 0u);

  const std::vector<std::string> texts{"first memory about the harbour", "second memory about tides"};
  const std::vector<std::string> metas{R"({"tessel_doc_id":"doc-1"})", R"({"tessel_doc_id":"doc-2"})"};
  ASSERT_TRUE(add_to_index(client(), texts, metas, std::nullopt, "episodic"));
  auto before = index_stats(shared_);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->episodic.chunk_count, 2u);
  EXPECT_EQ(before->hyper_dim, 8192u);
  EXPECT_EQ(remove_document_vectors(client(), "doc-1").value(), 1u);
  EXPECT_EQ(index_stats(shared_)->episodic.chunk_count, 2u);  // rows marked, vectors kept
  EXPECT_EQ(collect_stats(client())->at("bm25_total_docs"), "2");

  ASSERT_TRUE(clear_episodic(client()));
  EXPECT_EQ(index_stats(shared_)->episodic.chunk_count, 0u);
  auto after = collect_stats(client());
  EXPECT_EQ(after->at("bm25_total_docs"), "0");
  EXPECT_EQ(after->at("bm25_unique_terms"), "0");

  ASSERT_TRUE(ingest_directive(shared_, "", "R", "some rule text here"));
  EXPECT_EQ(index_stats(shared_)->directives.chunk_count, 1u);
  ASSERT_TRUE(clear_directives(client()));
  EXPECT_EQ(index_stats(shared_)->directives.chunk_count, 0u);
  EXPECT_TRUE(list_directive_docs(client())->empty());
}

// The start-up's background work gets both indices while the engine is being
// assembled, apart from the engine: counting through them keeps the live
// rows' count for the finished engine's queries, and the read-ahead reads
// every postings file of both.
TEST_F(Maintenance, WorkBesideTheAssemblyReachesBothIndicesApartFromTheEngine) {
  // Postings files after every batch, so both indices have some to read.
  struct MergeAtOnce {
    MergeAtOnce() { seams::set_merge_settings({.immediate = true}); }
    ~MergeAtOnce() { seams::set_merge_settings({}); }
  } merge_at_once;
  const std::vector<std::string> texts{"first memory about the harbour", "second memory about tides",
                                       "third memory about the lighthouse"};
  const std::vector<std::string> metas{R"({"tessel_doc_id":"doc-1"})", R"({"tessel_doc_id":"doc-2"})",
                                       R"({"tessel_doc_id":"doc-3"})"};
  ASSERT_TRUE(add_to_index(client(), texts, metas, std::nullopt, "episodic"));
  ASSERT_TRUE(ingest_directive(shared_, "", "R", "some rule text here"));
  EXPECT_EQ(remove_document_vectors(client(), "doc-2").value(), 1u);
  shared_.reset();

  std::vector<std::shared_ptr<DiskManager>> indices;
  int calls = 0;
  auto engine = assemble_engine(root_, tessel_test::shared_embedder(), [&](const TesselClient& assembling) {
    ++calls;
    indices = open_indices(assembling);
  });
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(indices.size(), 2u);
  EXPECT_EQ(indices[0]->folder(), root_ / "episodic");
  EXPECT_EQ(indices[1]->folder(), root_ / "directives");
  // The engine's own indices are the ones handed out.
  EXPECT_EQ(indices[0].get(), (**(*engine)->episodic_index.read()).get());
  EXPECT_EQ(indices[1].get(), (**(*engine)->directives_index.read()).get());

  EXPECT_EQ(count_live_rows(indices).value(), 3u);
  EXPECT_EQ(indices[0]->live_rows.get(), std::optional<std::size_t>(2));
  EXPECT_EQ(indices[1]->live_rows.get(), std::optional<std::size_t>(1));

  std::size_t postings_bytes = 0;
  for (const char* index : {"episodic", "directives"}) {
    for (const char* file : {kInvertedIndicesFile, kInvertedIndptrFile, kDocNormsFile}) {
      const fs::path path = root_ / index / file;
      if (fs::exists(path)) postings_bytes += fs::file_size(path);
    }
  }
  EXPECT_GT(postings_bytes, 0u);
  EXPECT_EQ(read_ahead_postings(indices), postings_bytes);
}

// The figures for the status never wait at an index: while a write holds an
// index or waits for its readers (a query under way), there are none, and
// once the write is done they are the figures index_stats gives.
TEST_F(Maintenance, FiguresWithoutWaitingAreNoneWhileAWriteHoldsOrAwaitsAnIndex) {
  const std::vector<std::string> texts{"first memory about the harbour", "second memory about tides"};
  const std::vector<std::string> metas{R"({"tessel_doc_id":"doc-1"})", R"({"tessel_doc_id":"doc-2"})"};
  ASSERT_TRUE(add_to_index(client(), texts, metas, std::nullopt, "episodic"));
  auto free_now = index_stats_if_free(shared_);
  ASSERT_TRUE(free_now);
  ASSERT_TRUE(*free_now);
  EXPECT_EQ((*free_now)->episodic.chunk_count, 2u);
  EXPECT_EQ((*free_now)->hyper_dim, index_stats(shared_)->hyper_dim);

  // Asked on another thread, so a call that waits fails the test instead of
  // hanging it.
  auto asked = [&] {
    auto answer = std::async(std::launch::async, [&] { return index_stats_if_free(shared_); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // The waiting call cannot be left behind: the test ends here.
      std::fputs("the figures waited at a lock\n", stderr);
      std::abort();
    }
    return answer.get();
  };
  IndexLock& episodic = client().episodic_index;
  {
    // A write holding the index.
    auto writing = episodic.write();
    ASSERT_TRUE(writing);
    auto during = asked();
    ASSERT_TRUE(during);
    EXPECT_FALSE(*during);
  }
  std::thread writer;
  {
    // A write waiting for a reader of the index.
    auto reading = episodic.read();
    ASSERT_TRUE(reading);
    writer = std::thread([&] { (void)episodic.write(); });
    // Until the writer waits, the figures may still come.
    std::optional<IndexStats> during = IndexStats{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (during && std::chrono::steady_clock::now() < deadline) {
      auto r = asked();
      ASSERT_TRUE(r);
      during = *r;
      std::this_thread::yield();
    }
    EXPECT_FALSE(during);
  }
  writer.join();
  auto after = index_stats_if_free(shared_);
  ASSERT_TRUE(after);
  ASSERT_TRUE(*after);
  EXPECT_EQ((*after)->episodic.chunk_count, 2u);
}

// The figures a caller waits for (the statistics map, the index summaries)
// wait for a write that holds an index and then give its figures: they are
// never missing or made up because the index was busy.
TEST_F(Maintenance, WaitingFiguresComeOnceAWriteReleasesTheIndex) {
  const std::vector<std::string> texts{"first memory about the harbour", "second memory about tides"};
  const std::vector<std::string> metas{R"({"tessel_doc_id":"doc-1"})", R"({"tessel_doc_id":"doc-2"})"};
  ASSERT_TRUE(add_to_index(client(), texts, metas, std::nullopt, "episodic"));
  for (IndexLock* lock : {&client().episodic_index, &client().directives_index}) {
    SCOPED_TRACE(lock == &client().episodic_index ? "episodic" : "directives");
    std::future<Result<IndexStats>> summaries;
    std::future<Result<std::map<std::string, std::string>>> map;
    {
      auto writing = lock->write();
      ASSERT_TRUE(writing);
      summaries = std::async(std::launch::async, [&] { return index_stats(shared_); });
      map = std::async(std::launch::async, [&] { return collect_stats(client()); });
      // Neither can answer while the write holds the index, however long
      // it is held.
      EXPECT_EQ(summaries.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      EXPECT_EQ(map.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    const auto got = summaries.get();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->episodic.chunk_count, 2u);
    EXPECT_EQ(got->hyper_dim, 8192u);
    const auto figures = map.get();
    ASSERT_TRUE(figures) << figures.error().display();
    EXPECT_EQ(figures->at("episodic_chunk_count"), "2");
  }
}

// The figures for the status are counters and file sizes: they never read
// the BM25 statistics database, which may be busy with captures. Here it is
// held by a writer for as long as a reader of it would wait.
TEST_F(Maintenance, FiguresDoNotReadTheStatisticsDatabase) {
  ASSERT_TRUE(add_to_index(client(), std::vector<std::string>{"a memory about the harbour"},
                           std::vector<std::string>{R"({"tessel_doc_id":"doc-1"})"}, std::nullopt, "episodic"));
  ASSERT_TRUE(client().bm25);
  seams::set_busy_timeout_ms(10 * 60 * 1000);
  auto holder = sq::Database::open(client().bm25->db_path, sq::open_flags::read_write).value();
  // Out of write-ahead logging, an exclusive transaction keeps every reader
  // out until it ends.
  ASSERT_TRUE(holder.exec("PRAGMA journal_mode=DELETE"));
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "index_stats" : "index_stats_if_free");
    auto answer = std::async(std::launch::async, [&]() -> Result<std::optional<IndexStats>> {
      if (!wait) return index_stats_if_free(shared_);
      auto waited = index_stats(shared_);
      if (!waited) return std::unexpected(waited.error());
      return std::optional(*waited);
    });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // The reader cannot be left behind: the test ends here.
      std::fputs("the figures waited at the statistics database\n", stderr);
      std::abort();
    }
    auto figures = answer.get();
    ASSERT_TRUE(figures) << figures.error().display();
    ASSERT_TRUE(*figures);
    EXPECT_EQ((*figures)->episodic.chunk_count, 1u);
  }
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  ASSERT_TRUE(holder.exec("PRAGMA journal_mode=WAL"));
}

}  // namespace
