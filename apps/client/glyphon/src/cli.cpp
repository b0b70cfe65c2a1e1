#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "glyphon/app.hpp"
#include "glyphon/log.hpp"

namespace glyphon {

namespace {

namespace log = support::log;

constexpr std::string_view kHelp =
    "Glyphon - Screen content extraction service\n"
    "\n"
    "USAGE:\n"
    "    glyphon [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --mode <MODE>       Capture mode: window, display, all (default: all)\n"
    "    --interval <SECS>   Base capture interval in seconds (default: 10)\n"
    "    --no-battery-throttle   Don't slow down on battery power\n"
    "    --image <PATH>      Process a single image file (one-shot mode)\n"
    "    --window-id <ID>    Capture and OCR a specific window by ID\n"
    "    --capture-only      Only capture window, don't run OCR (use with --window-id)\n"
    "    --output <PATH>     Output path for captured image (use with --capture-only)\n"
    "    --json              Output results as JSON (for --image/--window-id mode)\n"
    "    --help, -h          Show this help message\n"
    "    --version, -v       Show version\n"
    "\n"
    "EXAMPLES:\n"
    "    glyphon                           # Start continuous service\n"
    "    glyphon --mode display            # Capture active display\n"
    "    glyphon --interval 5              # Capture every 5 seconds\n"
    "    glyphon --mode all --interval 15  # All displays, 15s interval\n"
    "    glyphon --image screenshot.png    # OCR a single image\n"
    "    glyphon --image shot.png --json   # OCR with JSON output\n"
    "    glyphon --window-id 12345 --json  # Capture window and OCR\n"
    "    glyphon --window-id 12345 --capture-only --json  # Capture only\n"
    "\n"
    "PERMISSIONS:\n"
    "    This application requires Screen Recording permission for continuous mode.\n"
    "    Grant access in System Settings > Privacy & Security > Screen Recording\n"
    "\n"
    "NOTES:\n"
    "    - Continuous mode sends captures to the ingestion service via Unix socket\n"
    "    - Single image mode (--image) outputs directly to stdout\n"
    "    - Window ID mode (--window-id) captures a specific window using ScreenCaptureKit\n"
    "    - Capture-only mode (--capture-only) saves image without OCR for change detection\n"
    "    - Sensitive apps (password managers, banking) are automatically skipped\n"
    "    - Content is deduplicated to avoid redundant processing\n";

}  // namespace

std::string_view help_text() {
  return kHelp;
}

bool has_argument(const std::vector<std::string>& args, std::string_view argument) {
  for (const auto& a : args)
    if (a == argument) return true;
  return false;
}

std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_window_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Invocation parse_arguments(const std::vector<std::string>& args) {
  Invocation out;
  out.json = has_argument(args, "--json");
  if (has_argument(args, "--help") || has_argument(args, "-h")) {
    out.mode = Mode::help;
    return out;
  }
  if (has_argument(args, "--version") || has_argument(args, "-v")) {
    out.mode = Mode::version;
    return out;
  }
  if (auto path = value_after(args, "--image")) {
    out.mode = Mode::image;
    out.image_path = *path;
    return out;
  }
  if (auto text = value_after(args, "--window-id")) {
    if (auto id = parse_window_id(*text)) {
      out.mode = Mode::window;
      out.window_id = *id;
      out.capture_only = has_argument(args, "--capture-only");
      if (out.capture_only) out.output_path = value_after(args, "--output");
      return out;
    }
  }
  out.mode = Mode::service;
  return out;
}

void write_stdout(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int run(const std::vector<std::string>& args, OneShotEnvironment& env,
        const std::function<int(const std::vector<std::string>&)>& service) {
  log::info(channel::program, "Glyphon starting...");
  const Invocation invocation = parse_arguments(args);
  switch (invocation.mode) {
    case Mode::help: {
      std::string_view text = help_text();
      text.remove_suffix(1);  // the printer adds the last line feed
      env.print(text);
      return 0;
    }
    case Mode::version: env.print(kVersionLine); return 0;
    case Mode::image: process_image(invocation.image_path, invocation.json, env); return 0;
    case Mode::window:
      capture_window(invocation.window_id, invocation.json, invocation.capture_only, invocation.output_path, env);
      return 0;
    case Mode::service: return service ? service(args) : 0;
  }
  return 0;
}

}  // namespace glyphon
