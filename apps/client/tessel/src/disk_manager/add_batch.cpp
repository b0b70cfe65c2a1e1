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
  // Rows may change from here on, whichever way the batch ends.
  struct RowsChanged {
    const DiskManager& m;
    ~RowsChanged() { m.live_rows.changed(); }
  } rows_changed{m};

  const std::size_t n = vectors.size();
  const std::size_t packed_dim = m.packed_dim();
  std::vector<std::byte> packed(n * packed_dim);
  for (std::size_t k = 0; k < n; ++k) {
    auto bits = pack_bits(vectors[k]);
    if (!bits) return std::unexpected(bits.error());
    std::memcpy(packed.data() + k * packed_dim, bits->data(), packed_dim);
  }

  auto old_length = io::size_or_zero(m.vectors_path());
  if (!old_length) return std::unexpected(old_length.error());

  // 1. Vectors, appended at the end of the file.
  {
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
    if (!written) return std::unexpected(cut_back(m, *old_length, std::move(failure)));
  }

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

  // 3. Postings. An index that no longer matches the stored vectors (a
  // failure that could not be undone, files lost or left behind) is rebuilt
  // from vectors.bin, so document ids always equal vector indices.
  if (m.use_inverted()) {
    std::shared_lock holder(m.inverted.mutex);
    if (const auto& index = m.inverted.value) {
      Result<void> added;
      if (is_consistent(*index, start)) {
        added = add_packed_vectors(*index, packed, n);
      } else {
        std::shared_ptr<VectorStore> store = m.store.load();
        if (!store) {
          added = std::unexpected(EngineError::validation("Vector store not initialized"));
        } else {
          Result<void> rebuilt;
          auto read = store->with_vectors(
              [&](std::span<const std::byte> all, std::size_t count) { rebuilt = rebuild_index(*index, all, count); },
              /*empty_is_error=*/true);
          added = read ? rebuilt : read;
        }
      }
      if (!added) {
        // Rows first: should the cut or the reopen fail, no row of the batch
        // is left to point at a vector that is gone or will be reused.
        (void)rollback_save_batch_metadata(m.retry(), *db, start);
        auto cut = truncate_vectors(m.store, m.vectors_path(), *old_length, m.folder(), m.dim(), m.mode());
        if (!cut) return std::unexpected(cut.error());
        return std::unexpected(added.error());
      }
    }
  }
  return n;
}

}  // namespace tessel
