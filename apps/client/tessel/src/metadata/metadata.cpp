#include "tessel/metadata.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "database/statements.hpp"
#include "io/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/log.hpp"

namespace tessel {

namespace sq = support::sqlite;

// ---- schema -----------------------------------------------------------------

Result<bool> column_exists(sq::Database& db, std::string_view column) {
  auto stmt = db::prepare(db, "PRAGMA table_info(chunks)");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = db::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto name = db::check(stmt->column_text(1));
    if (!name) return std::unexpected(name.error());
    if (*name == column) return true;
  }
}

namespace {

Result<void> named_exec(sq::Database& db, const RetryConfig& config, std::string_view name, std::string_view sql) {
  return execute_with_retry(config, name, [&]() -> Result<void> { return db::exec(db, sql); });
}

}  // namespace

namespace {

Result<void> prepare_chunks_schema_steps(sq::Database& db, const RetryConfig& config) {
  if (auto r = named_exec(db, config, "create_chunks_table",
                          "CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "vector_index INTEGER NOT NULL, text TEXT NOT NULL, meta TEXT NOT NULL, "
                          "is_deleted INTEGER DEFAULT 0)");
      !r) {
    return r;
  }
  auto count_stmt = db::prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
  if (!count_stmt) return std::unexpected(count_stmt.error());
  if (auto b = db::check(count_stmt->bind_text(1, "chunks")); !b) return b;
  auto row = db::step(*count_stmt);
  if (!row) return std::unexpected(row.error());
  std::int64_t tables = 0;
  if (*row) {
    auto n = db::check(count_stmt->column_int64(0));
    if (!n) return std::unexpected(n.error());
    tables = *n;
  }
  count_stmt = sq::Statement{};
  if (tables > 0) {
    auto has_deleted = column_exists(db, "is_deleted");
    if (!has_deleted) return std::unexpected(has_deleted.error());
    if (!*has_deleted) {
      if (auto r = named_exec(db, config, "add_is_deleted_column",
                              "ALTER TABLE chunks ADD COLUMN is_deleted INTEGER DEFAULT 0");
          !r) {
        return r;
      }
    }
    auto has_index = column_exists(db, "vector_index");
    if (!has_index) return std::unexpected(has_index.error());
    if (!*has_index) {
      if (auto r =
              named_exec(db, config, "add_vector_index_column", "ALTER TABLE chunks ADD COLUMN vector_index INTEGER");
          !r) {
        return r;
      }
      // Rows stored before the column existed map row 1 to vector 0.
      if (auto r = named_exec(db, config, "populate_vector_index",
                              "UPDATE chunks SET vector_index = id - 1 WHERE vector_index IS NULL");
          !r) {
        return r;
      }
    }
  }
  if (auto r = named_exec(db, config, "create_idx_chunks_id", "CREATE INDEX IF NOT EXISTS idx_chunks_id ON chunks(id)");
      !r) {
    return r;
  }
  if (auto r = named_exec(db, config, "create_idx_chunks_deleted",
                          "CREATE INDEX IF NOT EXISTS idx_chunks_deleted ON chunks(is_deleted)");
      !r) {
    return r;
  }
  if (auto r = named_exec(db, config, "create_idx_chunks_vector_index",
                          "CREATE INDEX IF NOT EXISTS idx_chunks_vector_index ON chunks(vector_index)");
      !r) {
    return r;
  }
  return named_exec(
      db, config, "create_idx_chunks_tessel_doc_id",
      fmt::format("CREATE INDEX IF NOT EXISTS idx_chunks_tessel_doc_id ON chunks({}) WHERE is_deleted = 0",
                  kDocIdExpression));
}

}  // namespace

Result<void> prepare_chunks_schema(sq::Database& db, const RetryConfig& config) {
  // One transaction: a file is either migrated whole or left as it was (a
  // column added without its values filled in would map rows to the wrong
  // vectors).
  auto begun = execute_with_retry(config, "begin_chunks_schema",
                                  [&]() -> Result<void> { return db::exec(db, "BEGIN IMMEDIATE"); });
  if (!begun) return begun;
  auto done = prepare_chunks_schema_steps(db, config);
  if (done) done = db::exec(db, "COMMIT");
  if (!done) (void)db.exec("ROLLBACK");
  return done;
}

