#include "tessel/inverted_index.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "tessel/vector_store.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;

// The first batch of the format example: dim 16, v0 = {1, 3}, v1 = {3, 15}.
const char* kIndptrFirst =
    "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"  // d0 0, d1 0
    "01 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00"  // d2 1, d3 1
    "03 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00"  // d4 3, d5 3
    "03 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00"  // d6, d7
    "03 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00"  // d8, d9
    "03 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00"  // d10, d11
    "03 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00"  // d12, d13
    "03 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00"  // d14, d15
    "04 00 00 00 00 00 00 00";                          // end: nnz
const char* kIndicesFirst = "00 00 00 00  00 00 00 00  01 00 00 00  01 00 00 00";
const char* kNormsFirst = "02 00 00 00  02 00 00 00";

class InvertedIndexTest : public TempDirTest {
 protected:
  // These cases check the files after every batch: the index writes them
  // whole each time, as without a tail.
  void SetUp() override {
    TempDirTest::SetUp();
    seams::set_merge_settings({.immediate = true});
  }

 protected:
  std::vector<std::vector<float>> first_batch() const { return {bits(16, {1, 3}), bits(16, {3, 15})}; }
  std::string files() const {
    return read_file(dir_ / kInvertedMetaFile) + "|" + read_file(dir_ / kInvertedIndptrFile) + "|" +
           read_file(dir_ / kInvertedIndicesFile) + "|" + read_file(dir_ / kDocNormsFile);
  }
};

TEST_F(InvertedIndexTest, FirstBatchWritesTheFourFilesByteForByte) {
  InvertedIndex index(dir_, 16);
  ASSERT_TRUE(add_vectors(index, first_batch()));
  EXPECT_EQ(read_file(dir_ / kInvertedMetaFile), "{\n  \"n_docs\": 2,\n  \"nnz\": 4,\n  \"dim\": 16\n}");
  EXPECT_EQ(read_file(dir_ / kInvertedIndptrFile), hex(kIndptrFirst));
  EXPECT_EQ(read_file(dir_ / kInvertedIndicesFile), hex(kIndicesFirst));
  EXPECT_EQ(read_file(dir_ / kDocNormsFile), hex(kNormsFirst));
  EXPECT_EQ(index.n_docs(), 2u);
  EXPECT_EQ(index.nnz(), 4u);
  for (const char* name : {kInvertedMetaFile, kInvertedIndptrFile, kInvertedIndicesFile, kDocNormsFile}) {
    EXPECT_EQ(file_mode(dir_ / name), 0600u) << name;
  }
  // Nothing but the four files: every temporary file was renamed or removed.
  EXPECT_EQ(file_names(dir_), (std::vector<std::string>{"doc_norms.bin", "inverted_indices.bin", "inverted_indptr.bin",
                                                        "inverted_meta.bin"}));
}

