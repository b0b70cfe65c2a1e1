// Appending a batch to the three stores of a folder, undone on failure.
#include "tessel/disk_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "io/files.hpp"

namespace tessel {

namespace {

// Cuts vectors.bin back to the length it had before the batch and reopens
// the store; the cut's own error wins over the one that caused it.
EngineError cut_back(DiskManager& m, std::uint64_t old_length, EngineError cause) {
  auto cut = truncate_vectors(m.store, m.vectors_path(), old_length, m.folder(), m.dim(), m.mode());
  if (!cut) return cut.error();
  return cause;
}

// The vectors packed one after the other.
Result<std::vector<std::byte>> pack_all(const DiskManager& m, std::span<const std::vector<float>> vectors) {
  const std::size_t packed_dim = m.packed_dim();
  std::vector<std::byte> packed(vectors.size() * packed_dim);
  for (std::size_t k = 0; k < vectors.size(); ++k) {
    auto bits = pack_bits(vectors[k]);
    if (!bits) return std::unexpected(bits.error());
    std::memcpy(packed.data() + k * packed_dim, bits->data(), packed_dim);
  }
  return packed;
}

// Appends packed vectors at the end of vectors.bin and flushes them; on
// failure the file is cut back to `old_length`.
Result<void> append_packed(DiskManager& m, std::span<const std::byte> packed, std::size_t n, std::uint64_t old_length) {
  bool written = false;
  EngineError failure = errors::EmptyIndex{};
  {
    std::shared_lock holder(m.store.mutex);
    const auto& store = m.store.value;
    if (!store) return std::unexpected(EngineError::validation("Vector store not initialized"));
    store->drop_map();  // the next reader maps the grown file
    io::UniqueFd fd(::open(store->path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, io::kFileMode));
    if (!fd) return std::unexpected(from_os_error(errno));
    auto w = io::write_all(fd.get(), packed, store->path());
    // The vectors reach the disk before the rows that point at them
    // commit: after a power loss a row never outlives its vector.
    if (w) w = io::sync_data(fd.get(), store->path());
    if (w) {
      store->add_count(n);
      written = true;
    } else {
      failure = w.error();
    }
  }
  if (!written) return std::unexpected(cut_back(m, old_length, std::move(failure)));
  return {};
}

// Adds the postings of n vectors stored from `start` on. An index that no
// longer matches the stored vectors (a failure that could not be undone,
// files lost or left behind) is rebuilt from vectors.bin, so document ids
// always equal vector indices.
Result<void> add_postings(DiskManager& m, std::span<const std::byte> packed, std::size_t n, std::size_t start) {
  if (!m.use_inverted()) return {};
  std::shared_lock holder(m.inverted.mutex);
  const auto& index = m.inverted.value;
  if (!index) return {};
  if (is_consistent(*index, start)) return add_packed_vectors(*index, packed, n);
  std::shared_ptr<VectorStore> store = m.store.load();
  if (!store) return std::unexpected(EngineError::validation("Vector store not initialized"));
  Result<void> rebuilt;
  auto read = store->with_vectors(
      [&](std::span<const std::byte> all, std::size_t count) { rebuilt = rebuild_index(*index, all, count); },
      /*empty_is_error=*/true);
  return read ? rebuilt : read;
}

}  // namespace

Result<std::size_t> add_batch(DiskManager& m, std::span<const std::vector<float>> vectors,
                              std::span<const std::string> texts, std::span<const std::string> metas) {
  if (texts.size() != vectors.size()) {
    return std::unexpected(EngineError::validation(
        fmt::format("Length mismatch: vectors.len()={} but texts.len()={}", vectors.size(), texts.size())));
  }
  if (metas.size() != texts.size()) {
    return std::unexpected(EngineError::validation(
        fmt::format("Length mismatch: vectors.len()={} but metas.len()={}", vectors.size(), metas.size())));
  }
  for (const auto& v : vectors) {
    if (v.size() != m.dim()) return std::unexpected(errors::DimensionMismatch{m.dim(), v.size()});
  }
  std::unique_lock writer(m.write_lock);
  if (vectors.empty()) return 0;  // nothing to store; the three stores stay as they are
  if (m.vectors_missing > 0) {
    // The batch's rows would take the vector indices of stored rows.
    return std::unexpected(EngineError::validation(
        fmt::format("{} stored chunks of {} have no vector yet; nothing is added before they are re-embedded",
                    m.vectors_missing, m.folder().string())));
  }
  // Rows may change from here on, whichever way the batch ends; once every
  // row is in, the live count is what it was plus the batch's (each row is
  // stored live).
  struct RowsChanged {
    const DiskManager& m;
    LiveRowCount::Addition addition = m.live_rows.begin_addition();
    std::size_t added = 0;
    ~RowsChanged() { m.live_rows.end_addition(addition, added); }
  } rows_changed{m};

  const std::size_t n = vectors.size();
  auto packed = pack_all(m, vectors);
  if (!packed) return std::unexpected(packed.error());

  auto old_length = io::size_or_zero(m.vectors_path());
  if (!old_length) return std::unexpected(old_length.error());

  // 1. Vectors, appended at the end of the file.
  if (auto appended = append_packed(m, *packed, n, *old_length); !appended) return std::unexpected(appended.error());

  // 2. Chunk rows, in one transaction.
  auto db = open_database_connection(m.metadata_path(), m.retry());
  if (!db) return std::unexpected(cut_back(m, *old_length, db.error()));
  std::size_t start = 0;
  {
    std::shared_lock holder(m.store.mutex);
    if (m.store.value) {
      const std::size_t count = m.store.value->count();
      start = count >= n ? count - n : 0;
    }
  }
  if (auto saved = save_batch_metadata(m.retry(), *db, start, texts, metas); !saved) {
    return std::unexpected(cut_back(m, *old_length, saved.error()));
  }

  // 3. Postings.
  if (auto added = add_postings(m, *packed, n, start); !added) {
    // Rows first: should the cut or the reopen fail, no row of the batch
    // is left to point at a vector that is gone or will be reused.
    (void)rollback_save_batch_metadata(m.retry(), *db, start);
    auto cut = truncate_vectors(m.store, m.vectors_path(), *old_length, m.folder(), m.dim(), m.mode());
    if (!cut) return std::unexpected(cut.error());
    return std::unexpected(added.error());
  }
  rows_changed.added = n;
  return n;
}

Result<void> restore_vectors(DiskManager& m, std::span<const std::vector<float>> vectors) {
  for (const auto& v : vectors) {
    if (v.size() != m.dim()) return std::unexpected(errors::DimensionMismatch{m.dim(), v.size()});
  }
  std::unique_lock writer(m.write_lock);
  if (vectors.empty()) return {};
  if (vectors.size() > m.vectors_missing) {
    return std::unexpected(EngineError::validation(
        fmt::format("{} vectors given for {} stored chunks without one", vectors.size(), m.vectors_missing)));
  }
  const std::size_t n = vectors.size();
  auto packed = pack_all(m, vectors);
  if (!packed) return std::unexpected(packed.error());
  auto old_length = io::size_or_zero(m.vectors_path());
  if (!old_length) return std::unexpected(old_length.error());
  const std::size_t start = *old_length / m.packed_dim();
  if (auto appended = append_packed(m, *packed, n, *old_length); !appended) return std::unexpected(appended.error());
  if (auto added = add_postings(m, *packed, n, start); !added) {
    auto cut = truncate_vectors(m.store, m.vectors_path(), *old_length, m.folder(), m.dim(), m.mode());
    if (!cut) return std::unexpected(cut.error());
    return std::unexpected(added.error());
  }
  m.vectors_missing -= n;
  return {};
}

}  // namespace tessel
