#pragma once
// What the user sent and what the assistant produced in one turn.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/model/context_chunk.hpp"
#include "store/model/json_kinds.hpp"
#include "store/model/l3_document.hpp"
#include "store/model/media.hpp"
#include "store/model/references.hpp"

namespace store {

struct UserContent {
  std::optional<std::string> text;
  std::vector<AttachmentRef> attachments;
  std::vector<ContextChunkRef> context_chunks;
  std::vector<RulesetRef> rulesets;
  std::vector<ImageContent> images;
  std::vector<AudioContent> audio;

  static constexpr std::string_view json_name = "UserContent";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("text", &UserContent::text),
                      field("attachments", &UserContent::attachments),
                      field("context_chunks", &UserContent::context_chunks),
                      field("rulesets", &UserContent::rulesets),
                      field("images", &UserContent::images),
                      field("audio", &UserContent::audio)};
  }
  friend bool operator==(const UserContent&, const UserContent&) = default;
};

struct AssistantContent {
  std::optional<std::string> text;
  std::optional<L3Document> l3_content;
  std::vector<AttachmentRef> attachments;
  std::vector<ImageContent> images;
  std::vector<AudioContent> audio;
  std::vector<ResourceLink> resource_links;

  static constexpr std::string_view json_name = "AssistantContent";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("text", &AssistantContent::text),
                      field("l3_content", &AssistantContent::l3_content),
                      field("attachments", &AssistantContent::attachments),
                      field("images", &AssistantContent::images),
                      field("audio", &AssistantContent::audio),
                      field("resource_links", &AssistantContent::resource_links)};
  }
  friend bool operator==(const AssistantContent&, const AssistantContent&) = default;
};

}  // namespace store
