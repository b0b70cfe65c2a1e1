#pragma once
// The records the store-backed commands answer with. The user interface reads
// them by lower-camel-case key; every key is always written (null for an
// absent value, [] for an empty list), in the order declared here, compactly.
// Identifiers are lower-case hyphenated text and time stamps the store's RFC
// 3339 form with "+00:00", whatever shape the stored text had.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/db/chat_repo.hpp"
#include "store/db/identity_repo.hpp"
#include "store/db/ruleset_repo.hpp"
#include "store/model/cnode.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kestrin {

// Longest preview of a conversation's last turn kept whole, in bytes.
inline constexpr std::size_t kPreviewBytes = 100;

struct ConversationDto {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::optional<std::string> title;
  std::string status;
  std::optional<std::string> parent_chat_id;
  std::int32_t branch_level = 0;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view json_name = "ConversationDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("id", &ConversationDto::id),
                      field("workspaceId", &ConversationDto::workspace_id),
                      field("ownerId", &ConversationDto::owner_id),
                      field("title", &ConversationDto::title, write_always),
                      field("status", &ConversationDto::status),
                      field("parentChatId", &ConversationDto::parent_chat_id, write_always),
                      field("branchLevel", &ConversationDto::branch_level),
                      field("createdAt", &ConversationDto::created_at),
                      field("updatedAt", &ConversationDto::updated_at)};
  }
  friend bool operator==(const ConversationDto&, const ConversationDto&) = default;
};

struct ConversationSummaryDto {
  std::string id;
  std::optional<std::string> title;
  std::string status;
  std::int32_t turn_count = 0;
  std::optional<std::string> last_turn_preview;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view json_name = "ConversationSummaryDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("id", &ConversationSummaryDto::id),
                      field("title", &ConversationSummaryDto::title, write_always),
                      field("status", &ConversationSummaryDto::status),
                      field("turnCount", &ConversationSummaryDto::turn_count),
                      field("lastTurnPreview", &ConversationSummaryDto::last_turn_preview, write_always),
                      field("createdAt", &ConversationSummaryDto::created_at),
                      field("updatedAt", &ConversationSummaryDto::updated_at)};
  }
  friend bool operator==(const ConversationSummaryDto&, const ConversationSummaryDto&) = default;
};

struct TurnAttachmentDto {
  std::string id;
  std::string filename;
  std::string mime_type;
  std::optional<std::uint64_t> size_bytes;

  static constexpr std::string_view json_name = "TurnAttachmentDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("id", &TurnAttachmentDto::id), field("filename", &TurnAttachmentDto::filename),
                      field("mimeType", &TurnAttachmentDto::mime_type),
                      field("sizeBytes", &TurnAttachmentDto::size_bytes, write_always)};
  }
  friend bool operator==(const TurnAttachmentDto&, const TurnAttachmentDto&) = default;
};

struct TurnContextChunkDto {
  std::string chunk_id;
  std::optional<std::string> title;
  std::optional<std::string> source;
  std::optional<std::string> app_name;
  std::optional<std::string> chunk_type;
  // Absent also when the stored score is not a finite number.
  std::optional<float> relevance_score;

  static constexpr std::string_view json_name = "TurnContextChunkDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("chunkId", &TurnContextChunkDto::chunk_id),
                      field("title", &TurnContextChunkDto::title, write_always),
                      field("source", &TurnContextChunkDto::source, write_always),
                      field("appName", &TurnContextChunkDto::app_name, write_always),
                      field("chunkType", &TurnContextChunkDto::chunk_type, write_always),
                      field("relevanceScore", &TurnContextChunkDto::relevance_score, write_always)};
  }
  friend bool operator==(const TurnContextChunkDto&, const TurnContextChunkDto&) = default;
};

struct TurnDto {
  std::string id;
  std::optional<std::string> parent_id;
  std::string node_type;
  std::string status;
  std::uint64_t version = 0;
  std::uint32_t depth = 0;
  std::optional<std::string> user_text;
  std::optional<std::string> assistant_text;
  // The generative-interface document as JSON text, not as a nested object.
  std::optional<std::string> l3_content;
  std::vector<TurnAttachmentDto> attachments;
  std::vector<TurnContextChunkDto> context_chunks;
  bool is_important = false;
  std::string created_at;

  static constexpr std::string_view json_name = "TurnDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("id", &TurnDto::id),
                      field("parentId", &TurnDto::parent_id, write_always),
                      field("nodeType", &TurnDto::node_type),
                      field("status", &TurnDto::status),
                      field("version", &TurnDto::version),
                      field("depth", &TurnDto::depth),
                      field("userText", &TurnDto::user_text, write_always),
                      field("assistantText", &TurnDto::assistant_text, write_always),
                      field("l3Content", &TurnDto::l3_content, write_always),
                      field("attachments", &TurnDto::attachments, write_always),
                      field("contextChunks", &TurnDto::context_chunks, write_always),
                      field("isImportant", &TurnDto::is_important),
                      field("createdAt", &TurnDto::created_at)};
  }
  friend bool operator==(const TurnDto&, const TurnDto&) = default;
};

struct RuleLibraryDto {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string name;
  std::optional<std::string> description;
  std::string version;
  std::string status;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view json_name = "RuleLibraryDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("id", &RuleLibraryDto::id),
                      field("workspaceId", &RuleLibraryDto::workspace_id),
                      field("ownerId", &RuleLibraryDto::owner_id),
                      field("name", &RuleLibraryDto::name),
                      field("description", &RuleLibraryDto::description, write_always),
                      field("version", &RuleLibraryDto::version),
                      field("status", &RuleLibraryDto::status),
                      field("createdAt", &RuleLibraryDto::created_at),
                      field("updatedAt", &RuleLibraryDto::updated_at)};
  }
  friend bool operator==(const RuleLibraryDto&, const RuleLibraryDto&) = default;
};

