#include "tessel/database.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "io/files.hpp"
#include "tessel/seams.hpp"

namespace tessel {

namespace sq = support::sqlite;

Result<sq::Database> open_database_connection(const std::filesystem::path& path, const RetryConfig& config) {
  auto db = execute_with_retry(config, "open_database_connection", [&]() -> Result<sq::Database> {
    // Created private before SQLite sees it; its log files take this mode.
    // When that is impossible SQLite's own open reports why.
    (void)io::create_private_if_missing(path);
    auto opened = sq::Database::open(
        path, sq::open_flags::read_write | sq::open_flags::create | sq::open_flags::uri | sq::open_flags::no_mutex);
    if (!opened) return std::unexpected(from_sqlite(opened.error()));
    if (auto timeout = opened->set_busy_timeout(seams::busy_timeout_ms()); !timeout) {
      return std::unexpected(from_sqlite(timeout.error()));
    }
    return std::move(*opened);
  });
  if (!db) return db;
  // A commit reaches the disk before it returns: queries keep connections to
  // the file open between them, so closing a writer no longer folds the log
  // back into the file, and an acknowledged row must not wait in the log for
  // the next checkpoint to survive a power loss.
  for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL;", "PRAGMA temp_store=MEMORY;",
                             "PRAGMA mmap_size=268435456;",
                             // Deleted chunk texts and terms are overwritten, not left in free pages.
                             "PRAGMA secure_delete=ON;"}) {
    // The first statement that reads the file: a file that is no database
    // (or a damaged one) is reported with its path.
    if (auto r = db->exec(pragma); !r) return std::unexpected(from_sqlite_at(r.error(), path));
  }
  return db;
}

namespace {

std::optional<KeptConnections::FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return KeptConnections::FileId{st.st_dev, st.st_ino};
}

}  // namespace

KeptConnections::KeptConnections(std::filesystem::path path, std::size_t kept) : path_(std::move(path)), kept_(kept) {}

KeptConnections::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), db_(std::move(other.db_)), file_(other.file_) {}

KeptConnections::Lease::~Lease() {
  if (owner_ != nullptr && db_.is_open() && !db_.in_transaction()) owner_->give_back(std::move(db_), file_);
}

Result<KeptConnections::Lease> KeptConnections::take(const RetryConfig& config) const {
  const auto now = file_id(path_);
  // Closed outside the lock.
  std::vector<Idle> stale;
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      Idle last = std::move(idle_.back());
      idle_.pop_back();
      if (now && last.file == *now) return Lease(this, std::move(last.db), last.file);
      stale.push_back(std::move(last));
    }
  }
  stale.clear();
  auto db = open_database_connection(path_, config);
  if (!db) return std::unexpected(db.error());
  // The file the new connection reads: the one the path named both before
  // and after the open; when the two differ (replaced meanwhile) it is not
  // known, and the connection serves this caller only.
  const auto before = now ? now : file_id(path_);
  const auto after = file_id(path_);
  if (!before || !after || *before != *after) return Lease(nullptr, std::move(*db), FileId{});
  return Lease(this, std::move(*db), *after);
}

void KeptConnections::give_back(support::sqlite::Database db, FileId file) const {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kept_) {
      idle_.push_back(Idle{std::move(db), file});
      return;
    }
  }
  // Enough are kept: this one closes here, outside the lock.
}

}  // namespace tessel
