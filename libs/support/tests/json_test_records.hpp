#pragma once
// Small record types shaped like the payload records, used by the JSON tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace jt {

using support::json::field;

struct Annotations {
  std::optional<std::vector<std::string>> audience;
  std::optional<float> priority;
  std::optional<std::string> last_modified;
  static constexpr std::string_view json_name = "ContentAnnotations";
  static constexpr auto json_fields() {
    return std::tuple{field("audience", &Annotations::audience), field("priority", &Annotations::priority),
                      field("last_modified", &Annotations::last_modified)};
  }
  friend bool operator==(const Annotations&, const Annotations&) = default;
};

struct Image {
  std::string data;
  std::string mime_type;
  std::optional<Annotations> annotations;
  static constexpr std::string_view json_name = "ImageContent";
  static constexpr auto json_fields() {
    return std::tuple{field("data", &Image::data), field("mime_type", &Image::mime_type),
                      field("annotations", &Image::annotations)};
  }
  friend bool operator==(const Image&, const Image&) = default;
};

struct Note {
  std::optional<std::string> text;
  std::vector<Image> images;
  std::optional<std::uint64_t> size;
  std::optional<float> score;
  static constexpr std::string_view json_name = "UserContent";
  static constexpr auto json_fields() {
    return std::tuple{field("text", &Note::text), field("images", &Note::images), field("size", &Note::size),
                      field("score", &Note::score)};
  }
  friend bool operator==(const Note&, const Note&) = default;
};

struct Progress {
  std::uint64_t progress = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;
  static constexpr std::string_view json_name = "ToolProgress";
  static constexpr auto json_fields() {
    return std::tuple{field("progress", &Progress::progress), field("total", &Progress::total),
                      field("message", &Progress::message)};
  }
  friend bool operator==(const Progress&, const Progress&) = default;
};

enum class Status { Planned, Calling, Completed, Failed, Cancelled };

struct Operation {
  std::string tool_name;
  Status status = Status::Planned;
  std::optional<support::json::Value> arguments;
  std::optional<std::string> plan_reason;
  std::string started_at;
  bool is_error = false;
  std::optional<Progress> progress;
  static constexpr std::string_view json_name = "ToolOperation";
  static constexpr auto json_fields() {
    using support::json::flags::defaulted;
    return std::tuple{field("tool_name", &Operation::tool_name),   field("status", &Operation::status),
                      field("arguments", &Operation::arguments),   field("plan_reason", &Operation::plan_reason),
                      field("started_at", &Operation::started_at), field("is_error", &Operation::is_error, defaulted),
                      field("progress", &Operation::progress)};
  }
  friend bool operator==(const Operation&, const Operation&) = default;
};

// A member written as null when it has no value, which must stand in the
// array form.
struct Resource {
  std::string uri;
  std::optional<std::string> mime_type;
  std::string text;
  static constexpr std::string_view json_name = "TextResourceContents";
  static constexpr auto json_fields() {
    using namespace support::json::flags;
    return std::tuple{field("uri", &Resource::uri),
                      field("mime_type", &Resource::mime_type, write_always | array_required),
                      field("text", &Resource::text)};
  }
  friend bool operator==(const Resource&, const Resource&) = default;
};

// A list that must be given and is always written.
struct Document {
  std::uint64_t version = 0;
  std::vector<Image> nodes;
  static constexpr std::string_view json_name = "L3Document";
  static constexpr auto json_fields() {
    return std::tuple{field("version", &Document::version),
                      field("nodes", &Document::nodes, support::json::flags::required)};
  }
  friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace jt

template <>
struct support::json::EnumNames<jt::Status> {
  static constexpr std::array<std::string_view, 5> names = {"planned", "calling", "completed", "failed", "cancelled"};
};
