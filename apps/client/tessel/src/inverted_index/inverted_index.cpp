#include "tessel/inverted_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "inverted_index/bit_columns.hpp"
#include "io/files.hpp"
#include "tessel/log.hpp"
#include "tessel/seams.hpp"
#include "tessel/vector_store.hpp"

namespace tessel {

namespace fs = std::filesystem;

// Private access to the index's locked parts for the free functions below.
struct InvertedIndexAccess {
  static InvertedIndex::MapSlot& offsets(InvertedIndex& i) { return i.offsets_; }
  static InvertedIndex::MapSlot& indices(InvertedIndex& i) { return i.indices_; }
  static InvertedIndex::MapSlot& norms(InvertedIndex& i) { return i.norms_; }
  static const InvertedIndex::MapSlot& offsets(const InvertedIndex& i) { return i.offsets_; }
  static const InvertedIndex::MapSlot& indices(const InvertedIndex& i) { return i.indices_; }
  static const InvertedIndex::MapSlot& norms(const InvertedIndex& i) { return i.norms_; }
  static std::shared_mutex& tail_mutex(const InvertedIndex& i) { return i.tail_mutex_; }
  static std::vector<std::vector<std::uint32_t>>& tail_lists(InvertedIndex& i) { return i.tail_lists_; }
  static const std::vector<std::vector<std::uint32_t>>& tail_lists(const InvertedIndex& i) { return i.tail_lists_; }
  static std::vector<std::uint32_t>& tail_norms(InvertedIndex& i) { return i.tail_norms_; }
  static const std::vector<std::uint32_t>& tail_norms(const InvertedIndex& i) { return i.tail_norms_; }
  static std::size_t& tail_nnz(InvertedIndex& i) { return i.tail_nnz_; }
  static std::mutex& merge_mutex(InvertedIndex& i) { return i.merge_mutex_; }
  static std::mutex& thread_mutex(InvertedIndex& i) { return i.thread_mutex_; }
  static std::thread& merge_thread(InvertedIndex& i) { return i.merge_thread_; }
  static std::atomic<bool>& merging(InvertedIndex& i) { return i.merging_; }
  static std::shared_mutex& columns_mutex(const InvertedIndex& i) { return i.columns_mutex_; }
  static std::vector<std::shared_ptr<const columns::Block>>& columns(InvertedIndex& i) { return i.columns_; }
  static const std::vector<std::shared_ptr<const columns::Block>>& columns(const InvertedIndex& i) {
    return i.columns_;
  }
  static std::uint64_t& columns_generation(InvertedIndex& i) { return i.columns_generation_; }
  static std::uint64_t columns_generation(const InvertedIndex& i) { return i.columns_generation_; }
  static std::size_t& column_block_docs(InvertedIndex& i) { return i.column_block_docs_; }
  static std::size_t column_block_docs(const InvertedIndex& i) { return i.column_block_docs_; }
  static std::mutex& columns_thread_mutex(InvertedIndex& i) { return i.columns_thread_mutex_; }
  static std::thread& columns_thread(InvertedIndex& i) { return i.columns_thread_; }
  static std::atomic<bool>& building_columns(InvertedIndex& i) { return i.building_columns_; }
  static bool stopping(const InvertedIndex& i) { return i.stopping_.load(); }
  static std::atomic<bool>& reading_ahead(InvertedIndex& i) { return i.reading_ahead_; }
  static bool reading_ahead(const InvertedIndex& i) { return i.reading_ahead_.load(); }
  static std::atomic<std::size_t>& walking(const InvertedIndex& i) { return i.walking_; }
  // Drops the blocks of columns past the first `keep_docs` documents and
  // turns the generation, so a block being built meanwhile is not put in.
  static void drop_columns(InvertedIndex& i, std::size_t keep_docs = 0) {
    std::unique_lock lock(i.columns_mutex_);
    const std::size_t keep = keep_docs / i.column_block_docs_;
    if (i.columns_.size() > keep) i.columns_.resize(keep);
    ++i.columns_generation_;
  }
  // Drops the tail (a whole rewrite covers every document) and the blocks of
  // columns over it; the caller holds the merge lock.
  static void clear_tail(InvertedIndex& i) {
    std::unique_lock lock(i.tail_mutex_);
    i.tail_lists_.clear();
    i.tail_norms_.clear();
    i.tail_nnz_ = 0;
    drop_columns(i, i.base_docs());
  }
  static void set_counts(InvertedIndex& i, std::size_t n_docs, std::size_t nnz) {
    {
      std::unique_lock lock(i.n_docs_mutex_);
      i.n_docs_ = n_docs;
    }
    std::unique_lock lock(i.nnz_mutex_);
    i.nnz_ = nnz;
  }
};

using Access = InvertedIndexAccess;

InvertedIndex::InvertedIndex(fs::path folder, std::size_t dim) : folder_(std::move(folder)), dim_(dim) {}

InvertedIndex::~InvertedIndex() {
  // No building of columns starts from here on (a failed merge reloads the
  // files, which would start one), and one that runs stops soon.
  stopping_.store(true);
  {
    std::lock_guard lock(thread_mutex_);
    if (merge_thread_.joinable()) merge_thread_.join();
  }
  std::lock_guard lock(columns_thread_mutex_);
  if (columns_thread_.joinable()) columns_thread_.join();
}

std::size_t InvertedIndex::base_docs() const {
  std::shared_lock lock(n_docs_mutex_);
  return n_docs_;
}

std::size_t InvertedIndex::base_nnz() const {
  std::shared_lock lock(nnz_mutex_);
  return nnz_;
}

std::size_t InvertedIndex::n_docs() const {
  std::shared_lock tail(tail_mutex_);
  return base_docs() + tail_norms_.size();
}

std::size_t InvertedIndex::nnz() const {
  std::shared_lock tail(tail_mutex_);
  return base_nnz() + tail_nnz_;
}

// ---- metadata file ----------------------------------------------------------

std::string serialize_inverted_metadata(const InvertedIndexMetadata& meta) {
  return support::json::to_text(meta, support::json::Style::Pretty);
}

Result<InvertedIndexMetadata> parse_inverted_metadata(std::string_view text) {
  auto meta = support::json::read_from_text<InvertedIndexMetadata>(text);
  if (!meta) return std::unexpected(EngineError::json(meta.error().display()));
  return *meta;
}

// ---- reading the maps -------------------------------------------------------

namespace {

template <typename T>
std::span<const T> elements(const std::unique_ptr<io::MappedFile>& map) {
  if (!map) return {};
  const auto bytes = map->bytes();
  // Maps are page aligned, so the element views are aligned too.
  return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
}

// A list's bounds clamped inside the arrays, whatever the offsets say.
inline std::pair<std::size_t, std::size_t> list_bounds(std::span<const std::uint64_t> offsets, std::size_t nnz_len,
                                                       std::size_t d) {
  if (d + 1 >= offsets.size()) return {0, 0};
  const std::uint64_t begin = offsets[d];
  const std::uint64_t end = offsets[d + 1];
  if (begin > end || end > nnz_len) return {0, 0};
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

// The columns go with the offsets, under their lock: a query holds it while
// it counts, so it sees the columns and the postings of the same files. They
// go again with each later file, so no block built in between is kept.
void drop_maps(InvertedIndex& index) {
  for (auto* slot : {&Access::offsets(index), &Access::indices(index), &Access::norms(index)}) {
    std::unique_lock lock(slot->mutex);
    Access::drop_columns(index);
    slot->map.reset();
  }
}

// Calls fn(d, id) for every set bit d of every packed vector, document ids
// starting at first_id, in document order.
template <typename Fn>
void for_each_bit(std::span<const std::byte> packed, std::size_t packed_dim, std::size_t count, Fn&& fn) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::byte* v = packed.data() + k * packed_dim;
    for (std::size_t j = 0; j < packed_dim; ++j) {
      auto byte = std::to_integer<unsigned>(v[j]);
      while (byte != 0) {
        const int lead = std::countl_zero(static_cast<std::uint8_t>(byte));
        fn(8 * j + static_cast<std::size_t>(lead), k);
        byte &= ~(0x80u >> lead);
      }
    }
  }
}

// The postings of a packed batch grouped by bit position (a counting sort):
// list d is ids[offsets[d] .. offsets[d + 1]], ids ascending.
struct Lists {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> norms;
};

Lists group(std::span<const std::byte> packed, std::size_t count, std::size_t dim, std::size_t first_id) {
  const std::size_t packed_dim = dim / 8;
  Lists out;
  out.offsets.assign(dim + 1, 0);
  out.norms.assign(count, 0);
  for_each_bit(packed, packed_dim, count, [&](std::size_t d, std::size_t k) {
    ++out.offsets[d + 1];
    ++out.norms[k];
  });
  for (std::size_t d = 0; d < dim; ++d) out.offsets[d + 1] += out.offsets[d];
  out.ids.resize(out.offsets[dim]);
  std::vector<std::uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  for_each_bit(packed, packed_dim, count,
               [&](std::size_t d, std::size_t k) { out.ids[cursor[d]++] = static_cast<std::uint32_t>(first_id + k); });
  return out;
}

using Pieces = std::vector<std::span<const std::byte>>;

template <typename T>
std::span<const std::byte> bytes_of(std::span<const T> v) {
  return std::as_bytes(v);
}

struct PendingFile {
  fs::path target;
  fs::path temp;
  fs::path backup;
  bool existed = false;
  bool backed_up = false;
  bool committed = false;
};

// Puts back what the files were before a failed save. Best effort: every
// step is tried; the first failure is reported.
Result<void> restore(std::vector<PendingFile>& files) {
  Result<void> first_error;
  auto note = [&](int err) {
    if (first_error) first_error = std::unexpected(from_os_error(err));
  };
  for (auto& f : files) {
    if (!f.temp.empty() && !f.committed) ::unlink(f.temp.c_str());
    if (f.committed) {
      if (f.backed_up) {
        if (::rename(f.backup.c_str(), f.target.c_str()) != 0) note(errno);
        // When the target still is the old file, the two names are links to
        // it and the rename leaves both: the second one goes.
        ::unlink(f.backup.c_str());
        f.backed_up = false;
      } else if (!f.existed) {
        if (::unlink(f.target.c_str()) != 0 && errno != ENOENT) note(errno);
      }
    }
    if (f.backed_up) ::unlink(f.backup.c_str());
  }
  return first_error;
}

constexpr std::array<const char*, 4> kFileNames{kInvertedMetaFile, kInvertedIndptrFile, kInvertedIndicesFile,
                                                kDocNormsFile};

// Phase one: every new file is written in full beside its target. Nothing
// the index or its readers use is touched, so a failure only removes the
// temporary files.
Result<std::vector<PendingFile>> stage(const InvertedIndex& index, const std::array<Pieces, 4>& contents) {
  std::vector<PendingFile> files(4);
  for (std::size_t i = 0; i < 4; ++i) {
    files[i].target = index.folder() / kFileNames[i];
    auto temp = io::write_temp_beside(files[i].target, contents[i]);
    if (!temp) {
      (void)restore(files);
      return std::unexpected(temp.error());
    }
    files[i].temp = *temp;
  }
  return files;
}

// Phase two: the current files are kept under a second name until every new
// one is renamed into place (metadata first); on failure the old files come
// back and are mapped again.
Result<void> commit(InvertedIndex& index, std::vector<PendingFile>& files, std::size_t n_docs, std::size_t nnz) {
  auto give_up = [&](const EngineError& error) -> Result<void> {
    (void)restore(files);
    (void)reload_index(index);
    return std::unexpected(error);
  };
  for (auto& f : files) {
    f.existed = io::exists(f.target);
    if (!f.existed) continue;
    f.backup = f.target.parent_path() / fmt::format(".{}.prev", f.target.filename().string());
    ::unlink(f.backup.c_str());
    if (::link(f.target.c_str(), f.backup.c_str()) != 0) return give_up(from_os_error(errno));
    f.backed_up = true;
  }
  for (auto& f : files) {
    auto committed = io::commit_file(f.temp, f.target);
    if (!committed) {
      f.temp.clear();  // commit_file removed it
      // The rename may have been done with only the folder's flush failing:
      // the file is put back as if it had been renamed.
      f.committed = true;
      return give_up(committed.error());
    }
    f.committed = true;
  }
  for (auto& f : files) {
    if (f.backed_up) ::unlink(f.backup.c_str());
  }
  // The maps show the old files until the caller maps the new ones.
  drop_maps(index);
  Access::set_counts(index, n_docs, nnz);
  return {};
}

// Phase one of a merge: writes the index made of the `old` lists (possibly
// none) followed, list by list, by the batch's lists. The old arrays are
// streamed from their maps into the new files, never copied into memory.
struct Staged {
  std::vector<PendingFile> files;
  std::size_t n_docs = 0;
  std::size_t nnz = 0;
};

Result<Staged> stage_merged(const InvertedIndex& index, std::span<const std::uint64_t> old_offsets,
                            std::span<const std::uint32_t> old_ids, std::span<const std::uint32_t> old_norms,
                            const Lists& batch) {
  const std::size_t dim = index.dim();
  std::vector<std::uint64_t> offsets(dim + 1, 0);
  Pieces ids;
  ids.reserve(2 * dim);
  std::uint64_t total = 0;
  for (std::size_t d = 0; d < dim; ++d) {
    offsets[d] = total;
    const auto [b, e] = list_bounds(old_offsets, old_ids.size(), d);
    if (e > b) ids.push_back(bytes_of(old_ids.subspan(b, e - b)));
    const auto nb = static_cast<std::size_t>(batch.offsets[d]);
    const auto ne = static_cast<std::size_t>(batch.offsets[d + 1]);
    if (ne > nb) ids.push_back(bytes_of(std::span<const std::uint32_t>(batch.ids).subspan(nb, ne - nb)));
    total += (e - b) + (ne - nb);
  }
  offsets[dim] = total;
  Staged out;
  out.n_docs = old_norms.size() + batch.norms.size();
  out.nnz = static_cast<std::size_t>(total);
  const std::string meta = serialize_inverted_metadata({out.n_docs, total, dim});
  const std::array<Pieces, 4> contents{
      Pieces{std::as_bytes(std::span<const char>(meta))},
      Pieces{bytes_of(std::span<const std::uint64_t>(offsets))},
      std::move(ids),
      Pieces{bytes_of(old_norms), bytes_of(std::span<const std::uint32_t>(batch.norms))},
  };
  auto files = stage(index, contents);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(*files);
  return out;
}

// Renames staged files into place, keeping the old ones under a second name
// until all four are in; on failure the old files come back. The maps are
// not touched.
Result<void> commit_files(std::vector<PendingFile>& files) {
  auto give_up = [&](const EngineError& error) -> Result<void> {
    (void)restore(files);
    return std::unexpected(error);
  };
  for (auto& f : files) {
    f.existed = io::exists(f.target);
    if (!f.existed) continue;
    f.backup = f.target.parent_path() / fmt::format(".{}.prev", f.target.filename().string());
    ::unlink(f.backup.c_str());
    if (::link(f.target.c_str(), f.backup.c_str()) != 0) return give_up(from_os_error(errno));
    f.backed_up = true;
  }
  for (auto& f : files) {
    auto committed = io::commit_file(f.temp, f.target);
    if (!committed) {
      f.temp.clear();
      // As in commit: the rename may have been done.
      f.committed = true;
      return give_up(committed.error());
    }
    f.committed = true;
  }
  for (auto& f : files) {
    if (f.backed_up) ::unlink(f.backup.c_str());
  }
  return {};
}

// Mapped with every page in place: a merge maps the new files on its own
// thread, so the queries after it take no page faults on them.
Result<std::unique_ptr<io::MappedFile>> map_if_nonempty(const fs::path& path) {
  if (!io::exists(path) || io::size_or_zero(path).value_or(1) == 0) return std::unique_ptr<io::MappedFile>{};
  auto map = io::MappedFile::map(path, /*populate=*/true);
  if (!map) return std::unexpected(map.error());
  return std::make_unique<io::MappedFile>(std::move(*map));
}

void log_merge_failure(const InvertedIndex& index, const EngineError& error) {
  support::log::writef(channel::engine, "{}: inverted index merge failed, kept in memory: {}", index.folder().c_str(),
                       error.display());
}

// Starts a merge when the tail has grown past its share of the files.
void maybe_merge(InvertedIndex& index, const seams::MergeSettings& settings) {
  std::size_t tail = 0;
  std::size_t base = 0;
  {
    std::shared_lock lock(Access::tail_mutex(index));
    tail = Access::tail_norms(index).size();
    base = index.base_docs();
  }
  const std::size_t share = settings.base_divisor == 0 ? 0 : base / settings.base_divisor;
  if (tail == 0 || tail < std::max(settings.min_tail, share)) return;
  if (!settings.background) {
    if (auto merged = merge_tail(index); !merged) log_merge_failure(index, merged.error());
    return;
  }
  if (Access::merging(index).exchange(true)) return;
  std::lock_guard lock(Access::thread_mutex(index));
  auto& thread = Access::merge_thread(index);
  if (thread.joinable()) thread.join();
  thread = std::thread([&index] {
    if (auto merged = merge_tail(index); !merged) log_merge_failure(index, merged.error());
    Access::merging(index).store(false);
  });
}

Result<void> add_packed_checked(InvertedIndex& index, std::span<const std::byte> packed, std::size_t count) {
  const std::size_t dim = index.dim();
  const std::size_t packed_dim = dim / 8;
  std::size_t first = 0;
  std::size_t added_nnz = 0;
  {
    std::unique_lock lock(Access::tail_mutex(index));
    auto& lists = Access::tail_lists(index);
    auto& norms = Access::tail_norms(index);
    first = index.base_docs() + norms.size();
    if (first + count > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(EngineError::validation("Inverted index cannot hold more than 4294967295 documents"));
    }
    if (lists.empty()) lists.resize(dim);
    norms.resize(norms.size() + count, 0);
    const std::size_t norm_base = norms.size() - count;
    for_each_bit(packed, packed_dim, count, [&](std::size_t d, std::size_t k) {
      lists[d].push_back(static_cast<std::uint32_t>(first + k));
      ++norms[norm_base + k];
      ++added_nnz;
    });
    Access::tail_nnz(index) += added_nnz;
  }
  const seams::MergeSettings settings = seams::merge_settings();
  if (!settings.immediate) {
    maybe_merge(index, settings);
    build_columns_in_background(index);
    return {};
  }
  // Files that always cover every document: a batch that cannot be written
  // is taken back out of the tail and reported.
  auto merged = merge_tail(index);
  if (!merged) {
    std::unique_lock lock(Access::tail_mutex(index));
    auto& lists = Access::tail_lists(index);
    for (auto& list : lists) {
      while (!list.empty() && list.back() >= first) list.pop_back();
    }
    auto& norms = Access::tail_norms(index);
    const std::size_t keep = first > index.base_docs() ? first - index.base_docs() : 0;
    if (norms.size() > keep) norms.resize(keep);
    Access::tail_nnz(index) -= std::min(Access::tail_nnz(index), added_nnz);
    // A block built meanwhile over the documents taken back goes too.
    Access::drop_columns(index, first);
  }
  if (merged) build_columns_in_background(index);
  return merged;
}

}  // namespace

