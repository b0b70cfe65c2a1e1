#include "tessel/disk_manager.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "tessel/metadata.hpp"
#include "tessel/query.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;
namespace sq = support::sqlite;

constexpr std::size_t kDim = 64;

class DiskManagerTest : public TempDirTest {
 protected:
  // These cases check the files after every batch: the index writes them
  // whole each time, as without a tail.
  void SetUp() override {
    TempDirTest::SetUp();
    seams::set_merge_settings({.immediate = true});
  }

 protected:
  fs::path folder() const { return dir_ / "episodic"; }

  std::unique_ptr<DiskManager> open(std::optional<DirectiveCacheSettings> cache = {}) {
    auto m = open_index_dir(folder(), kDim, cache);
    EXPECT_TRUE(m) << m.error().display();
    return std::move(*m);
  }

  static Result<std::size_t> add(DiskManager& m, const std::vector<std::vector<float>>& vectors,
                                 const std::string& label = "t") {
    std::vector<std::string> texts, metas;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      texts.push_back(label + std::to_string(i));
      metas.push_back("{\"i\":" + std::to_string(i) + "}");
    }
    return add_batch(m, vectors, texts, metas);
  }

  std::string rows() const {
    return sql_text(folder() / "metadata.db", "SELECT id, vector_index, text, is_deleted FROM chunks ORDER BY id");
  }

  // Everything a batch may touch, on disk and in memory.
  std::string state(const DiskManager& m) const {
    std::string out;
    for (const auto& name : file_names(folder())) {
      if (name.rfind("metadata.db", 0) == 0) continue;
      out += name + "=" + read_file(folder() / name) + ";";
    }
    out += "rows=" + rows() + ";count=" + std::to_string(m.store.value ? m.store.value->count() : 999);
    out += ";n_docs=" + std::to_string(m.inverted.value->n_docs());
    return out;
  }

  // The inverted index and the scan must score every stored vector alike.
  static void expect_index_matches_vectors(const DiskManager& m, std::initializer_list<std::size_t> query_bits) {
    const auto q = bits(kDim, query_bits);
    auto scan = search_store(*m.store.value, q);
    ASSERT_TRUE(scan);
    EXPECT_EQ(intersect_query(*m.inverted.value, q), *scan);
    EXPECT_TRUE(is_consistent(*m.inverted.value, m.store.value->count()));
  }
};

TEST_F(DiskManagerTest, BadDimensionsAreRefusedBeforeAnythingIsCreated) {
  auto zero = open_index_dir(folder(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "Validation error: Dimension must be greater than 0");
  auto twelve = open_index_dir(folder(), 12);
  ASSERT_FALSE(twelve);
  EXPECT_EQ(twelve.error().display(), "Invalid dimension 12: must be divisible by 8");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(DiskManagerTest, OpeningCreatesAPrivateFolderWithEmptyStores) {
  auto m = open_index_dir(dir_ / "root" / "episodic", 8192).value();
  const fs::path f = dir_ / "root" / "episodic";
  EXPECT_EQ(file_mode(f), 0700u);
  EXPECT_EQ(fs::file_size(f / "vectors.bin"), 0u);
  EXPECT_EQ(file_mode(f / "vectors.bin"), 0600u);
  EXPECT_EQ(sql_text(f / "metadata.db", "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_chunks_%'"),
            "4");  // id, is_deleted, vector_index, live rows' document id
  EXPECT_FALSE(fs::exists(f / kInvertedMetaFile));
  EXPECT_EQ(m->store.value->count(), 0u);
  EXPECT_EQ(m->inverted.value->n_docs(), 0u);
  EXPECT_FALSE(m->cache.value);
  EXPECT_EQ(m->mode(), "r+");
  EXPECT_EQ(m->retry().max_retries, 3u);
  EXPECT_EQ(m->retry().backoff_base, 1.5);
  EXPECT_EQ(m->retry().max_delay_secs, 30.0);
}

TEST_F(DiskManagerTest, OpeningFailsOnBadInvertedMetadataOrCacheSettings) {
  fs::create_directories(folder());
  write_file(folder() / kInvertedMetaFile, "{not json");
  auto bad = open_index_dir(folder(), kDim);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EngineErrorKind::JsonError);
  fs::remove(folder() / kInvertedMetaFile);
  // A metadata file that cannot be read (a folder in its place: every read
  // fails) is an error, not a retry without end.
  fs::create_directory(folder() / kInvertedMetaFile);
  auto unreadable = open_index_dir(folder(), kDim);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), EngineErrorKind::MemoryMappingError);
  fs::remove(folder() / kInvertedMetaFile);

  auto cache = open_index_dir(folder(), kDim, DirectiveCacheSettings{9, 3600});
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().display(), "Invalid cache config: max_size value 9 must be between 10 and 1000");
  auto with_cache = open_index_dir(folder(), kDim, DirectiveCacheSettings{100, 3600}).value();
  ASSERT_TRUE(with_cache->cache.value);
  EXPECT_EQ(with_cache->cache.value->max_size(), 100u);
}

