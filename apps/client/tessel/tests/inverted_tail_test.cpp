// The inverted index with its in-memory tail and background merges gives
// the same answers and, once merged, the same files as the index written
// whole after every batch; the tail comes back from vectors.bin at open.
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "inverted_index/bit_columns.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/inverted_index.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;

constexpr std::size_t kDim = 256;
constexpr std::size_t kBytes = kDim / 8;

std::vector<std::byte> random_vectors(std::mt19937_64& rng, std::size_t count) {
  std::vector<std::byte> out(count * kBytes, std::byte{0});
  for (std::size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 20; ++k) {
      const std::size_t bit = rng() % kDim;
      out[i * kBytes + bit / 8] |= std::byte{static_cast<unsigned char>(0x80u >> (bit % 8))};
    }
  }
  return out;
}

std::vector<float> as_query(std::span<const std::byte> packed) {
  std::vector<float> q(kDim, 0.0f);
  for (std::size_t b = 0; b < kDim; ++b) {
    if ((std::to_integer<unsigned>(packed[b / 8]) & (0x80u >> (b % 8))) != 0) q[b] = 1.0f;
  }
  return q;
}

// Overlaps of a query with the first n vectors, counted bit by bit.
std::vector<float> brute_force(const std::vector<std::byte>& all, std::size_t n, const std::vector<float>& q) {
  std::vector<float> out(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = as_query(std::span(all).subspan(i * kBytes, kBytes));
    for (std::size_t b = 0; b < kDim; ++b) out[i] += (v[b] > 0.5f && q[b] > 0.5f) ? 1.0f : 0.0f;
  }
  return out;
}

std::string index_files(const fs::path& folder) {
  std::string out;
  for (const char* name : {kInvertedMetaFile, kInvertedIndptrFile, kInvertedIndicesFile, kDocNormsFile}) {
    out += read_file(folder / name) + "|";
  }
  return out;
}

class InvertedTail : public TempDirTest {};

TEST_F(InvertedTail, AnswersAndMergedFilesMatchTheWholeRewrite) {
  std::mt19937_64 rng(11);
  const fs::path whole_dir = dir_ / "whole";
  const fs::path tail_dir = dir_ / "tail";
  fs::create_directories(whole_dir);
  fs::create_directories(tail_dir);
  InvertedIndex whole(whole_dir, kDim);
  InvertedIndex tail(tail_dir, kDim);
  const seams::MergeSettings merging{.immediate = false, .min_tail = 50, .base_divisor = 4, .background = true};

  std::vector<std::byte> all;
  std::atomic<std::size_t> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};
  // Readers see every published document with its exact overlap while
  // merges run and commit beside them.
  std::vector<std::byte> reader_copy;
  std::mutex copy_mutex;
  std::thread reader([&] {
    std::mt19937_64 r(3);
    while (!done.load()) {
      std::vector<std::byte> snapshot;
      std::size_t n = 0;
      {
        std::lock_guard lock(copy_mutex);
        n = published.load();
        snapshot.assign(reader_copy.begin(), reader_copy.begin() + static_cast<std::ptrdiff_t>(n * kBytes));
      }
      if (n == 0) continue;
      const auto q = as_query(std::span(snapshot).subspan((r() % n) * kBytes, kBytes));
      if (intersect_query(tail, q, n) != brute_force(snapshot, n, q)) ++mismatches;
      ++reads;
    }
  });

  for (int batch = 0; batch < 60; ++batch) {
    const std::size_t count = 1 + rng() % 30;
    const auto packed = random_vectors(rng, count);
    all.insert(all.end(), packed.begin(), packed.end());
    seams::set_merge_settings({.immediate = true});
    ASSERT_TRUE(add_packed_vectors(whole, packed, count));
    seams::set_merge_settings(merging);
    ASSERT_TRUE(add_packed_vectors(tail, packed, count));
    {
      std::lock_guard lock(copy_mutex);
      reader_copy = all;
      published = all.size() / kBytes;
    }
    const std::size_t n = all.size() / kBytes;
    ASSERT_EQ(tail.n_docs(), n);
    const auto q = as_query(std::span(all).subspan((rng() % n) * kBytes, kBytes));
    ASSERT_EQ(intersect_query(tail, q, n), intersect_query(whole, q, n)) << batch;
    const std::size_t d = rng() % kDim;
    ASSERT_EQ(postings(tail, d), postings(whole, d)) << batch;
  }
  while (reads.load() < 20) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);

  wait_for_merge(tail);
  // Whether the last background merge took the whole tail depends on how the
  // scheduler ran it; a last batch that no merge may take leaves a tail for
  // the explicit merge below on any machine.
  {
    const auto packed = random_vectors(rng, 7);
    seams::set_merge_settings({.immediate = true});
    ASSERT_TRUE(add_packed_vectors(whole, packed, 7));
    seams::set_merge_settings({.immediate = false, .min_tail = 1000000, .base_divisor = 0, .background = false});
    ASSERT_TRUE(add_packed_vectors(tail, packed, 7));
  }
  EXPECT_LT(tail.base_docs(), tail.n_docs());  // something is still in the tail
  EXPECT_GT(tail.base_docs(), 0u);             // and merges have run
  ASSERT_TRUE(merge_tail(tail));
  EXPECT_EQ(tail.base_docs(), tail.n_docs());
  EXPECT_EQ(index_files(tail_dir), index_files(whole_dir));
  for (std::size_t d = 0; d < kDim; d += 17) EXPECT_EQ(postings(tail, d), postings(whole, d));
}

