// Inverted index over the set bits of the stored vectors, in compressed
// sparse row form: for each bit position the ascending ids (vector indices)
// of the documents that have it set. The four files cover the documents up to
// a point (the base); the postings of documents added after it are held in
// memory (the tail) and scanned with the files, and a merge folds the tail
// into the files now and then, so adding a batch costs the same however
// large the index is. A merge writes the new files beside the old ones while
// readers and writers go on, renames them into place and then, holding the
// write side of the three map locks and of the tail lock only to swap the
// maps and drop the merged postings from the tail, commits. The files are
// exactly those the same documents would give if written whole. After a
// restart the tail is rebuilt from vectors.bin.
//
// Beside the postings, full blocks of documents (kColumnBlockDocs each) are
// held in memory column by column (a bit per document for each bit
// position), built in the background from the postings once a block is
// full or after the files are loaded. A query counts the blocks that are
// ready from their columns and the documents after them from the postings;
// both give the same counts. Files, native little-endian
// without headers, read through read-only memory maps:
//   inverted_meta.bin     JSON {"n_docs", "nnz", "dim"}
//   inverted_indptr.bin   dim + 1 offsets, u64
//   inverted_indices.bin  nnz document ids, u32
//   doc_norms.bin         n_docs set-bit counts, u32
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "support/json/record.hpp"
#include "tessel/error.hpp"

namespace tessel {

namespace io {
class MappedFile;
}
namespace columns {
class Block;
}

// Documents per block of columns: 8 KiB per bit position and block.
inline constexpr std::size_t kColumnBlockDocs = 65536;

struct InvertedIndexMetadata {
  std::uint64_t n_docs = 0;
  std::uint64_t nnz = 0;
  std::uint64_t dim = 0;

  static constexpr std::string_view json_name = "InvertedIndexMetadata";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("n_docs", &InvertedIndexMetadata::n_docs), field("nnz", &InvertedIndexMetadata::nnz),
                      field("dim", &InvertedIndexMetadata::dim)};
  }
};

// Five-line pretty form: "{\n  \"n_docs\": 2,\n  \"nnz\": 4,\n  \"dim\": 16\n}".
std::string serialize_inverted_metadata(const InvertedIndexMetadata& meta);
// The object form (any member order, other members ignored, each of the
// three exactly once) or the array [n_docs, nnz, dim]. Error: the reader's
// message.
Result<InvertedIndexMetadata> parse_inverted_metadata(std::string_view text);

inline constexpr const char* kInvertedMetaFile = "inverted_meta.bin";
inline constexpr const char* kInvertedIndptrFile = "inverted_indptr.bin";
inline constexpr const char* kInvertedIndicesFile = "inverted_indices.bin";
inline constexpr const char* kDocNormsFile = "doc_norms.bin";

class InvertedIndex {
 public:
  // An empty index: no maps, counts 0.
  InvertedIndex(std::filesystem::path folder, std::size_t dim);
  InvertedIndex(const InvertedIndex&) = delete;
  InvertedIndex& operator=(const InvertedIndex&) = delete;
  // Waits for the background merge and building of columns.
  ~InvertedIndex();

  const std::filesystem::path& folder() const noexcept { return folder_; }
  std::size_t dim() const noexcept { return dim_; }
  // Documents and postings held, files and tail together.
  std::size_t n_docs() const;
  std::size_t nnz() const;
  // Documents and postings the four files cover.
  std::size_t base_docs() const;
  std::size_t base_nnz() const;

  struct MapSlot {
    mutable std::shared_mutex mutex;
    std::unique_ptr<io::MappedFile> map;
  };

 private:
  friend struct InvertedIndexAccess;
  std::filesystem::path folder_;
  std::size_t dim_ = 0;
  MapSlot offsets_;
  MapSlot indices_;
  MapSlot norms_;
  mutable std::shared_mutex n_docs_mutex_;
  std::size_t n_docs_ = 0;
  mutable std::shared_mutex nnz_mutex_;
  std::size_t nnz_ = 0;
  // Postings of documents base_docs() .. n_docs() - 1, one list per bit
  // position (empty vector: no tail), and their set-bit counts.
  mutable std::shared_mutex tail_mutex_;
  std::vector<std::vector<std::uint32_t>> tail_lists_;
  std::vector<std::uint32_t> tail_norms_;
  std::size_t tail_nnz_ = 0;
  // Held by a merge from start to commit and by every whole rewrite.
  std::mutex merge_mutex_;
  std::mutex thread_mutex_;
  std::thread merge_thread_;
  std::atomic<bool> merging_{false};
  // Blocks 0 .. k - 1 of columns, each built whole before it is put here;
  // the generation changes whenever the documents' bits may have changed
  // (the files replaced or dropped, a batch taken back), so a block built
  // before that is not put in.
  mutable std::shared_mutex columns_mutex_;
  std::vector<std::shared_ptr<const columns::Block>> columns_;
  std::uint64_t columns_generation_ = 0;
  std::size_t column_block_docs_ = kColumnBlockDocs;
  std::mutex columns_thread_mutex_;
  std::thread columns_thread_;
  std::atomic<bool> building_columns_{false};
  std::atomic<bool> stopping_{false};
  // Set while the read-ahead runs (the files may not all be in memory yet),
  // and the queries walking the mapped postings meanwhile: the read-ahead
  // waits for them, so their own reads go first.
  std::atomic<bool> reading_ahead_{false};
  mutable std::atomic<std::size_t> walking_{0};
};

