// The program's entry: the order in which the arguments are examined, the
// help and version texts, and the one-shot modes (an image file, or one
// window captured and recognised or saved as PNG). Each one-shot run prints
// exactly one result on standard output; a failure is printed too, as
// "Error: ..." or, with --json, as {"error": "..."}; the exit status is 0 on
// every path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glyphon/ocr_engine.hpp"
#include "platform/window_server.hpp"

namespace glyphon {

inline constexpr std::string_view kVersionLine = "Glyphon v1.0.0";
// The help text, 38 lines, each ending with a line feed.
std::string_view help_text();

enum class Mode { help, version, image, window, service };

struct Invocation {
  Mode mode = Mode::service;
  std::string image_path;
  std::uint32_t window_id = 0;
  bool json = false;
  bool capture_only = false;
  std::optional<std::string> output_path;  // only with capture_only
};

// `args` without the program path.
Invocation parse_arguments(const std::vector<std::string>& args);
// An unsigned 32-bit decimal number: digits only, an optional leading plus.
std::optional<std::uint32_t> parse_window_id(std::string_view text);
// The argument after the first occurrence of `option`, when there is one.
std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view option);
bool has_argument(const std::vector<std::string>& args, std::string_view argument);

// What the one-shot modes reach of the system.
struct OneShotEnvironment {
  std::function<std::expected<std::shared_ptr<platform::WindowServer>, platform::WindowServerError>()>
      open_window_server;
  OCREngine::RecognizerFactory recognizer;
  // The private folder a capture goes to when no --output is given.
  std::function<std::expected<std::filesystem::path, std::string>()> capture_folder;
  // Prints one line (the text may itself hold line feeds).
  std::function<void(std::string_view)> print;
};

// The real system: the X11 window server on $DISPLAY, Tesseract, the
// program's private runtime folder, standard output.
OneShotEnvironment system_environment();

void process_image(const std::string& path, bool json_output, OneShotEnvironment& env);
void capture_window(std::uint32_t window_id, bool json_output, bool capture_only,
                    const std::optional<std::string>& output_path, OneShotEnvironment& env);

// Runs what the arguments ask for; the service mode through `service`.
// Answers the exit status.
int run(const std::vector<std::string>& args, OneShotEnvironment& env,
        const std::function<int(const std::vector<std::string>&)>& service);

// Writes all of `text` to standard output with write(2), so it may also be
// called where stdio may not (a signal handler). Errors are dropped.
void write_stdout(std::string_view text) noexcept;

}  // namespace glyphon