Result<void> add_vectors(InvertedIndex& index, std::span<const std::vector<float>> vectors) {
  const std::size_t n_docs = index.n_docs();
  for (std::size_t k = 0; k < vectors.size(); ++k) {
    if (vectors[k].size() != index.dim()) {
      return std::unexpected(EngineError::validation(fmt::format("{} {} has wrong dimension: expected {}, got {}",
                                                                 n_docs == 0 ? "Vector" : "New vector", k, index.dim(),
                                                                 vectors[k].size())));
    }
  }
  const std::size_t packed_dim = index.dim() / 8;
  std::vector<std::byte> packed(packed_dim * vectors.size());
  for (std::size_t k = 0; k < vectors.size(); ++k) {
    auto bits = pack_bits(vectors[k]);
    if (!bits) return std::unexpected(bits.error());
    std::memcpy(packed.data() + k * packed_dim, bits->data(), packed_dim);
  }
  return add_packed_checked(index, packed, vectors.size());
}

Result<void> add_packed_vectors(InvertedIndex& index, std::span<const std::byte> packed, std::size_t count) {
  if (packed.size() != count * (index.dim() / 8)) {
    return std::unexpected(EngineError::validation(fmt::format(
        "Packed batch has {} bytes, expected {} vectors of {} bytes", packed.size(), count, index.dim() / 8)));
  }
  return add_packed_checked(index, packed, count);
}