struct RuleLibraryFileDto {
  std::string id;
  std::string library_id;
  std::string content_type;
  std::string file_path;

  static constexpr std::string_view json_name = "RuleLibraryFileDto";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &RuleLibraryFileDto::id), field("libraryId", &RuleLibraryFileDto::library_id),
                      field("contentType", &RuleLibraryFileDto::content_type),
                      field("filePath", &RuleLibraryFileDto::file_path)};
  }
  friend bool operator==(const RuleLibraryFileDto&, const RuleLibraryFileDto&) = default;
};

struct ContextExclusionDto {
  std::string id;
  std::string exclusion_type;
  std::string pattern;
  std::string created_at;

  static constexpr std::string_view json_name = "ContextExclusionDto";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{
        field("id", &ContextExclusionDto::id), field("exclusionType", &ContextExclusionDto::exclusion_type),
        field("pattern", &ContextExclusionDto::pattern), field("createdAt", &ContextExclusionDto::created_at)};
  }
  friend bool operator==(const ContextExclusionDto&, const ContextExclusionDto&) = default;
};

struct WorkspaceSettingsDto {
  std::optional<std::string> default_model_id;
  bool allow_public_chats = false;
  bool require_ruleset = false;

  static constexpr std::string_view json_name = "WorkspaceSettingsDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("defaultModelId", &WorkspaceSettingsDto::default_model_id, write_always),
                      field("allowPublicChats", &WorkspaceSettingsDto::allow_public_chats),
                      field("requireRuleset", &WorkspaceSettingsDto::require_ruleset)};
  }
  friend bool operator==(const WorkspaceSettingsDto&, const WorkspaceSettingsDto&) = default;
};

struct WorkspaceDto {
  std::string id;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> avatar_url;
  WorkspaceSettingsDto settings;
  std::string created_at;
  std::string updated_at;
  std::string synced_at;

  static constexpr std::string_view json_name = "WorkspaceDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("id", &WorkspaceDto::id),
                      field("name", &WorkspaceDto::name),
                      field("slug", &WorkspaceDto::slug, write_always),
                      field("avatarUrl", &WorkspaceDto::avatar_url, write_always),
                      field("settings", &WorkspaceDto::settings),
                      field("createdAt", &WorkspaceDto::created_at),
                      field("updatedAt", &WorkspaceDto::updated_at),
                      field("syncedAt", &WorkspaceDto::synced_at)};
  }
  friend bool operator==(const WorkspaceDto&, const WorkspaceDto&) = default;
};

struct UserDto {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::string synced_at;

  static constexpr std::string_view json_name = "UserDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("id", &UserDto::id),
                      field("email", &UserDto::email, write_always),
                      field("displayName", &UserDto::display_name, write_always),
                      field("avatarUrl", &UserDto::avatar_url, write_always),
                      field("status", &UserDto::status),
                      field("createdAt", &UserDto::created_at),
                      field("updatedAt", &UserDto::updated_at),
                      field("syncedAt", &UserDto::synced_at)};
  }
  friend bool operator==(const UserDto&, const UserDto&) = default;
};

struct UploadCacheEntryDto {
  std::string id;
  std::string provider;
  // The caller's localPath argument as given (the row keeps only a key
  // derived from it).
  std::string local_path;
  std::string remote_id;
  std::optional<std::string> expires_at;
  std::string created_at;

  static constexpr std::string_view json_name = "UploadCacheEntryDto";
  static constexpr auto json_fields() {
    using support::json::field;
    using support::json::flags::write_always;
    return std::tuple{field("id", &UploadCacheEntryDto::id),
                      field("provider", &UploadCacheEntryDto::provider),
                      field("localPath", &UploadCacheEntryDto::local_path),
                      field("remoteId", &UploadCacheEntryDto::remote_id),
                      field("expiresAt", &UploadCacheEntryDto::expires_at, write_always),
                      field("createdAt", &UploadCacheEntryDto::created_at)};
  }
  friend bool operator==(const UploadCacheEntryDto&, const UploadCacheEntryDto&) = default;
};

// --- conversions ----------------------------------------------------------------------

ConversationDto conversation_to_dto(const store::Conversation& c);
// `turns`: the conversation's linked turns in the store's order (depth, then
// creation time); the preview comes from the last one.
ConversationSummaryDto conversation_summary_from(const store::Conversation& c, const std::vector<store::CNode>& turns);
TurnDto turn_to_dto(const store::CNode& node);
std::vector<TurnDto> turns_to_dtos(const std::vector<store::CNode>& nodes);
RuleLibraryDto rule_library_to_dto(const store::RuleLibrary& lib);
std::vector<RuleLibraryDto> rule_libraries_to_dtos(const std::vector<store::RuleLibrary>& libs);
RuleLibraryFileDto rule_library_file_to_dto(const store::RuleLibraryFile& file);
// `exclusion_type` is "url" or "app_path".
ContextExclusionDto exclusion_to_dto(const support::Uuid& id, std::string_view exclusion_type, std::string_view value,
                                     support::UtcTime created_at);
WorkspaceDto workspace_to_dto(const store::Workspace& ws);
UserDto user_to_dto(const store::User& user);

// The preview rule on its own: trimmed of Unicode white space; longer than
// 100 bytes: cut at a character boundary at or before byte 100, then before
// the last space of what is left, if any, and "..." appended.
std::string preview_text(std::string_view text);

// Every stored time goes back out in one form.
inline std::string time_text(support::UtcTime t) {
  return support::format_rfc3339(t);
}

}  // namespace kestrin