TEST_F(InvertedIndexTest, NextBatchContinuesTheIdsAndMergesTheLists) {
  InvertedIndex index(dir_, 16);
  ASSERT_TRUE(add_vectors(index, first_batch()));
  ASSERT_TRUE(add_vectors(index, std::vector<std::vector<float>>{bits(16, {3})}));
  EXPECT_EQ(postings(index, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(read_file(dir_ / kInvertedMetaFile), "{\n  \"n_docs\": 3,\n  \"nnz\": 5,\n  \"dim\": 16\n}");
  EXPECT_EQ(read_file(dir_ / kInvertedIndicesFile),
            hex("00 00 00 00  00 00 00 00  01 00 00 00  02 00 00 00  01 00 00 00"));
  EXPECT_EQ(read_file(dir_ / kDocNormsFile), hex("02 00 00 00  02 00 00 00  01 00 00 00"));
  const std::string indptr = read_file(dir_ / kInvertedIndptrFile);
  ASSERT_EQ(indptr.size(), 17u * 8);
  EXPECT_EQ(indptr.substr(4 * 8, 8), hex("04 00 00 00 00 00 00 00"));   // list 3 now ends at 4
  EXPECT_EQ(indptr.substr(16 * 8, 8), hex("05 00 00 00 00 00 00 00"));  // nnz

  // Loaded afresh from the files, the index answers the same.
  InvertedIndex again(dir_, 16);
  ASSERT_TRUE(load_metadata(again));
  EXPECT_EQ(again.n_docs(), 3u);
  EXPECT_EQ(postings(again, 15), (std::vector<std::uint32_t>{1}));
  // The first dimension too, in no list, with no tail read yet.
  EXPECT_EQ(intersect_query(again, bits(16, {0, 1, 3, 15}), 3), (std::vector<float>{2, 2, 1}));
}

TEST_F(InvertedIndexTest, VectorsWithoutASetBitAreCountedWithNoPostings) {
  InvertedIndex index(dir_, 16);
  ASSERT_TRUE(add_vectors(index, std::vector<std::vector<float>>{bits(16, {}), bits(16, {})}));
  EXPECT_EQ(read_file(dir_ / kInvertedIndicesFile), "");
  EXPECT_EQ(index.n_docs(), 2u);
  EXPECT_EQ(index.nnz(), 0u);
  EXPECT_EQ(intersect_query(index, bits(16, {0, 3}), 2), (std::vector<float>{0, 0}));
  InvertedIndex again(dir_, 16);
  ASSERT_TRUE(load_metadata(again));
  EXPECT_TRUE(is_consistent(again, 2));
  ASSERT_TRUE(add_vectors(again, std::vector<std::vector<float>>{bits(16, {3})}));
  EXPECT_EQ(postings(again, 3), (std::vector<std::uint32_t>{2}));
}

TEST_F(InvertedIndexTest, VectorOfWrongLengthChangesNothing) {
  InvertedIndex index(dir_, 8192);
  std::vector<std::vector<float>> batch{std::vector<float>(8192, 0.0f), std::vector<float>(100, 0.0f)};
  auto empty = add_vectors(index, batch);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Validation error: Vector 1 has wrong dimension: expected 8192, got 100");
  EXPECT_TRUE(file_names(dir_).empty());

  ASSERT_TRUE(add_vectors(index, std::vector<std::vector<float>>{bits(8192, {5})}));
  const std::string before = files();
  auto later = add_vectors(index, batch);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), "Validation error: New vector 1 has wrong dimension: expected 8192, got 100");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(index.n_docs(), 1u);
}

