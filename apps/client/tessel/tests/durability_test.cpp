// Crash safety of an index folder: vectors flushed before their rows commit,
// rows past the end of vectors.bin and vectors past the last row repaired at
// open, a clearing cut short
// finished at open, migrations all or nothing, deleted text gone from disk.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/bm25_stats.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/inverted_index.hpp"
#include "tessel/metadata.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;
namespace sq = support::sqlite;

constexpr std::size_t kDim = 64;

class DurabilityTest : public TempDirTest {
 protected:
  fs::path folder() const { return dir_ / "episodic"; }
  std::unique_ptr<DiskManager> open() {
    auto m = open_index_dir(folder(), kDim);
    EXPECT_TRUE(m) << m.error().display();
    return m ? std::move(*m) : nullptr;
  }
  static Result<std::size_t> add(DiskManager& m, std::size_t n, const std::string& label,
                                 const std::string& meta_key = "doc", const std::string& meta_value = "d") {
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> texts, metas;
    for (std::size_t i = 0; i < n; ++i) {
      vectors.push_back(bits(kDim, {i % kDim}));
      texts.push_back(label + std::to_string(i));
      metas.push_back("{\"" + meta_key + "\":\"" + meta_value + "\"}");
    }
    return add_batch(m, vectors, texts, metas);
  }
  std::string rows() const {
    return sql_text(folder() / "metadata.db", "SELECT vector_index, text, is_deleted FROM chunks ORDER BY id");
  }
};

TEST_F(DurabilityTest, VectorsReachTheDiskBeforeTheirRowsCommit) {
  auto m = open();
  std::mutex mutex;
  std::vector<std::string> events;
  seams::set_file_hook([&](seams::FileOp op, const fs::path& p) {
    std::lock_guard lock(mutex);
    if (op == seams::FileOp::Sync) events.push_back("sync " + p.filename().string());
    return 0;
  });
  seams::set_step_hook([&](std::string_view op) -> std::optional<sq::Error> {
    std::lock_guard lock(mutex);
    if (op == "save_batch_metadata") events.push_back("rows");
    return std::nullopt;
  });
  ASSERT_TRUE(add(*m, 2, "t"));
  seams::reset();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "sync vectors.bin");
  EXPECT_NE(std::find(events.begin(), events.end(), "rows"), events.end());

  // A failed flush stores nothing at all.
  seams::set_file_hook([](seams::FileOp op, const fs::path&) { return op == seams::FileOp::Sync ? EIO : 0; });
  EXPECT_EQ(add(*m, 1, "x").error().display(), "Memory mapping failed: Input/output error");
  seams::reset();
  EXPECT_EQ(rows(), "0,t0,0|1,t1,0");
  EXPECT_EQ(fs::file_size(folder() / "vectors.bin"), 2 * kDim / 8);
}

TEST_F(DurabilityTest, OpenKeepsRowsPastTheEndOfTheVectorsUntilTheirVectorsAreBack) {
  {
    auto m = open();
    ASSERT_TRUE(add(*m, 4, "t"));
  }
  // vectors.bin cut short behind the folder's back: four rows, one whole
  // vector and a part of the next.
  const std::string vectors = read_file(folder() / "vectors.bin");
  write_file(folder() / "vectors.bin", vectors.substr(0, kDim / 8 + 3));
  testing::internal::CaptureStderr();
  auto m = open();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m);
  EXPECT_NE(log.find("3 stored chunks have no vector (vectors.bin holds 1)"), std::string::npos) << log;
  EXPECT_EQ(rows(), "0,t0,0|1,t1,0|2,t2,0|3,t3,0");
  EXPECT_EQ(m->store.value->count(), 1u);
  EXPECT_EQ(m->vectors_missing, 3u);
  // Nothing new goes in while rows wait for their vectors: its rows would
  // take their vector indices.
  auto refused = add(*m, 1, "late");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("3 stored chunks"), std::string::npos) << refused.error().display();
  EXPECT_EQ(rows(), "0,t0,0|1,t1,0|2,t2,0|3,t3,0");
  // More vectors than rows without one are refused.
  EXPECT_FALSE(restore_vectors(*m, std::vector<std::vector<float>>(4, bits(kDim, {0}))));
  ASSERT_TRUE(restore_vectors(*m, std::vector<std::vector<float>>{bits(kDim, {1}), bits(kDim, {2})}));
  ASSERT_TRUE(restore_vectors(*m, std::vector<std::vector<float>>{bits(kDim, {3})}));
  EXPECT_EQ(m->vectors_missing, 0u);
  EXPECT_EQ(read_file(folder() / "vectors.bin"), vectors);
  EXPECT_EQ(m->inverted.value->n_docs(), 4u);
  EXPECT_EQ(best_match(*m, bits(kDim, {2})).value(), (std::vector<std::pair<std::size_t, float>>{{2, 1.0f}}));
  // Later text lands on its own vector.
  ASSERT_TRUE(add(*m, 1, "late"));
  EXPECT_EQ(sql_text(folder() / "metadata.db", "SELECT vector_index FROM chunks WHERE text = 'late0'"), "4");
  // A reopen finds nothing to restore.
  m.reset();
  auto again = open();
  EXPECT_EQ(again->vectors_missing, 0u);
  EXPECT_EQ(again->store.value->count(), 5u);
}

