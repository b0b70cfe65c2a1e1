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

// The captured text and where it came from: the members the capture record
// and the retrieval service's content body share, with their keys.
struct CapturedText {
  std::string source;
  std::string url;
  std::string content;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> channel;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;

  friend bool operator==(const CapturedText&, const CapturedText&) = default;

  // Keys in this order: source, url, content, title, author, channel, then
  // `between`, then app_name and bundle_id. Source, url and content are
  // required when read; `optional` flags the fields of the optional members.
  template <class... Between>
  static constexpr auto json_fields_with(unsigned optional, Between... between) {
    using support::json::field;
    using P = CapturedText;
    return std::tuple_cat(
        std::tuple{field("source", &P::source), field("url", &P::url), field("content", &P::content),
                   field("title", &P::title, optional), field("author", &P::author, optional),
                   field("channel", &P::channel, optional)},
        std::tuple{between...},
        std::tuple{field("app_name", &P::app_name, optional), field("bundle_id", &P::bundle_id, optional)});
  }
};

template <CaptureKeys Keys>
struct BasicCapturePayload : CapturedText {
  std::optional<std::int64_t> timestamp;  // whole seconds since 1970-01-01 UTC

  friend bool operator==(const BasicCapturePayload&, const BasicCapturePayload&) = default;

  // The timestamp stands after the channel.
  static constexpr std::string_view json_name = "CapturePayload";
  static constexpr auto json_fields() {
    namespace flags = support::json::flags;
    constexpr unsigned optional = Keys == CaptureKeys::every ? flags::array_required | flags::write_always : 0u;
    return json_fields_with(optional, support::json::field("timestamp", &BasicCapturePayload::timestamp, optional));
  }
};

using CapturePayload = BasicCapturePayload<CaptureKeys::every>;
using CompanionCapturePayload = BasicCapturePayload<CaptureKeys::present>;

// A capture line without its line feed: the prefix, then the compact JSON.
std::string capture_line(const CapturePayload& payload);

}  // namespace wire