namespace {
void drop_merged(InvertedIndex& index, const Lists& batch, std::size_t taken);
}  // namespace

Result<void> merge_tail(InvertedIndex& index) {
  std::lock_guard merge(Access::merge_mutex(index));
  const std::size_t dim = index.dim();
  Lists batch;
  std::size_t taken = 0;
  std::size_t base = 0;
  {
    // The tail as it is now; documents added during the merge stay in it.
    std::shared_lock lock(Access::tail_mutex(index));
    const auto& lists = Access::tail_lists(index);
    const auto& norms = Access::tail_norms(index);
    taken = norms.size();
    if (taken == 0) return {};
    base = index.base_docs();
    const auto end_id = static_cast<std::uint32_t>(base + taken);
    batch.offsets.assign(dim + 1, 0);
    for (std::size_t d = 0; d < dim && d < lists.size(); ++d) {
      for (const std::uint32_t id : lists[d]) {
        if (id >= end_id) break;
        batch.ids.push_back(id);
      }
      batch.offsets[d + 1] = batch.ids.size();
    }
    for (std::size_t d = lists.size(); d < dim; ++d) batch.offsets[d + 1] = batch.ids.size();
    batch.norms.assign(norms.begin(), norms.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  Result<Staged> staged;
  {
    std::shared_lock lo(Access::offsets(index).mutex);
    std::shared_lock li(Access::indices(index).mutex);
    std::shared_lock ln(Access::norms(index).mutex);
    if (base == 0) {
      staged = stage_merged(index, {}, {}, {}, batch);
    } else {
      staged = stage_merged(index, elements<std::uint64_t>(Access::offsets(index).map),
                            elements<std::uint32_t>(Access::indices(index).map),
                            elements<std::uint32_t>(Access::norms(index).map), batch);
    }
  }
  if (!staged) return std::unexpected(staged.error());
  if (auto committed = commit_files(staged->files); !committed) return committed;
  auto offsets = map_if_nonempty(index.folder() / kInvertedIndptrFile);
  auto ids = offsets ? map_if_nonempty(index.folder() / kInvertedIndicesFile) : decltype(offsets){};
  auto norms = ids ? map_if_nonempty(index.folder() / kDocNormsFile) : decltype(offsets){};
  if (!offsets || !ids || !norms) {
    // The files on disk are whole and cover the merged documents; only the
    // maps failed. Readers fall back to the files at the next reload.
    const EngineError error = !offsets ? offsets.error() : !ids ? ids.error() : norms.error();
    (void)reload_index(index);
    std::unique_lock tail(Access::tail_mutex(index));
    drop_merged(index, batch, taken);
    return std::unexpected(error);
  }
  std::unique_lock lo(Access::offsets(index).mutex);
  std::unique_lock li(Access::indices(index).mutex);
  std::unique_lock ln(Access::norms(index).mutex);
  std::unique_lock tail(Access::tail_mutex(index));
  Access::offsets(index).map = std::move(*offsets);
  Access::indices(index).map = std::move(*ids);
  Access::norms(index).map = std::move(*norms);
  Access::set_counts(index, staged->n_docs, staged->nnz);
  drop_merged(index, batch, taken);
  return {};
}

namespace {

// Drops from the tail the postings now held by the files; the caller holds
// the tail lock for writing.
void drop_merged(InvertedIndex& index, const Lists& batch, std::size_t taken) {
  auto& lists = Access::tail_lists(index);
  for (std::size_t d = 0; d < lists.size(); ++d) {
    const auto merged = static_cast<std::ptrdiff_t>(batch.offsets[d + 1] - batch.offsets[d]);
    lists[d].erase(lists[d].begin(), lists[d].begin() + merged);
  }
  auto& tail_norms = Access::tail_norms(index);
  tail_norms.erase(tail_norms.begin(), tail_norms.begin() + static_cast<std::ptrdiff_t>(taken));
  Access::tail_nnz(index) -= batch.ids.size();
  if (tail_norms.empty()) lists.clear();
}

}  // namespace

void wait_for_merge(InvertedIndex& index) {
  std::lock_guard lock(Access::thread_mutex(index));
  auto& thread = Access::merge_thread(index);
  if (thread.joinable()) thread.join();
}

Result<void> rebuild_index(InvertedIndex& index, std::span<const std::byte> packed, std::size_t count) {
  if (packed.size() < count * (index.dim() / 8) || count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(EngineError::validation("Packed vectors do not cover the documents to index"));
  }
  std::lock_guard merge(Access::merge_mutex(index));
  Access::clear_tail(index);
  auto staged = stage_merged(index, {}, {}, {}, group(packed, count, index.dim(), 0));
  if (!staged) return std::unexpected(staged.error());
  if (auto committed = commit(index, staged->files, staged->n_docs, staged->nnz); !committed) return committed;
  return reload_index(index);
}

Result<void> save_index(InvertedIndex& index, const std::vector<std::uint64_t>& offsets,
                        const std::vector<std::uint32_t>& indices, const std::vector<std::uint32_t>& norms) {
  std::lock_guard merge(Access::merge_mutex(index));
  Access::clear_tail(index);
  const std::string meta = serialize_inverted_metadata({norms.size(), indices.size(), index.dim()});
  const std::array<Pieces, 4> contents{Pieces{std::as_bytes(std::span<const char>(meta))},
                                       Pieces{io::as_bytes_of(offsets)}, Pieces{io::as_bytes_of(indices)},
                                       Pieces{io::as_bytes_of(norms)}};
  auto files = stage(index, contents);
  if (!files) return std::unexpected(files.error());
  return commit(index, *files, norms.size(), indices.size());
}

Result<void> reload_index(InvertedIndex& index) {
  drop_maps(index);
  if (!io::exists(index.folder() / kInvertedMetaFile)) return {};
  return load_metadata(index);
}

Result<void> load_metadata(InvertedIndex& index) {
  const fs::path path = index.folder() / kInvertedMetaFile;
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(from_os_error(errno));
  std::string text;
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_os_error(errno));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  auto meta = parse_inverted_metadata(text);
  if (!meta) return std::unexpected(meta.error());
  Access::set_counts(index, static_cast<std::size_t>(meta->n_docs), static_cast<std::size_t>(meta->nnz));
  auto mapped = map_files(index);
  if (mapped) build_columns_in_background(index);
  return mapped;
}

Result<void> map_files(InvertedIndex& index) {
  const std::array<std::pair<const char*, InvertedIndex::MapSlot*>, 3> parts{
      std::pair{kInvertedIndptrFile, &Access::offsets(index)}, std::pair{kInvertedIndicesFile, &Access::indices(index)},
      std::pair{kDocNormsFile, &Access::norms(index)}};
  for (const auto& [name, slot] : parts) {
    const fs::path path = index.folder() / name;
    if (!io::exists(path)) continue;
    std::unique_ptr<io::MappedFile> mapped;
    if (io::size_or_zero(path).value_or(1) != 0) {
      // Lazy: at open the files may be large and not all read soon.
      auto map = io::MappedFile::map(path);
      if (!map) return std::unexpected(map.error());
      mapped = std::make_unique<io::MappedFile>(std::move(*map));
    }
    // An empty array file cannot be mapped and reads as an empty array.
    // Every swap drops the columns again: a block built in the background
    // between two swaps read one file new and another old (or not mapped
    // yet), and one built across a swap sees the generation turned.
    std::unique_lock lock(slot->mutex);
    Access::drop_columns(index);
    slot->map = std::move(mapped);
  }
  return {};
}

// ---- queries ----------------------------------------------------------------

namespace {

// Maps bytes [begin, end) of a mapped file into the page tables, reading
// from the file what the page cache lacks, by reading a byte of every page.
// Not with MADV_POPULATE_READ: the advice holds the process's memory-map
// lock for its whole range, and the read-ahead runs at the lowest priority,
// so when it is preempted inside the call every allocation or release of a
// large buffer in the process (a query's score arrays) waits until the
// processors are free again (on a busy machine for seconds). A page fault
// holds only the lock of this one mapping, and maps its neighbours with it.
void populate(std::span<const std::byte> bytes, std::size_t begin, std::size_t end, std::size_t page) {
  unsigned char sum = 0;
  // Maps start at a page, so each page's first byte is inside the map.
  for (std::size_t i = begin - begin % page; i < end; i += page) sum ^= std::to_integer<unsigned char>(bytes[i]);
  // Kept, so the reads are not dropped.
  asm volatile("" : : "r"(sum));
}

}  // namespace

std::size_t read_ahead(InvertedIndex& index) {
  Access::reading_ahead(index).store(true);
  struct Done {
    InvertedIndex& index;
    ~Done() { Access::reading_ahead(index).store(false); }
  } done{index};
  // A stretch per hold of the locks, so a merge that swaps the maps never
  // waits long behind the read-ahead, even when it is preempted meanwhile.
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  // While queries walk the postings their reads go first; a stretch waits
  // for them at most this long, so the read-ahead still ends under a steady
  // stream of queries.
  constexpr auto kMostYield = std::chrono::milliseconds(100);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t touched = 0;
  // What every query reads first: the offsets and the documents' norms.
  for (const InvertedIndex::MapSlot* slot : {&Access::offsets(index), &Access::norms(index)}) {
    std::shared_lock lock(slot->mutex);
    if (!slot->map) continue;
    const auto bytes = slot->map->bytes();
    populate(bytes, 0, bytes.size(), page);
    touched += bytes.size();
  }
  // Then the lists, longest first: the bits most queries hold.
  std::vector<std::pair<std::size_t, std::size_t>> lists;
  {
    std::shared_lock lo(Access::offsets(index).mutex);
    std::shared_lock li(Access::indices(index).mutex);
    const auto offsets = elements<std::uint64_t>(Access::offsets(index).map);
    const std::size_t ids = elements<std::uint32_t>(Access::indices(index).map).size();
    for (std::size_t d = 0; d + 1 < offsets.size(); ++d) {
      const auto [b, e] = list_bounds(offsets, ids, d);
      if (e > b) lists.emplace_back(b * sizeof(std::uint32_t), e * sizeof(std::uint32_t));
    }
  }
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& x, const auto& y) { return x.second - x.first > y.second - y.first; });
  const InvertedIndex::MapSlot& slot = Access::indices(index);
  for (auto [begin, end] : lists) {
    for (std::size_t at = begin; at < end; at += kStretch) {
      const auto yield_until = std::chrono::steady_clock::now() + kMostYield;
      while (Access::walking(index).load() != 0 && std::chrono::steady_clock::now() < yield_until) {
        seams::sleep_for(std::chrono::milliseconds(1));
      }
      std::shared_lock lock(slot.mutex);
      if (!slot.map) return touched;
      const auto bytes = slot.map->bytes();
      // A merge may have swapped the map meanwhile: its lists lie elsewhere
      // now, but the read stays inside it.
      const std::size_t stop = std::min({end, at + kStretch, bytes.size()});
      if (at >= stop) break;
      populate(bytes, at, stop, page);
      touched += stop - at;
    }
  }
  return touched;
}