TEST_F(DurabilityTest, OpenCutsVectorsWithoutRowsSoTheyAreNeverCountedOrReused) {
  {
    auto m = open();
    ASSERT_TRUE(add(*m, 3, "t"));
    ASSERT_TRUE(add(*m, 2, "gone"));
    ASSERT_TRUE(delete_by_metadata_field(*m, "doc", "d"));  // soft-deleted rows keep their vectors
  }
  // A process stopped after a batch's vectors were appended and before its
  // rows committed: two vectors past the last row.
  const std::string whole = read_file(folder() / "vectors.bin");
  write_file(folder() / "vectors.bin", whole + std::string(2 * kDim / 8, '\x0f'));
  {
    testing::internal::CaptureStderr();
    auto m = open();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m);
    EXPECT_NE(log.find("dropped 2 vectors without chunk rows (5 vectors kept)"), std::string::npos) << log;
    EXPECT_EQ(read_file(folder() / "vectors.bin"), whole);
    EXPECT_EQ(m->store.value->count(), 5u);
    EXPECT_EQ(index_disk_size(*m).value().vector_count, 5u);
    EXPECT_EQ(m->inverted.value->n_docs(), 5u);
    // The next batch's rows point at its own vectors.
    ASSERT_TRUE(add(*m, 1, "late"));
    EXPECT_EQ(sql_text(folder() / "metadata.db", "SELECT vector_index FROM chunks WHERE text = 'late0'"), "5");
    EXPECT_EQ(get_vector_locked(*m, 5).value(), bits(kDim, {0}));
  }
  // Without any row every vector goes.
  ASSERT_TRUE(sql_text(folder() / "metadata.db", "SELECT COUNT(*) FROM chunks") == "6");
  {
    auto db = sq::Database::open(folder() / "metadata.db", sq::open_flags::read_write);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DELETE FROM chunks"));
  }
  auto m = open();
  EXPECT_EQ(m->store.value->count(), 0u);
  EXPECT_EQ(fs::file_size(folder() / "vectors.bin"), 0u);
}

TEST_F(DurabilityTest, FailedUndoOfABatchLeavesNoRowOfIt) {
  seams::set_merge_settings({.immediate = true});
  auto m = open();
  ASSERT_TRUE(add(*m, 1, "keep"));
  // The postings fail, and so does cutting vectors.bin back.
  seams::set_file_hook([](seams::FileOp op, const fs::path& p) {
    if (op == seams::FileOp::Write && p.filename().string().find("inverted") != std::string::npos) return ENOSPC;
    if (op == seams::FileOp::Truncate && p.filename() == "vectors.bin") return EIO;
    return 0;
  });
  EXPECT_FALSE(add(*m, 2, "lost"));
  seams::reset();
  EXPECT_EQ(rows(), "0,keep0,0");
}

