#include "tessel/vector_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "binary_ops/popcount.hpp"
#include "io/files.hpp"

namespace tessel {

namespace fs = std::filesystem;

VectorStore::VectorStore(fs::path path, std::string mode, std::size_t dim)
    : path_(std::move(path)), mode_(std::move(mode)), dim_(dim), packed_dim_(dim / 8) {}

VectorStore::~VectorStore() = default;

std::size_t VectorStore::count() const {
  std::shared_lock lock(count_mutex_);
  return count_;
}

bool VectorStore::has_map() const {
  std::shared_lock lock(map_mutex_);
  return map_ != nullptr;
}

void VectorStore::drop_map() {
  std::unique_lock lock(map_mutex_);
  map_.reset();
}

void VectorStore::add_count(std::size_t n) {
  std::unique_lock lock(count_mutex_);
  count_ += n;
}

void VectorStore::set_count(std::size_t n) {
  std::unique_lock lock(count_mutex_);
  count_ = n;
}

Result<std::vector<std::byte>> pack_bits(std::span<const float> values) {
  if (values.size() % 8 != 0) return std::unexpected(errors::InvalidDimension{values.size()});
  std::vector<std::byte> out(values.size() / 8, std::byte{0});
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NaN compares false, so it packs to 0 like 0.5 does.
    if (values[i] > 0.5f) out[i / 8] |= std::byte{static_cast<unsigned char>(0x80u >> (i % 8))};
  }
  return out;
}

Result<std::shared_ptr<VectorStore>> open_vector_file(const fs::path& path, std::size_t dim, const std::string& mode) {
  if (dim % 8 != 0) return std::unexpected(errors::InvalidDimension{dim});
  // A store of zero-byte vectors could never count them.
  if (dim == 0) return std::unexpected(EngineError::validation("Dimension must be greater than 0"));
  auto store = std::make_shared<VectorStore>(path, mode, dim);
  if (io::exists(path)) {
    auto length = io::size_or_zero(path);
    if (!length) return std::unexpected(length.error());
    if (*length % store->packed_dim_ != 0) {
      return std::unexpected(errors::InvalidFileSize{static_cast<std::size_t>(*length), store->packed_dim_});
    }
    store->count_ = static_cast<std::size_t>(*length / store->packed_dim_);
    if (*length == 0) return store;
    auto map = io::MappedFile::map(path);
    if (!map) return std::unexpected(map.error());
    store->map_ = std::make_unique<io::MappedFile>(std::move(*map));
    return store;
  }
  // Created private: the file holds the user's indexed content.
  io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, io::kFileMode));
  if (!fd) return std::unexpected(from_os_error(errno));
  if (auto closed = fd.close(); !closed) return std::unexpected(closed.error());
  return store;
}

Result<void> remap(const VectorStore& store, bool populate) {
  const std::size_t count = store.count();
  if (count == 0) {
    std::unique_lock lock(store.map_mutex_);
    store.map_.reset();
    return {};
  }
  auto map = io::MappedFile::map(store.path_, populate);
  if (!map) return std::unexpected(map.error());
  std::unique_lock lock(store.map_mutex_);
  store.map_ = std::make_unique<io::MappedFile>(std::move(*map));
  return {};
}

Result<void> VectorStore::with_vectors(const std::function<void(std::span<const std::byte>, std::size_t)>& read,
                                       bool empty_is_error) const {
  // The map must cover every counted vector; a map made while an append was
  // still writing may be short, and is rebuilt like an absent one.
  auto covered = [this](std::size_t count) { return map_ != nullptr && map_->size() >= count * packed_dim_; };
  std::shared_lock map_lock(map_mutex_);
  std::size_t n = count();
  // An append running meanwhile may drop the fresh map again before we hold
  // it; a few rounds always get past that.
  for (int round = 0; round < 8 && n != 0 && !covered(n); ++round) {
    map_lock.unlock();
    // Every byte is read next: mapped whole in one go rather than page by
    // page through faults.
    if (auto r = remap(*this, /*populate=*/true); !r) return r;
    map_lock.lock();
    // Vectors appended while we remapped are included when the new map has
    // them; otherwise the count seen before is used, which the map covers
    // unless the file was cut behind our back.
    if (const std::size_t now = count(); covered(now)) n = now;
  }
  if (n == 0) {
    if (empty_is_error) return std::unexpected(EngineError::empty_index());
    read({}, 0);
    return {};
  }
  if (map_ == nullptr) return std::unexpected(EngineError::empty_index());
  if (!covered(n)) {
    return std::unexpected(io_error(fmt::format("{} holds fewer than {} vectors", path_.string(), n)));
  }
  read(map_->bytes().first(n * packed_dim_), n);
  return {};
}

void prefetch_vectors(const VectorStore& store, std::span<const std::size_t> indices) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::shared_lock lock(store.map_mutex_);
  if (store.map_ == nullptr) return;
  const auto bytes = store.map_->bytes();
  const std::size_t covered = bytes.size() / store.packed_dim_;
  for (const std::size_t index : indices) {
    if (index >= covered) continue;
    const std::size_t begin = index * store.packed_dim_;
    // The map starts on a page, so the advice does too.
    const std::size_t first = begin - begin % page;
    // Advice only: where it fails, the reads fault the pages in as before.
    (void)::madvise(const_cast<std::byte*>(bytes.data()) + first, begin + store.packed_dim_ - first, MADV_WILLNEED);
  }
}