std::vector<std::uint32_t> postings(const InvertedIndex& index, std::size_t position) {
  std::shared_lock lo(Access::offsets(index).mutex);
  std::shared_lock li(Access::indices(index).mutex);
  const auto& offsets_map = Access::offsets(index).map;
  const auto& indices_map = Access::indices(index).map;
  std::vector<std::uint32_t> out;
  if (offsets_map && indices_map) {
    const auto offsets = elements<std::uint64_t>(offsets_map);
    const auto ids = elements<std::uint32_t>(indices_map);
    const auto [b, e] = list_bounds(offsets, ids.size(), position);
    out.assign(ids.begin() + static_cast<std::ptrdiff_t>(b), ids.begin() + static_cast<std::ptrdiff_t>(e));
  }
  std::shared_lock tail(Access::tail_mutex(index));
  const auto& lists = Access::tail_lists(index);
  if (position < lists.size()) out.insert(out.end(), lists[position].begin(), lists[position].end());
  return out;
}

namespace {

// Bytes of counters per counting block: 32 KiB stays in the core's first
// level cache while the lists' stretches for the block stream past (16,384
// documents with 16-bit counters, 8,192 with 32-bit ones).
constexpr std::size_t kCountBlockBytes = std::size_t{1} << 15;

// The threads a parallel loop started here may use: the arena's, less where
// a global limit holds fewer.
std::size_t usable_threads() {
  const auto arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::max<std::size_t>(
      1, std::min(arena, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
}

}  // namespace

namespace {

std::vector<std::size_t> set_bits(std::span<const float> query) {
  std::vector<std::size_t> bits;
  for (std::size_t d = 0; d < query.size(); ++d) {
    if (query[d] > 0.5f) bits.push_back(d);
  }
  return bits;
}

// The first place in an ascending list of documents below about n whose
// document is `first` or above. The search starts where evenly spread
// documents would put it and widens by doubling steps: a binary search over
// a long list reads a cache line far apart at each step, and with a few
// hundred lists and a range of documents per thread those reads cost as
// much as the counting.
std::span<const std::uint32_t>::iterator place_of(std::span<const std::uint32_t> list, std::size_t first,
                                                  std::size_t n) {
  const std::size_t size = list.size();
  if (size == 0 || first == 0) return list.begin();
  const auto below = [first](std::uint32_t id) { return id < first; };
  const double share = n == 0 ? 1.0 : static_cast<double>(first) / static_cast<double>(n);
  const std::size_t guess = std::min(static_cast<std::size_t>(static_cast<double>(size) * share), size - 1);
  std::size_t low = 0;      // every place before `low` is below `first`
  std::size_t high = size;  // the place at `high`, if any, is not
  if (below(list[guess])) {
    low = guess + 1;
    for (std::size_t step = 1; low + step - 1 < size; step *= 2) {
      if (!below(list[low + step - 1])) {
        high = low + step - 1;
        break;
      }
      low += step;
    }
  } else {
    high = guess;
    for (std::size_t step = 1; step <= high; step *= 2) {
      if (below(list[high - step])) {
        low = high - step + 1;
        break;
      }
      high -= step;
    }
  }
  return std::partition_point(list.begin() + static_cast<std::ptrdiff_t>(low),
                              list.begin() + static_cast<std::ptrdiff_t>(std::max(low, high)), below);
}

using List = std::span<const std::uint32_t>;

// The postings as a query sees them: the files' lists and the tail, under
// the read locks for as long as the view lives (the order, files then tail,
// is the merge's). While it is held the columns stay those of these files.
class PostingsView {
 public:
  explicit PostingsView(const InvertedIndex& index)
      : offsets_lock_(Access::offsets(index).mutex),
        indices_lock_(Access::indices(index).mutex),
        tail_lock_(Access::tail_mutex(index)),
        tail_lists_(Access::tail_lists(index)),
        n_docs_(index.base_docs() + Access::tail_norms(index).size()) {
    const auto& offsets_map = Access::offsets(index).map;
    const auto& indices_map = Access::indices(index).map;
    if (offsets_map && indices_map) {
      offsets_ = elements<std::uint64_t>(offsets_map);
      ids_ = elements<std::uint32_t>(indices_map);
    }
  }

  std::size_t n_docs() const noexcept { return n_docs_; }

  // Calls fn(list) for the list of bit d in the files and in the tail, each
  // ascending by document and non-empty.
  template <typename Fn>
  void lists_of(std::size_t d, Fn&& fn) const {
    const auto [b, e] = list_bounds(offsets_, ids_.size(), d);
    if (e > b) fn(ids_.subspan(b, e - b));
    if (d < tail_lists_.size() && !tail_lists_[d].empty()) fn(List(tail_lists_[d]));
  }

  // Asks for the pages of the files' lists of the bits, all at once and
  // without waiting for them.
  void prefetch(const std::vector<std::size_t>& bits) const {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The ids start the map, on a page.
    auto* const start = reinterpret_cast<std::byte*>(const_cast<std::uint32_t*>(ids_.data()));
    for (const std::size_t d : bits) {
      const auto [b, e] = list_bounds(offsets_, ids_.size(), d);
      if (e <= b) continue;
      const std::size_t begin = b * sizeof(std::uint32_t);
      const std::size_t first = begin - begin % page;
      // Advice only: where it fails, the walk faults the pages in.
      (void)::madvise(start + first, e * sizeof(std::uint32_t) - first, MADV_WILLNEED);
    }
  }

  // Every list of the bits, files first.
  std::vector<List> gather(const std::vector<std::size_t>& bits) const {
    std::vector<List> lists;
    lists.reserve(2 * bits.size());
    for (const std::size_t d : bits) {
      const auto [b, e] = list_bounds(offsets_, ids_.size(), d);
      if (e > b) lists.push_back(ids_.subspan(b, e - b));
    }
    for (const std::size_t d : bits) {
      if (d < tail_lists_.size() && !tail_lists_[d].empty()) lists.emplace_back(tail_lists_[d]);
    }
    return lists;
  }

 private:
  std::shared_lock<std::shared_mutex> offsets_lock_;
  std::shared_lock<std::shared_mutex> indices_lock_;
  std::shared_lock<std::shared_mutex> tail_lock_;
  const std::vector<std::vector<std::uint32_t>>& tail_lists_;
  std::size_t n_docs_;
  std::span<const std::uint64_t> offsets_;
  std::span<const std::uint32_t> ids_;
};

// The ready blocks of columns, taken while a PostingsView is held.
struct ReadyColumns {
  std::vector<std::shared_ptr<const columns::Block>> blocks;
  std::size_t docs = 0;  // per block
};

ReadyColumns ready_columns(const InvertedIndex& index) {
  std::shared_lock lock(Access::columns_mutex(index));
  return {Access::columns(index), Access::column_block_docs(index)};
}

// Counts, for each document from `from` to n, the lists of `plus` that hold
// it less the lists of `minus` that hold it, on top of `base` (empty: from
// zero). Threads take document ranges: a range's counters stay in the core's
// cache while every list's stretch for the range streams past. Counts are
// whole numbers far below 2^24, so the floats are exactly those of adding and
// taking 1.0 per posting.
template <class Counter>
void count_by_range(const std::vector<List>& plus, const std::vector<List>& minus, std::size_t from,
                    std::span<const float> base, std::vector<float>& scores) {
  const std::size_t n = scores.size();
  if (from >= n) return;
  constexpr std::size_t kBlock = kCountBlockBytes / sizeof(Counter);
  const std::size_t blocks = (n - from + kBlock - 1) / kBlock;
  // Each thread takes a run of consecutive blocks: a run starts with a search
  // of every list for its first document, so one thread alone takes them all,
  // and several take two runs each, enough for a thread that finishes early
  // to take over from one held up.
  const std::size_t threads = usable_threads();
  const std::size_t runs = threads == 1 ? 1 : std::min(blocks, 2 * threads);
  auto count_run = [&](std::size_t run) {
    const std::size_t first_block = blocks * run / runs;
    const std::size_t end_block = blocks * (run + 1) / runs;
    std::vector<Counter> counts(kBlock);
    // Each list's place: found by a search for the run's first document,
    // then carried from block to block, where the last block's stretch
    // ended.
    auto places = [first = from + first_block * kBlock, n](const std::vector<List>& lists) {
      std::vector<List::iterator> at;
      at.reserve(lists.size());
      for (const List list : lists) at.push_back(place_of(list, first, n));
      return at;
    };
    std::vector<List::iterator> plus_at = places(plus);
    std::vector<List::iterator> minus_at = places(minus);
    for (std::size_t block = first_block; block != end_block; ++block) {
      const std::size_t first = from + block * kBlock;
      const std::size_t last = std::min(n, first + kBlock);
      std::fill(counts.begin(), counts.end(), Counter{0});
      // A list is ascending: when the fourth document ahead is still in the
      // block, so are the three before it, and one test serves four steps.
      for (std::size_t l = 0; l < plus.size(); ++l) {
        auto it = plus_at[l];
        const auto end = plus[l].end();
        for (; end - it >= 4 && it[3] < last; it += 4) {
          ++counts[it[0] - first];
          ++counts[it[1] - first];
          ++counts[it[2] - first];
          ++counts[it[3] - first];
        }
        for (; it != end && *it < last; ++it) ++counts[*it - first];
        plus_at[l] = it;
      }
      for (std::size_t l = 0; l < minus.size(); ++l) {
        auto it = minus_at[l];
        const auto end = minus[l].end();
        for (; end - it >= 4 && it[3] < last; it += 4) {
          --counts[it[0] - first];
          --counts[it[1] - first];
          --counts[it[2] - first];
          --counts[it[3] - first];
        }
        for (; it != end && *it < last; ++it) --counts[*it - first];
        minus_at[l] = it;
      }
      if (base.empty()) {
        for (std::size_t t = first; t < last; ++t) scores[t] = static_cast<float>(counts[t - first]);
      } else {
        for (std::size_t t = first; t < last; ++t) scores[t] = base[t] + static_cast<float>(counts[t - first]);
      }
    }
  };
  if (runs == 1) {
    count_run(0);
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, runs, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t run = r.begin(); run != r.end(); ++run) count_run(run);
      },
      tbb::simple_partitioner{});
}

// Counts, for each document of the first `blocks` ready blocks, the columns
// of `plus` that hold it less the columns of `minus` that hold it, on top of
// `base` (empty: from zero). Threads take a stretch of a block each (16,384
// documents, a 2 KiB stretch of each column).
void count_columns(const ReadyColumns& ready, const std::vector<std::size_t>& plus,
                   const std::vector<std::size_t>& minus, std::span<const float> base, std::size_t blocks,
                   std::vector<float>& scores) {
  constexpr std::size_t kStretchWords = 256;
  const std::size_t words = ready.docs / 64;
  const std::size_t stretches = (words + kStretchWords - 1) / kStretchWords;
  struct Scratch {
    std::vector<const std::uint64_t*> columns;
    std::vector<float> taken;
  };
  auto count_stretch = [&](std::size_t task, Scratch& scratch) {
    const std::size_t block = task / stretches;
    const std::size_t first_word = (task % stretches) * kStretchWords;
    const std::size_t stretch_words = std::min(kStretchWords, words - first_word);
    const std::size_t first = block * ready.docs + first_word * 64;
    const std::size_t docs = stretch_words * 64;
    const columns::Block& b = *ready.blocks[block];
    scratch.columns.clear();
    for (const std::size_t d : plus) scratch.columns.push_back(b.column(d));
    float* out = scores.data() + first;
    columns::count(scratch.columns, first_word, stretch_words, out);
    if (!minus.empty()) {
      scratch.columns.clear();
      for (const std::size_t d : minus) scratch.columns.push_back(b.column(d));
      scratch.taken.resize(docs);
      columns::count(scratch.columns, first_word, stretch_words, scratch.taken.data());
      for (std::size_t t = 0; t < docs; ++t) out[t] -= scratch.taken[t];
    }
    if (!base.empty()) {
      for (std::size_t t = 0; t < docs; ++t) out[t] += base[first + t];
    }
  };
  const std::size_t tasks = blocks * stretches;
  if (usable_threads() == 1) {
    Scratch scratch;
    for (std::size_t task = 0; task < tasks; ++task) count_stretch(task, scratch);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tasks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch scratch;
    for (std::size_t task = r.begin(); task != r.end(); ++task) count_stretch(task, scratch);
  });
}

