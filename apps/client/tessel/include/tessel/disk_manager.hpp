// One index folder (`episodic/` or `directives/`): its packed vectors, its
// chunk rows and its inverted index, tied together by the vector index, plus
// the directive cache of the directives folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessel/database.hpp"
#include "tessel/directive_cache.hpp"
#include "tessel/error.hpp"
#include "tessel/inverted_index.hpp"
#include "tessel/metadata.hpp"
#include "tessel/slot.hpp"
#include "tessel/vector_store.hpp"

namespace tessel {

// The number of live chunk rows, counted once and then kept: every writer
// of the rows calls `changed()` once its change has committed or failed, so
// a count taken before a change is never served after it.
class LiveRowCount {
 public:
  // The kept count, when no change came since it was taken.
  std::optional<std::size_t> get() const {
    std::lock_guard lock(mutex_);
    if (counted_ && counted_at_ == generation_) return count_;
    return std::nullopt;
  }
  // The generation a count about to be taken belongs to.
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // Keeps a count taken at `generation` unless a change came since.
  void keep(std::size_t count, std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    count_ = count;
    counted_at_ = generation;
    counted_ = true;
  }
  void changed() const {
    std::lock_guard lock(mutex_);
    ++generation_;
  }

  // A change of the rows that only adds live ones, begun before its rows
  // are written: the kept count is withdrawn at once (a count taken while
  // the rows are written may or may not see them) and remembered.
  struct Addition {
    std::optional<std::size_t> before;
    std::uint64_t generation = 0;
  };
  Addition begin_addition() const {
    std::lock_guard lock(mutex_);
    Addition a;
    if (counted_ && counted_at_ == generation_) a.before = count_;
    a.generation = ++generation_;
    return a;
  }
  // Ends it: with `added` rows stored (0 when it failed), the count from
  // before plus them is kept, unless nothing was kept before or another
  // change came meanwhile. So the next query need not count a large table
  // again after every capture.
  void end_addition(const Addition& a, std::size_t added) const {
    std::lock_guard lock(mutex_);
    const bool unchanged = generation_ == a.generation;
    ++generation_;
    if (added == 0 || !a.before || !unchanged) return;
    count_ = *a.before + added;
    counted_at_ = generation_;
    counted_ = true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::uint64_t generation_ = 0;
  mutable std::uint64_t counted_at_ = 0;
  mutable std::size_t count_ = 0;
  mutable bool counted_ = false;
};

class DiskManager {
 public:
  DiskManager(std::filesystem::path folder, std::size_t dim);
  DiskManager(const DiskManager&) = delete;
  DiskManager& operator=(const DiskManager&) = delete;

  const std::filesystem::path& folder() const noexcept { return folder_; }
  const std::string& mode() const noexcept { return mode_; }
  std::size_t dim() const noexcept { return dim_; }
  std::size_t packed_dim() const noexcept { return packed_dim_; }
  const RetryConfig& retry() const noexcept { return retry_; }
  bool use_inverted() const noexcept { return use_inverted_; }

  std::filesystem::path vectors_path() const { return folder_ / "vectors.bin"; }
  std::filesystem::path metadata_path() const { return folder_ / "metadata.db"; }

  Slot<VectorStore> store;
  Slot<InvertedIndex> inverted;
  Slot<DirectiveCache> cache;
  // Held for writing for the whole of add_batch.
  std::shared_mutex write_lock;
  LiveRowCount live_rows;
  // Stored chunk rows whose vector is not in vectors.bin (the file was cut
  // short or lost after they were stored): vector indices from the store's
  // count on. Until restore_vectors fills them in, add_batch refuses: the
  // batch's rows would take their indices. Guarded by write_lock.
  std::size_t vectors_missing = 0;
  // Connections that read chunk rows for queries.
  KeptConnections row_readers;

 private:
  std::filesystem::path folder_;
  std::string mode_ = "r+";
  std::size_t dim_;
  std::size_t packed_dim_;
  RetryConfig retry_{};
  bool use_inverted_ = true;
};

// Opens (creating when missing) an index folder: its vector file, its
// metadata database with schema and migrations, and its inverted index.
Result<std::unique_ptr<DiskManager>> open_index_dir(const std::filesystem::path& folder, std::size_t dim,
                                                    std::optional<DirectiveCacheSettings> cache_settings = {},
                                                    CacheClock cache_clock = system_seconds_since_epoch);

// Appends a batch to all three stores (vectors, then rows, then postings) and
// returns the number of vectors added. A failure at any step leaves the
// folder as it was before the batch, on disk and in memory.
Result<std::size_t> add_batch(DiskManager& manager, std::span<const std::vector<float>> vectors,
                              std::span<const std::string> texts, std::span<const std::string> metas);

// Appends the vectors of the first vectors.size() chunk rows that have
// none (see DiskManager::vectors_missing), with their postings.
Result<void> restore_vectors(DiskManager& manager, std::span<const std::vector<float>> vectors);

struct IndexDiskSize {
  std::size_t vector_count = 0;
  double total_mb = 0.0;
};

// Vector count and the size of vectors.bin plus metadata.db in MiB.
Result<IndexDiskSize> index_disk_size(const DiskManager& manager);

// Empties the folder in place: chunk rows, vectors, inverted index, model
// files left in the folder, the folder's BM25 statistics (a failure there is
// logged), directive cache. All or nothing across a crash: a marker file
// written first and removed last makes the next open finish the clearing.
Result<void> clear_all_chunks(DiskManager& manager);

inline constexpr const char* kClearMarker = ".clearing";

// Cuts a trailing partial vector off vectors.bin (left by a crash during an
// append; no row can refer to it).
Result<void> drop_partial_vector(const std::filesystem::path& vectors_path, std::size_t packed_dim);

// The stored vector with the largest bit overlap with `query`, as at most one
// (vector index, score) pair; ties go to the lower vector index.
Result<std::vector<std::pair<std::size_t, float>>> best_match(const DiskManager& manager, std::span<const float> query);

// Best match by scanning the vectors only (the path used without an
// inverted index).
Result<std::vector<std::pair<std::size_t, float>>> best_match_by_scan(const DiskManager& manager,
                                                                      std::span<const float> query);

// One stored vector, read through the folder's current store.
Result<std::vector<float>> get_vector_locked(const DiskManager& manager, std::size_t index);

}  // namespace tessel
