// Content sources: each thing whose text is handed to the retrieval service
// (a captured URL or document, a rule document, an attachment, a
// conversation), with the state of its ingestion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

enum class SourceType { File, Directive, Url, Clipboard, Conversation, Attachment };
enum class IngestionStatus { Pending, Queued, Processing, Ingested, Failed, Stale };

std::string_view source_type_text(SourceType type) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid source type: {text}".
StoreResult<SourceType> parse_content_source_type(std::string_view text);

std::string_view ingestion_status_text(IngestionStatus status) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid ingestion status: {text}".
StoreResult<IngestionStatus> parse_ingestion_status(std::string_view text);

// The embedding model the retrieval service indexes with.
inline constexpr std::string_view kEmbeddingModelVersion = "all-mpnet-base-v2";

struct ContentSource {
  support::Uuid id;
  SourceType source_type = SourceType::File;
  std::optional<std::string> source_path;
  std::optional<support::Uuid> source_ref_id;
  std::optional<std::string> content_hash;
  std::optional<std::int64_t> content_size;
  std::optional<std::string> mime_type;
  std::optional<std::string> tessel_doc_id;
  std::int32_t chunk_count = 0;
  std::optional<std::string> embedding_model_version;
  IngestionStatus ingestion_status = IngestionStatus::Pending;
  std::optional<std::string> ingestion_error;
  std::optional<support::UtcTime> last_ingested_at;
  std::optional<support::UtcTime> last_modified_at;
  support::UtcTime created_at;
  support::UtcTime updated_at;
  friend bool operator==(const ContentSource&, const ContentSource&) = default;
};

// The lookups the callers run through `query_content_source_row`.
inline constexpr std::string_view kContentSourceByPathSql = "SELECT * FROM content_sources WHERE source_path = ?1";
inline constexpr std::string_view kContentSourceByIdSql = "SELECT * FROM content_sources WHERE id = ?1";

// Reads the sixteen columns by name. A NULL `chunk_count` fails the row.
StoreResult<ContentSource> content_source_from_row(const db::Row& row);
// Steps the query once: the next source, or nullopt at the end.
StoreResult<std::optional<ContentSource>> next_content_source_row(db::Statement& rows);
// Binds `param` as ?1, steps once and maps the first row; no row is the
// no-rows error (db::is_query_returned_no_rows).
StoreResult<ContentSource> query_content_source_row(db::Statement& stmt, std::string_view param);

// The retrieval service took the source: its document id and chunk count,
// the embedding model, status ingested, no error, and `last_ingested_at` and
// `updated_at` both now. NotFound "ContentSource {id}" when there is no row.
StoreResult<void> mark_content_source_ingested(db::Database& conn, const support::Uuid& id,
                                               std::string_view tessel_doc_id, std::int32_t chunk_count,
                                               const support::Clock& clock = support::system_clock());

// Its capture was given up: status failed with the error text, `updated_at`
// now. NotFound "ContentSource {id}" when there is no row.
StoreResult<void> mark_content_source_failed(db::Database& conn, const support::Uuid& id, std::string_view error,
                                             const support::Clock& clock = support::system_clock());

// The retrieval service indexed the source but gave no document id: like
// `mark_content_source_ingested` with the stored document id left as it is.
// NotFound "ContentSource {id}" when there is no row.
StoreResult<void> mark_content_source_indexed(db::Database& conn, const support::Uuid& id, std::int32_t chunk_count,
                                              const support::Clock& clock = support::system_clock());

// NotFound "ContentSource {id}" when there is no row.
StoreResult<void> delete_content_source(db::Database& conn, const support::Uuid& id);

// Memories: the ingested sources the user captured (every type but rule
// documents), newest first; all or nothing.
StoreResult<std::vector<ContentSource>> list_memories(db::Database& conn);
// Removes every memory; answers how many.
StoreResult<std::int64_t> delete_memories(db::Database& conn);

// How many sources have one ingestion status and type, as stored.
struct ContentSourceTally {
  std::string ingestion_status;
  std::string source_type;
  std::int64_t count = 0;
};
// One tally per stored (status, type) pair; a row that does not read is
// passed over.
StoreResult<std::vector<ContentSourceTally>> tally_content_sources(db::Database& conn);

}  // namespace store
