// The records that pass between the recognizer's parts: the moment of a
// capture, one captured image, one display, the recognised text with its
// blocks, the payload sent to the ingestion socket and the reply read from it.
// Only the last two have a JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/window_server.hpp"
#include "support/json.hpp"
#include "wire/capture.hpp"

namespace glyphon {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Seconds as a double, the unit every interval of the recognizer is given in.
using Seconds = std::chrono::duration<double>;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Captured pixels, shared and never changed once made.
using ImageRef = std::shared_ptr<const platform::Image>;

// The state of the desktop when a capture is decided.
struct CaptureContext {
  TimePoint timestamp;
  std::optional<std::string> application_name;
  std::optional<std::string> application_bundle_id;
  std::optional<std::string> window_title;
  double idle_time = 0;  // seconds since the user's last input
  std::int64_t display_count = 0;
};

// One captured image.
struct CaptureResult {
  ImageRef image;
  std::uint32_t display_id = 0;
  Rect bounds;  // the display's or window's rectangle in screen coordinates
  std::optional<std::string> window_title;
  std::optional<std::string> application_name;
  std::optional<std::string> application_bundle_id;
  TimePoint timestamp;

  [[nodiscard]] std::int64_t width() const { return image ? static_cast<std::int64_t>(image->width) : 0; }
  [[nodiscard]] std::int64_t height() const { return image ? static_cast<std::int64_t>(image->height) : 0; }
};

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;  // "Display <id>"
  Rect bounds;
  bool is_main = false;
  bool is_builtin = false;
  double scale_factor = 1.0;

  // "<width>x<height>" in pixels, fractions dropped; a product that is not
  // finite or does not fit 64 bits shows as 0.
  [[nodiscard]] std::string resolution() const;
};

// One recognised line of text.
struct TextBlock {
  std::string text;
  float confidence = 0;  // 0..1
  Rect bounding_box;     // normalised to 0..1 of the image, origin at the lower left
};

struct OCRResult {
  std::string text;  // the blocks' texts joined by line feeds
  std::vector<TextBlock> blocks;
  float confidence = 0;        // mean of the blocks' confidences
  double processing_time = 0;  // seconds
  Size image_size;             // pixels
  std::optional<std::string> window_title;
  std::optional<std::string> application_name;
  std::optional<std::string> application_bundle_id;
  std::optional<std::uint32_t> display_id;
};

// One processed screen text, as sent to the ingestion socket: the shared
// capture record, written with the keys that have a value (never an
// application name or bundle id).
using CapturePayload = wire::CompanionCapturePayload;

// The ingestion peer's reply to one payload.
struct IngestionResponse {
  std::string status;
  std::string action;
  std::optional<std::string> tessel_doc_id;
  std::optional<std::int64_t> chunk_count;
  std::optional<std::string> message;

  [[nodiscard]] bool is_success() const { return status == "ok"; }

  static constexpr std::string_view json_name = "IngestionResponse";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("status", &IngestionResponse::status), field("action", &IngestionResponse::action),
                      field("tessel_doc_id", &IngestionResponse::tessel_doc_id),
                      field("chunk_count", &IngestionResponse::chunk_count),
                      field("message", &IngestionResponse::message)};
  }
  friend bool operator==(const IngestionResponse&, const IngestionResponse&) = default;
};

// Whole seconds since 1970 of a point in time, the fraction dropped.
std::int64_t unix_seconds(TimePoint t);

}  // namespace glyphon
