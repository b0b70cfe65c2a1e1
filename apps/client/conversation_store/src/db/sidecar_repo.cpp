#include "store/db/sidecar_repo.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "enum_texts.hpp"
#include "support/json.hpp"
#include "try_assign.hpp"

namespace store {

namespace {

constexpr auto kOwnerType = db::enum_texts<AttachmentOwnerType>("owner type", "turn", "rule_library");

struct FileMetadataDoc {
  std::uint64_t size = 0;
  std::string mime;
  static constexpr std::string_view json_name = "FileMetadata";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("size", &FileMetadataDoc::size), field("mime", &FileMetadataDoc::mime)};
  }
};

}  // namespace

std::string_view attachment_owner_type_text(AttachmentOwnerType type) noexcept {
  return kOwnerType.text(type);
}

StoreResult<AttachmentOwnerType> parse_attachment_owner_type(std::string_view text) {
  return kOwnerType.parse(text);
}

std::string write_file_metadata_json(const FileMetadata& metadata) {
  return support::json::to_text(FileMetadataDoc{metadata.size, metadata.mime});
}

support::json::Result<FileMetadata> file_metadata_from_json(std::string_view text) {
  auto doc = support::json::read_from_text<FileMetadataDoc>(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return FileMetadata{doc->size, std::move(doc->mime)};
}

std::optional<FileMetadata> file_metadata_from_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto metadata = file_metadata_from_json(*text);
  if (!metadata) return std::nullopt;
  return std::move(*metadata);
}

StoreResult<Attachment> attachment_from_row(const db::Row& row) {
  Attachment a;
  KESTRIN_TRY_ASSIGN(a.id, row.uuid("id"));
  std::string owner_text;
  KESTRIN_TRY_ASSIGN(owner_text, row.text("owner_type"));
  KESTRIN_TRY_ASSIGN(a.owner_type, parse_attachment_owner_type(owner_text));
  KESTRIN_TRY_ASSIGN(a.owner_id, row.uuid("owner_id"));
  KESTRIN_TRY_ASSIGN(a.storage_path, row.text("storage_path"));
  std::optional<std::string> metadata_text;
  KESTRIN_TRY_ASSIGN(metadata_text, row.optional_text("file_metadata"));
  a.file_metadata = file_metadata_from_column(metadata_text);
  KESTRIN_TRY_ASSIGN(a.created_at, row.time("created_at"));
  return a;
}

StoreResult<std::optional<Attachment>> next_attachment_row(db::Statement& rows) {
  return db::next_row(rows, attachment_from_row);
}

StoreResult<Attachment> get_attachment(db::Database& conn, const support::Uuid& id) {
  auto stmt = db::prepare(conn, "SELECT * FROM file_attachments WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(id)}); !b) return std::unexpected(b.error());
  auto row = next_attachment_row(*stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::not_found(fmt::format("Attachment {}", id)));
  return std::move(**row);
}

StoreResult<void> delete_attachment(db::Database& conn, const support::Uuid& id) {
  auto r = db::execute(conn, "DELETE FROM file_attachments WHERE id = ?1", {db::sql_uuid(id)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<void> insert_attachment(db::Database& conn, const Attachment& attachment) {
  if (attachment.file_metadata && attachment.file_metadata->size > kMaxAttachmentSize) {
    return std::unexpected(StoreError::attachment_too_large(attachment.file_metadata->size, kMaxAttachmentSize));
  }
  const db::SqlValue metadata = attachment.file_metadata
                                    ? db::sql_text(write_file_metadata_json(*attachment.file_metadata))
                                    : db::SqlValue(nullptr);
  auto r = db::execute(conn,
                       "INSERT INTO file_attachments (id, owner_type, owner_id, storage_path, file_metadata, "
                       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       {db::sql_uuid(attachment.id), db::sql_text(attachment_owner_type_text(attachment.owner_type)),
                        db::sql_uuid(attachment.owner_id), db::sql_text(attachment.storage_path), metadata,
                        db::sql_time(attachment.created_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

StoreResult<std::vector<Attachment>> list_turn_attachments(db::Database& conn, const support::Uuid& turn_id) {
  auto stmt = db::prepare(
      conn, "SELECT * FROM file_attachments WHERE owner_type = ?1 AND owner_id = ?2 ORDER BY created_at, rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(
          *stmt, {db::sql_text(attachment_owner_type_text(AttachmentOwnerType::Turn)), db::sql_uuid(turn_id)});
      !b)
    return std::unexpected(b.error());
  return db::collect_rows(*stmt, attachment_from_row);
}

StoreResult<std::vector<std::vector<Attachment>>> list_attachments_of_turns(db::Database& conn,
                                                                            std::span<const support::Uuid> turn_ids) {
  std::vector<std::vector<Attachment>> out(turn_ids.size());
  if (turn_ids.empty()) return out;
  // Where each turn's list goes (a turn named twice gets its list twice).
  std::unordered_map<support::Uuid, std::vector<std::size_t>> slots;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < turn_ids.size(); ++i) {
    auto& at = slots[turn_ids[i]];
    if (at.empty()) ids.push_back(turn_ids[i].to_string());
    at.push_back(i);
  }
  // The ids go in as one JSON array, whatever their number: one statement and
  // one read, under SQLite's limit on bound parameters.
  auto stmt = db::prepare(conn,
                          "SELECT * FROM file_attachments WHERE owner_type = ?1 AND owner_id IN "
                          "(SELECT value FROM json_each(?2)) ORDER BY created_at, rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {db::sql_text(attachment_owner_type_text(AttachmentOwnerType::Turn)),
                                    db::sql_text(support::json::to_text(ids))});
      !b)
    return std::unexpected(b.error());
  auto rows = db::collect_rows(*stmt, attachment_from_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& row : *rows) {
    const auto found = slots.find(row.owner_id);
    if (found == slots.end()) continue;
    for (std::size_t i : found->second) out[i].push_back(row);
  }
  return out;
}

StoreResult<std::vector<Attachment>> list_draft_attachments_before(db::Database& conn, support::UtcTime cutoff) {
  auto stmt =
      db::prepare(conn,
                  "SELECT id, owner_type, owner_id, storage_path, file_metadata, created_at FROM file_attachments "
                  "WHERE owner_id = ?1 AND created_at < ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = db::bind_all(*stmt, {db::sql_uuid(support::Uuid()), db::sql_time(cutoff)}); !b)
    return std::unexpected(b.error());
  return db::collect_rows(*stmt, attachment_from_row);
}

}  // namespace store
