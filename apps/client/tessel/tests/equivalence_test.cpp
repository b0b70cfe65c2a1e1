// The inverted index and the scan of vectors.bin rank a large random index
// identically.
#include <algorithm>
#include <numeric>
#include <random>

#include "tessel/disk_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;

constexpr std::size_t kDim = 8192;
constexpr std::size_t kBytes = kDim / 8;
constexpr std::size_t kVectors = 100000;

std::vector<std::size_t> ranking(const std::vector<float>& scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return order;
}

class Equivalence : public TempDirTest {
 protected:
  // These cases check the files after every batch: the index writes them
  // whole each time, as without a tail.
  void SetUp() override {
    TempDirTest::SetUp();
    seams::set_merge_settings({.immediate = true});
  }
};

TEST_F(Equivalence, InvertedIndexAndScanRankOneHundredThousandVectorsAlike) {
  std::mt19937_64 rng(20240601);
  std::string file(kVectors * kBytes, '\0');
  for (std::size_t i = 0; i < kVectors; ++i) {
    const std::size_t set = 150 + rng() % 100;  // sparse, like the engine's hypervectors
    for (std::size_t k = 0; k < set; ++k) {
      const std::size_t bit = rng() % kDim;
      file[i * kBytes + bit / 8] = static_cast<char>(file[i * kBytes + bit / 8] | (0x80 >> (bit % 8)));
    }
  }
  write_vectors_with_rows(dir_ / "episodic", file, kBytes);
  auto m = open_index_dir(dir_ / "episodic", kDim).value();
  ASSERT_EQ(m->store.value->count(), kVectors);
  ASSERT_TRUE(clear_index(*m->inverted.value));  // postings built below, batch by batch

  // Built in four batches, so the merge of new postings into old ones runs.
  const auto* bytes = reinterpret_cast<const std::byte*>(file.data());
  for (std::size_t b = 0; b < 4; ++b) {
    const std::size_t n = kVectors / 4;
    ASSERT_TRUE(add_packed_vectors(*m->inverted.value, std::span(bytes + b * n * kBytes, n * kBytes), n));
  }
  ASSERT_EQ(m->inverted.value->n_docs(), kVectors);

  for (int q = 0; q < 8; ++q) {
    // Half the queries start from a stored vector, so high overlaps occur.
    std::vector<float> query(kDim, 0.0f);
    if (q % 2 == 0) {
      query = get_vector(*m->store.value, rng() % kVectors).value();
    }
    for (int k = 0; k < 409; ++k) query[rng() % kDim] = 1.0f;

    const auto scan = search_store(*m->store.value, query).value();
    const auto inverted = intersect_query(*m->inverted.value, query);
    ASSERT_EQ(inverted, scan) << "query " << q;
    const auto order = ranking(scan);
    EXPECT_EQ(ranking(inverted), order);
    const auto by_postings = best_match(*m, query).value();
    const auto by_scan = best_match_by_scan(*m, query).value();
    ASSERT_EQ(by_postings.size(), 1u);
    EXPECT_EQ(by_postings, by_scan);
    EXPECT_EQ(by_postings.front().first, order.front());
  }
}

}  // namespace
