#include "tessel/content_db.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "database/statements.hpp"
#include "io/files.hpp"
#include "support/utf8.hpp"

namespace tessel {

namespace fs = std::filesystem;
namespace sq = support::sqlite;

namespace {

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;"
    // Deleted and emptied chunk texts are overwritten in the file, not left
    // in free pages.
    "PRAGMA secure_delete = ON;";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS content_sources ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " source_type TEXT NOT NULL,"
    " source_path TEXT NOT NULL UNIQUE,"
    " content_hash TEXT NOT NULL,"
    " tessel_doc_id TEXT NOT NULL UNIQUE,"
    " chunk_count INTEGER NOT NULL DEFAULT 0,"
    " title TEXT, author TEXT, app_name TEXT, bundle_id TEXT,"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS content_chunks ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " tessel_doc_id TEXT NOT NULL,"
    " chunk_index INTEGER NOT NULL,"
    " text TEXT NOT NULL,"
    " is_deleted INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " FOREIGN KEY (tessel_doc_id) REFERENCES content_sources(tessel_doc_id));"
    "CREATE INDEX IF NOT EXISTS idx_content_sources_path ON content_sources(source_path);"
    "CREATE INDEX IF NOT EXISTS idx_content_sources_hash ON content_sources(content_hash);"
    "CREATE INDEX IF NOT EXISTS idx_content_sources_tessel_doc_id ON content_sources(tessel_doc_id);"
    "CREATE INDEX IF NOT EXISTS idx_content_chunks_doc ON content_chunks(tessel_doc_id);"
    "CREATE INDEX IF NOT EXISTS idx_content_chunks_active ON content_chunks(is_deleted) WHERE is_deleted = 0;";

constexpr const char* kSourceColumns =
    "SELECT id, source_type, source_path, content_hash, tessel_doc_id, chunk_count, title, author, app_name, "
    "bundle_id, created_at, updated_at FROM content_sources WHERE ";

constexpr const char* kInsertChunk =
    "INSERT INTO content_chunks (tessel_doc_id, chunk_index, text) VALUES (?1, ?2, ?3)";
constexpr const char* kSetChunkCount =
    "UPDATE content_sources SET chunk_count = ?1, updated_at = datetime('now') WHERE tessel_doc_id = ?2";
}  // namespace

// "+is_deleted" keeps the planner on the document's index: left to itself it
// takes the partial index of live rows and walks every live chunk of every
// document (seconds per capture at a million chunks).
const char* const content_sql::kCountLive =
    "SELECT COUNT(*) FROM content_chunks WHERE tessel_doc_id = ?1 AND +is_deleted = 0";
const char* const content_sql::kLiveTexts =
    "SELECT text FROM content_chunks WHERE tessel_doc_id = ?1 AND +is_deleted = 0 ORDER BY chunk_index";
const char* const content_sql::kSoftDelete =
    "UPDATE content_chunks SET is_deleted = 1, text = '' WHERE tessel_doc_id = ?1 AND +is_deleted = 0";

namespace {

using content_sql::kCountLive;

Result<void> bind_optional(sq::Statement& st, int index, const std::optional<std::string>& value) {
  return value ? db::check(st.bind_text(index, *value)) : db::check(st.bind_null(index));
}

Result<std::optional<std::string>> optional_text(sq::Statement& st, int column) {
  if (st.column_type(column) == sq::StorageClass::Null) return std::optional<std::string>{};
  auto text = db::check(st.column_text(column));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<ContentSourceRow>> read_source(sq::Database& db, const char* where, std::string_view key) {
  auto st = db::prepare(db, std::string(kSourceColumns) + where);
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_text(1, key)); !r) return std::unexpected(r.error());
  auto row = db::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ContentSourceRow>{};
  ContentSourceRow out;
  auto id = db::check(st->column_int64(0));
  if (!id) return std::unexpected(id.error());
  out.id = *id;
  std::string* texts[] = {&out.source_type, &out.source_path, &out.content_hash, &out.tessel_doc_id};
  for (int c = 0; c < 4; ++c) {
    auto t = db::check(st->column_text(c + 1));
    if (!t) return std::unexpected(t.error());
    *texts[c] = std::move(*t);
  }
  auto count = db::check(st->column_int64(5));
  if (!count) return std::unexpected(count.error());
  out.chunk_count = static_cast<std::int32_t>(*count);
  std::optional<std::string>* optionals[] = {&out.title, &out.author, &out.app_name, &out.bundle_id};
  for (int c = 0; c < 4; ++c) {
    auto t = optional_text(*st, c + 6);
    if (!t) return std::unexpected(t.error());
    *optionals[c] = std::move(*t);
  }
  auto created = db::check(st->column_text(10));
  if (!created) return std::unexpected(created.error());
  auto updated = db::check(st->column_text(11));
  if (!updated) return std::unexpected(updated.error());
  out.created_at = std::move(*created);
  out.updated_at = std::move(*updated);
  return std::optional<ContentSourceRow>(std::move(out));
}