TEST_F(DiskManagerTest, BatchOfMismatchedListsOrDimensionsChangesNothing) {
  auto m = open();
  const std::vector<std::vector<float>> three(3, std::vector<float>(kDim, 1.0f));
  const std::vector<std::string> two_texts{"a", "b"}, three_texts{"a", "b", "c"}, two_metas{"{}", "{}"};
  EXPECT_EQ(add_batch(*m, three, two_texts, two_metas).error().display(),
            "Validation error: Length mismatch: vectors.len()=3 but texts.len()=2");
  EXPECT_EQ(add_batch(*m, three, three_texts, two_metas).error().display(),
            "Validation error: Length mismatch: vectors.len()=3 but metas.len()=2");
  const std::vector<std::vector<float>> short_one{std::vector<float>(kDim, 1.0f), std::vector<float>(kDim - 8, 1.0f)};
  EXPECT_EQ(add_batch(*m, short_one, two_texts, two_metas).error().display(),
            "Dimension mismatch: expected 64, got 56");
  EXPECT_EQ(fs::file_size(folder() / "vectors.bin"), 0u);
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(add_batch(*m, {}, {}, {}).value(), 0u);
  EXPECT_EQ(state(*m), "vectors.bin=;rows=;count=0;n_docs=0");
}

TEST_F(DiskManagerTest, BatchLandsAfterTheStoredVectorsWithMatchingIdsEverywhere) {
  // Ten vectors written before the folder had an inverted index: vector i
  // has bits i and 100.
  fs::create_directories(folder());
  std::string file;
  for (std::size_t i = 0; i < 10; ++i) {
    std::string v(1024, '\0');
    v[i / 8] = static_cast<char>(0x80 >> (i % 8));
    v[100 / 8] = static_cast<char>(v[100 / 8] | (0x80 >> (100 % 8)));
    file += v;
  }
  write_vectors_with_rows(folder(), file, 1024);
  auto m = open_index_dir(folder(), 8192).value();
  ASSERT_EQ(m->store.value->count(), 10u);

  std::vector<std::vector<float>> batch(3, bits(8192, {100, 8000}));
  std::vector<std::string> texts{"x", "y", "z"}, metas{"{}", "{}", "{}"};
  ASSERT_EQ(add_batch(*m, batch, texts, metas).value(), 3u);
  EXPECT_EQ(m->store.value->count(), 13u);
  EXPECT_EQ(fs::file_size(folder() / "vectors.bin"), 13u * 1024);
  EXPECT_EQ(sql_text(folder() / "metadata.db",
                     "SELECT group_concat(vector_index || text) FROM chunks WHERE vector_index >= 10"),
            "10x,11y,12z");
  // Document ids are vector indices, the earlier vectors included.
  EXPECT_EQ(postings(*m->inverted.value, 8000), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(postings(*m->inverted.value, 3), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(postings(*m->inverted.value, 100).size(), 13u);
}

// A failure at any step of a batch leaves the folder as it was, on disk and
// in memory, and the next batch lands where the failed one would have.
TEST_F(DiskManagerTest, FailedBatchIsUndoneAtEveryStep) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    const char* error;
  };
  const Case cases[] = {
      {"vectors",
       [] {
         seams::set_file_hook([](seams::FileOp op, const fs::path& p) {
           return op == seams::FileOp::Write && p.filename() == "vectors.bin" ? ENOSPC : 0;
         });
       },
       "Memory mapping failed: No space left on device"},
      {"rows",
       [] {
         seams::set_step_hook([](std::string_view op) -> std::optional<sq::Error> {
           if (op == "save_batch_metadata") return sq::Error{13, "database or disk is full"};
           return std::nullopt;
         });
       },
       "Database operation failed: database or disk is full"},
      {"postings",
       [] {
         seams::set_file_hook([](seams::FileOp op, const fs::path& p) {
           return op == seams::FileOp::Write && p.filename() == kInvertedIndicesFile ? EIO : 0;
         });
       },
       "Memory mapping failed: Input/output error"},
      {"rename",
       [] {
         seams::set_file_hook([](seams::FileOp op, const fs::path& p) {
           return op == seams::FileOp::Rename && p.filename() == kDocNormsFile ? EACCES : 0;
         });
       },
       "Memory mapping failed: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    auto m = open();
    ASSERT_EQ(add(*m, {bits(kDim, {1, 2}), bits(kDim, {2, 3})}, "old").value(), 2u);
    const std::string before = state(*m);

    c.inject();
    auto failed = add(*m, {bits(kDim, {2, 9}), bits(kDim, {9})}, "lost");
    seams::reset();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.error);
    EXPECT_EQ(state(*m), before);

    ASSERT_EQ(add(*m, {bits(kDim, {2, 9})}, "new").value(), 1u);
    // Row ids are never reused, so only the vector indices line up.
    EXPECT_EQ(sql_text(folder() / "metadata.db", "SELECT group_concat(vector_index || text) FROM chunks"),
              "0old0,1old1,2new0");
    EXPECT_EQ(postings(*m->inverted.value, 2), (std::vector<std::uint32_t>{0, 1, 2}));
    expect_index_matches_vectors(*m, {1, 2, 3, 9});
  }
}

