// Opening, measuring and clearing an index folder.
#include "tessel/disk_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "database/statements.hpp"
#include "io/files.hpp"
#include "tessel/bm25_stats.hpp"
#include "tessel/log.hpp"
#include "tessel/seams.hpp"

namespace tessel {

namespace fs = std::filesystem;

DiskManager::DiskManager(fs::path folder, std::size_t dim)
    : row_readers(folder / "metadata.db"), folder_(std::move(folder)), dim_(dim), packed_dim_(dim / 8) {}

// ---- opening ----------------------------------------------------------------

namespace {

// A process stopped during a merge of the inverted index leaves its staged
// files (".inverted_indices.bin.XXXXXX", as large as the index) and the
// second names of the old ones (".inverted_indices.bin.prev") behind, and one
// stopped while writing the clearing marker its staged copy; no one else
// writes them, so they go at open.
void remove_stale_index_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const char* file :
         {kInvertedMetaFile, kInvertedIndptrFile, kInvertedIndicesFile, kDocNormsFile, kClearMarker}) {
      const std::string prefix = std::string(".") + file + ".";
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        std::error_code removed;
        fs::remove(it->path(), removed);
        break;
      }
    }
  }
}

}  // namespace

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

  // A vector cut short by a crash during an append has no row (rows commit
  // only after their vectors are on disk): drop the partial bytes.
  if (auto cut = drop_partial_vector(manager->vectors_path(), manager->packed_dim()); !cut) {
    return std::unexpected(cut.error());
  }
  auto store = open_vector_file(manager->vectors_path(), dim, manager->mode());
  if (!store) return std::unexpected(store.error());
  std::size_t vector_count = (*store)->count();
  manager->store.value = std::move(*store);

  {
    auto db = open_database_connection(manager->metadata_path(), manager->retry());
    if (!db) return std::unexpected(db.error());
    if (auto schema = prepare_chunks_schema(*db, manager->retry()); !schema) return std::unexpected(schema.error());
    // Rows past the end of vectors.bin: the file was cut short, emptied or
    // lost after their vectors were stored (vectors reach the disk before
    // their rows commit, so a crash leaves none). The rows hold the
    // captured texts themselves: they stay, and their vectors are made again
    // from those texts before anything is added (restore_vectors).
    auto end = rows_end(*db, manager->retry());
    if (!end) return std::unexpected(end.error());
    if (*end > vector_count) {
      manager->vectors_missing = *end - vector_count;
      support::log::writef(channel::engine,
                           "{}: {} stored chunks have no vector (vectors.bin holds {}); their texts are kept and "
                           "their vectors will be made again from them",
                           folder.c_str(), manager->vectors_missing, vector_count);
    }
    // Vectors past the last row: a process stopped after appending a batch's
    // vectors and before its rows committed. Nothing can ever fetch them and
    // the next batch's rows would start past them, so they go.
    if (*end < vector_count) {
      const std::size_t dropped = vector_count - *end;
      if (auto cut =
              truncate_vectors(manager->store, manager->vectors_path(),
                               static_cast<std::uint64_t>(*end) * manager->packed_dim(), folder, dim, manager->mode());
          !cut) {
        return std::unexpected(cut.error());
      }
      vector_count = *end;
      support::log::writef(channel::engine, "{}: dropped {} vectors without chunk rows ({} vectors kept)",
                           folder.c_str(), dropped, vector_count);
    }
  }

  if (auto made = io::ensure_folder(folder); !made) return std::unexpected(made.error());
  remove_stale_index_files(folder);
  auto inverted = std::make_shared<InvertedIndex>(folder, dim);
  if (io::exists(folder / kInvertedMetaFile)) {
    if (auto loaded = load_metadata(*inverted); !loaded) return std::unexpected(loaded.error());
  }
  // The files cover the vectors up to the last merge; the postings of the
  // vectors after it are rebuilt in memory. Files that cover more vectors
  // than there are, or disagree with themselves, are rebuilt whole.
  {
    const auto store_now = manager->store.load();
    const std::size_t base = inverted->base_docs();
    Result<void> built;
    auto read = store_now->with_vectors(
        [&](std::span<const std::byte> all, std::size_t count) {
          if (base > count || !is_consistent(*inverted, base)) {
            built = rebuild_index(*inverted, all, count);
          } else if (base < count) {
            const std::size_t packed = manager->packed_dim();
            built = add_packed_vectors(*inverted, all.subspan(base * packed, (count - base) * packed), count - base);
          }
        },
        /*empty_is_error=*/false);
    if (!read) return std::unexpected(read.error());
    if (!built) return std::unexpected(built.error());
  }
  manager->inverted.value = std::move(inverted);

  // A clearing cut short: finish it before anything reads the folder.
  if (io::exists(folder / kClearMarker)) {
    support::log::writef(channel::engine, "{}: finishing an interrupted clearing", folder.c_str());
    if (auto cleared = clear_all_chunks(*manager); !cleared) return std::unexpected(cleared.error());
  }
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

namespace {

Result<void> clear_steps(DiskManager& m) {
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
    m.vectors_missing = 0;
    truncate_log(*db);
  }

  {
    // Exclusive: a reader still inside the old map would fault on the cut.
    std::unique_lock holder(m.store.mutex);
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

  for (const char* name :
       {"projector.safetensors", "adapter.safetensors", "projector.pt", "adapter.pt", "config.json"}) {
    if (auto r = io::remove_if_exists(m.folder() / name); !r) return r;
  }

  // The folder's term statistics describe the chunks just removed.
  const fs::path bm25_path = m.folder() / "bm25_stats.db";
  if (io::exists(bm25_path)) {
    Bm25Stats stats;
    stats.db_path = bm25_path;
    if (auto reset = bm25_clear(stats); !reset) {
      support::log::writef(channel::engine, "{}: BM25 statistics not reset: {}", m.folder().c_str(),
                           reset.error().display());
    }
  }

  std::shared_lock holder(m.cache.mutex);
  if (m.cache.value) directive_cache_clear(*m.cache.value);
  return {};
}

}  // namespace

Result<void> clear_all_chunks(DiskManager& m) {
  // The marker makes the clearing all or nothing: a clearing cut short by a
  // crash is finished at the next open, before the folder is read.
  const fs::path marker = m.folder() / kClearMarker;
  const std::string text = "clearing\n";
  const std::span<const std::byte> piece = std::as_bytes(std::span<const char>(text));
  if (auto written = io::replace_file(marker, std::span(&piece, 1)); !written) return written;
  auto done = clear_steps(m);
  m.live_rows.changed();
  if (!done) {
    // A reported failure is the caller's to retry; left in place, the
    // marker would wipe what is stored after it at the next open.
    (void)io::remove_if_exists(marker);
    return done;
  }
  return io::remove_if_exists(marker);
}

Result<void> drop_partial_vector(const fs::path& vectors_path, std::size_t packed_dim) {
  auto length = io::size_or_zero(vectors_path);
  if (!length) return std::unexpected(length.error());
  if (packed_dim == 0 || *length % packed_dim == 0) return {};
  const std::uint64_t whole = *length - *length % packed_dim;
  io::UniqueFd fd(::open(vectors_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(from_os_error(errno));
  if (auto cut = io::truncate_fd(fd.get(), whole, vectors_path); !cut) return cut;
  support::log::writef(channel::engine, "{}: dropped {} bytes of a vector cut short", vectors_path.c_str(),
                       static_cast<unsigned long long>(*length - whole));
  return fd.close();
}

}  // namespace tessel