Result<std::int64_t> count_live(sq::Database& db, std::string_view doc_id) {
  auto st = db::prepare(db, kCountLive);
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_text(1, doc_id)); !r) return std::unexpected(r.error());
  auto row = db::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return db::check(st->column_int64(0));
}

Result<void> run_with_text(sq::Database& db, const char* sql, std::string_view doc_id) {
  auto st = db::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_text(1, doc_id)); !r) return r;
  return db::run(*st);
}

Result<void> set_chunk_count(sq::Database& db, std::string_view doc_id, std::int64_t count) {
  auto st = db::prepare(db, kSetChunkCount);
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_int64(1, static_cast<std::int32_t>(count))); !r) return r;
  if (auto r = db::check(st->bind_text(2, doc_id)); !r) return r;
  return db::run(*st);
}

Result<void> insert_chunk(sq::Database& db, std::string_view doc_id, std::int32_t index, std::string_view text) {
  auto st = db::prepare(db, kInsertChunk);
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_text(1, doc_id)); !r) return r;
  if (auto r = db::check(st->bind_int64(2, index)); !r) return r;
  if (auto r = db::check(st->bind_text(3, text)); !r) return r;
  return db::run(*st);
}

// Runs `body` inside BEGIN DEFERRED ... COMMIT; any failure rolls back.
template <typename F>
Result<void> in_transaction(sq::Database& db, F&& body) {
  if (auto begun = db::exec(db, "BEGIN DEFERRED"); !begun) return begun;
  Result<void> done = body();
  if (done) done = db::exec(db, "COMMIT");
  if (!done) (void)db.exec("ROLLBACK");
  return done;
}

}  // namespace

fs::path content_db_path(const fs::path& index_root) {
  if (const char* value = std::getenv("TESSEL_CONTENT_DB"); value != nullptr && support::utf8::is_valid(value)) {
    return fs::path(value);
  }
  return fs::path(index_root.string() + "/content.db");
}

ContentDb::ContentDb(fs::path path, sq::Database db) : path_(std::move(path)), db_(std::move(db)) {}
ContentDb::ContentDb(ContentDb&& other) noexcept : path_(std::move(other.path_)), db_(std::move(other.db_)) {}
ContentDb::~ContentDb() = default;

Result<ContentDb> ContentDb::open(const fs::path& path) {
  // The file holds captured text: private from its first byte on.
  (void)io::create_private_if_missing(path);
  auto db = sq::Database::open(
      path, sq::open_flags::read_write | sq::open_flags::create | sq::open_flags::uri | sq::open_flags::no_mutex);
  if (!db) return std::unexpected(from_sqlite(db.error()));
  if (auto r = db::check(db->set_busy_timeout(5000)); !r) return std::unexpected(r.error());
  // A file that is no database (or a damaged one) is named in the error.
  auto at_path = [&](const EngineError& e) {
    if (const auto* d = std::get_if<errors::DatabaseError>(&e.payload()))
      return from_sqlite_at({d->code, d->message}, path);
    return e;
  };
  if (auto r = db::exec(*db, kPragmas); !r) return std::unexpected(at_path(r.error()));
  if (auto r = in_transaction(*db, [&] { return db::exec(*db, kSchema); }); !r)
    return std::unexpected(at_path(r.error()));
  return ContentDb(path, std::move(*db));
}

Result<std::optional<ContentSourceRow>> ContentDb::find_content_source(std::string_view source_path) {
  std::lock_guard lock(mutex_);
  return read_source(db_, "source_path = ?1", source_path);
}

Result<std::optional<ContentSourceRow>> ContentDb::find_content_source_by_id(std::string_view tessel_doc_id) {
  std::lock_guard lock(mutex_);
  return read_source(db_, "tessel_doc_id = ?1", tessel_doc_id);
}

Result<std::vector<std::string>> ContentDb::read_live_chunk_texts(std::string_view tessel_doc_id) {
  std::lock_guard lock(mutex_);
  auto st = db::prepare(db_, content_sql::kLiveTexts);
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_text(1, tessel_doc_id)); !r) return std::unexpected(r.error());
  std::vector<std::string> out;
  while (true) {
    auto row = db::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto text = db::check(st->column_text(0));
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
}

Result<std::int32_t> ContentDb::count_live_chunks(std::string_view tessel_doc_id) {
  std::lock_guard lock(mutex_);
  auto n = count_live(db_, tessel_doc_id);
  if (!n) return std::unexpected(n.error());
  return static_cast<std::int32_t>(*n);
}

