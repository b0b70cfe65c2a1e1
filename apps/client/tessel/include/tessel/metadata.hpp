// `metadata.db`: one row per stored chunk (vector index, text, meta JSON,
// soft-delete flag).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/sqlite.hpp"
#include "tessel/database.hpp"
#include "tessel/error.hpp"

namespace tessel {

class DiskManager;

// One chunk row read back by vector index.
struct MetadataRow {
  std::size_t vector_index = 0;
  std::string text;
  std::string meta;  // exactly as stored
  bool meta_is_json = false;
};

// Table `chunks`, the migrations of older files and the three indexes.
Result<void> prepare_chunks_schema(support::sqlite::Database& db, const RetryConfig& config);

Result<bool> column_exists(support::sqlite::Database& db, std::string_view column);

// Removes the rows whose vector index is `vector_count` or more (rows whose
// vector never reached vectors.bin); returns how many.
Result<std::size_t> remove_rows_past(support::sqlite::Database& db, const RetryConfig& config,
                                     std::size_t vector_count);

// Checkpoints the write-ahead log and truncates it, so copies of pages from
// before a delete leave the disk.
void truncate_log(support::sqlite::Database& db);

// Inserts the rows of one batch (vector indices start, start + 1, ...) in one
// transaction.
Result<void> save_batch_metadata(const RetryConfig& config, support::sqlite::Database& db, std::size_t start,
                                 std::span<const std::string> texts, std::span<const std::string> metas);

// Removes every row whose vector index is `start` or more.
Result<void> rollback_save_batch_metadata(const RetryConfig& config, support::sqlite::Database& db,
                                          std::size_t start);

// Live rows among the given vector indices, in the database's order.
Result<std::vector<MetadataRow>> fetch_metadata(const DiskManager& manager, std::span<const std::size_t> indices);

// Number of live rows (not of stored vectors).
Result<std::size_t> get_chunk_count(const DiskManager& manager);

// Marks deleted every live row whose meta holds "key":"value" (with or
// without a blank after the colon); returns the number newly marked.
Result<std::size_t> delete_by_metadata_field(const DiskManager& manager, std::string_view key,
                                             std::string_view value);

// `text` with the LIKE wildcards and the escape character escaped for
// ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace tessel
