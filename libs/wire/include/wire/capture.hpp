// The capture record: one captured text as it passes between the programs.
// The router prints it on a line of its own behind `kCapturePrefix` and posts
// it to the retrieval service; the main program reads those lines; the
// readers and the recognizer write it in their own output. One record, one
// mapping, for every writer and reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/json.hpp"

namespace wire {

// A capture line is this prefix immediately followed by the record's compact
// JSON text (no line feed inside it).
inline constexpr std::string_view kCapturePrefix = "CONTENT_PAYLOAD:";

// Which keys a record's JSON text carries.
enum class CaptureKeys {
  // All nine, always, null where a member has no value (the router's lines).
  every,
  // Only the members with a value (what the readers and the recognizer write).
  present,
};

template <CaptureKeys Keys>
struct BasicCapturePayload {
  std::string source;
  std::string url;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> channel;
  std::optional<std::int64_t> timestamp;  // whole seconds since 1970-01-01 UTC
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;

  friend bool operator==(const BasicCapturePayload&, const BasicCapturePayload&) = default;

  // Keys in this order; source, url and content are required when read.
  static constexpr std::string_view json_name = "CapturePayload";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    constexpr unsigned optional = Keys == CaptureKeys::every ? flags::array_required | flags::write_always : 0u;
    using P = BasicCapturePayload;
    return std::tuple{field("source", &P::source),
                      field("url", &P::url),
                      field("content", &P::content),
                      field("title", &P::title, optional),
                      field("author", &P::author, optional),
                      field("channel", &P::channel, optional),
                      field("timestamp", &P::timestamp, optional),
                      field("app_name", &P::app_name, optional),
                      field("bundle_id", &P::bundle_id, optional)};
  }
};

using CapturePayload = BasicCapturePayload<CaptureKeys::every>;
using CompanionCapturePayload = BasicCapturePayload<CaptureKeys::present>;

// A capture line without its line feed: the prefix, then the compact JSON.
std::string capture_line(const CapturePayload& payload);

}  // namespace wire