TEST_F(DurabilityTest, ClearingCutShortIsFinishedAtOpen) {
  {
    auto m = open();
    ASSERT_TRUE(bm25_ensure_schema(folder(), 1.2f, 0.75f));
    ASSERT_TRUE(add(*m, 3, "t"));
    Bm25Stats stats;
    stats.db_path = folder() / "bm25_stats.db";
    const std::vector<std::string> texts{"alpha beta", "gamma"};
    ASSERT_TRUE(update_bm25_terms(stats, texts));
  }
  write_file(folder() / kClearMarker, "clearing\n");
  testing::internal::CaptureStderr();
  auto m = open();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m);
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(m->store.value->count(), 0u);
  EXPECT_EQ(m->inverted.value->n_docs(), 0u);
  EXPECT_FALSE(fs::exists(folder() / kClearMarker));
  EXPECT_EQ(sql_text(folder() / "bm25_stats.db", "SELECT COUNT(*) FROM bm25_terms"), "0");
  EXPECT_EQ(sql_text(folder() / "bm25_stats.db", "SELECT value FROM bm25_meta ORDER BY key"), "0|0");
  // A clearing that completes leaves no marker; one that fails removes it
  // too, so data stored after it survives the next open.
  ASSERT_TRUE(add(*m, 1, "a"));
  seams::set_step_hook([](std::string_view op) -> std::optional<sq::Error> {
    if (op == "clear_all_chunks") return sq::Error{13, "database or disk is full"};
    return std::nullopt;
  });
  EXPECT_FALSE(clear_all_chunks(*m));
  seams::reset();
  EXPECT_FALSE(fs::exists(folder() / kClearMarker));
  ASSERT_TRUE(clear_all_chunks(*m));
  EXPECT_FALSE(fs::exists(folder() / kClearMarker));
}

TEST_F(DurabilityTest, FilesOfAMergeCutShortGoAtOpen) {
  {
    auto m = open();
    ASSERT_TRUE(add(*m, 3, "t"));
    ASSERT_TRUE(merge_tail(*m->inverted.value));
  }
  // A staged copy and a second name left by a process stopped mid-merge.
  write_file(folder() / ".inverted_indices.bin.Xy12Ab", std::string(4096, '\x7f'));
  write_file(folder() / ".inverted_meta.bin.prev", "{}");
  write_file(folder() / ".doc_norms.bin.q9Z0aa", "x");
  write_file(folder() / ".unrelated", "kept");
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(file_names(folder()),
            (std::vector<std::string>{".unrelated", "doc_norms.bin", "inverted_indices.bin", "inverted_indptr.bin",
                                      "inverted_meta.bin", "metadata.db", "vectors.bin"}));
  EXPECT_EQ(m->inverted.value->n_docs(), 3u);
}

TEST_F(DurabilityTest, MigrationIsAllOrNothing) {
  fs::create_directories(folder());
  {
    auto db = sq::Database::open(folder() / "metadata.db", sq::open_flags::read_write | sq::open_flags::create).value();
    ASSERT_TRUE(
        db.exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, "
                "meta TEXT NOT NULL); INSERT INTO chunks (text, meta) VALUES ('a','{}')"));
  }
  write_file(folder() / "vectors.bin", std::string(kDim / 8, '\x01'));
  const std::string schema = sql_text(folder() / "metadata.db", "SELECT group_concat(sql, ';') FROM sqlite_master");
  seams::set_step_hook([](std::string_view op) -> std::optional<sq::Error> {
    if (op == "populate_vector_index") return sq::Error{13, "database or disk is full"};
    return std::nullopt;
  });
  EXPECT_FALSE(open_index_dir(folder(), kDim));
  seams::reset();
  EXPECT_EQ(sql_text(folder() / "metadata.db", "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  auto m = open();
  EXPECT_EQ(rows(), "0,a,0");
}

TEST_F(DurabilityTest, DeleteIsExactAndItsTextLeavesTheDisk) {
  auto m = open();
  const std::string secret = "quokka-vault-combination-90210";
  ASSERT_TRUE(add(*m, 20, secret, "tessel_doc_id", "doc-a"));
  ASSERT_TRUE(add(*m, 1, "upper", "tessel_doc_id", "DOC-A"));
  ASSERT_TRUE(add(*m, 1, "wild", "tessel_doc_id", "doc_a"));
  EXPECT_EQ(delete_by_metadata_field(*m, "tessel_doc_id", "doc-a").value(), 20u);
  EXPECT_EQ(delete_by_metadata_field(*m, "tessel_doc_id", "doc%").value(), 0u);
  EXPECT_EQ(sql_text(folder() / "metadata.db", "SELECT text FROM chunks WHERE is_deleted = 0 ORDER BY id"),
            "upper0|wild0");
  for (const auto& name : file_names(folder())) {
    if (name.rfind("metadata.db", 0) != 0) continue;
    EXPECT_EQ(read_file(folder() / name).find(secret), std::string::npos) << name;
  }
}

}  // namespace
