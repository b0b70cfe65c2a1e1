#pragma once
// Typed pieces of a tool result (text, image, audio, resource link, embedded
// resource) and the body of an embedded resource. Both are unions tagged by
// their "type" member, which is written first and may come anywhere (or
// first in the array form) when read.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "store/model/json_kinds.hpp"
#include "store/model/media.hpp"

namespace store {

struct ResourceContent {
  // `mime_type` departs from the usual optional text: it is written as null
  // when it has no value, and the array form must hold it.
  struct Text {
    std::string uri;
    std::string text;
    std::optional<std::string> mime_type;

    static constexpr std::string_view json_name = "variant ResourceContent::Text";
    static constexpr auto json_fields() {
      using support::json::field;
      using namespace support::json::flags;
      return std::tuple{field("uri", &Text::uri), field("text", &Text::text),
                        field("mime_type", &Text::mime_type, write_always | array_required)};
    }
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Blob {
    std::string uri;
    std::string blob;
    std::optional<std::string> mime_type;

    static constexpr std::string_view json_name = "variant ResourceContent::Blob";
    static constexpr auto json_fields() {
      using support::json::field;
      using namespace support::json::flags;
      return std::tuple{field("uri", &Blob::uri), field("blob", &Blob::blob),
                        field("mime_type", &Blob::mime_type, write_always | array_required)};
    }
    friend bool operator==(const Blob&, const Blob&) = default;
  };

  std::variant<Text, Blob> value;

  friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
};

}  // namespace store

template <>
struct support::json::Codec<store::ResourceContent> {
  static Result<store::ResourceContent> read(Source& s);
  static void write(Writer& w, const store::ResourceContent& c);
  static Value to_value(const store::ResourceContent& c);
};

namespace store {

struct ContentBlock {
  struct Text {
    std::string text;
    std::optional<ContentAnnotations> annotations;

    static constexpr std::string_view json_name = "variant ContentBlock::Text";
    static constexpr auto json_fields() {
      using support::json::field;
      return std::tuple{field("text", &Text::text), field("annotations", &Text::annotations)};
    }
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The image, audio and link variants have exactly the members of the
  // records of the same name; only the names in their messages differ.
  struct Image : ImageContent {
    static constexpr std::string_view json_name = "variant ContentBlock::Image";
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Audio : AudioContent {
    static constexpr std::string_view json_name = "variant ContentBlock::Audio";
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct ResourceLink : store::ResourceLink {
    static constexpr std::string_view json_name = "variant ContentBlock::ResourceLink";
    friend bool operator==(const ResourceLink&, const ResourceLink&) = default;
  };
  struct EmbeddedResource {
    std::string uri;
    ResourceContent content;
    std::optional<ContentAnnotations> annotations;

    static constexpr std::string_view json_name = "variant ContentBlock::EmbeddedResource";
    static constexpr auto json_fields() {
      using support::json::field;
      return std::tuple{field("uri", &EmbeddedResource::uri), field("content", &EmbeddedResource::content),
                        field("annotations", &EmbeddedResource::annotations)};
    }
    friend bool operator==(const EmbeddedResource&, const EmbeddedResource&) = default;
  };

  std::variant<Text, Image, Audio, ResourceLink, EmbeddedResource> value;

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

}  // namespace store

template <>
struct support::json::Codec<store::ContentBlock> {
  static Result<store::ContentBlock> read(Source& s);
  static void write(Writer& w, const store::ContentBlock& b);
  static Value to_value(const store::ContentBlock& b);
};
