// Pieces shared by the engine's benchmarks: a private temporary folder for
// the process, files of random sparse vectors in the engine's packed form
// (bits equally likely, or with skewed popularity as a sentence model's
// binarised vectors have), and index folders of such vectors with a chunk row
// each (an index folder opens only the vectors that have rows).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/sqlite.hpp"
#include "tessel/disk_manager.hpp"

namespace tessel_bench {

namespace fs = std::filesystem;

constexpr std::size_t kDim = 8192;
constexpr std::size_t kBytes = kDim / 8;
constexpr std::size_t kSetBits = 409;

struct TempRoot {
  fs::path path;
  explicit TempRoot(const char* prefix = "tessel_bench") {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
};

// `count` packed vectors of kDim bits with (up to) kSetBits random bits set,
// most significant bit of each byte first.
inline void write_random_vectors(const fs::path& file, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<char> chunk(10000 * kBytes);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min<std::size_t>(10000, count - done);
    std::fill(chunk.begin(), chunk.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < kSetBits; ++k) {
        const std::size_t bit = rng() % kDim;
        chunk[i * kBytes + bit / 8] = static_cast<char>(chunk[i * kBytes + bit / 8] | (0x80 >> (bit % 8)));
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n * kBytes));
    done += n;
  }
}

// Bit popularity following Zipf's law: the bit of rank r (ranks a fixed
// shuffle of the positions) is drawn with weight 1 / (r + 1)^kZipfExponent,
// so the most popular bits are set in nearly every vector and their postings
// lists hold nearly every chunk, while most bits are rare. Draws
// kSetBits distinct bits per vector (or per query) from it.
constexpr double kZipfExponent = 1.0;

class ZipfBits {
 public:
  explicit ZipfBits(std::uint64_t seed) : rng_(seed) {
    std::vector<std::size_t> rank(kDim);
    for (std::size_t i = 0; i < kDim; ++i) rank[i] = i;
    std::mt19937_64 shuffle(7);  // the same popular bits for every fixture and query
    std::shuffle(rank.begin(), rank.end(), shuffle);
    bit_of_rank_ = rank;
    cumulative_.resize(kDim);
    double sum = 0.0;
    for (std::size_t r = 0; r < kDim; ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r + 1), kZipfExponent);
      cumulative_[r] = sum;
    }
  }
  // kSetBits distinct positions.
  std::vector<std::size_t> draw() {
    std::vector<char> taken(kDim, 0);
    std::vector<std::size_t> out;
    std::uniform_real_distribution<double> u(0.0, cumulative_.back());
    while (out.size() < kSetBits) {
      const auto r = static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng_)) -
                                              cumulative_.begin());
      const std::size_t bit = bit_of_rank_[std::min(r, kDim - 1)];
      if (taken[bit] == 0) {
        taken[bit] = 1;
        out.push_back(bit);
      }
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::size_t> bit_of_rank_;
  std::vector<double> cumulative_;
};

// `count` packed vectors of kSetBits bits each drawn by ZipfBits.
inline void write_skewed_vectors(const fs::path& file, std::size_t count, std::uint64_t seed) {
  ZipfBits bits(seed);
  std::vector<char> chunk(10000 * kBytes);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min<std::size_t>(10000, count - done);
    std::fill(chunk.begin(), chunk.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::size_t bit : bits.draw()) {
        chunk[i * kBytes + bit / 8] = static_cast<char>(chunk[i * kBytes + bit / 8] | (0x80 >> (bit % 8)));
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n * kBytes));
    done += n;
  }
}

// The index folder's schema, made by opening it while it is still empty:
// rows written next (by the caller) and vectors then line up.
inline void prepare_index_folder(const fs::path& folder) {
  fs::create_directories(folder);
  if (!tessel::open_index_dir(folder, kDim)) std::abort();
}

// An index folder of `count` random vectors with one placeholder chunk row
// for each (text "chunk <i>", meta "{}").
inline void write_random_chunks(const fs::path& folder, std::size_t count, std::uint64_t seed) {
  namespace sq = support::sqlite;
  prepare_index_folder(folder);
  write_random_vectors(folder / "vectors.bin", count, seed);
  if (count == 0) return;
  auto db = sq::Database::open(folder / "metadata.db", sq::open_flags::read_write);
  if (!db || !db->exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " +
                       std::to_string(count) +
                       ") INSERT INTO chunks (vector_index, text, meta, is_deleted) SELECT i, 'chunk ' || i, '{}', 0 "
                       "FROM k")) {
    std::abort();
  }
}

}  // namespace tessel_bench
