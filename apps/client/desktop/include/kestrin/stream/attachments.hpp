#pragma once
// The attachments: their stored copies in the attachments folder and the
// record the page sees of each; and the ones that travel with a prompt:
// cached provider references for the history, and one payload per
// attachment id (a cached reference, a reference the page obtained, inline
// Base64, or the program's own upload).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrin/stream/event.hpp"
#include "kestrin/stream/request.hpp"
#include "kestrin/stream/stream_error.hpp"
#include "kestrin/stream/upload.hpp"
#include "store/db/pool.hpp"
#include "store/db/sidecar_repo.hpp"
#include "support/json.hpp"

namespace kestrin {

struct AttachmentInfo {
  std::string id;
  std::string originalFilename;
  std::string mimeType;
  std::int64_t sizeBytes = 0;
  std::string fileType;
  static constexpr std::string_view json_name = "AttachmentInfo";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &AttachmentInfo::id), field("originalFilename", &AttachmentInfo::originalFilename),
                      field("mimeType", &AttachmentInfo::mimeType), field("sizeBytes", &AttachmentInfo::sizeBytes),
                      field("fileType", &AttachmentInfo::fileType)};
  }
  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

// The stored row's type and size; "application/octet-stream" and 0 when it
// has no file metadata.
std::string attachment_mime(const store::Attachment& a);
std::uint64_t attachment_size(const store::Attachment& a);

std::optional<std::string> mime_type_from_extension(const std::filesystem::path& path);
std::string_view extension_for_mime_type(std::string_view mime);
std::string_view file_type_for_mime_type(std::string_view mime);
AttachmentInfo to_attachment_info(const store::Attachment& a, std::string original_filename);

// The attachments folder under `data_dir`, created when missing.
std::expected<std::filesystem::path, StreamError> attachments_dir(const std::filesystem::path& data_dir);

// Copies the file into the attachments folder and records it as a draft.
std::expected<AttachmentInfo, StreamError> store_attachment_copy(const store::DatabasePool& pool,
                                                                 const std::filesystem::path& data_dir,
                                                                 const std::filesystem::path& source,
                                                                 const std::string& mime);

struct HistoryLookup {
  std::optional<std::vector<ChatMessage>> history;
  std::vector<std::string> uncached_ids;
};

std::expected<HistoryLookup, StreamError> lookup_cached_provider_refs(
    const store::DatabasePool& pool, const std::optional<std::vector<ChatMessage>>& history,
    const std::string& provider);

// Files lie in `attachments_dir` (created when missing). `stop` ends an
// upload of the program's own that is under way (see upload_attachment_file).
std::expected<std::vector<AttachmentPayload>, StreamError> build_attachment_payloads(
    const std::filesystem::path& attachments_dir, const store::DatabasePool& pool, const std::vector<std::string>& ids,
    const std::string& provider, const std::string& base, const std::optional<PreUploadedRefs>& pre_uploaded,
    const std::optional<std::string>& auth_token, const UploadStop& stop = {});

// Saves references the service reported in its Complete event; failures
// are logged, never returned.
void save_uploaded_refs(const store::DatabasePool& pool, const std::vector<UploadedRef>& refs);
// Drops every cached reference of the attachment; failures are logged.
void forget_cached_refs(const store::DatabasePool& pool, const std::string& attachment_id);

// "stored|original[|...]": the stored file name and the original one; a
// path without "|" is both.
std::pair<std::string, std::string> split_storage_path(const std::string& storage_path);

}  // namespace kestrin