// A batch whose vectors could neither be written nor cut back leaves the
// folder without a vector store until it is opened again; its postings
// still hold every stored vector, so queries keep counting from them.
TEST_F(DiskManagerTest, AFolderWhoseVectorsCouldNotBeCutBackStillCountsFromItsPostings) {
  auto m = open();
  ASSERT_EQ(add(*m, {bits(kDim, {1, 2}), bits(kDim, {2, 3})}, "old").value(), 2u);
  const auto query = bits(kDim, {2, 3});
  const auto before = overlap_counts(*m, query);
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_EQ(*before, (std::vector<float>{1.0f, 2.0f}));

  seams::set_file_hook([](seams::FileOp op, const fs::path& p) {
    if (p.filename() != "vectors.bin") return 0;
    return op == seams::FileOp::Write ? ENOSPC : op == seams::FileOp::Truncate ? EIO : 0;
  });
  auto failed = add(*m, {bits(kDim, {2, 9})}, "lost");
  seams::reset();
  ASSERT_FALSE(failed);
  ASSERT_FALSE(m->store.load());

  const auto after = overlap_counts(*m, query);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, *before);
}

// The live count a query asks for stays kept across batches: a batch adds
// its rows to it, so no query counts the table again after each capture; a
// failed batch leaves it to be counted afresh; what is kept is always the
// table's own count.
TEST_F(DiskManagerTest, TheKeptLiveCountFollowsEachBatch) {
  auto m = open();
  auto live_in_table = [&] {
    return sql_text(folder() / "metadata.db", "SELECT COUNT(*) FROM chunks WHERE is_deleted = 0");
  };
  ASSERT_EQ(add(*m, {bits(kDim, {1}), bits(kDim, {2})}).value(), 2u);
  EXPECT_EQ(m->live_rows.get(), std::nullopt) << "nothing was counted yet";
  ASSERT_EQ(get_chunk_count(*m).value(), 2u);
  ASSERT_EQ(add(*m, {bits(kDim, {3}), bits(kDim, {4}), bits(kDim, {5})}).value(), 3u);
  EXPECT_EQ(m->live_rows.get(), std::optional<std::size_t>(5));
  EXPECT_EQ(live_in_table(), "5");

  seams::set_step_hook([](std::string_view op) -> std::optional<sq::Error> {
    if (op == "save_batch_metadata") return sq::Error{13, "database or disk is full"};
    return std::nullopt;
  });
  ASSERT_FALSE(add(*m, {bits(kDim, {6})}));
  seams::reset();
  EXPECT_EQ(m->live_rows.get(), std::nullopt);
  EXPECT_EQ(get_chunk_count(*m).value(), 5u);
  ASSERT_EQ(add(*m, {bits(kDim, {7})}).value(), 1u);
  EXPECT_EQ(m->live_rows.get(), std::optional<std::size_t>(6));
  EXPECT_EQ(live_in_table(), "6");
}