Result<std::vector<float>> get_vector(const VectorStore& store, std::size_t index) {
  const std::size_t count = store.count();
  if (index >= count) {
    return std::unexpected(EngineError::validation(fmt::format("Index {} out of bounds (count: {})", index, count)));
  }
  std::shared_lock lock(store.map_mutex_);
  const std::size_t end = (index + 1) * store.packed_dim_;
  if (store.map_ == nullptr || store.map_->size() < end) {
    lock.unlock();
    if (auto r = remap(store); !r) return std::unexpected(r.error());
    lock.lock();
    if (store.map_ == nullptr) return std::unexpected(EngineError::empty_index());
  }
  if (store.packed_dim_ != store.dim_ / 8) {
    return std::unexpected(errors::DimensionMismatch{store.dim_ / 8, store.packed_dim_});
  }
  if (store.map_->size() < end) {
    // The file was shortened behind our back: never read past the map.
    return std::unexpected(io_error(fmt::format("vector {} lies beyond the end of {}", index, store.path_.string())));
  }
  const auto bytes = store.map_->bytes().subspan(index * store.packed_dim_, store.packed_dim_);
  std::vector<float> out(store.dim_, 0.0f);
  for (std::size_t j = 0; j < bytes.size(); ++j) {
    const auto byte = std::to_integer<unsigned>(bytes[j]);
    for (std::size_t k = 0; k < 8; ++k) {
      if ((byte & (0x80u >> k)) != 0) out[8 * j + k] = 1.0f;
    }
  }
  return out;
}

Result<std::vector<float>> search_store(const VectorStore& store, std::span<const float> query) {
  auto packed = pack_bits(query);
  if (!packed) return std::unexpected(packed.error());
  std::vector<float> scores;
  auto r = store.with_vectors(
      [&](std::span<const std::byte> vectors, std::size_t count) {
        scores.resize(count);
        const std::size_t stride = store.packed_dim();
        // A short query only contributes the bytes it has.
        const std::size_t len = std::min(stride, packed->size());
        for (std::size_t i = 0; i < count; ++i) {
          scores[i] = static_cast<float>(binary_ops::and_popcount(vectors.data() + i * stride, packed->data(), len));
        }
      },
      /*empty_is_error=*/false);
  if (!r) return std::unexpected(r.error());
  return scores;
}

std::uint32_t overlap_count(std::span<const std::byte> a, std::span<const std::byte> b) noexcept {
  return binary_ops::and_popcount(a.data(), b.data(), std::min(a.size(), b.size()));
}

namespace {

// Portions of a few hundred kilobytes amortise the scheduling; the pool still
// halves the range down to single vectors when there are few of them.
constexpr std::size_t kGrainBytes = 256 * 1024;

std::size_t grain_for(std::size_t stride) {
  return std::max<std::size_t>(1, kGrainBytes / std::max<std::size_t>(1, stride));
}

}  // namespace

std::vector<float> overlap_scores(std::span<const std::byte> query,
                                  std::span<const std::span<const std::byte>> vectors) {
  std::vector<float> scores(vectors.size(), 0.0f);
  const std::size_t typical = vectors.empty() ? 1 : vectors.front().size();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vectors.size(), grain_for(typical)),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        scores[i] = static_cast<float>(overlap_count(vectors[i], query));
                      }
                    });
  return scores;
}

std::vector<float> overlap_scores(std::span<const std::byte> query, std::span<const std::byte> vectors,
                                  std::size_t stride, std::size_t count) {
  std::vector<float> scores(count, 0.0f);
  if (count == 0) return scores;
  const std::size_t len = std::min(stride, query.size());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, grain_for(stride)), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          scores[i] = static_cast<float>(binary_ops::and_popcount(vectors.data() + i * stride, query.data(), len));
        }
      });
  return scores;
}

Result<void> truncate_vectors(Slot<VectorStore>& holder, const fs::path& vectors_path, std::uint64_t length,
                              const fs::path& folder, std::size_t dim, const std::string& mode) {
  std::unique_lock lock(holder.mutex);
  if (const auto& old = holder.value) {
    // A reader still holding the old store must not touch pages the cut
    // removes (SIGBUS): its map goes first, waiting for reads under way, and
    // its count shrinks with the file.
    old->drop_map();
    old->set_count(std::min<std::uint64_t>(old->count(), length / std::max<std::size_t>(old->packed_dim(), 1)));
  }
  holder.value.reset();
  io::UniqueFd fd(::open(vectors_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(from_os_error(errno));
  if (auto cut = io::truncate_fd(fd.get(), length, vectors_path); !cut) return cut;
  const fs::path reopened = folder / "vectors.bin";
  if (io::exists(reopened)) {
    auto store = open_vector_file(reopened, dim, mode);
    if (!store) return std::unexpected(store.error());
    holder.value = std::move(*store);
  }
  return {};
}

}  // namespace tessel
