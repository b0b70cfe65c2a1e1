// Opening, measuring and clearing an index folder.
#include "tessel/disk_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "database/statements.hpp"
#include "io/files.hpp"
#include "tessel/seams.hpp"

namespace tessel {

namespace fs = std::filesystem;

DiskManager::DiskManager(fs::path folder, std::size_t dim) : folder_(std::move(folder)), dim_(dim), packed_dim_(dim / 8) {}

// ---- opening ----------------------------------------------------------------

Result<std::unique_ptr<DiskManager>> open_index_dir(const fs::path& folder, std::size_t dim,
                                                    std::optional<DirectiveCacheSettings> cache_settings,
                                                    CacheClock cache_clock) {
  if (dim == 0) return std::unexpected(EngineError::validation("Dimension must be greater than 0"));
  if (dim % 8 != 0) return std::unexpected(errors::InvalidDimension{dim});
  if (auto made = io::ensure_folder(folder); !made) return std::unexpected(made.error());

  std::shared_ptr<DirectiveCache> cache;
  if (cache_settings) {
    auto created = directive_cache_new(cache_settings->max_size, cache_settings->ttl_seconds, std::move(cache_clock));
    if (!created) return std::unexpected(created.error());
    cache = std::move(*created);
  }
  auto manager = std::make_unique<DiskManager>(folder, dim);
  manager->cache.value = std::move(cache);

  auto store = open_vector_file(manager->vectors_path(), dim, manager->mode());
  if (!store) return std::unexpected(store.error());
  manager->store.value = std::move(*store);

  {
    auto db = open_database_connection(manager->metadata_path(), manager->retry());
    if (!db) return std::unexpected(db.error());
    if (auto schema = prepare_chunks_schema(*db, manager->retry()); !schema) return std::unexpected(schema.error());
  }

  if (auto made = io::ensure_folder(folder); !made) return std::unexpected(made.error());
  auto inverted = std::make_shared<InvertedIndex>(folder, dim);
  if (io::exists(folder / kInvertedMetaFile)) {
    if (auto loaded = load_metadata(*inverted); !loaded) return std::unexpected(loaded.error());
  }
  manager->inverted.value = std::move(inverted);
  return manager;
}

// ---- size -------------------------------------------------------------------

Result<IndexDiskSize> index_disk_size(const DiskManager& m) {
  std::shared_lock store_holder(m.store.mutex);
  std::shared_lock inverted_holder(m.inverted.mutex);
  auto vectors = io::size_or_zero(m.vectors_path());
  if (!vectors) return std::unexpected(vectors.error());
  auto metadata = io::size_or_zero(m.metadata_path());
  if (!metadata) return std::unexpected(metadata.error());
  IndexDiskSize out;
  out.vector_count = m.store.value ? m.store.value->count() : 0;
  out.total_mb = static_cast<double>(*vectors) / 1048576.0 + static_cast<double>(*metadata) / 1048576.0;
  return out;
}

// ---- clearing ---------------------------------------------------------------

Result<void> clear_all_chunks(DiskManager& m) {
  // The chunk rows go first and in one statement: if anything after them
  // fails, no row is left pointing at a vector that no longer holds its text,
  // and vectors left behind are simply never fetched. A repeated call
  // finishes the clearing.
  if (io::exists(m.metadata_path())) {
    auto db = open_database_connection(m.metadata_path(), m.retry());
    if (!db) return std::unexpected(db.error());
    auto cleared = execute_with_retry(m.retry(), "clear_all_chunks", [&]() -> Result<void> {
      if (auto r = db::exec(*db, "DELETE FROM chunks"); !r) return r;
      (void)db::exec(*db, "DELETE FROM sqlite_sequence WHERE name='chunks'");
      return {};
    });
    if (!cleared) return cleared;
  }

  {
    std::shared_lock holder(m.store.mutex);
    if (const auto& store = m.store.value) {
      store->drop_map();
      if (const int injected = seams::check_file(seams::FileOp::Truncate, store->path()); injected != 0) {
        return std::unexpected(from_os_error(injected));
      }
      io::UniqueFd fd(::open(store->path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, io::kFileMode));
      if (!fd) return std::unexpected(from_os_error(errno));
      if (auto closed = fd.close(); !closed) return closed;
      store->set_count(0);
    }
  }

  if (m.use_inverted()) {
    std::shared_lock holder(m.inverted.mutex);
    if (const auto& index = m.inverted.value) {
      if (auto r = clear_index(*index); !r) return r;
    }
  }

  for (const char* name : {"projector.safetensors", "adapter.safetensors", "projector.pt", "adapter.pt", "config.json"}) {
    if (auto r = io::remove_if_exists(m.folder() / name); !r) return r;
  }

  std::shared_lock holder(m.cache.mutex);
  if (m.cache.value) directive_cache_clear(*m.cache.value);
  return {};
}

}  // namespace tessel