Result<void> ContentDb::insert_content_source(const NewContentSource& s) {
  std::lock_guard lock(mutex_);
  auto st = db::prepare(db_,
                        "INSERT INTO content_sources (source_type, source_path, content_hash, tessel_doc_id, "
                        "chunk_count, title, author, app_name, bundle_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_text(1, s.source_type)); !r) return r;
  if (auto r = db::check(st->bind_text(2, s.source_path)); !r) return r;
  if (auto r = db::check(st->bind_text(3, s.content_hash)); !r) return r;
  if (auto r = db::check(st->bind_text(4, s.tessel_doc_id)); !r) return r;
  if (auto r = db::check(st->bind_int64(5, s.chunk_count)); !r) return r;
  if (auto r = bind_optional(*st, 6, s.title); !r) return r;
  if (auto r = bind_optional(*st, 7, s.author); !r) return r;
  if (auto r = bind_optional(*st, 8, s.app_name); !r) return r;
  if (auto r = bind_optional(*st, 9, s.bundle_id); !r) return r;
  return db::run(*st);
}

Result<void> ContentDb::insert_content_chunks(std::string_view tessel_doc_id,
                                              std::span<const std::pair<std::int32_t, std::string>> chunks,
                                              std::int32_t chunk_count) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Result<void> {
    for (const auto& [index, text] : chunks) {
      if (auto r = insert_chunk(db_, tessel_doc_id, index, text); !r) return r;
    }
    return set_chunk_count(db_, tessel_doc_id, chunk_count);
  });
}

Result<void> ContentDb::append_content_chunks(std::string_view tessel_doc_id, std::span<const std::string> texts,
                                              std::int32_t base) {
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Result<void> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (auto r = insert_chunk(db_, tessel_doc_id, base + static_cast<std::int32_t>(i), texts[i]); !r) return r;
    }
    auto live = count_live(db_, tessel_doc_id);
    if (!live) return std::unexpected(live.error());
    return set_chunk_count(db_, tessel_doc_id, *live);
  });
}

Result<void> ContentDb::update_content_hash(std::string_view tessel_doc_id, std::string_view hash) {
  std::lock_guard lock(mutex_);
  auto st = db::prepare(
      db_, "UPDATE content_sources SET content_hash = ?1, updated_at = datetime('now') WHERE tessel_doc_id = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_text(1, hash)); !r) return r;
  if (auto r = db::check(st->bind_text(2, tessel_doc_id)); !r) return r;
  return db::run(*st);
}

Result<void> ContentDb::truncate_content_chunks(std::string_view tessel_doc_id, std::int32_t first_index) {
  std::lock_guard lock(mutex_);
  auto st = db::prepare(db_, "DELETE FROM content_chunks WHERE tessel_doc_id = ?1 AND chunk_index >= ?2");
  if (!st) return std::unexpected(st.error());
  if (auto r = db::check(st->bind_text(1, tessel_doc_id)); !r) return r;
  if (auto r = db::check(st->bind_int64(2, first_index)); !r) return r;
  return db::run(*st);
}

Result<std::int64_t> ContentDb::soft_delete_content_chunks(std::string_view tessel_doc_id) {
  std::lock_guard lock(mutex_);
  // The text goes with the flag: a deleted memory must not stay readable.
  if (auto r = run_with_text(db_, content_sql::kSoftDelete, tessel_doc_id); !r) {
    return std::unexpected(r.error());
  }
  const std::int64_t changed = db_.changes();
  // Copies of the old pages in the write-ahead log go too.
  if (changed > 0) (void)db_.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  return changed;
}

Result<void> ContentDb::delete_content_chunks(std::string_view tessel_doc_id) {
  std::lock_guard lock(mutex_);
  return run_with_text(db_, "DELETE FROM content_chunks WHERE tessel_doc_id = ?1", tessel_doc_id);
}

Result<void> ContentDb::delete_content_source(std::string_view tessel_doc_id) {
  std::lock_guard lock(mutex_);
  return run_with_text(db_, "DELETE FROM content_sources WHERE tessel_doc_id = ?1", tessel_doc_id);
}

Result<void> ContentDb::clear_content_db() {
  std::lock_guard lock(mutex_);
  auto cleared = in_transaction(db_, [&] {
    return db::exec(db_,
                    "DELETE FROM content_chunks;"
                    "DELETE FROM content_sources;"
                    "DELETE FROM sqlite_sequence WHERE name IN ('content_chunks', 'content_sources');");
  });
  if (cleared) (void)db_.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  return cleared;
}

Result<bool> ContentDb::has_live_chunks() {
  std::lock_guard lock(mutex_);
  auto st = db::prepare(db_, "SELECT 1 FROM content_chunks WHERE is_deleted = 0 LIMIT 1");
  if (!st) return std::unexpected(st.error());
  return db::step(*st);
}

std::int64_t ContentDb::total_changes() {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("SELECT total_changes()");
  if (!st || !st->step().value_or(false)) return -1;
  return st->column_int64(0).value_or(-1);
}

}  // namespace tessel
