#include "kestrin/conversation/commands/results.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

#include "store/model/l3_document.hpp"
#include "support/unicode.hpp"

namespace kestrin {

namespace {

std::optional<std::string> optional_id(const std::optional<support::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::size_t boundary_at_or_before(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t cut = max;
  // A continuation byte (10xxxxxx) cannot start a character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0u) == 0x80u) --cut;
  return cut;
}

std::optional<std::string> last_turn_text(const store::CNode& node) {
  if (const auto* turn = node.payload.turn()) {
    if (turn->assistant && turn->assistant->text) return turn->assistant->text;
    return turn->user.text;
  }
  if (const auto* system = node.payload.system()) return system->text;
  return std::nullopt;
}

}  // namespace

std::string preview_text(std::string_view text) {
  const std::string_view trimmed = support::unicode::trim(text);
  if (trimmed.size() <= kPreviewBytes) return std::string(trimmed);
  std::string_view head = trimmed.substr(0, boundary_at_or_before(trimmed, kPreviewBytes));
  if (const auto space = head.rfind(' '); space != std::string_view::npos) head = head.substr(0, space);
  std::string out(head);
  out += "...";
  return out;
}

ConversationDto conversation_to_dto(const store::Conversation& c) {
  return ConversationDto{c.id.to_string(),
                         c.workspace_id.to_string(),
                         c.owner_user_id.to_string(),
                         c.title,
                         std::string(store::chat_status_text(c.status)),
                         optional_id(c.parent_chat_id),
                         static_cast<std::int32_t>(c.branch_level),
                         time_text(c.created_at),
                         time_text(c.updated_at)};
}

ConversationSummaryDto conversation_summary_from(const store::Conversation& c, const std::vector<store::CNode>& turns) {
  std::optional<std::string> preview;
  if (!turns.empty()) {
    if (auto text = last_turn_text(turns.back())) preview = preview_text(*text);
  }
  return ConversationSummaryDto{c.id.to_string(),
                                c.title,
                                std::string(store::chat_status_text(c.status)),
                                static_cast<std::int32_t>(turns.size()),
                                std::move(preview),
                                time_text(c.created_at),
                                time_text(c.updated_at)};
}

TurnDto turn_to_dto(const store::CNode& node) {
  TurnDto dto;
  dto.id = node.id.to_string();
  dto.parent_id = optional_id(node.parent_id);
  dto.node_type = std::string(store::json_text(node.node_type));
  dto.status = std::string(store::json_text(node.status));
  dto.version = node.version;
  dto.depth = node.depth;
  if (const auto* turn = node.payload.turn()) {
    dto.user_text = turn->user.text;
    if (turn->assistant) {
      dto.assistant_text = turn->assistant->text;
      if (turn->assistant->l3_content) {
        std::string doc;
        store::write_l3_document_json(*turn->assistant->l3_content, doc);
        dto.l3_content = std::move(doc);
      }
    }
    for (const auto& a : turn->user.attachments)
      dto.attachments.push_back(TurnAttachmentDto{a.id.to_string(), a.filename, a.mime_type, a.size_bytes});
    for (const auto& ch : turn->user.context_chunks) {
      std::optional<float> score = ch.relevance_score;
      if (score && !std::isfinite(*score)) score.reset();
      dto.context_chunks.push_back(
          TurnContextChunkDto{ch.chunk_id.to_string(), ch.title, ch.source, ch.app_name, ch.chunk_type, score});
    }
  } else if (const auto* system = node.payload.system()) {
    dto.user_text = system->text;
  }
  dto.is_important = node.is_important;
  dto.created_at = time_text(node.created_at);
  return dto;
}

std::vector<TurnDto> turns_to_dtos(const std::vector<store::CNode>& nodes) {
  std::vector<TurnDto> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(turn_to_dto(n));
  return out;
}

RuleLibraryDto rule_library_to_dto(const store::RuleLibrary& lib) {
  return RuleLibraryDto{lib.id.to_string(),
                        lib.workspace_id.to_string(),
                        lib.owner_user_id.to_string(),
                        lib.name,
                        lib.description,
                        lib.version,
                        std::string(store::ruleset_status_text(lib.status)),
                        time_text(lib.created_at),
                        time_text(lib.updated_at)};
}

std::vector<RuleLibraryDto> rule_libraries_to_dtos(const std::vector<store::RuleLibrary>& libs) {
  std::vector<RuleLibraryDto> out;
  out.reserve(libs.size());
  for (const auto& l : libs) out.push_back(rule_library_to_dto(l));
  return out;
}

RuleLibraryFileDto rule_library_file_to_dto(const store::RuleLibraryFile& file) {
  return RuleLibraryFileDto{file.id.to_string(), file.rule_library_id.to_string(), file.content_type, file.file_path};
}

ContextExclusionDto exclusion_to_dto(const support::Uuid& id, std::string_view exclusion_type, std::string_view value,
                                     support::UtcTime created_at) {
  return ContextExclusionDto{id.to_string(), std::string(exclusion_type), std::string(value), time_text(created_at)};
}

WorkspaceDto workspace_to_dto(const store::Workspace& ws) {
  return WorkspaceDto{ws.id.to_string(),
                      ws.name,
                      ws.slug,
                      ws.avatar_url,
                      WorkspaceSettingsDto{optional_id(ws.settings.default_model_id), ws.settings.allow_public_chats,
                                           ws.settings.require_ruleset},
                      time_text(ws.created_at),
                      time_text(ws.updated_at),
                      time_text(ws.synced_at)};
}

UserDto user_to_dto(const store::User& user) {
  return UserDto{user.id.to_string(),
                 user.email,
                 user.display_name,
                 user.avatar_url,
                 std::string(store::user_status_text(user.status)),
                 time_text(user.created_at),
                 time_text(user.updated_at),
                 time_text(user.synced_at)};
}

}  // namespace kestrin
