#include "tessel/vector_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace tessel;
using namespace tessel_test;

TEST(PackBits, SetsBitsAboveOneHalfMostSignificantFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(pack_bits(std::vector<float>{0.6f, 0, 0, 0, 0, 0, 0, 0.51f}).value(),
            (std::vector<std::byte>{std::byte{0x81}}));
  EXPECT_EQ(pack_bits(std::vector<float>(8, 0.5f)).value(), (std::vector<std::byte>{std::byte{0x00}}));
  EXPECT_EQ(pack_bits(std::vector<float>{nan, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}).value(),
            (std::vector<std::byte>{std::byte{0x40}, std::byte{0x01}}));
  EXPECT_TRUE(pack_bits(std::vector<float>{}).value().empty());
  auto twelve = pack_bits(std::vector<float>(12, 1.0f));
  ASSERT_FALSE(twelve);
  EXPECT_EQ(twelve.error().display(), "Invalid dimension 12: must be divisible by 8");
}

class VectorStoreTest : public TempDirTest {
 protected:
  fs::path file() const { return dir_ / "vectors.bin"; }
};

TEST_F(VectorStoreTest, OpensCountsOrRefusesByFileLength) {
  write_file(file(), std::string(2048, '\0'));
  auto two = open_vector_file(file(), 8192, "r+");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->count(), 2u);
  EXPECT_TRUE((*two)->has_map());

  write_file(file(), std::string(1500, '\0'));
  auto bad = open_vector_file(file(), 8192, "r+");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid file size 1500: not a multiple of packed dimension 1024");

  fs::remove(file());
  auto fresh = open_vector_file(file(), 8192, "r+");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->count(), 0u);
  EXPECT_FALSE((*fresh)->has_map());
  EXPECT_EQ(fs::file_size(file()), 0u);
  EXPECT_EQ(file_mode(file()), 0600u);

  EXPECT_EQ(open_vector_file(file(), 12, "r+").error().display(), "Invalid dimension 12: must be divisible by 8");
  EXPECT_FALSE(open_vector_file(file(), 0, "r+"));  // no division by zero
}

TEST_F(VectorStoreTest, ReadsAndScoresVectorsOfAHandWrittenFile) {
  // dim 16: two bytes per vector.
  //   v0 = 1000 0001 0000 0001  (dims 0, 7, 15)
  //   v1 = 0000 0000 1111 0000  (dims 8..11)
  //   v2 = 1000 0001 1111 0001  (v0 | v1)
  write_file(file(), hex("81 01   00 f0   81 f1"));
  auto store = open_vector_file(file(), 16, "r+").value();
  ASSERT_EQ(store->count(), 3u);
  EXPECT_EQ(get_vector(*store, 0).value(), bits(16, {0, 7, 15}));
  EXPECT_EQ(get_vector(*store, 1).value(), bits(16, {8, 9, 10, 11}));
  EXPECT_EQ(get_vector(*store, 3).error().display(), "Validation error: Index 3 out of bounds (count: 3)");

  // Equal to v0: its own bit count; disjoint from v1: 0.
  EXPECT_EQ(search_store(*store, bits(16, {0, 7, 15})).value(), (std::vector<float>{3, 0, 3}));
  EXPECT_EQ(search_store(*store, bits(16, {9, 15})).value(), (std::vector<float>{1, 1, 2}));
  EXPECT_EQ(search_store(*store, std::vector<float>(12, 1.0f)).error().display(),
            "Invalid dimension 12: must be divisible by 8");
}

TEST_F(VectorStoreTest, EmptyStoreSearchesToNothingAndRefusesReads) {
  auto store = open_vector_file(file(), 8192, "r+").value();
  EXPECT_TRUE(search_store(*store, std::vector<float>(8192, 1.0f)).value().empty());
  EXPECT_EQ(get_vector(*store, 0).error().display(), "Validation error: Index 0 out of bounds (count: 0)");
}

