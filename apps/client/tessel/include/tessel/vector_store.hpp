// Packed binary vectors in `vectors.bin`: one vector of dim / 8 bytes per
// chunk, most significant bit first, no header. The store reads the file
// through a read-only shared memory map that appends drop and the next reader
// rebuilds; scores are bit overlaps (popcount of the bytewise AND).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "tessel/error.hpp"
#include "tessel/slot.hpp"

namespace tessel {

namespace io {
class MappedFile;
}

class VectorStore {
 public:
  VectorStore(std::filesystem::path path, std::string mode, std::size_t dim);
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;
  ~VectorStore();

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& mode() const noexcept { return mode_; }
  std::size_t dim() const noexcept { return dim_; }
  std::size_t packed_dim() const noexcept { return packed_dim_; }

  // Number of vectors (read side of the count lock).
  std::size_t count() const;
  bool has_map() const;

  // Writer side, used by the index directory around an append and by the
  // clearing: drop the map before the file changes, then adjust the count.
  void drop_map();
  void add_count(std::size_t n);
  void set_count(std::size_t n);

  // Runs `read` with the packed bytes of all `count` vectors while the map's
  // read side is held, remapping first when the map is absent or no longer
  // covers the count. An empty store gives an empty span, or EmptyIndex when
  // `empty_is_error`.
  Result<void> with_vectors(const std::function<void(std::span<const std::byte> vectors, std::size_t count)>& read,
                            bool empty_is_error) const;

 private:
  friend Result<void> remap(const VectorStore& store, bool populate);
  friend Result<std::shared_ptr<VectorStore>> open_vector_file(const std::filesystem::path& path, std::size_t dim,
                                                               const std::string& mode);
  friend Result<std::vector<float>> get_vector(const VectorStore& store, std::size_t index);
  friend void prefetch_vectors(const VectorStore& store, std::span<const std::size_t> indices);

  std::filesystem::path path_;
  std::string mode_;
  std::size_t dim_ = 0;
  std::size_t packed_dim_ = 0;
  mutable std::shared_mutex map_mutex_;
  mutable std::unique_ptr<io::MappedFile> map_;  // null: no map
  mutable std::shared_mutex count_mutex_;
  std::size_t count_ = 0;
};

// Packs float values into bits (value > 0.5 sets the bit, MSB first).
Result<std::vector<std::byte>> pack_bits(std::span<const float> values);

// Opens `vectors.bin`, creating an empty one (0600) when missing; checks its
// length, counts its vectors and maps it.
Result<std::shared_ptr<VectorStore>> open_vector_file(const std::filesystem::path& path, std::size_t dim,
                                                      const std::string& mode);

// Maps the file again in its current state (after it grew); `populate`
// maps every page now (for a reader about to read them all).
Result<void> remap(const VectorStore& store, bool populate = false);

// Has the pages of the listed vectors read from the file now, all at once
// and without waiting for them (indices the map does not cover are passed
// over), for a reader about to read these scattered vectors one after
// another: where the file is not in memory it then waits for one round of
// reads instead of one per vector, and only their own pages are read, not
// the megabytes around each that a page fault reads.
void prefetch_vectors(const VectorStore& store, std::span<const std::size_t> indices);

// Vector `index` unpacked to dim floats of 0.0 or 1.0.
Result<std::vector<float>> get_vector(const VectorStore& store, std::size_t index);

// The overlap of `query` (dim floats) with every stored vector, in storage
// order, on the calling thread.
Result<std::vector<float>> search_store(const VectorStore& store, std::span<const float> query);

// Overlap of a packed query with each listed packed vector, over the shorter
// of the two lengths, computed on the data-parallel worker pool; result in
// list order.
std::vector<float> overlap_scores(std::span<const std::byte> query,
                                  std::span<const std::span<const std::byte>> vectors);

// The same over `count` vectors laid out contiguously, `stride` bytes apart.
std::vector<float> overlap_scores(std::span<const std::byte> query, std::span<const std::byte> vectors,
                                  std::size_t stride, std::size_t count);

// Number of bits set in both byte ranges (over the shorter length).
std::uint32_t overlap_count(std::span<const std::byte> a, std::span<const std::byte> b) noexcept;

// Cuts `vectors_path` back to `length` bytes and replaces the holder's store
// by a freshly opened one (the undo of a failed append). On any failure the
// holder stays empty.
Result<void> truncate_vectors(Slot<VectorStore>& holder, const std::filesystem::path& vectors_path,
                              std::uint64_t length, const std::filesystem::path& folder, std::size_t dim,
                              const std::string& mode);

}  // namespace tessel