// Folds the whole tail into the four files now, on the caller's thread.
Result<void> merge_tail(InvertedIndex& index);

// Waits for a background merge, if one runs.
void wait_for_merge(InvertedIndex& index);

// Adds a batch of float vectors as documents n_docs, n_docs + 1, ...; the
// arrays are rebuilt and the four files replaced. On failure the files and
// the in-memory state are those from before the call.
Result<void> add_vectors(InvertedIndex& index, std::span<const std::vector<float>> vectors);

// The same for `count` packed vectors of dim / 8 bytes each, laid out one
// after another.
Result<void> add_packed_vectors(InvertedIndex& index, std::span<const std::byte> packed, std::size_t count);

// Replaces the whole index by the postings of `count` packed vectors
// (documents 0 .. count - 1), as after adding them to an empty index.
Result<void> rebuild_index(InvertedIndex& index, std::span<const std::byte> packed, std::size_t count);

// Writes the four files (each through a temporary file renamed into place)
// and sets the counts. When a file cannot be written or renamed, the files
// already replaced get their old content back, the old files are mapped
// again and the counts stay; the error is returned.
Result<void> save_index(InvertedIndex& index, const std::vector<std::uint64_t>& offsets,
                        const std::vector<std::uint32_t>& indices, const std::vector<std::uint32_t>& norms);

// Drops the maps and loads the files again when inverted_meta.bin exists.
Result<void> reload_index(InvertedIndex& index);
Result<void> load_metadata(InvertedIndex& index);
Result<void> map_files(InvertedIndex& index);

// Maps every page of the offsets, the documents' norms and the document ids
// (the longest lists first), a stretch at a time under the read locks, so
// the queries after it take no page faults on them (the files are mapped
// lazily at open). Returns the bytes read ahead. Meanwhile a query that
// walks the postings asks for its lists' pages at once, and the read-ahead
// waits while queries walk them, so a query that arrives before it ends
// does not wait behind its reads.
std::size_t read_ahead(InvertedIndex& index);

// Sets the documents per block of columns (a multiple of 256, at least 256)
// and drops the blocks built so far; they are built again in the background.
Result<void> set_column_block(InvertedIndex& index, std::size_t docs);

// Builds on the caller's thread every full block of columns not yet built.
// Returns the documents the ready blocks cover.
std::size_t build_columns(InvertedIndex& index);

// Starts building, on a thread of the index's own, the full blocks of
// columns not yet built (nothing when all are).
void build_columns_in_background(InvertedIndex& index);

// Waits for the background building of columns, if it runs.
void wait_for_columns(InvertedIndex& index);

// The documents the ready blocks of columns cover (counted from document 0)
// and the bytes they take.
std::size_t column_docs(const InvertedIndex& index);
std::size_t column_bytes(const InvertedIndex& index);

// What counting `query` over every document reads: the postings walked
// (those of documents after the ready blocks) and the bytes of the columns
// of its set bits.
struct CountingCost {
  std::size_t postings = 0;
  std::size_t column_bytes = 0;
};
CountingCost counting_cost(const InvertedIndex& index, std::span<const float> query);

// The documents with bit `position` set (empty when unmapped or out of range).
std::vector<std::uint32_t> postings(const InvertedIndex& index, std::size_t position);

// How many postings counting `query` walks: the lengths of the lists of its
// set bits, files and tail together.
std::size_t query_postings(const InvertedIndex& index, std::span<const float> query);

// For each document below n, the number of the query's set bits it shares.
std::vector<float> intersect_query(const InvertedIndex& index, std::span<const float> query, std::size_t n);

// The counts of `query` for the documents below base_counts.size(), from the
// counts `base_counts` of `base_query` over the same documents: only the
// lists of the bits the two queries do not share are walked. None when those
// lists hold as many postings as the lists of `query` or more (counting
// afresh costs less), or at least `most_postings` (the caller's bound: what
// its other way of counting costs, in postings).
std::optional<std::vector<float>> recount_query(const InvertedIndex& index, std::span<const float> base_query,
                                                std::span<const float> base_counts, std::span<const float> query,
                                                std::size_t most_postings = std::numeric_limits<std::size_t>::max());

// The same over every document the index holds (n = n_docs). Query code
// should pass the number of stored vectors, never the number of live chunks:
// after deletions the newest vectors lie above the live count.
std::vector<float> intersect_query(const InvertedIndex& index, std::span<const float> query);

// True when the mapped arrays agree with each other and hold exactly
// `expected_docs` documents (so new documents would get the right ids).
bool is_consistent(const InvertedIndex& index, std::size_t expected_docs);

// Drops the maps, sets the counts to 0 and removes the index files (the
// clearing of an index).
Result<void> clear_index(InvertedIndex& index);

}  // namespace tessel
