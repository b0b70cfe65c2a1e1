// Pieces shared by the engine's benchmarks: a private temporary folder for
// the process, files of random sparse vectors in the engine's packed form,
// and index folders of such vectors with a chunk row each (an index folder
// opens only the vectors that have rows).
#pragma once

#include <algorithm>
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
