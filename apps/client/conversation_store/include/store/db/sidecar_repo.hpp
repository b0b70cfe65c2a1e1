// File attachments: the stored copy of a file that the user added to a
// message or a rule library, with its size and MIME type when known.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/access.hpp"
#include "store/error.hpp"
#include "support/json/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace store {

enum class AttachmentOwnerType { Turn, RuleLibrary };

std::string_view attachment_owner_type_text(AttachmentOwnerType type) noexcept;
// Exact, case-sensitive; anything else: InvalidOperation "Invalid owner type: {text}".
StoreResult<AttachmentOwnerType> parse_attachment_owner_type(std::string_view text);

// An attachment over this size is never stored.
inline constexpr std::uint64_t kMaxAttachmentSize = 10'485'760;

struct FileMetadata {
  std::uint64_t size = 0;
  std::string mime;
  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// {"size":2048,"mime":"image/png"}
std::string write_file_metadata_json(const FileMetadata& metadata);
// Both keys required and neither given twice, other keys skipped, "size" a
// non-negative integer; also the array form [size, mime].
support::json::Result<FileMetadata> file_metadata_from_json(std::string_view text);
// The column's value: NULL, or text that does not read, gives none.
std::optional<FileMetadata> file_metadata_from_column(const std::optional<std::string>& text);

struct Attachment {
  support::Uuid id;
  AttachmentOwnerType owner_type = AttachmentOwnerType::Turn;
  support::Uuid owner_id;
  std::string storage_path;
  std::optional<FileMetadata> file_metadata;
  support::UtcTime created_at;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// Maps the six columns by name.
StoreResult<Attachment> attachment_from_row(const db::Row& row);
// Steps the query once: the next attachment, or nullopt at the end.
StoreResult<std::optional<Attachment>> next_attachment_row(db::Statement& rows);

// NotFound "Attachment {id}" when there is no row.
StoreResult<Attachment> get_attachment(db::Database& conn, const support::Uuid& id);
// Succeeds also when there is no such row; its upload references go with it.
StoreResult<void> delete_attachment(db::Database& conn, const support::Uuid& id);
// AttachmentTooLarge when the metadata's size is over the limit (nothing is
// written); a known id fails with a `Database` error.
StoreResult<void> insert_attachment(db::Database& conn, const Attachment& attachment);
// The attachments of a turn, oldest first; all or nothing.
StoreResult<std::vector<Attachment>> list_turn_attachments(db::Database& conn, const support::Uuid& turn_id);
// The attachments of each of `turn_ids`, oldest first: one list per id, in
// the order given (an unknown id gets an empty list). One read of the table
// for all of them; all or nothing.
StoreResult<std::vector<std::vector<Attachment>>> list_attachments_of_turns(db::Database& conn,
                                                                            std::span<const support::Uuid> turn_ids);
// Drafts (owner the nil id) created before `cutoff`; all or nothing.
StoreResult<std::vector<Attachment>> list_draft_attachments_before(db::Database& conn, support::UtcTime cutoff);

}  // namespace store