TEST_F(VectorStoreTest, AppendDropsTheMapAndTheNextReaderMapsTheGrownFile) {
  write_file(file(), hex("ff 00"));
  auto store = open_vector_file(file(), 16, "r+").value();
  ASSERT_EQ(search_store(*store, bits(16, {0})).value(), std::vector<float>{1});
  // What the index directory does around an append.
  store->drop_map();
  {
    std::ofstream out(file(), std::ios::binary | std::ios::app);
    const std::string more = hex("00 ff  0f 0f");
    out.write(more.data(), static_cast<std::streamsize>(more.size()));
  }
  store->add_count(2);
  EXPECT_FALSE(store->has_map());
  EXPECT_EQ(get_vector(*store, 2).value(), bits(16, {4, 5, 6, 7, 12, 13, 14, 15}));
  EXPECT_TRUE(store->has_map());
  EXPECT_EQ(search_store(*store, bits(16, {0, 15})).value(), (std::vector<float>{1, 1, 1}));
}

TEST_F(VectorStoreTest, StaleMapThatNoLongerCoversTheCountIsRebuilt) {
  write_file(file(), hex("ff 00"));
  auto store = open_vector_file(file(), 16, "r+").value();
  // A map taken while an append was still writing covers fewer vectors
  // than the count raised afterwards.
  {
    std::ofstream out(file(), std::ios::binary | std::ios::app);
    out.write("\x01\x01", 2);
  }
  store->add_count(1);
  EXPECT_EQ(search_store(*store, bits(16, {7, 15})).value(), (std::vector<float>{1, 2}));
  EXPECT_EQ(get_vector(*store, 1).value(), bits(16, {7, 15}));
}

// A read of one vector past a map taken before the last append maps the
// file again rather than reading past the map: here the map ends exactly on
// a page (four vectors of 8,192 bits), where reading on would leave it.
TEST_F(VectorStoreTest, ReadOfAVectorPastAStaleMapMapsTheFileAgain) {
  write_file(file(), std::string(4 * 1024, '\0'));
  auto store = open_vector_file(file(), 8192, "r+").value();
  ASSERT_TRUE(store->has_map());
  {
    std::string fifth(1024, '\0');
    fifth.front() = '\x80';
    fifth.back() = '\x01';
    std::ofstream out(file(), std::ios::binary | std::ios::app);
    out.write(fifth.data(), static_cast<std::streamsize>(fifth.size()));
  }
  store->add_count(1);
  EXPECT_EQ(get_vector(*store, 4).value(), bits(8192, {0, 8191}));
  EXPECT_EQ(get_vector(*store, 3).value(), bits(8192, {}));
}

TEST_F(VectorStoreTest, PrefetchReadsTheListedVectorsPagesAndNoOthers) {
  // 1,500-byte vectors, so some straddle two pages; 40 pages in all.
  constexpr std::size_t kPacked = 1500;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = 40 * page / kPacked * kPacked;
  write_file(file(), std::string(length, '\x5a'));
  {
    // Out of memory, as after a restart of the machine.
    const int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
  // Residency is the file's, seen through a map of our own.
  const int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(view, MAP_FAILED);
  const std::size_t pages = (length + page - 1) / page;
  auto resident = [&] {
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(::mincore(view, length, in.data()), 0);
    std::vector<std::size_t> out;
    for (std::size_t p = 0; p < pages; ++p) {
      if ((in[p] & 1) != 0) out.push_back(p);
    }
    return out;
  };
  if (!resident().empty()) {
    ::munmap(view, length);
    GTEST_SKIP() << "this file system keeps the file in memory";
  }

  auto store = open_vector_file(file(), kPacked * 8, "r+").value();
  const std::size_t count = store->count();
  // The first vector, one across a page boundary, the last, and two past the end.
  const std::size_t straddling = (3 * page) / kPacked;
  ASSERT_NE((straddling * kPacked) / page, (straddling * kPacked + kPacked - 1) / page);
  const std::vector<std::size_t> listed{0, straddling, count - 1, count, count + 1000};
  prefetch_vectors(*store, listed);
  std::vector<std::size_t> wanted;
  for (const std::size_t v : {std::size_t{0}, straddling, count - 1}) {
    for (std::size_t p = v * kPacked / page; p <= (v * kPacked + kPacked - 1) / page; ++p) wanted.push_back(p);
  }
  std::sort(wanted.begin(), wanted.end());
  // The reads were only asked for: they end a while later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (resident() != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(resident(), wanted);
  // 0x5a: bits 1, 3, 4 and 6 of every byte.
  const std::vector<float> read = get_vector(*store, straddling).value();
  for (std::size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], (0x5a & (0x80 >> (i % 8))) != 0 ? 1.0f : 0.0f) << i;
  ::munmap(view, length);

  // An empty store has no map to advise (and must not be touched).
  fs::remove(file());
  prefetch_vectors(*open_vector_file(file(), kPacked * 8, "r+").value(), listed);
}

