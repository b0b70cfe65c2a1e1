#include "tessel/disk_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "disk_manager/db_ops.hpp"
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

// ---- adding a batch ---------------------------------------------------------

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
        auto cut = truncate_vectors(m.store, m.vectors_path(), *old_length, m.folder(), m.dim(), m.mode());
        if (!cut) return std::unexpected(cut.error());
        (void)rollback_save_batch_metadata(m.retry(), *db, start);
        return std::unexpected(added.error());
      }
    }
  }
  return n;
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

// ---- best match -------------------------------------------------------------

namespace {

// Highest score first, the lower index on ties (a stable descending sort
// keeps exactly this element first).
std::vector<std::pair<std::size_t, float>> top_one(const std::vector<float>& scores) {
  if (scores.empty()) return {};
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] > scores[best]) best = i;
  }
  return {{best, scores[best]}};
}

}  // namespace

Result<std::vector<std::pair<std::size_t, float>>> best_match_by_scan(const DiskManager& m,
                                                                      std::span<const float> query) {
  std::shared_lock holder(m.store.mutex);
  const auto& store = m.store.value;
  if (!store) return std::unexpected(EngineError::validation("Vector store not initialized"));
  auto packed = pack_bits(query);
  if (!packed) return std::unexpected(packed.error());
  std::vector<float> scores;
  auto scanned = store->with_vectors(
      [&](std::span<const std::byte> vectors, std::size_t count) {
        scores = overlap_scores(*packed, vectors, store->packed_dim(), count);
      },
      /*empty_is_error=*/true);
  if (!scanned) return std::unexpected(scanned.error());
  return top_one(scores);
}

Result<std::vector<std::pair<std::size_t, float>>> best_match(const DiskManager& m, std::span<const float> query) {
  if (m.use_inverted()) {
    std::shared_lock holder(m.inverted.mutex);
    const auto& index = m.inverted.value;
    if (index && index->n_docs() != 0) {
      bool any = false;
      for (const float v : query) any = any || v > 0.5f;
      if (!any) return std::vector<std::pair<std::size_t, float>>{};
      return top_one(intersect_query(*index, query, index->n_docs()));
    }
  }
  return best_match_by_scan(m, query);
}

Result<std::vector<float>> get_vector_locked(const DiskManager& m, std::size_t index) {
  std::shared_lock holder(m.store.mutex);
  if (!m.store.value) return std::unexpected(EngineError::empty_index());
  return get_vector(*m.store.value, index);
}

}  // namespace tessel