namespace {

// Appends the rows a statement selecting (vector_index, text, meta) yields.
Result<void> read_metadata_rows(sq::Statement& stmt, std::vector<MetadataRow>& rows, bool log) {
  while (true) {
    auto row = db::step(stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto vector_index = db::check(stmt.column_int64(0));
    if (!vector_index) return std::unexpected(vector_index.error());
    auto text = db::check(stmt.column_text(1));
    if (!text) return std::unexpected(text.error());
    auto meta = db::check(stmt.column_text(2));
    if (!meta) return std::unexpected(meta.error());
    // Ids and sizes only: the meta holds captured titles and urls.
    if (log) {
      support::log::writef(tessel::channel::debug, "fetch_metadata row: vector_index={}, text_len={}, meta_len={}",
                           *vector_index, text->size(), meta->size());
    }
    MetadataRow out;
    out.vector_index = static_cast<std::size_t>(*vector_index);
    out.meta_is_json = support::json::parse_buffered(*meta).has_value();
    out.text = std::move(*text);
    out.meta = std::move(*meta);
    rows.push_back(std::move(out));
  }
}

}  // namespace

Result<std::vector<MetadataRow>> rows_in_range(sq::Database& db, const RetryConfig& config, std::size_t first,
                                               std::size_t limit) {
  return execute_with_retry(config, "rows_in_range", [&]() -> Result<std::vector<MetadataRow>> {
    auto stmt =
        db::prepare(db,
                    "SELECT vector_index, text, meta FROM chunks WHERE vector_index >= ?1 AND vector_index < ?2 "
                    "ORDER BY vector_index, id");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = db::check(stmt->bind_int64(1, static_cast<std::int64_t>(first))); !r)
      return std::unexpected(r.error());
    if (auto r = db::check(stmt->bind_int64(2, static_cast<std::int64_t>(first + limit))); !r) {
      return std::unexpected(r.error());
    }
    std::vector<MetadataRow> rows;
    if (auto read = read_metadata_rows(*stmt, rows, false); !read) return std::unexpected(read.error());
    return rows;
  });
}

namespace {

// One whole number read by a retried named operation (negative reads as 0).
Result<std::size_t> count_query(sq::Database& db, const RetryConfig& config, const char* operation, const char* sql) {
  return execute_with_retry(config, operation, [&]() -> Result<std::size_t> {
    auto stmt = db::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = db::step(*stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(from_sqlite({21, "Query returned no rows"}));
    auto n = db::check(stmt->column_int64(0));
    if (!n) return std::unexpected(n.error());
    return *n > 0 ? static_cast<std::size_t>(*n) : std::size_t{0};
  });
}

}  // namespace

Result<std::size_t> rows_end(sq::Database& db, const RetryConfig& config) {
  return count_query(db, config, "rows_end", "SELECT COALESCE(MAX(vector_index) + 1, 0) FROM chunks");
}

void truncate_log(sq::Database& db) {
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

// ---- batch rows -------------------------------------------------------------

Result<void> save_batch_metadata(const RetryConfig& config, sq::Database& db, std::size_t start,
                                 std::span<const std::string> texts, std::span<const std::string> metas) {
  return execute_with_retry(config, "save_batch_metadata", [&]() -> Result<void> {
    if (auto begun = db::exec(db, "BEGIN TRANSACTION"); !begun) return begun;
    auto body = [&]() -> Result<void> {
      auto insert = db::prepare(db, "INSERT INTO chunks (vector_index, text, meta, is_deleted) VALUES (?, ?, ?, 0)");
      if (!insert) return std::unexpected(insert.error());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (auto r = db::check(insert->reset()); !r) return r;
        if (auto r = db::check(insert->bind_int64(1, static_cast<std::int64_t>(start + i))); !r) return r;
        if (auto r = db::check(insert->bind_text(2, texts[i])); !r) return r;
        if (auto r = db::check(insert->bind_text(3, metas[i])); !r) return r;
        if (auto r = db::run(*insert); !r) return r;
      }
      insert = sq::Statement{};
      return db::exec(db, "COMMIT");
    };
    auto done = body();
    if (!done) (void)db.exec("ROLLBACK");  // a retry starts without an open transaction
    return done;
  });
}

Result<void> rollback_save_batch_metadata(const RetryConfig& config, sq::Database& db, std::size_t start) {
  return execute_with_retry(config, "rollback_save_batch_metadata", [&]() -> Result<void> {
    auto stmt = db::prepare(db, "DELETE FROM chunks WHERE vector_index >= ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = db::check(stmt->bind_int64(1, static_cast<std::int64_t>(start))); !r) return r;
    return db::run(*stmt);
  });
}

// ---- reads and soft deletes -------------------------------------------------

Result<std::vector<MetadataRow>> fetch_metadata(const DiskManager& manager, std::span<const std::size_t> indices) {
  if (indices.empty()) return std::vector<MetadataRow>{};
  const auto path = manager.metadata_path();
  std::string quoted_path;
  if (support::log::debug_enabled()) support::json::Writer(quoted_path).string(path.string());
  support::log::writef(tessel::channel::debug, "fetch_metadata: db_path={}, indices=[{}]", quoted_path,
                       fmt::join(indices, ", "));
  if (!io::exists(path)) {
    support::log::write(tessel::channel::debug, "fetch_metadata: database does not exist!");
    return std::vector<MetadataRow>{};
  }
  auto db = manager.row_readers.take(manager.retry());
  if (!db) return std::unexpected(db.error());
  // Looked up in batches below SQLite's limit on bound parameters, so any
  // number of indices can be asked for.
  constexpr std::size_t kBatch = 16384;
  auto sql_for = [](std::size_t count) {
    std::string placeholders;
    placeholders.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) placeholders += i == 0 ? "?" : ", ?";
    // "+is_deleted" keeps the planner on the vector_index index: left to
    // itself it takes the is_deleted one and walks every live row.
    return fmt::format("SELECT vector_index, text, meta FROM chunks WHERE vector_index IN ({}) AND +is_deleted = 0",
                       placeholders);
  };
  auto fetched = execute_with_retry(manager.retry(), "fetch_metadata", [&]() -> Result<std::vector<MetadataRow>> {
    std::vector<MetadataRow> rows;
    for (std::size_t first = 0; first < indices.size(); first += kBatch) {
      const auto batch = indices.subspan(first, std::min(kBatch, indices.size() - first));
      auto stmt = db::prepare(**db, sql_for(batch.size()));
      if (!stmt) return std::unexpected(stmt.error());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (auto r = db::check(stmt->bind_int64(static_cast<int>(i + 1), static_cast<std::int64_t>(batch[i]))); !r) {
          return std::unexpected(r.error());
        }
      }
      if (auto read = read_metadata_rows(*stmt, rows, true); !read) return std::unexpected(read.error());
    }
    support::log::writef(tessel::channel::debug, "fetch_metadata returning {} results", rows.size());
    return rows;
  });
  if (!fetched) db->discard();
  return fetched;
}