TEST(OverlapScores, ParallelScoresEqualSequentialInListOrder) {
  constexpr std::size_t kCount = 10000, kBytes = 1024;
  std::mt19937_64 rng(42);
  std::vector<std::byte> all(kCount * kBytes);
  for (auto& b : all) b = static_cast<std::byte>(rng() & rng());  // about a quarter of the bits
  std::vector<float> query_floats(kBytes * 8);
  for (auto& f : query_floats) f = (rng() % 20 == 0) ? 1.0f : 0.0f;
  const auto query = pack_bits(query_floats).value();

  std::vector<std::span<const std::byte>> list;
  std::vector<float> expected;
  for (std::size_t i = 0; i < kCount; ++i) {
    list.emplace_back(all.data() + i * kBytes, kBytes);
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < kBytes; ++j)
      n += static_cast<std::uint32_t>(std::popcount(std::to_integer<unsigned>(all[i * kBytes + j] & query[j])));
    expected.push_back(static_cast<float>(n));
  }
  EXPECT_EQ(overlap_scores(query, list), expected);
  EXPECT_EQ(overlap_scores(query, all, kBytes, kCount), expected);
  // A shorter listed vector is scored over its own length.
  std::vector<std::span<const std::byte>> short_list{std::span<const std::byte>(all.data(), 3)};
  std::uint32_t three = 0;
  for (std::size_t j = 0; j < 3; ++j)
    three += static_cast<std::uint32_t>(std::popcount(std::to_integer<unsigned>(all[j] & query[j])));
  EXPECT_EQ(overlap_scores(query, short_list), std::vector<float>{static_cast<float>(three)});
  EXPECT_TRUE(overlap_scores(query, std::vector<std::span<const std::byte>>{}).empty());
}

TEST_F(VectorStoreTest, TruncateCutsTheFileAndReplacesTheStore) {
  write_file(file(), hex("01 02 03 04 05 06"));
  Slot<VectorStore> holder;
  holder.value = open_vector_file(file(), 16, "r+").value();
  const auto old = holder.value;
  ASSERT_TRUE(truncate_vectors(holder, file(), 2, dir_, 16, "r+"));
  ASSERT_TRUE(holder.value);
  EXPECT_NE(holder.value, old);
  EXPECT_EQ(holder.value->count(), 1u);
  EXPECT_EQ(read_file(file()), hex("01 02"));
  // Whoever still holds the old handle reads only what the file still holds.
  EXPECT_EQ(old->count(), 1u);
  EXPECT_EQ(get_vector(*old, 0).value()[7], 1.0f);
  EXPECT_FALSE(get_vector(*old, 2));

  ASSERT_TRUE(truncate_vectors(holder, file(), 0, dir_, 16, "r+"));
  EXPECT_EQ(holder.value->count(), 0u);
  EXPECT_FALSE(holder.value->has_map());

  // Pages the cut removes are never touched through a store mapped before
  // it (a read there would fault).
  std::string many(16 * 1024, '\x5a');
  write_file(file(), many);
  holder.value = open_vector_file(file(), 8192, "r+").value();
  const auto mapped = holder.value;
  ASSERT_TRUE(mapped->with_vectors([](std::span<const std::byte>, std::size_t n) { EXPECT_EQ(n, 16u); }, true));
  ASSERT_TRUE(truncate_vectors(holder, file(), 1024, dir_, 8192, "r+"));
  std::size_t bytes = 0;
  ASSERT_TRUE(mapped->with_vectors(
      [&](std::span<const std::byte> all, std::size_t n) {
        EXPECT_EQ(n, 1u);
        for (const std::byte b : all) bytes += std::to_integer<unsigned>(b) == 0x5a ? 1 : 0;
      },
      true));
  EXPECT_EQ(bytes, 1024u);

  // A failure leaves the holder empty.
  seams::set_file_hook([](seams::FileOp op, const fs::path&) { return op == seams::FileOp::Truncate ? EIO : 0; });
  auto failed = truncate_vectors(holder, file(), 0, dir_, 16, "r+");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Memory mapping failed: Input/output error");
  EXPECT_FALSE(holder.value);
}

}  // namespace
