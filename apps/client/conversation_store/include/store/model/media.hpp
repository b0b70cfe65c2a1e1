#pragma once
// Media carried inline (images, audio), links to resources, and the hints
// that annotate content. Values are kept as given: media data is not
// decoded, and types, URIs and dates are not checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/model/json_kinds.hpp"

namespace store {

struct ContentAnnotations {
  // Written when present, even when empty.
  std::optional<std::vector<std::string>> audience;
  std::optional<float> priority;
  // Kept as text; not read as a date.
  std::optional<std::string> last_modified;

  static constexpr std::string_view json_name = "ContentAnnotations";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("audience", &ContentAnnotations::audience),
                      field("priority", &ContentAnnotations::priority),
                      field("last_modified", &ContentAnnotations::last_modified)};
  }
  friend bool operator==(const ContentAnnotations&, const ContentAnnotations&) = default;
};

struct ImageContent {
  std::string data;
  std::string mime_type;
  std::optional<ContentAnnotations> annotations;

  static constexpr std::string_view json_name = "ImageContent";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("data", &ImageContent::data), field("mime_type", &ImageContent::mime_type),
                      field("annotations", &ImageContent::annotations)};
  }
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

struct AudioContent {
  std::string data;
  std::string mime_type;
  std::optional<ContentAnnotations> annotations;

  static constexpr std::string_view json_name = "AudioContent";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("data", &AudioContent::data), field("mime_type", &AudioContent::mime_type),
                      field("annotations", &AudioContent::annotations)};
  }
  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size;

  static constexpr std::string_view json_name = "ResourceLink";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("uri", &ResourceLink::uri),
                      field("name", &ResourceLink::name),
                      field("title", &ResourceLink::title),
                      field("description", &ResourceLink::description),
                      field("mime_type", &ResourceLink::mime_type),
                      field("size", &ResourceLink::size)};
  }
  friend bool operator==(const ResourceLink&, const ResourceLink&) = default;
};

}  // namespace store