// The ready blocks wholly below n.
std::size_t blocks_below(const ReadyColumns& ready, std::size_t n) {
  return ready.docs == 0 ? 0 : std::min(ready.blocks.size(), n / ready.docs);
}

}  // namespace

namespace {

// The lengths of the lists of `bits`, files and tail together: the postings
// counting them walks.
std::size_t postings_of(const InvertedIndex& index, const std::vector<std::size_t>& bits) {
  std::size_t total = 0;
  const PostingsView view(index);
  for (const std::size_t d : bits) view.lists_of(d, [&](List list) { total += list.size(); });
  return total;
}

// One block of columns built from the postings, or none when the documents
// are not all there (a batch taken back) or the index is going away. The
// read locks are taken for a stretch of bit positions at a time, so a merge
// waits little behind the building.
std::shared_ptr<const columns::Block> build_block(const InvertedIndex& index, std::size_t block, std::size_t docs) {
  constexpr std::size_t kPositions = 256;
  const std::size_t first = block * docs;
  const std::size_t stop = first + docs;
  auto out = std::make_shared<columns::Block>(index.dim(), docs);
  for (std::size_t d0 = 0; d0 < index.dim(); d0 += kPositions) {
    if (Access::stopping(index)) return nullptr;
    const PostingsView view(index);
    const std::size_t n = view.n_docs();
    if (n < stop) return nullptr;
    for (std::size_t d = d0; d < std::min(index.dim(), d0 + kPositions); ++d) {
      view.lists_of(d, [&](List list) {
        for (auto it = place_of(list, first, n); it != list.end() && *it < stop; ++it) out->set(d, *it - first);
      });
    }
  }
  return out;
}

bool columns_missing(const InvertedIndex& index) {
  std::size_t wanted = 0;
  {
    std::shared_lock lock(Access::columns_mutex(index));
    wanted = (Access::columns(index).size() + 1) * Access::column_block_docs(index);
  }
  return index.n_docs() >= wanted;
}

// Builds the missing blocks; false when memory for one could not be had.
bool build_missing(InvertedIndex& index) {
  while (!Access::stopping(index)) {
    std::uint64_t generation = 0;
    std::size_t block = 0;
    std::size_t docs = 0;
    {
      std::shared_lock lock(Access::columns_mutex(index));
      generation = Access::columns_generation(index);
      block = Access::columns(index).size();
      docs = Access::column_block_docs(index);
    }
    if (index.n_docs() < (block + 1) * docs) return true;
    std::shared_ptr<const columns::Block> built;
    try {
      built = build_block(index, block, docs);
    } catch (const std::bad_alloc&) {
      support::log::writef(channel::engine, "{}: no memory for a block of columns; queries walk the postings",
                           index.folder().c_str());
      return false;
    }
    if (!built) continue;
    std::unique_lock lock(Access::columns_mutex(index));
    // Put in only when nothing changed the documents' bits meanwhile.
    if (Access::columns_generation(index) == generation && Access::columns(index).size() == block) {
      Access::columns(index).push_back(std::move(built));
    }
  }
  return true;
}

}  // namespace