Result<std::size_t> get_chunk_count(const DiskManager& manager) {
  // Counted once and kept by the writers: a query asks for it several times,
  // and counting a large table each time costs more than the query itself.
  if (const auto kept = manager.live_rows.get()) return *kept;
  const std::uint64_t generation = manager.live_rows.generation();
  const auto path = manager.metadata_path();
  if (!io::exists(path)) return 0;
  auto db = open_database_connection(path, manager.retry());
  if (!db) return std::unexpected(db.error());
  // Every row less those not live. A whole table's count walks only the
  // pages of its smallest index, several times faster than stepping through
  // each live row's entry; the rows that are not live are few and found
  // through the index on is_deleted. Any stored value is equal to, less
  // than or greater than 0, or NULL, so the two sets are complements.
  auto counted = count_query(*db, manager.retry(), "get_chunk_count",
                             "SELECT (SELECT COUNT(*) FROM chunks) - (SELECT COUNT(*) FROM chunks WHERE "
                             "is_deleted IS NULL OR is_deleted < 0 OR is_deleted > 0)");
  if (counted) manager.live_rows.keep(*counted, generation);
  return counted;
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::size_t> delete_by_metadata_field(const DiskManager& manager, std::string_view key, std::string_view value) {
  const auto path = manager.metadata_path();
  if (!io::exists(path)) return 0;
  auto db = open_database_connection(path, manager.retry());
  if (!db) return std::unexpected(db.error());
  // Matched byte for byte: LIKE would fold ASCII case and treat '%' and '_'
  // in an id as wildcards, reaching other documents' chunks.
  const std::string compact = fmt::format("\"{}\":\"{}\"", key, value);
  const std::string spaced = fmt::format("\"{}\": \"{}\"", key, value);
  // A captured document's rows come through the index on their id: a scan
  // of every row would make each replaced capture cost more as the index
  // grows.
  // The index holds the decoded JSON string, the value is compared as JSON
  // text: decoded the same way (a value that is no JSON string content falls
  // back to the scan).
  std::optional<std::string> decoded;
  if (key == "tessel_doc_id") {
    if (auto parsed = support::json::parse("\"" + std::string(value) + "\""); parsed && parsed->if_string()) {
      decoded = *parsed->if_string();
    }
  }
  const bool by_doc_id = decoded.has_value();
  const std::string sql = std::string("UPDATE chunks SET is_deleted = 1, text = '' WHERE is_deleted = 0 AND ") +
                          (by_doc_id ? fmt::format("{} = ?3 AND ", kDocIdExpression) : std::string()) +
                          "(instr(meta, ?1) > 0 OR instr(meta, ?2) > 0)";
  auto marked = execute_with_retry(manager.retry(), "delete_by_metadata_field", [&]() -> Result<std::size_t> {
    // The text goes with the flag, so a deleted memory is not kept readable.
    auto stmt = db::prepare(*db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = db::check(stmt->bind_text(1, compact)); !r) return std::unexpected(r.error());
    if (auto r = db::check(stmt->bind_text(2, spaced)); !r) return std::unexpected(r.error());
    if (by_doc_id) {
      if (auto r = db::check(stmt->bind_text(3, *decoded)); !r) return std::unexpected(r.error());
    }
    if (auto r = db::run(*stmt); !r) return std::unexpected(r.error());
    return static_cast<std::size_t>(db->changes());
  });
  manager.live_rows.changed();
  if (marked && *marked > 0) truncate_log(*db);
  return marked;
}

}  // namespace tessel
