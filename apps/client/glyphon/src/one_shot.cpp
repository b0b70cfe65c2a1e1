// The one-shot modes. A window is captured the way the screen-capture path
// does it: only a window that is on screen is found, the image has the
// window's real pixel size, and the result names the window's title.
#include <fmt/format.h>

#include "glyphon/app.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/text_recognition.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace glyphon {

namespace {

// An image file larger than this is not read.
constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{256} << 20;

// {"error": "<message>"}: the one blank after the colon is part of the form.
std::string error_object(std::string_view message) {
  std::string out = "{\"error\": \"";
  support::json::append_escaped(out, message);
  out += "\"}";
  return out;
}

void print_failure(OneShotEnvironment& env, bool json, std::string_view message) {
  env.print(json ? error_object(message) : "Error: " + std::string(message));
}

// The report lines shared by both recognition modes, after the header.
void print_report(OneShotEnvironment& env, const OCRResult& result) {
  env.print(fmt::format("  Confidence: {:.1f}%", static_cast<double>(result.confidence) * 100.0));
  env.print(fmt::format("  Processing time: {:.2f}s", result.processing_time));
  env.print(fmt::format("  Text blocks: {}", result.blocks.size()));
  env.print("");
  env.print("--- Extracted Text ---");
  env.print(result.text);
}

void write_result_members(support::json::Writer& w, const OCRResult& result) {
  w.key("text");
  w.string(result.text);
  w.key("confidence");
  w.f32(result.confidence);
  w.key("processingTime");
  w.f64(result.processing_time);
  w.key("blockCount");
  w.u64(result.blocks.size());
}

}  // namespace

OneShotEnvironment system_environment() {
  OneShotEnvironment env;
  env.open_window_server = []() -> std::expected<std::shared_ptr<platform::WindowServer>, platform::WindowServerError> {
    auto server = platform::open_window_server();
    if (!server) return std::unexpected(server.error());
    return std::shared_ptr<platform::WindowServer>(std::move(*server));
  };
  env.recognizer = platform::open_tesseract_recognizer;
  env.capture_folder = []() -> std::expected<std::filesystem::path, std::string> {
    auto folder = platform::private_runtime_dir("glyphon");
    if (!folder) return std::unexpected(folder.error().message());
    return *folder;
  };
  env.print = [](std::string_view line) {
    std::string text(line);
    text += '\n';
    write_stdout(text);
  };
  return env;
}

void process_image(const std::string& path, bool json_output, OneShotEnvironment& env) {
  const std::string load_failure = "Failed to load image from path: " + path;
  auto bytes = support::read_regular_file(path, kMaxImageFileBytes);
  if (!bytes) return print_failure(env, json_output, load_failure);
  auto image = platform::decode_image(*bytes);
  if (!image) return print_failure(env, json_output, load_failure);

  OCREngine engine(OCREngine::Config{}, env.recognizer);
  auto result = engine.extract_text(std::make_shared<const platform::Image>(std::move(*image)));
  if (!result) return print_failure(env, json_output, result.error().message);
  if (json_output) {
    std::string out;
    support::json::Writer w(out);
    w.begin_object();
    write_result_members(w, *result);
    w.end_object();
    env.print(out);
    return;
  }
  env.print("OCR Result:");
  print_report(env, *result);
}

void capture_window(std::uint32_t window_id, bool json_output, bool capture_only,
                    const std::optional<std::string>& output_path, OneShotEnvironment& env) {
  auto server = env.open_window_server();
  if (!server) return print_failure(env, json_output, platform::message(server.error()));
  const std::string not_found = fmt::format("Window not found with ID: {}", window_id);
  auto window = (*server)->window(window_id);
  if (!window) {
    if (window.error() == platform::WindowServerError::window_gone) return print_failure(env, json_output, not_found);
    return print_failure(env, json_output, platform::message(window.error()));
  }
  // Only windows on screen can be captured: a hidden, minimised or unmapped
  // window is not found.
  if (!window->on_screen) return print_failure(env, json_output, not_found);
  auto image = (*server)->window_image(window_id);
  if (!image) {
    if (image.error() == platform::WindowServerError::window_gone ||
        image.error() == platform::WindowServerError::not_viewable)
      return print_failure(env, json_output, not_found);
    return print_failure(env, json_output, platform::message(image.error()));
  }
  const std::string& title = window->title;

  if (capture_only) {
    std::filesystem::path path;
    std::string shown;
    if (output_path) {
      path = *output_path;
      shown = *output_path;
    } else {
      auto folder = env.capture_folder();
      if (!folder) return print_failure(env, json_output, "Failed to save image: " + folder.error());
      path = *folder / fmt::format("ocr_capture_{}.png", window_id);
      shown = path.string();
    }
    auto png = platform::encode_png(*image);
    if (!png) return print_failure(env, json_output, "Failed to convert image to PNG");
    // The router reads the file as soon as this run ends: it is replaced
    // whole, never written in place, and a link at the path is replaced
    // rather than written through.
    if (auto saved = support::replace_file(path, *png); !saved)
      return print_failure(env, json_output, "Failed to save image: " + saved.error().message());
    if (json_output) {
      std::string out;
      support::json::Writer w(out);
      w.begin_object();
      w.key("captured");
      w.boolean(true);
      w.key("path");
      w.string(shown);
      w.key("width");
      w.u64(image->width);
      w.key("height");
      w.u64(image->height);
      w.key("windowId");
      w.u64(window_id);
      w.key("windowTitle");
      w.string(title);
      w.end_object();
      env.print(out);
    } else {
      env.print(fmt::format("Captured window {} to {}", window_id, shown));
    }
    return;
  }

  OCREngine engine(OCREngine::Config{}, env.recognizer);
  auto result = engine.extract_text(std::make_shared<const platform::Image>(std::move(*image)));
  if (!result) return print_failure(env, json_output, result.error().message);
  if (json_output) {
    std::string out;
    support::json::Writer w(out);
    w.begin_object();
    write_result_members(w, *result);
    w.key("windowId");
    w.u64(window_id);
    w.key("windowTitle");
    w.string(title);
    w.end_object();
    env.print(out);
    return;
  }
  env.print(fmt::format("OCR Result for window {} ({}):", window_id, title.empty() ? "untitled" : title));
  print_report(env, *result);
}

}  // namespace glyphon
