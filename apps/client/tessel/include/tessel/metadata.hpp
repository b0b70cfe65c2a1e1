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

// A chunk's captured-document id as the index on it computes it: NULL for a
// meta that is not JSON or holds none. A statement finds a document's live
// rows through the index by comparing this expression, with is_deleted = 0.
inline constexpr const char* kDocIdExpression =
    "(CASE WHEN json_valid(meta) THEN json_extract(meta, '$.tessel_doc_id') END)";

// Table `chunks`, the migrations of older files and the four indexes (the
// fourth on the live rows' document ids, so withdrawing one captured
// document does not read every row).
Result<void> prepare_chunks_schema(support::sqlite::Database& db, const RetryConfig& config);

Result<bool> column_exists(support::sqlite::Database& db, std::string_view column);

// The rows (deleted or not) whose vector index lies in [first, first +
// limit), in vector index order.
Result<std::vector<MetadataRow>> rows_in_range(support::sqlite::Database& db, const RetryConfig& config,
                                               std::size_t first, std::size_t limit);

// One past the highest vector index any row (deleted or not) refers to; 0
// without rows. Vectors from there on have no row.
Result<std::size_t> rows_end(support::sqlite::Database& db, const RetryConfig& config);

// Checkpoints the write-ahead log and truncates it, so copies of pages from
// before a delete leave the disk.
void truncate_log(support::sqlite::Database& db);

// Inserts the rows of one batch (vector indices start, start + 1, ...) in one
// transaction.
Result<void> save_batch_metadata(const RetryConfig& config, support::sqlite::Database& db, std::size_t start,
                                 std::span<const std::string> texts, std::span<const std::string> metas);

// Removes every row whose vector index is `start` or more.
Result<void> rollback_save_batch_metadata(const RetryConfig& config, support::sqlite::Database& db, std::size_t start);

// Live rows among the given vector indices, in the database's order.
Result<std::vector<MetadataRow>> fetch_metadata(const DiskManager& manager, std::span<const std::size_t> indices);

// Number of live rows (not of stored vectors).
Result<std::size_t> get_chunk_count(const DiskManager& manager);

// Marks deleted every live row whose meta holds "key":"value" (with or
// without a blank after the colon); returns the number newly marked. For the
// key "tessel_doc_id" the rows are found through the index on the document
// id (so only rows whose meta is JSON with that top-level member).
Result<std::size_t> delete_by_metadata_field(const DiskManager& manager, std::string_view key, std::string_view value);

// `text` with the LIKE wildcards and the escape character escaped for
// ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace tessel