// An addition keeps the count from before plus its rows only when a count
// was kept and no other change came while its rows were written; a count
// taken before it began never lands after it.
TEST(LiveRowCount, AnAdditionKeepsTheCountOnlyWhenNothingElseCameBetween) {
  struct Case {
    const char* name;
    bool kept_before;
    std::function<void(const LiveRowCount&)> meanwhile;
    std::size_t added;
    std::optional<std::size_t> after;
  };
  const auto nothing = [](const LiveRowCount&) {};
  const Case cases[] = {
      {"kept, three rows added", true, nothing, 3, 13},
      {"nothing kept", false, nothing, 3, std::nullopt},
      {"the batch failed", true, nothing, 0, std::nullopt},
      {"another change meanwhile", true, [](const LiveRowCount& c) { c.changed(); }, 3, std::nullopt},
      {"a count kept meanwhile", true, [](const LiveRowCount& c) { c.keep(11, c.generation()); }, 3, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LiveRowCount count;
    if (c.kept_before) count.keep(10, count.generation());
    const std::uint64_t stale = count.generation();
    const LiveRowCount::Addition addition = count.begin_addition();
    EXPECT_EQ(count.get(), std::nullopt) << "kept while the rows are written";
    c.meanwhile(count);
    count.end_addition(addition, c.added);
    EXPECT_EQ(count.get(), c.after);
    count.keep(99, stale);
    EXPECT_EQ(count.get(), c.after);
  }
}

TEST_F(DiskManagerTest, InvertedIndexOutOfStepIsRebuiltFromTheVectors) {
  auto m = open();
  ASSERT_TRUE(add(*m, {bits(kDim, {1}), bits(kDim, {1, 5})}));
  // Index files lost behind the engine's back (or a restore that failed).
  for (const char* name : {kInvertedIndptrFile, kInvertedIndicesFile}) fs::remove(folder() / name);
  ASSERT_TRUE(reload_index(*m->inverted.value));
  ASSERT_TRUE(add(*m, {bits(kDim, {5})}));
  EXPECT_EQ(postings(*m->inverted.value, 1), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(postings(*m->inverted.value, 5), (std::vector<std::uint32_t>{1, 2}));
  expect_index_matches_vectors(*m, {1, 5});

  // Metadata claiming more documents than the store holds.
  write_file(folder() / kInvertedMetaFile, "{\"n_docs\":9,\"nnz\":4,\"dim\":64}");
  ASSERT_TRUE(reload_index(*m->inverted.value));
  ASSERT_TRUE(add(*m, {bits(kDim, {7})}));
  EXPECT_EQ(m->inverted.value->n_docs(), 4u);
  expect_index_matches_vectors(*m, {1, 5, 7});
}

TEST_F(DiskManagerTest, DiskSizeCountsVectorsAndDatabaseOnly) {
  fs::create_directories(folder());
  write_vectors_with_rows(folder(), std::string(1048576, '\0'), 1024);
  auto m = open_index_dir(folder(), 8192).value();
  fs::resize_file(folder() / "metadata.db", 524288);
  write_file(folder() / kInvertedIndicesFile, std::string(300000, '\0'));
  auto size = index_disk_size(*m).value();
  EXPECT_EQ(size.vector_count, 1024u);
  EXPECT_EQ(size.total_mb, 1.5);
  m->store.value.reset();
  EXPECT_EQ(index_disk_size(*m).value().vector_count, 0u);
}

TEST_F(DiskManagerTest, BestMatchByPostingsOrByScanAgrees) {
  auto m = open();
  std::vector<std::vector<float>> docs;
  for (std::size_t i = 0; i < 10; ++i) docs.push_back(bits(kDim, {i, 20}));
  docs[7] = bits(kDim, {30, 31, 32, 20});
  docs[8] = bits(kDim, {40, 41});
  docs[9] = bits(kDim, {40, 41});
  ASSERT_TRUE(add(*m, docs));

  using Pairs = std::vector<std::pair<std::size_t, float>>;
  EXPECT_EQ(best_match(*m, bits(kDim, {30, 31, 20, 5})).value(), (Pairs{{7, 3.0f}}));
  EXPECT_EQ(best_match_by_scan(*m, bits(kDim, {30, 31, 20, 5})).value(), (Pairs{{7, 3.0f}}));
  // Ties go to the lower vector index on both paths.
  EXPECT_EQ(best_match(*m, bits(kDim, {40, 41})).value(), (Pairs{{8, 2.0f}}));
  EXPECT_EQ(best_match_by_scan(*m, bits(kDim, {40, 41})).value(), (Pairs{{8, 2.0f}}));
  // No set bit: nothing by postings, the first vector with 0 by scan.
  EXPECT_TRUE(best_match(*m, std::vector<float>(kDim, 0.0f)).value().empty());
  EXPECT_TRUE(best_match(*m, std::vector<float>{}).value().empty());
  EXPECT_EQ(best_match_by_scan(*m, std::vector<float>(kDim, 0.0f)).value(), (Pairs{{0, 0.0f}}));
  EXPECT_EQ(get_vector_locked(*m, 7).value(), bits(kDim, {20, 30, 31, 32}));
}

TEST_F(DiskManagerTest, BestMatchFallsBackToTheScanAndReportsMissingStores) {
  fs::create_directories(folder());
  write_vectors_with_rows(folder(), hex("00 00 00 00 00 00 00 01   00 00 00 00 00 00 00 03"), kDim / 8);
  auto m = open();
  // Vectors the files do not cover get their postings at open; without
  // any postings the lookup scans.
  ASSERT_EQ(m->inverted.value->n_docs(), 2u);
  ASSERT_TRUE(clear_index(*m->inverted.value));
  using Pairs = std::vector<std::pair<std::size_t, float>>;
  EXPECT_EQ(best_match(*m, bits(kDim, {62, 63})).value(), (Pairs{{1, 2.0f}}));

  auto empty = open_index_dir(dir_ / "empty", kDim).value();
  EXPECT_EQ(best_match(*empty, bits(kDim, {1})).error().display(), "Index is empty: no vectors stored");

  m->store.value.reset();
  EXPECT_EQ(best_match_by_scan(*m, bits(kDim, {1})).error().display(),
            "Validation error: Vector store not initialized");
  EXPECT_EQ(get_vector_locked(*m, 0).error().display(), "Index is empty: no vectors stored");
  EXPECT_EQ(best_match(*m, bits(kDim, {1})).error().display(), "Validation error: Vector store not initialized");
}

TEST_F(DiskManagerTest, ClearEmptiesTheFolderInPlaceAndNumberingRestarts) {
  auto m = open(DirectiveCacheSettings{10, 3600});
  ASSERT_TRUE(add(*m, {bits(kDim, {1}), bits(kDim, {2}), bits(kDim, {3})}));
  write_file(folder() / "projector.pt", "p");
  write_file(folder() / "config.json", "{}");
  write_file(folder() / "inverted_index.npz", "z");
  write_file(dir_ / "config.json", "{}");
  directive_cache_put(*m->cache.value, "d", "doc", "t", 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(directive_cache_lookup(*m->cache.value, "d"));

  ASSERT_TRUE(clear_all_chunks(*m));
  EXPECT_TRUE(fs::exists(folder() / "metadata.db"));
  for (const auto& name : file_names(folder())) {
    EXPECT_TRUE(name == "vectors.bin" || name.rfind("metadata.db", 0) == 0) << name;
  }
  EXPECT_EQ(fs::file_size(folder() / "vectors.bin"), 0u);
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(m->store.value->count(), 0u);
  EXPECT_EQ(m->inverted.value->n_docs(), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "config.json"));
  EXPECT_EQ(m->cache.value->counters().hits, 0u);
  EXPECT_EQ(m->cache.value->counters().entries, 0u);

  ASSERT_TRUE(add(*m, {bits(kDim, {4})}, "again"));
  EXPECT_EQ(rows(), "1,0,again0,0");
  EXPECT_EQ(postings(*m->inverted.value, 4), (std::vector<std::uint32_t>{0}));
}

TEST_F(DiskManagerTest, ClearWithoutDatabaseOrTwiceSucceeds) {
  auto m = open();
  ASSERT_TRUE(add(*m, {bits(kDim, {1})}));
  ASSERT_TRUE(clear_all_chunks(*m));
  ASSERT_TRUE(clear_all_chunks(*m));
  for (const auto& name : file_names(folder())) {
    if (name.rfind("metadata.db", 0) == 0) fs::remove(folder() / name);
  }
  fs::remove(folder() / "vectors.bin");
  ASSERT_TRUE(clear_all_chunks(*m));
  EXPECT_EQ(file_names(folder()), std::vector<std::string>{"vectors.bin"});
}

// Whatever step of a clearing fails, no remaining row points at a vector
// other than its own, and the next batch lines up again.
TEST_F(DiskManagerTest, FailedClearNeverLeavesTextOnTheWrongVector) {
  {
    auto m = open();
    ASSERT_TRUE(add(*m, {bits(kDim, {1}), bits(kDim, {2})}));
    const std::string before = state(*m);
    seams::set_step_hook([](std::string_view op) -> std::optional<sq::Error> {
      if (op == "clear_all_chunks") return sq::Error{13, "database or disk is full"};
      return std::nullopt;
    });
    EXPECT_EQ(clear_all_chunks(*m).error().display(), "Database operation failed: database or disk is full");
    seams::reset();
    EXPECT_EQ(state(*m), before);
  }
  {
    fs::remove_all(folder());
    auto m = open();
    ASSERT_TRUE(add(*m, {bits(kDim, {1}), bits(kDim, {2})}));
    seams::set_file_hook([](seams::FileOp op, const fs::path& p) {
      return op == seams::FileOp::Truncate && p.filename() == "vectors.bin" ? EIO : 0;
    });
    EXPECT_EQ(clear_all_chunks(*m).error().display(), "Memory mapping failed: Input/output error");
    seams::reset();
    EXPECT_EQ(rows(), "");  // the rows went first
    EXPECT_EQ(m->store.value->count(), 2u);
    ASSERT_TRUE(add(*m, {bits(kDim, {9})}, "fresh"));
    const auto best = best_match(*m, bits(kDim, {9})).value();
    ASSERT_EQ(best.size(), 1u);
    const std::size_t wanted[] = {best.front().first};
    testing::internal::CaptureStdout();
    auto fetched = fetch_metadata(*m, wanted);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fetched.value().size(), 1u);
    EXPECT_EQ(fetched->front().text, "fresh0");
    expect_index_matches_vectors(*m, {1, 2, 9});
  }
  {
    fs::remove_all(folder());
    auto m = open();
    ASSERT_TRUE(add(*m, {bits(kDim, {1}), bits(kDim, {2})}));
    seams::set_file_hook([](seams::FileOp op, const fs::path& p) {
      return op == seams::FileOp::Remove && p.filename() == kInvertedMetaFile ? EACCES : 0;
    });
    EXPECT_EQ(clear_all_chunks(*m).error().display(), "Memory mapping failed: Permission denied");
    seams::reset();
    EXPECT_EQ(rows(), "");
    EXPECT_EQ(fs::file_size(folder() / "vectors.bin"), 0u);
    ASSERT_TRUE(add(*m, {bits(kDim, {3})}, "after"));
    EXPECT_EQ(rows(), "1,0,after0,0");
    expect_index_matches_vectors(*m, {1, 2, 3});
  }
}

// Readers running while batches are added see either the whole old index,
// the whole new one, or (while files are swapped) empty lists, never a part.
TEST_F(DiskManagerTest, ReadersDuringBatchesNeverSeeAPartialIndex) {
  auto m = open();
  std::mt19937_64 rng(5);
  auto random_vector = [&] {
    std::vector<float> v(kDim, 0.0f);
    for (int k = 0; k < 12; ++k) v[rng() % kDim] = 1.0f;
    return v;
  };
  std::vector<std::vector<float>> first;
  for (int i = 0; i < 50; ++i) first.push_back(random_vector());
  ASSERT_TRUE(add(*m, first));
  const auto query = random_vector();
  const auto expected = search_store(*m->store.value, query).value();
  const std::vector<float> zeros(50, 0.0f);

  std::vector<std::vector<std::vector<float>>> batches;
  for (int b = 0; b < 40; ++b) {
    batches.emplace_back();
    for (int i = 0; i < 10; ++i) batches.back().push_back(random_vector());
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, bad_postings{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto index = m->inverted.load();
        const auto postings_view = intersect_query(*index, query, 50);
        if (postings_view != expected && postings_view != zeros) ++bad_postings;
        const auto store = m->store.load();
        auto scan = search_store(*store, query);
        if (!scan || scan->size() < 50 || !std::equal(expected.begin(), expected.end(), scan->begin())) ++bad;
        ++reads;
      }
    });
  }
  for (const auto& batch : batches) ASSERT_TRUE(add(*m, batch));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(bad_postings.load(), 0);
  EXPECT_GT(reads.load(), 0);
  expect_index_matches_vectors(*m, {1, 2, 3});
}

}  // namespace