Result<void> set_column_block(InvertedIndex& index, std::size_t docs) {
  if (docs < columns::kDocsPerWord || docs % columns::kDocsPerWord != 0) {
    return std::unexpected(EngineError::validation(
        fmt::format("A block of columns holds a multiple of {} documents, not {}", columns::kDocsPerWord, docs)));
  }
  {
    std::unique_lock lock(Access::columns_mutex(index));
    Access::columns(index).clear();
    Access::column_block_docs(index) = docs;
    ++Access::columns_generation(index);
  }
  build_columns_in_background(index);
  return {};
}

std::size_t build_columns(InvertedIndex& index) {
  (void)build_missing(index);
  return column_docs(index);
}

void build_columns_in_background(InvertedIndex& index) {
  if (!columns_missing(index)) return;
  if (Access::building_columns(index).exchange(true)) return;
  std::lock_guard lock(Access::columns_thread_mutex(index));
  // Checked under the thread's lock, which the index's destructor takes
  // after it set the flag.
  if (Access::stopping(index)) {
    Access::building_columns(index).store(false);
    return;
  }
  auto& thread = Access::columns_thread(index);
  if (thread.joinable()) thread.join();
  thread = std::thread([&index] {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t before = column_docs(index);
    // A block that fills while the last one is put in is taken on here.
    bool built = true;
    do {
      built = build_missing(index);
      Access::building_columns(index).store(false);
    } while (built && !Access::stopping(index) && columns_missing(index) &&
             !Access::building_columns(index).exchange(true));
    const std::size_t after = column_docs(index);
    if (after > before) {
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
      support::log::writef(channel::engine, "{}: columns of documents {} to {} built in {:.0f} ms ({:.1f} MB in all)",
                           index.folder().c_str(), before, after, took.count(),
                           static_cast<double>(column_bytes(index)) / 1048576.0);
    }
  });
}

