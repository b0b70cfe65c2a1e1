#include "glyphon/service_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "glyphon/app.hpp"
#include "glyphon/extraction_service.hpp"
#include "glyphon/log.hpp"
#include "support/json.hpp"

namespace glyphon {

namespace {

namespace log = support::log;

constexpr char kInterruptLine[] = "\n🛑 Shutting down...\n";
constexpr char kTerminateLine[] = "\n🛑 Received SIGTERM, shutting down...\n";

// Signal context: only write(2) and _exit.
extern "C" void on_signal(int signal) {
  const char* line = signal == SIGTERM ? kTerminateLine : kInterruptLine;
  const std::size_t size = signal == SIGTERM ? sizeof(kTerminateLine) - 1 : sizeof(kInterruptLine) - 1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, line + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

void setup_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Both handlers end the process: a second signal during the first waits.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void log_status(const ServiceStatus& status) {
  switch (status.kind) {
    case ServiceStatus::Kind::stopped: log::info(channel::program, "Service stopped"); break;
    case ServiceStatus::Kind::running: log::info(channel::program, "Service is running"); break;
    case ServiceStatus::Kind::paused: log::info(channel::program, "Service paused"); break;
    case ServiceStatus::Kind::permission_required:
      log::error(channel::program, "Screen recording permission required");
      break;
    case ServiceStatus::Kind::error: log::error(channel::program, "Service error: {}", status.message); break;
  }
}

// No input facility (no X Input extension): the monitor sees no input, so
// the user always counts as idle.
std::shared_ptr<platform::InputActivity> open_input() {
  auto input = platform::open_input_activity();
  if (input) return std::shared_ptr<platform::InputActivity>(std::move(*input));
  return std::make_shared<platform::FakeInputActivity>();
}

}  // namespace

std::optional<double> parse_interval(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) return std::nullopt;
  // strtod follows the C locale, which this program never changes.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

ServiceOptions parse_service_options(const std::vector<std::string>& args) {
  ServiceOptions out;
  if (auto mode = value_after(args, "--mode")) {
    if (*mode == "window") out.mode = CaptureMode::active_window;
    else if (*mode == "display") out.mode = CaptureMode::active_display;
  }
  if (auto interval = value_after(args, "--interval")) out.interval = parse_interval(*interval).value_or(10.0);
  out.battery_throttle = !has_argument(args, "--no-battery-throttle");
  return out;
}

std::string service_banner(const ServiceOptions& options) {
  std::string out = "🚀 Starting OCR Extraction Service...\n";
  out += "   Mode: " + std::string(capture_mode_name(options.mode)) + "\n";
  out += "   Interval: " + support::json::format_f64(options.interval) + "s\n";
  out += std::string("   Battery throttle: ") + (options.battery_throttle ? "true" : "false") + "\n";
  out += "\nPress Ctrl+C to stop.\n\n";
  return out;
}

int run_service_mode(const std::vector<std::string>& args) {
  std::shared_ptr<platform::WindowServer> server;
  if (auto opened = platform::open_window_server()) server = std::move(*opened);
  ScreenCaptureEngine probe(ScreenCaptureEngine::Config{}, server);
  if (!probe.has_screen_capture_permission()) {
    // No permission to ask for: the compositor offers no pictures at all.
    if (platform::detect_session_kind() == platform::SessionKind::wayland) {
      write_stdout("⚠️  Window pictures are not available in this session.\n");
      return 0;
    }
    write_stdout("⚠️  Screen recording permission required.\n");
    write_stdout("   Please grant permission in System Settings > Privacy & Security > Screen Recording\n");
    write_stdout("   Then restart the application.\n");
    probe.request_permission();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
  }
  const ServiceOptions options = parse_service_options(args);
  RunLoop loop;
  OCRExtractionService::Components components;
  components.server = server;
  components.input = open_input();
  components.loop = &loop;
  OCRExtractionService::Config config;
  config.enabled = true;
  config.capture_mode = options.mode;
  config.throttle_on_battery = options.battery_throttle;
  config.battery_throttle_multiplier = 3.0;
  config.thermal_throttle_enabled = true;
  config.base_capture_interval = options.interval;
  // The service lives until the process ends; the signal handlers end it
  // with _exit, so nothing is torn down behind a capture in progress.
  auto* service = new OCRExtractionService(config, std::move(components));
  service->on_status_update = log_status;
  setup_signal_handlers();
  write_stdout(service_banner(options));
  service->start();
  loop.run();
  return 0;
}

}  // namespace glyphon