TEST_F(InvertedTail, OpenRebuildsTheTailFromTheVectors) {
  seams::set_merge_settings({.immediate = false, .min_tail = 1000000, .base_divisor = 0, .background = false});
  std::mt19937_64 rng(5);
  const fs::path folder = dir_ / "episodic";
  std::vector<std::byte> all;
  {
    auto m = open_index_dir(folder, kDim).value();
    for (int batch = 0; batch < 5; ++batch) {
      const auto packed = random_vectors(rng, 7);
      all.insert(all.end(), packed.begin(), packed.end());
      std::vector<std::vector<float>> vectors;
      std::vector<std::string> texts, metas;
      for (std::size_t i = 0; i < 7; ++i) {
        vectors.push_back(as_query(std::span(packed).subspan(i * kBytes, kBytes)));
        texts.push_back("t");
        metas.push_back("{}");
      }
      ASSERT_TRUE(add_batch(*m, vectors, texts, metas));
    }
    EXPECT_EQ(m->inverted.value->base_docs(), 0u);  // nothing merged: no files
    EXPECT_FALSE(fs::exists(folder / kInvertedMetaFile));
  }
  auto m = open_index_dir(folder, kDim).value();
  ASSERT_EQ(m->inverted.value->n_docs(), 35u);
  const auto q = as_query(std::span(all).subspan(3 * kBytes, kBytes));
  EXPECT_EQ(intersect_query(*m->inverted.value, q, 35), brute_force(all, 35, q));
  EXPECT_EQ(intersect_query(*m->inverted.value, q, 35), search_store(*m->store.value, q).value());
}

}  // namespace

namespace {

// A query with some of `q`'s bits dropped and others set: `keep` of every
// ten set bits stay, and as many new bits as were dropped come in.
std::vector<float> shifted(std::mt19937_64& rng, const std::vector<float>& q, int keep) {
  std::vector<float> out(kDim, 0.0f);
  int dropped = 0;
  for (std::size_t b = 0; b < kDim; ++b) {
    if (q[b] <= 0.5f) continue;
    if (static_cast<int>(rng() % 10) < keep) out[b] = 1.0f;
    else ++dropped;
  }
  while (dropped > 0) {
    const std::size_t b = rng() % kDim;
    if (q[b] > 0.5f || out[b] > 0.5f) continue;
    out[b] = 1.0f;
    --dropped;
  }
  return out;
}

// Blocks of columns larger than any index here: every count walks the
// postings, in ranges of the counters' cache, whatever the background
// building of columns has reached when the query runs.
void count_from_postings_only(InvertedIndex& index) {
  ASSERT_TRUE(set_column_block(index, std::size_t{1} << 24));
}

}  // namespace