TEST_F(InvertedIndexTest, IntersectionCountsSharedBitsBelowN) {
  InvertedIndex index(dir_, 16);
  EXPECT_EQ(intersect_query(index, bits(16, {1}), 3), (std::vector<float>{0, 0, 0}));  // no documents
  ASSERT_TRUE(add_vectors(index, first_batch()));
  EXPECT_TRUE(intersect_query(index, bits(16, {1}), 0).empty());
  EXPECT_EQ(intersect_query(index, std::vector<float>(16, 0.5f), 2), (std::vector<float>{0, 0}));
  // Document 1 lies at n and is neither counted nor makes the result longer.
  EXPECT_EQ(intersect_query(index, bits(16, {3, 15}), 1), (std::vector<float>{1}));
  EXPECT_EQ(intersect_query(index, bits(16, {3, 15}), 4), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_EQ(intersect_query(index, bits(16, {3, 15})), (std::vector<float>{1, 2}));
  // The first and the last dimension, with every posting in the files.
  EXPECT_EQ(intersect_query(index, bits(16, {0, 1, 15}), 2), (std::vector<float>{1, 1}));
  EXPECT_TRUE(postings(index, 16).empty());
  EXPECT_TRUE(postings(index, 1000).empty());
}

TEST_F(InvertedIndexTest, MissingMetadataLeavesTheIndexUnmapped) {
  InvertedIndex index(dir_, 16);
  ASSERT_TRUE(add_vectors(index, first_batch()));
  fs::remove(dir_ / kInvertedMetaFile);
  ASSERT_TRUE(reload_index(index));
  EXPECT_TRUE(postings(index, 3).empty());
  EXPECT_EQ(index.n_docs(), 2u);  // counts stay
}

TEST_F(InvertedIndexTest, ArrayFormMetadataAndContradictoryOffsetsStayInBounds) {
  write_file(dir_ / kInvertedMetaFile, "[2, 4, 16]");
  // Offsets that run backwards and past the indices.
  std::string indptr = hex(kIndptrFirst);
  indptr.replace(3 * 8, 8, hex("09 00 00 00 00 00 00 00"));
  indptr.replace(4 * 8, 8, hex("ff 00 00 00 00 00 00 00"));
  write_file(dir_ / kInvertedIndptrFile, indptr);
  write_file(dir_ / kInvertedIndicesFile, hex(kIndicesFirst));
  write_file(dir_ / kDocNormsFile, hex(kNormsFirst));
  InvertedIndex index(dir_, 16);
  ASSERT_TRUE(load_metadata(index));
  EXPECT_EQ(index.n_docs(), 2u);
  EXPECT_EQ(index.nnz(), 4u);
  EXPECT_EQ(postings(index, 1), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(postings(index, 2).empty());  // ends at 9, beyond the 4 ids
  EXPECT_TRUE(postings(index, 4).empty());  // starts at 255, after its end 3
  EXPECT_FALSE(is_consistent(index, 2));
  EXPECT_EQ(intersect_query(index, bits(16, {1, 2, 3, 4}), 2), (std::vector<float>{1, 0}));

  // Offsets in order that end before the last id: the lists would leave it
  // out.
  std::string short_end = hex(kIndptrFirst);
  short_end.replace(16 * 8, 8, hex("03 00 00 00 00 00 00 00"));
  write_file(dir_ / kInvertedIndptrFile, short_end);
  InvertedIndex again(dir_, 16);
  ASSERT_TRUE(load_metadata(again));
  EXPECT_FALSE(is_consistent(again, 2));
}

// A failed write during a batch: the files and the in-memory index are those
// from before the batch, and the next batch keeps every old posting. That
// holds too when the rename of a file was done and only the flush of its
// folder failed.
// Files whose sizes disagree with the metadata are not consistent, whichever
// one is off: each cut leaves the others' sizes and the offsets' ends right.
TEST_F(InvertedIndexTest, AFileOfTheWrongSizeIsNotConsistent) {
  struct Case {
    const char* name;
    const char* file;
    std::size_t cut_from_front;  // bytes
  };
  const std::vector<Case> cases = {
      {"intact", kInvertedMetaFile, 0},
      {"offsets one entry short", kInvertedIndptrFile, 8},
      {"ids one short", kInvertedIndicesFile, 4},
      {"norms one short", kDocNormsFile, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    {
      InvertedIndex index(folder, 16);
      ASSERT_TRUE(add_vectors(index, first_batch()));
    }
    const std::string bytes = read_file(folder / c.file);
    write_file(folder / c.file, bytes.substr(c.cut_from_front));
    InvertedIndex again(folder, 16);
    ASSERT_TRUE(load_metadata(again));
    EXPECT_EQ(is_consistent(again, 2), c.cut_from_front == 0);
  }
}

// A write of the files that fails part way, by an added batch or by a
// rebuild from the packed vectors, leaves the files and the index as they
// were, with no temporary or backup file behind.
TEST_F(InvertedIndexTest, FailedWriteOrRenameRestoresTheIndex) {
  const std::vector<std::vector<float>> added{bits(16, {1})};
  std::vector<std::byte> packed;  // the first batch and the added vector
  for (const auto& v : {first_batch()[0], first_batch()[1], added[0]}) {
    auto p = pack_bits(v);
    ASSERT_TRUE(p);
    packed.insert(packed.end(), p->begin(), p->end());
  }
  struct Way {
    const char* name;
    std::function<Result<void>(InvertedIndex&)> write;
  };
  const std::vector<Way> ways = {
      {"a batch added", [&](InvertedIndex& index) { return add_vectors(index, added); }},
      {"a rebuild", [&](InvertedIndex& index) { return rebuild_index(index, packed, 3); }},
  };
  for (const Way& way : ways) {
    for (const auto op : {seams::FileOp::Write, seams::FileOp::Rename, seams::FileOp::SyncFolder}) {
      SCOPED_TRACE(::testing::Message() << way.name << ", "
                                        << (op == seams::FileOp::Write    ? "write"
                                            : op == seams::FileOp::Rename ? "rename"
                                                                          : "folder flush after the rename"));
      for (const char* name : {kInvertedMetaFile, kInvertedIndptrFile, kInvertedIndicesFile, kDocNormsFile}) {
        fs::remove(dir_ / name);
      }
      InvertedIndex index(dir_, 16);
      ASSERT_TRUE(add_vectors(index, first_batch()));
      const std::string before = files();

      // The third file fails: by then a rename has replaced the first two.
      seams::set_file_hook([op](seams::FileOp o, const fs::path& p) {
        return o == op && p.filename() == kInvertedIndicesFile ? ENOSPC : 0;
      });
      auto failed = way.write(index);
      seams::reset();
      seams::set_merge_settings({.immediate = true});
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().display(), "Memory mapping failed: No space left on device");
      EXPECT_EQ(files(), before);
      EXPECT_EQ(index.n_docs(), 2u);
      EXPECT_EQ(postings(index, 3), (std::vector<std::uint32_t>{0, 1}));
      EXPECT_TRUE(is_consistent(index, 2));
      EXPECT_EQ(file_names(dir_).size(), 4u);  // no temporary or backup file left

      ASSERT_TRUE(way.write(index));
      EXPECT_EQ(postings(index, 1), (std::vector<std::uint32_t>{0, 2}));
      EXPECT_EQ(postings(index, 3), (std::vector<std::uint32_t>{0, 1}));
      EXPECT_EQ(postings(index, 15), (std::vector<std::uint32_t>{1}));
    }
  }
}

TEST_F(InvertedIndexTest, ClearRemovesFilesAndEmptiesTheIndex) {
  InvertedIndex index(dir_, 16);
  ASSERT_TRUE(add_vectors(index, first_batch()));
  write_file(dir_ / "inverted_index.npz", "x");
  ASSERT_TRUE(clear_index(index));
  EXPECT_TRUE(file_names(dir_).empty());
  EXPECT_EQ(index.n_docs(), 0u);
  EXPECT_TRUE(postings(index, 3).empty());
  ASSERT_TRUE(clear_index(index));  // nothing left to remove is fine
  ASSERT_TRUE(add_vectors(index, std::vector<std::vector<float>>{bits(16, {3})}));
  EXPECT_EQ(postings(index, 3), (std::vector<std::uint32_t>{0}));
}

// A rebuild from the packed vectors (the way an index that no longer matches
// vectors.bin is made again) writes the files the batches wrote, the first
// and the last bit's lists included; a sanitizer build reports any write
// past the lists' offsets.
TEST_F(InvertedIndexTest, RebuildFromPackedVectorsWritesWhatTheBatchesWrote) {
  const std::vector<std::vector<float>> vectors{bits(16, {0, 15}), bits(16, {15}), bits(16, {3}), bits(16, {})};
  std::vector<std::byte> packed;
  for (const auto& v : vectors) {
    auto p = pack_bits(v);
    ASSERT_TRUE(p);
    packed.insert(packed.end(), p->begin(), p->end());
  }
  InvertedIndex index(dir_, 16);
  ASSERT_TRUE(add_vectors(index, vectors));
  const std::string batches = files();
  ASSERT_TRUE(clear_index(index));
  ASSERT_TRUE(rebuild_index(index, packed, vectors.size()));
  EXPECT_EQ(files(), batches);
  EXPECT_EQ(postings(index, 15), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(intersect_query(index, bits(16, {0, 3, 15})), (std::vector<float>{2, 1, 1, 0}));
  // Fewer packed bytes than the documents need change nothing.
  EXPECT_FALSE(rebuild_index(index, std::span(packed).first(packed.size() - 1), vectors.size()));
  EXPECT_EQ(files(), batches);
}

// Resident bytes of this process's maps of the file `name` (in the page
// tables, not merely in the page cache), from /proc/self/smaps.
std::size_t mapped_resident(const std::string& name) {
  std::ifstream smaps("/proc/self/smaps");
  std::size_t kib = 0;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    // A map's own line ("from-to perms offset device inode path") leads its
    // fields ("Rss:   12 kB").
    const auto space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    if (line[space - 1] != ':') inside = line.ends_with("/" + name);
    else if (inside && line.starts_with("Rss:")) kib += std::stoul(line.substr(4));
  }
  return kib * 1024;
}

// An index opened at start maps its files lazily; the read-ahead maps every
// page of the lists, the offsets and the norms, so the first query takes no
// page fault on them.
TEST_F(InvertedIndexTest, ReadAheadMapsEveryPageOfTheListsOffsetsAndNorms) {
  constexpr std::size_t kDim = 64;
  std::vector<std::uint32_t> first_list;
  {
    InvertedIndex index(dir_, kDim);
    std::mt19937 rng(3);
    std::vector<std::vector<float>> vectors;
    for (int v = 0; v < 6000; ++v) {
      std::vector<float> bits(kDim, 0.0f);
      // Lists of many lengths: bit d is set with a chance that falls with d.
      for (std::size_t d = 0; d < kDim; ++d) bits[d] = rng() % (d + 2) == 0 ? 1.0f : 0.0f;
      if (bits[0] != 0.0f) first_list.push_back(static_cast<std::uint32_t>(v));
      vectors.push_back(std::move(bits));
    }
    ASSERT_TRUE(add_vectors(index, vectors));
  }
  InvertedIndex reopened(dir_, kDim);
  ASSERT_TRUE(reload_index(reopened));
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto pages = [page](std::size_t bytes) { return (bytes + page - 1) / page * page; };
  const std::size_t ids = fs::file_size(dir_ / kInvertedIndicesFile);
  const std::size_t offsets = fs::file_size(dir_ / kInvertedIndptrFile);
  const std::size_t norms = fs::file_size(dir_ / kDocNormsFile);
  ASSERT_GT(ids, 8 * page);
  EXPECT_EQ(mapped_resident(kInvertedIndicesFile), 0u);
  EXPECT_EQ(read_ahead(reopened), ids + offsets + norms);
  EXPECT_EQ(mapped_resident(kInvertedIndicesFile), pages(ids));
  EXPECT_EQ(mapped_resident(kInvertedIndptrFile), pages(offsets));
  EXPECT_EQ(mapped_resident(kDocNormsFile), pages(norms));
  // The lists read through the maps are the ones written.
  EXPECT_EQ(postings(reopened, 0), first_list);
}

// A query that walks the postings while the read-ahead runs holds it back
// (the read-ahead waits in short sleeps) and counts exactly; the read-ahead
// still maps everything, and once no query walks it no longer waits.
TEST_F(InvertedIndexTest, ReadAheadWaitsWhileAQueryWalksThePostings) {
  constexpr std::size_t kDim = 64;
  constexpr std::size_t kDocs = 6000;
  std::vector<std::vector<float>> vectors;
  {
    InvertedIndex index(dir_, kDim);
    std::mt19937 rng(5);
    for (std::size_t v = 0; v < kDocs; ++v) {
      std::vector<float> bits(kDim, 0.0f);
      for (std::size_t d = 0; d < kDim; ++d) bits[d] = rng() % (d + 2) == 0 ? 1.0f : 0.0f;
      vectors.push_back(std::move(bits));
    }
    ASSERT_TRUE(add_vectors(index, vectors));
  }
  InvertedIndex reopened(dir_, kDim);
  ASSERT_TRUE(reload_index(reopened));
  std::vector<float> query(kDim, 0.0f);
  for (const std::size_t d : {0, 1, 2, 3, 5, 8, 13, 21, 34, 55}) query[d] = 1.0f;
  std::vector<float> expected(kDocs, 0.0f);
  for (std::size_t v = 0; v < kDocs; ++v) {
    for (std::size_t d = 0; d < kDim; ++d) expected[v] += vectors[v][d] * query[d];
  }
  const std::size_t all = fs::file_size(dir_ / kInvertedIndicesFile) + fs::file_size(dir_ / kInvertedIndptrFile) +
                          fs::file_size(dir_ / kDocNormsFile);

  std::atomic<std::size_t> sleeps{0};
  std::atomic<bool> stop{false};
  seams::set_sleep_hook([&](std::chrono::duration<double> delay) {
    ++sleeps;
    // Held back once is enough: the query ends and the read-ahead goes on.
    stop = true;
    std::this_thread::sleep_for(delay);
  });
  std::atomic<std::size_t> wrong{0};
  std::thread querying([&] {
    while (!stop) {
      if (intersect_query(reopened, query) != expected) ++wrong;
    }
  });
  // On a busy machine the two threads may take a while to meet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sleeps == 0 && std::chrono::steady_clock::now() < deadline) ASSERT_EQ(read_ahead(reopened), all);
  stop = true;
  querying.join();
  EXPECT_GT(sleeps.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);

  const std::size_t before = sleeps.load();
  EXPECT_EQ(read_ahead(reopened), all);
  EXPECT_EQ(sleeps.load(), before);
  EXPECT_EQ(intersect_query(reopened, query), expected);
}

}  // namespace