void wait_for_columns(InvertedIndex& index) {
  std::lock_guard lock(Access::columns_thread_mutex(index));
  auto& thread = Access::columns_thread(index);
  if (thread.joinable()) thread.join();
}

std::size_t column_docs(const InvertedIndex& index) {
  std::shared_lock lock(Access::columns_mutex(index));
  return Access::columns(index).size() * Access::column_block_docs(index);
}

std::size_t column_bytes(const InvertedIndex& index) {
  std::shared_lock lock(Access::columns_mutex(index));
  std::size_t total = 0;
  for (const auto& block : Access::columns(index)) total += block->bytes();
  return total;
}

CountingCost counting_cost(const InvertedIndex& index, std::span<const float> query) {
  const std::vector<std::size_t> bits = set_bits(query);
  const PostingsView view(index);
  const ReadyColumns ready = ready_columns(index);
  const std::size_t n = view.n_docs();
  const std::size_t from = blocks_below(ready, n) * ready.docs;
  CountingCost cost;
  for (const std::size_t d : bits) {
    view.lists_of(d,
                  [&](List list) { cost.postings += static_cast<std::size_t>(list.end() - place_of(list, from, n)); });
  }
  cost.column_bytes = bits.size() * (from / 8);
  return cost;
}

std::size_t query_postings(const InvertedIndex& index, std::span<const float> query) {
  return postings_of(index, set_bits(query));
}

