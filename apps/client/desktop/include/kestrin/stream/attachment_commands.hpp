#pragma once
// The attachment records as the page sees them, the stored copies in the
// attachments folder, and the commands that add, show, link and remove them
// and that report and record provider upload references.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/stream/stream_error.hpp"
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

struct AttachmentUploadInfo {
  std::string id;
  std::string originalFilename;
  std::string mimeType;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> cachedProviderRef;
  static constexpr std::string_view json_name = "AttachmentUploadInfo";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{
        field("id", &AttachmentUploadInfo::id), field("originalFilename", &AttachmentUploadInfo::originalFilename),
        field("mimeType", &AttachmentUploadInfo::mimeType), field("sizeBytes", &AttachmentUploadInfo::sizeBytes),
        field("cachedProviderRef", &AttachmentUploadInfo::cachedProviderRef, support::json::flags::write_always)};
  }
};

struct AttachmentContent {
  AttachmentInfo meta;
  std::string data;  // standard Base64
  static constexpr std::string_view json_name = "AttachmentContent";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("meta", &AttachmentContent::meta), field("data", &AttachmentContent::data)};
  }
};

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

// Registers the upload-reference and attachment commands. The file dialog
// of `select_attachment` is the managed DialogService's.
void register_attachment_commands(CommandRegistry& registry);

}  // namespace kestrin