// Counts of a second query taken from the first's: over documents in the
// files and in the tail, across more than one counting range, they equal the
// counts taken afresh (and bit by bit); a second query that shares too little
// is left to a fresh count.
TEST_F(InvertedTail, RecountFromAnEarlierQueryEqualsAFreshCount) {
  std::mt19937_64 rng(23);
  seams::set_merge_settings({.immediate = true});
  InvertedIndex index(dir_, kDim);
  count_from_postings_only(index);
  // 70,000 documents in the files: three counting ranges of 32,768.
  auto all = random_vectors(rng, 70'000);
  ASSERT_TRUE(add_packed_vectors(index, all, 70'000));
  seams::set_merge_settings({.immediate = false, .min_tail = 1000000, .base_divisor = 0, .background = false});
  const auto tail = random_vectors(rng, 500);
  ASSERT_TRUE(add_packed_vectors(index, tail, 500));
  all.insert(all.end(), tail.begin(), tail.end());
  ASSERT_EQ(index.n_docs(), 70'500u);
  ASSERT_LT(index.base_docs(), index.n_docs());

  std::vector<float> many(kDim, 0.0f);  // more set bits than any document
  for (std::size_t b = 0; b < kDim; b += 2) many[b] = 1.0f;
  struct Case {
    const char* name;
    std::vector<float> base;
    int keep;  // of ten bits of the base query, kept in the second
    std::size_t n;
  };
  const std::vector<Case> cases = {
      {"same bits", as_query(std::span(all).subspan(5 * kBytes, kBytes)), 10, 70'500},
      {"most bits shared", as_query(std::span(all).subspan(40'000 * kBytes, kBytes)), 8, 70'500},
      {"a tail document, most shared", as_query(std::span(all).subspan(70'200 * kBytes, kBytes)), 7, 70'500},
      {"dense query, most shared, fewer documents", many, 8, 40'001},
      {"no documents", many, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base_counts = intersect_query(index, c.base, c.n);
    const auto q = shifted(rng, c.base, c.keep);
    const auto recounted = recount_query(index, c.base, base_counts, q);
    ASSERT_TRUE(recounted.has_value());
    EXPECT_EQ(*recounted, intersect_query(index, q, c.n));
    EXPECT_EQ(*recounted, brute_force(all, c.n, q));
  }
  // Half the bits or fewer shared, over lists of about one length: counting
  // afresh walks fewer postings.
  const auto base = as_query(std::span(all).subspan(9 * kBytes, kBytes));
  EXPECT_FALSE(recount_query(index, base, intersect_query(index, base, 70'500), shifted(rng, base, 2)).has_value());
  // The postings a count walks, files and tail, add up to its counts.
  for (const auto& q : {base, many, std::vector<float>(kDim, 0.0f)}) {
    const auto counts = brute_force(all, 70'500, q);
    EXPECT_EQ(query_postings(index, q), static_cast<std::size_t>(std::accumulate(counts.begin(), counts.end(), 0.0)));
  }
}

// A recount is taken by the postings the lists that differ hold, not by how
// many bits differ: with a common bit shared, rare bits that differ cost
// little; with the common bit differing, a fresh count walks less. The
// caller's bound (what its other way of counting costs) holds too.
TEST_F(InvertedTail, ARecountIsTakenWhenTheListsThatDifferHoldFewerPostings) {
  constexpr std::size_t kDocs = 1'000;
  std::vector<std::byte> all(kDocs * kBytes, std::byte{0});
  auto set = [&](std::size_t doc, std::size_t bit) {
    all[doc * kBytes + bit / 8] |= std::byte{static_cast<unsigned char>(0x80u >> (bit % 8))};
  };
  for (std::size_t doc = 0; doc < kDocs; ++doc) set(doc, 0);     // in every document
  for (std::size_t bit = 1; bit <= 8; ++bit) set(bit * 7, bit);  // in one document each
  seams::set_merge_settings({.immediate = true});
  InvertedIndex index(dir_, kDim);
  ASSERT_TRUE(add_packed_vectors(index, all, kDocs));
  auto query = [](std::initializer_list<std::size_t> bits) {
    std::vector<float> q(kDim, 0.0f);
    for (const std::size_t b : bits) q[b] = 1.0f;
    return q;
  };
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    std::vector<float> base;
    std::vector<float> q;
    std::size_t most;
    bool recounted;
  };
  const std::vector<Case> cases = {
      // Four bits differ of the new query's three, in lists of one posting.
      {"common bit shared, rare ones differ", query({0, 1, 2}), query({0, 3, 4}), kAny, true},
      // Two bits differ of six, but one is the common bit.
      {"common bit differs, rare ones shared", query({0, 1, 2, 3, 4, 5}), query({1, 2, 3, 4, 5, 6}), kAny, false},
      {"as many postings either way", query({1, 2}), query({2, 3}), kAny, false},
      {"within the caller's bound", query({0, 1, 2}), query({0, 3, 4}), 5, true},
      {"at the caller's bound", query({0, 1, 2}), query({0, 3, 4}), 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recounted = recount_query(index, c.base, intersect_query(index, c.base, kDocs), c.q, c.most);
    EXPECT_EQ(recounted.has_value(), c.recounted);
    if (recounted) {
      EXPECT_EQ(*recounted, brute_force(all, kDocs, c.q));
    }
  }
}

// Lists whose documents cluster (at the start, astride a boundary between
// counting ranges, in one narrow stretch, only in the in-memory tail) are
// counted right in every range, whatever the threads: each range finds its
// place in each list from where evenly spread documents would be.
TEST_F(InvertedTail, CountsAreRightWhereverAListsDocumentsCluster) {
  std::mt19937_64 rng(31);
  struct Cluster {
    std::size_t first_bit;
    std::size_t first_doc;
    std::size_t last_doc;
  };
  constexpr std::size_t kDocs = 100'000;  // counting blocks of 16,384 documents (8,192 for a recount)
  const std::vector<Cluster> clusters = {
      {0, 0, 900},           // the start
      {16, 32'700, 32'900},  // astride the first boundary
      {32, 60'000, 60'040},  // a narrow stretch inside a range
      {48, 99'600, kDocs},   // the tail only (added after the merge)
  };
  std::vector<std::byte> all = random_vectors(rng, kDocs);
  auto set = [&](std::size_t doc, std::size_t bit) {
    all[doc * kBytes + bit / 8] |= std::byte{static_cast<unsigned char>(0x80u >> (bit % 8))};
  };
  auto clear = [&](std::size_t doc, std::size_t bit) {
    all[doc * kBytes + bit / 8] &= ~std::byte{static_cast<unsigned char>(0x80u >> (bit % 8))};
  };
  for (std::size_t doc = 0; doc < kDocs; ++doc) {
    for (const Cluster& c : clusters) {
      for (std::size_t bit = c.first_bit; bit < c.first_bit + 16; ++bit) {
        if (doc >= c.first_doc && doc < c.last_doc && rng() % 2 == 0) set(doc, bit);
        else clear(doc, bit);
      }
    }
  }
  seams::set_merge_settings({.immediate = true});
  InvertedIndex index(dir_, kDim);
  count_from_postings_only(index);
  ASSERT_TRUE(add_packed_vectors(index, std::span(all).first(99'600 * kBytes), 99'600));
  seams::set_merge_settings({.immediate = false, .min_tail = 1000000, .base_divisor = 0, .background = false});
  ASSERT_TRUE(add_packed_vectors(index, std::span(all).subspan(99'600 * kBytes), 400));
  ASSERT_EQ(index.n_docs(), kDocs);

  std::vector<float> clustered(kDim, 0.0f);  // every clustered bit and a few common ones
  for (std::size_t bit = 0; bit < 64; ++bit) clustered[bit] = 1.0f;
  for (std::size_t bit = 64; bit < kDim; bit += 37) clustered[bit] = 1.0f;
  const std::vector<float> one_doc = as_query(std::span(all).subspan(60'010 * kBytes, kBytes));
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (const std::size_t n : {kDocs, std::size_t{60'020}, std::size_t{32'800}}) {
      for (const std::vector<float>* q : std::initializer_list<const std::vector<float>*>{&clustered, &one_doc}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads, " << n << " documents, query "
                                          << (q == &clustered ? "clustered" : "one document"));
        EXPECT_EQ(intersect_query(index, *q, n), brute_force(all, n, *q));
      }
    }
    // Counted from the clustered query's counts: the lists of the bits it
    // drops (astride the boundary) are taken off range by range.
    std::vector<float> fewer = clustered;
    for (std::size_t bit = 16; bit < 24; ++bit) fewer[bit] = 0.0f;
    for (std::size_t bit = 102; bit < 110; ++bit) fewer[bit] = 1.0f;
    const auto recounted = recount_query(index, clustered, intersect_query(index, clustered, kDocs), fewer);
    ASSERT_TRUE(recounted.has_value());
    EXPECT_EQ(*recounted, brute_force(all, kDocs, fewer));
  }
  // The fixture holds what the recount must take off at a boundary: the
  // first document of the second range is in a dropped list.
  const auto first_of_second = as_query(std::span(all).subspan(32'768 * kBytes, kBytes));
  EXPECT_TRUE(
      std::any_of(first_of_second.begin() + 16, first_of_second.begin() + 24, [](float v) { return v > 0.5f; }));
}

// On one thread every block is counted in one run, and each list's place is
// carried from one block to the next: a count taken from an earlier query's
// counts takes off a dropped list's documents, and adds an added list's, that
// sit at a block's end and at the next one's start, at every boundary (every
// multiple of the smallest block, 8,192 documents, so those of the wider
// blocks too). Four of them end a stretch of four postings exactly at a
// block's end, where the walk takes four at a time.
TEST_F(InvertedTail, ARecountOnOneThreadCountsTheDocumentsAtEveryBlockBoundary) {
  constexpr std::size_t kBlock = 8'192;
  constexpr std::size_t kDocs = 80 * kBlock + 5;
  std::vector<std::byte> all(kDocs * kBytes, std::byte{0});
  auto set = [&](std::size_t doc, std::size_t bit) {
    all[doc * kBytes + bit / 8] |= std::byte{static_cast<unsigned char>(0x80u >> (bit % 8))};
  };
  for (std::size_t doc = 0; doc < kDocs; ++doc) {
    if (doc % 3 == 0) set(doc, 0);
    if (doc % 5 == 0) set(doc, 2);
    if (doc % 7 == 0) set(doc, 5);
  }
  for (std::size_t boundary = kBlock; boundary < kDocs; boundary += kBlock) {
    set(boundary - 1, 1);
    set(boundary, 1);
  }
  seams::set_merge_settings({.immediate = true});
  InvertedIndex index(dir_, kDim);
  count_from_postings_only(index);
  ASSERT_TRUE(add_packed_vectors(index, all, kDocs));
  auto query = [](std::initializer_list<std::size_t> bits) {
    std::vector<float> q(kDim, 0.0f);
    for (const std::size_t b : bits) q[b] = 1.0f;
    return q;
  };
  struct Case {
    const char* name;
    std::vector<float> base;
    std::vector<float> q;
  };
  const std::vector<Case> cases = {
      {"bit 1 dropped, bit 5 added", query({0, 1, 2, 3, 4}), query({0, 2, 3, 4, 5})},
      {"bit 5 dropped, bit 1 added", query({0, 2, 3, 4, 5}), query({0, 1, 2, 3, 4})},
  };
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  tbb::task_arena arena(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arena.execute([&] {
      const auto recounted = recount_query(index, c.base, intersect_query(index, c.base, kDocs), c.q);
      ASSERT_TRUE(recounted.has_value());
      EXPECT_EQ(*recounted, brute_force(all, kDocs, c.q));
    });
  }
}

// A background merge, once done, lets the next one start: after each batch
// that fills the tail, and the merge it starts, every document is in the
// files.
TEST_F(InvertedTail, EachBackgroundMergeLetsTheNextOneStart) {
  seams::set_merge_settings({.immediate = false, .min_tail = 10, .base_divisor = 0, .background = true});
  std::mt19937_64 rng(5);
  InvertedIndex index(dir_, kDim);
  std::vector<std::byte> all;
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const auto batch = random_vectors(rng, 10);
    ASSERT_TRUE(add_packed_vectors(index, batch, 10));
    all.insert(all.end(), batch.begin(), batch.end());
    wait_for_merge(index);
    EXPECT_EQ(index.base_docs(), 10 * round);
    EXPECT_EQ(index.n_docs(), 10 * round);
  }
  const auto q = as_query(std::span(all).subspan(7 * kBytes, kBytes));
  EXPECT_EQ(intersect_query(index, q), brute_force(all, 30, q));
  seams::set_merge_settings({});
}

// An add while a background merge runs returns at once: its postings wait
// in the tail, and the add never waits for the merge's files to be written.
TEST_F(InvertedTail, AnAddWhileABackgroundMergeRunsDoesNotWaitForIt) {
  seams::set_merge_settings({.immediate = false, .min_tail = 1, .base_divisor = 0, .background = true});
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  // The first file the merge writes holds it until the test lets it go.
  seams::set_file_hook([&](seams::FileOp, const fs::path&) {
    std::unique_lock lock(mutex);
    if (!held) {
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return 0;
  });
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  InvertedIndex index(dir_, kDim);
  // Whatever fails, the merge is let go before the index joins it.
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } at_end{[&] {
    release();
    wait_for_merge(index);
    seams::reset();
    seams::set_merge_settings({});
  }};
  ASSERT_TRUE(add_vectors(index, std::vector<std::vector<float>>{bits(kDim, {1, 3})}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return held; }));
  }
  auto second = std::async(std::launch::async,
                           [&] { return add_vectors(index, std::vector<std::vector<float>>{bits(kDim, {3})}); });
  const bool returned = second.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  release();
  EXPECT_TRUE(returned) << "the add waited for the merge";
  EXPECT_TRUE(second.get());
  wait_for_merge(index);
  EXPECT_EQ(intersect_query(index, bits(kDim, {3}), 2), (std::vector<float>{1, 1}));
}

namespace {

// Documents per block of columns in the tests below: small, so a few
// hundred documents fill several blocks and leave a partial one.
constexpr std::size_t kSmallBlock = 256;

// Rows of `kBytes` as a block of columns: column d's bit t is row t's bit d.
columns::Block transpose(const std::vector<std::byte>& rows, std::size_t count) {
  columns::Block block(kDim, count);
  for (std::size_t t = 0; t < count; ++t) {
    for (std::size_t d = 0; d < kDim; ++d) {
      if ((std::to_integer<unsigned>(rows[t * kBytes + d / 8]) & (0x80u >> (d % 8))) != 0) block.set(d, t);
    }
  }
  return block;
}

}  // namespace

// The column kernels count exactly what a bit-by-bit count gives, for any
// number of columns (below, at and past the sixteen a tree of adders takes,
// and as many as a dense query has) and any stretch of words, on the
// processor's kernel and on the portable one alike.
TEST(BitColumns, KernelsCountEachDocumentsSetColumns) {
  std::mt19937_64 rng(41);
  constexpr std::size_t kDocs = 1024;  // 16 words per column
  const auto rows = random_vectors(rng, kDocs);
  // Denser rows too, so counts reach the higher planes.
  std::vector<std::byte> dense(kDocs * kBytes);
  for (auto& b : dense) b = static_cast<std::byte>(rng() & rng());
  for (const std::vector<std::byte>* source : {&rows, static_cast<const std::vector<std::byte>*>(&dense)}) {
    const auto cols = transpose(*source, kDocs);
    struct Case {
      std::size_t columns, first_word, words;
    };
    for (const Case c : {Case{0, 0, 16}, Case{1, 0, 16}, Case{15, 4, 8}, Case{16, 0, 16}, Case{17, 12, 4},
                         Case{31, 0, 16}, Case{33, 8, 8}, Case{128, 0, 16}, Case{kDim, 0, 16}}) {
      SCOPED_TRACE(::testing::Message() << c.columns << " columns, words " << c.first_word << "+" << c.words);
      std::vector<std::size_t> chosen(kDim);
      std::iota(chosen.begin(), chosen.end(), std::size_t{0});
      std::shuffle(chosen.begin(), chosen.end(), rng);
      chosen.resize(c.columns);
      std::vector<const std::uint64_t*> pointers;
      for (const std::size_t d : chosen) pointers.push_back(cols.column(d));
      std::vector<float> expected(64 * c.words, 0.0f);
      for (std::size_t t = 0; t < expected.size(); ++t) {
        const std::size_t doc = 64 * c.first_word + t;
        for (const std::size_t d : chosen) {
          if ((std::to_integer<unsigned>((*source)[doc * kBytes + d / 8]) & (0x80u >> (d % 8))) != 0) {
            expected[t] += 1.0f;
          }
        }
      }
      std::vector<float> chosen_kernel(expected.size(), -1.0f);
      std::vector<float> portable(expected.size(), -1.0f);
      columns::count(pointers, c.first_word, c.words, chosen_kernel.data());
      columns::count_portable(pointers, c.first_word, c.words, portable.data());
      EXPECT_EQ(chosen_kernel, expected) << columns::kernel_name();
      EXPECT_EQ(portable, expected);
    }
  }
}

// Counts from full blocks of columns and from the postings after them agree
// with a bit-by-bit count at every document, for counts over fewer documents
// than the index holds and for recounts, while batches fill blocks across
// their boundaries, and after the index is rebuilt with other vectors,
// cleared and filled again.
TEST_F(InvertedTail, ColumnCountsEqualPostingsCounts) {
  std::mt19937_64 rng(43);
  seams::set_merge_settings({.immediate = false, .min_tail = 300, .base_divisor = 2, .background = false});
  InvertedIndex index(dir_, kDim);
  ASSERT_TRUE(set_column_block(index, kSmallBlock));
  wait_for_columns(index);
  std::vector<std::byte> all;
  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    const std::size_t n = all.size() / kBytes;
    ASSERT_EQ(index.n_docs(), n);
    EXPECT_EQ(build_columns(index), n / kSmallBlock * kSmallBlock);
    for (int round = 0; round < 4; ++round) {
      const auto q = as_query(std::span(all).subspan((rng() % n) * kBytes, kBytes));
      for (const std::size_t upto : {n, n - n % kSmallBlock, n / 2 + 1, std::min<std::size_t>(n, kSmallBlock - 1)}) {
        SCOPED_TRACE(upto);
        const auto expected = brute_force(all, upto, q);
        EXPECT_EQ(intersect_query(index, q, upto), expected);
        const auto base = shifted(rng, q, 8);
        if (auto recounted = recount_query(index, base, brute_force(all, upto, base), q)) {
          EXPECT_EQ(*recounted, expected);
        }
      }
    }
  };
  for (int batch = 0; batch < 12; ++batch) {
    const std::size_t count = 1 + rng() % 150;
    const auto packed = random_vectors(rng, count);
    all.insert(all.end(), packed.begin(), packed.end());
    ASSERT_TRUE(add_packed_vectors(index, packed, count));
    wait_for_columns(index);
  }
  check("appended");
  EXPECT_EQ(column_bytes(index), column_docs(index) / 8 * kDim);

  all = random_vectors(rng, 3 * kSmallBlock + 40);
  ASSERT_TRUE(rebuild_index(index, all, all.size() / kBytes));
  EXPECT_EQ(column_docs(index) % kSmallBlock, 0u);
  check("rebuilt with other vectors");

  ASSERT_TRUE(clear_index(index));
  EXPECT_EQ(column_docs(index), 0u);
  all = random_vectors(rng, kSmallBlock + 5);
  ASSERT_TRUE(add_packed_vectors(index, all, all.size() / kBytes));
  check("cleared and filled again");
  seams::set_merge_settings({});
}

// The blocks are built in the background when the files are loaded, and a
// block built over a batch that is then taken back (its files could not be
// written) goes with it: the documents that take its place count as theirs.
TEST_F(InvertedTail, ColumnsFollowTheFilesAtLoadAndABatchTakenBack) {
  std::mt19937_64 rng(47);
  seams::set_merge_settings({.immediate = true});
  const auto first = random_vectors(rng, 2 * kSmallBlock + 10);
  {
    InvertedIndex written(dir_, kDim);
    ASSERT_TRUE(add_packed_vectors(written, first, first.size() / kBytes));
  }
  InvertedIndex index(dir_, kDim);
  ASSERT_TRUE(set_column_block(index, kSmallBlock));
  ASSERT_TRUE(load_metadata(index));
  wait_for_columns(index);
  EXPECT_EQ(column_docs(index), 2 * kSmallBlock);
  const auto q = as_query(std::span(first).subspan(kBytes, kBytes));
  EXPECT_EQ(intersect_query(index, q), brute_force(first, first.size() / kBytes, q));

  // The next batch fills block 2; its files fail to go into place after a
  // block was built over it.
  const auto failing = random_vectors(rng, kSmallBlock);
  bool built_over_it = false;
  seams::set_file_hook([&](seams::FileOp op, const fs::path&) {
    if (op != seams::FileOp::Rename || built_over_it) return 0;
    built_over_it = build_columns(index) == 3 * kSmallBlock;
    return EIO;
  });
  EXPECT_FALSE(add_packed_vectors(index, failing, kSmallBlock));
  seams::reset();
  seams::set_merge_settings({.immediate = true});
  ASSERT_TRUE(built_over_it);
  EXPECT_EQ(column_docs(index), 2 * kSmallBlock);
  auto all = first;
  const auto instead = random_vectors(rng, kSmallBlock);
  all.insert(all.end(), instead.begin(), instead.end());
  ASSERT_TRUE(add_packed_vectors(index, instead, kSmallBlock));
  wait_for_columns(index);
  EXPECT_EQ(column_docs(index), 3 * kSmallBlock);
  for (std::size_t at : {std::size_t{3}, 2 * kSmallBlock + 20, 2 * kSmallBlock + 200}) {
    const auto probe = as_query(std::span(all).subspan(at * kBytes, kBytes));
    EXPECT_EQ(intersect_query(index, probe), brute_force(all, all.size() / kBytes, probe)) << at;
  }
  seams::set_merge_settings({});
}

// While a rewrite writes its files, the tail it dropped has no columns
// left over it: a count then reads what the postings hold (nothing past the
// files), not the bits of documents that are going away.
TEST_F(InvertedTail, ARewriteDropsTheColumnsOverTheTailFirst) {
  std::mt19937_64 rng(59);
  seams::set_merge_settings({.immediate = false, .min_tail = 1000000, .base_divisor = 0, .background = false});
  InvertedIndex index(dir_, kDim);
  ASSERT_TRUE(set_column_block(index, kSmallBlock));
  const auto old_docs = random_vectors(rng, 2 * kSmallBlock);
  ASSERT_TRUE(add_packed_vectors(index, old_docs, 2 * kSmallBlock));
  wait_for_columns(index);
  ASSERT_EQ(index.base_docs(), 0u);
  ASSERT_EQ(column_docs(index), 2 * kSmallBlock);
  const auto q = as_query(std::span(old_docs).subspan(0, kBytes));
  std::optional<std::size_t> columns_while_writing;
  std::vector<float> counts_while_writing;
  seams::set_file_hook([&](seams::FileOp op, const fs::path&) {
    if (op == seams::FileOp::Write && !columns_while_writing) {
      columns_while_writing = column_docs(index);
      counts_while_writing = intersect_query(index, q, 2 * kSmallBlock);
    }
    return 0;
  });
  const auto new_docs = random_vectors(rng, kSmallBlock + 3);
  ASSERT_TRUE(rebuild_index(index, new_docs, kSmallBlock + 3));
  seams::reset();
  seams::set_merge_settings({});
  ASSERT_TRUE(columns_while_writing.has_value());
  EXPECT_EQ(*columns_while_writing, 0u);
  EXPECT_EQ(counts_while_writing, std::vector<float>(2 * kSmallBlock, 0.0f));
  wait_for_columns(index);
  EXPECT_EQ(intersect_query(index, q), brute_force(new_docs, kSmallBlock + 3, q));
}

// A block built in the background while the files are mapped again, at any
// point between the first file's swap and the last, is never kept over
// postings it did not see: after each reload the counts are the bits'.
TEST_F(InvertedTail, ABlockBuiltWhileTheFilesAreMappedAgainIsNotKept) {
  std::mt19937_64 rng(59);
  seams::set_merge_settings({.immediate = true});
  InvertedIndex index(dir_, kDim);
  const auto all = random_vectors(rng, 2 * kSmallBlock + 7);
  const std::size_t n = all.size() / kBytes;
  ASSERT_TRUE(add_packed_vectors(index, all, n));
  const auto q = as_query(std::span(all).subspan(5 * kBytes, kBytes));
  const auto expected = brute_force(all, n, q);
  int wrong = 0;
  for (int round = 0; round < 400 && wrong == 0; ++round) {
    // Drops the blocks and starts building them again on another thread,
    // racing the reload's swaps.
    ASSERT_TRUE(set_column_block(index, kSmallBlock));
    ASSERT_TRUE(reload_index(index));
    wait_for_columns(index);
    ASSERT_EQ(build_columns(index), 2 * kSmallBlock);
    if (intersect_query(index, q) != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  seams::set_merge_settings({});
}

// Queries while batches are appended, merged and their blocks built in the
// background count every document they ask for exactly.
TEST_F(InvertedTail, QueriesDuringAppendsAndBlockBuildingCountExactly) {
  std::mt19937_64 rng(53);
  seams::set_merge_settings({.immediate = false, .min_tail = 100, .base_divisor = 4, .background = true});
  InvertedIndex index(dir_, kDim);
  ASSERT_TRUE(set_column_block(index, kSmallBlock));
  const auto all = random_vectors(rng, 12 * kSmallBlock);
  const std::size_t total = all.size() / kBytes;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 own(static_cast<std::uint64_t>(r) + 100);
      while (!done.load() || reads.load() < 20) {
        // Every document below n_docs is in the index with its final bits.
        const std::size_t n = index.n_docs();
        if (n == 0) continue;
        const auto q = as_query(std::span(all).subspan((own() % n) * kBytes, kBytes));
        if (intersect_query(index, q, n) != brute_force(all, n, q)) ++mismatches;
        ++reads;
      }
    });
  }
  for (std::size_t at = 0; at < total;) {
    const std::size_t count = std::min(total - at, 1 + rng() % 200);
    ASSERT_TRUE(add_packed_vectors(index, std::span(all).subspan(at * kBytes, count * kBytes), count));
    at += count;
  }
  done = true;
  for (auto& reader : readers) reader.join();
  wait_for_merge(index);
  wait_for_columns(index);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(column_docs(index), total);
  const auto q = as_query(std::span(all).subspan(7 * kBytes, kBytes));
  EXPECT_EQ(intersect_query(index, q), brute_force(all, total, q));
  seams::set_merge_settings({});
}