namespace {

// A query about to walk the mapped postings while the read-ahead runs (the
// first queries after a start, the files perhaps not in memory yet): it asks
// for its lists' pages at once, so the disk reads them side by side instead
// of a page fault at a time, and the read-ahead waits until it is done.
class WalkingPostings {
 public:
  WalkingPostings(const InvertedIndex& index, const PostingsView& view,
                  std::initializer_list<const std::vector<std::size_t>*> bits)
      : index_(index), counted_(Access::reading_ahead(index)) {
    if (!counted_) return;
    ++Access::walking(index_);
    for (const auto* b : bits) view.prefetch(*b);
  }
  WalkingPostings(const WalkingPostings&) = delete;
  WalkingPostings& operator=(const WalkingPostings&) = delete;
  ~WalkingPostings() {
    if (counted_) --Access::walking(index_);
  }

 private:
  const InvertedIndex& index_;
  bool counted_;
};

}  // namespace

std::vector<float> intersect_query(const InvertedIndex& index, std::span<const float> query, std::size_t n) {
  std::vector<float> scores(n, 0.0f);
  if (n == 0 || index.n_docs() == 0) return scores;
  const std::vector<std::size_t> bits = set_bits(query);
  if (bits.empty()) return scores;
  const PostingsView view(index);
  const ReadyColumns ready = ready_columns(index);
  const std::size_t blocks = blocks_below(ready, n);
  if (blocks > 0) count_columns(ready, bits, {}, {}, blocks, scores);
  const std::size_t from = blocks * ready.docs;
  if (from >= n) return scores;
  const WalkingPostings walking(index, view, {&bits});
  // 16-bit counters take a range of 16,384 documents in 32 KiB; beyond their
  // reach (more set bits than they count) wider ones serve.
  const std::vector<List> lists = view.gather(bits);
  if (bits.size() > std::numeric_limits<std::uint16_t>::max()) {
    count_by_range<std::uint32_t>(lists, {}, from, {}, scores);
  } else {
    count_by_range<std::uint16_t>(lists, {}, from, {}, scores);
  }
  return scores;
}

std::optional<std::vector<float>> recount_query(const InvertedIndex& index, std::span<const float> base_query,
                                                std::span<const float> base_counts, std::span<const float> query,
                                                std::size_t most_postings) {
  const std::size_t n = base_counts.size();
  if (n == 0 || index.n_docs() == 0) return std::vector<float>(n, 0.0f);
  const std::vector<std::size_t> from = set_bits(base_query);
  const std::vector<std::size_t> to = set_bits(query);
  std::vector<std::size_t> added;
  std::vector<std::size_t> removed;
  std::set_difference(to.begin(), to.end(), from.begin(), from.end(), std::back_inserter(added));
  std::set_difference(from.begin(), from.end(), to.begin(), to.end(), std::back_inserter(removed));
  // Worth it only when the lists of the bits that differ hold fewer postings
  // than the new query's own lists (with skewed bit popularity a few shared
  // common bits outweigh many rare ones that differ) and than the caller's
  // other way of counting.
  std::vector<std::size_t> differing = added;
  differing.insert(differing.end(), removed.begin(), removed.end());
  const std::size_t walked = postings_of(index, differing);
  if (walked >= std::min(most_postings, postings_of(index, to))) return std::nullopt;
  // A range's net count lies between -removed and +added: 16-bit counters
  // hold it when both are within their reach, and take twice the documents
  // per range of cache.
  constexpr auto narrow = static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max());
  constexpr auto wide = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (added.size() > wide || removed.size() > wide) return std::nullopt;
  std::vector<float> scores(n, 0.0f);
  const PostingsView view(index);
  // The ready blocks read a column per bit: those of the bits that differ,
  // or those of the new query afresh where they are fewer.
  const ReadyColumns ready = ready_columns(index);
  const std::size_t blocks = blocks_below(ready, n);
  if (blocks > 0) {
    if (added.size() + removed.size() < to.size()) {
      count_columns(ready, added, removed, base_counts, blocks, scores);
    } else {
      count_columns(ready, to, {}, {}, blocks, scores);
    }
  }
  const std::size_t first = blocks * ready.docs;
  if (first >= n) return scores;
  const WalkingPostings walking(index, view, {&added, &removed});
  const std::vector<List> plus = view.gather(added);
  const std::vector<List> minus = view.gather(removed);
  if (added.size() <= narrow && removed.size() <= narrow) {
    count_by_range<std::int16_t>(plus, minus, first, base_counts, scores);
  } else {
    count_by_range<std::int32_t>(plus, minus, first, base_counts, scores);
  }
  return scores;
}

std::vector<float> intersect_query(const InvertedIndex& index, std::span<const float> query) {
  return intersect_query(index, query, index.n_docs());
}

bool is_consistent(const InvertedIndex& index, std::size_t expected_docs) {
  if (index.n_docs() != expected_docs) return false;
  // The files must agree with themselves; the tail is built in memory.
  const std::size_t n_docs = index.base_docs();
  const std::size_t nnz = index.base_nnz();
  if (n_docs == 0) return true;  // the next batch starts the arrays afresh
  std::shared_lock lo(Access::offsets(index).mutex);
  std::shared_lock li(Access::indices(index).mutex);
  std::shared_lock ln(Access::norms(index).mutex);
  const auto offsets = elements<std::uint64_t>(Access::offsets(index).map);
  const auto ids = elements<std::uint32_t>(Access::indices(index).map);
  const auto norms = elements<std::uint32_t>(Access::norms(index).map);
  if (offsets.size() != index.dim() + 1 || ids.size() != nnz || norms.size() != n_docs) return false;
  if (offsets.front() != 0 || offsets.back() != nnz) return false;
  for (std::size_t d = 0; d < index.dim(); ++d) {
    if (offsets[d] > offsets[d + 1]) return false;
  }
  return true;
}

Result<void> clear_index(InvertedIndex& index) {
  std::lock_guard merge(Access::merge_mutex(index));
  Access::clear_tail(index);
  drop_maps(index);
  Access::set_counts(index, 0, 0);
  for (const char* name :
       {kInvertedIndptrFile, kInvertedIndicesFile, kDocNormsFile, kInvertedMetaFile, "inverted_index.npz"}) {
    if (auto removed = io::remove_if_exists(index.folder() / name); !removed) return removed;
  }
  return {};
}

}  // namespace tessel
