// content.db: what captured content the engine has stored. One row per
// normalised source path (its document id, the hash of the content last
// stored, its chunk count and the descriptive fields of the first capture)
// and one row per chunk text, so later captures of a conversation can be
// compared with what is stored.
//
// One connection for the process behind one mutex; every operation holds the
// mutex for its own statements only (a transaction begins and ends within
// one hold) and takes no other lock while holding it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/sqlite.hpp"
#include "tessel/error.hpp"

namespace tessel {

struct ContentSourceRow {
  std::int64_t id = 0;
  std::string source_type;
  std::string source_path;
  std::string content_hash;
  std::string tessel_doc_id;
  std::int32_t chunk_count = 0;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::string created_at;
  std::string updated_at;
};

struct NewContentSource {
  std::string source_type;
  std::string source_path;
  std::string content_hash;
  std::string tessel_doc_id;
  std::int32_t chunk_count = 0;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
};

// The statements on one document's live chunk rows (they must stay on the
// index of document ids).
namespace content_sql {
extern const char* const kCountLive;
extern const char* const kLiveTexts;
extern const char* const kSoftDelete;
}  // namespace content_sql

// TESSEL_CONTENT_DB when set and valid UTF-8 (even when empty), else
// {index_root}/content.db.
std::filesystem::path content_db_path(const std::filesystem::path& index_root);

class ContentDb {
 public:
  // Opens (creating when missing) and prepares the schema. Every failure is
  // the database kind of error.
  static Result<ContentDb> open(const std::filesystem::path& path);

  ContentDb(ContentDb&&) noexcept;
  ContentDb& operator=(ContentDb&&) = delete;
  ContentDb(const ContentDb&) = delete;
  ~ContentDb();

  const std::filesystem::path& path() const noexcept { return path_; }

  Result<std::optional<ContentSourceRow>> find_content_source(std::string_view source_path);
  Result<std::optional<ContentSourceRow>> find_content_source_by_id(std::string_view tessel_doc_id);
  Result<std::vector<std::string>> read_live_chunk_texts(std::string_view tessel_doc_id);
  Result<std::int32_t> count_live_chunks(std::string_view tessel_doc_id);
  Result<void> insert_content_source(const NewContentSource& source);
  // Whole document: rows at the given indices, then chunk_count = count.
  Result<void> insert_content_chunks(std::string_view tessel_doc_id,
                                     std::span<const std::pair<std::int32_t, std::string>> chunks,
                                     std::int32_t chunk_count);
  // Conversation append: rows base, base + 1, ...; chunk_count = live rows.
  Result<void> append_content_chunks(std::string_view tessel_doc_id, std::span<const std::string> texts,
                                     std::int32_t base);
  Result<void> update_content_hash(std::string_view tessel_doc_id, std::string_view hash);
  Result<void> truncate_content_chunks(std::string_view tessel_doc_id, std::int32_t first_index);
  // Marks the live rows deleted and empties their text (the source row and
  // its hash stay); returns the number of rows marked.
  Result<std::int64_t> soft_delete_content_chunks(std::string_view tessel_doc_id);
  Result<void> delete_content_chunks(std::string_view tessel_doc_id);
  Result<void> delete_content_source(std::string_view tessel_doc_id);
  // Both tables emptied and their ids restarted at 1, all or nothing.
  Result<void> clear_content_db();

  // True when any chunk row is live.
  Result<bool> has_live_chunks();

  // sqlite3_total_changes() of the connection (rows written since open).
  std::int64_t total_changes();

 private:
  ContentDb(std::filesystem::path path, support::sqlite::Database db);
  std::filesystem::path path_;
  std::mutex mutex_;
  support::sqlite::Database db_;
};

}  // namespace tessel
