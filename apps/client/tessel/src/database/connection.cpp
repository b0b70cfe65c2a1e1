#include "tessel/database.hpp"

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
  for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", "PRAGMA temp_store=MEMORY;",
                             "PRAGMA mmap_size=268435456;",
                             // Deleted chunk texts and terms are overwritten, not left in free pages.
                             "PRAGMA secure_delete=ON;"}) {
    // The first statement that reads the file: a file that is no database
    // (or a damaged one) is reported with its path.
    if (auto r = db->exec(pragma); !r) return std::unexpected(from_sqlite_at(r.error(), path));
  }
  return db;
}

}  // namespace tessel
