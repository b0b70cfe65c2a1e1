#include "conduro/router.hpp"

#include <cstdlib>

#include "conduro/log.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace conduro {

namespace log = support::log;

namespace {

void router_line(std::string_view message) {
  support::log::write(conduro::channel::router, message);
}

std::string_view flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace

Conduro::Conduro(Config config_in, std::unique_ptr<WindowSource> windows)
    : Conduro(std::move(config_in), std::move(windows), Pellix(), Glyphon()) {}

Conduro::Conduro(Config config_in, std::unique_ptr<WindowSource> windows, Pellix pellix_in, Glyphon glyphon_in)
    : config(std::move(config_in)),
      window_tracker(std::move(windows)),
      privacy_filter(config.privacy),
      pellix(std::move(pellix_in)),
      glyphon(std::move(glyphon_in)),
      last_tick(std::chrono::steady_clock::now()),
      change_detector(config.change_detection.hash_sensitivity) {}

void Conduro::init() {
  log::info("Initializing conduro");
  for (auto [variable, label] : {std::pair{"PELLIX_PATH", "PELLIX_PATH"}, std::pair{"GLYPHON_PATH", "GLYPHON_PATH"}}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && support::utf8::is_valid(value)) router_line(fmt::format("{}: {}", label, value));
  }
  if (config.extractors.accessibility_enabled) {
    if (pellix.is_available()) router_line("✅ Pellix available");
    else
      router_line("⚠️  Pellix not found - run: cmake --build <build folder> --target pellix, or set PELLIX_PATH");
  }
  if (config.extractors.ocr_enabled) {
    if (glyphon.is_available()) router_line("✅ Glyphon available");
    else
      router_line(
          "⚠️  Glyphon not found - run: cmake --build <build folder> --target glyphon, or set GLYPHON_PATH");
  }
  window_tracker.refresh_displays();
  (void)window_tracker.refresh_windows();
  std::vector<WindowInfo> windows;
  for (const auto& [id, info] : window_tracker.windows()) windows.push_back(info);
  for (auto& info : windows) init_window_state(std::move(info));
  router_line(
      fmt::format("Initialized with {} displays, {} windows", window_tracker.displays().size(), window_states.size()));
}

void Conduro::init_window_state(WindowInfo info) {
  WindowState state;
  state.extractor_type = registry.get_extractor_type(info.bundle_id);
  state.blocked = privacy_filter.is_blocked(info.bundle_id);
  const bool browser = state.extractor_type == ExtractorType::Chrome;
  state.chrome_state = browser ? ChromeState(OcrFallback{}) : ChromeState(NotApplicable{});
  router_line(
      fmt::format("Tracking window: {} | bundle_id: {} | extractor: {} | chrome_state: {} | on_screen: {} | "
                  "blocked: {}",
                  info.title, info.bundle_id, extractor_name(state.extractor_type), browser ? "OcrFallback" : "n/a",
                  flag(info.on_screen), flag(state.blocked)));
  const auto id = info.window_id;
  state.info = std::move(info);
  window_states.insert_or_assign(id, std::move(state));
}

void Conduro::block_app(const std::string& bundle_id) {
  privacy_filter.block_app(bundle_id);
  for (auto& [id, state] : window_states)
    if (state.info.bundle_id == bundle_id) state.blocked = true;
}

void Conduro::unblock_app(const std::string& bundle_id) {
  privacy_filter.unblock_app(bundle_id);
  // The flag follows the filter: an always-blocked application, or one that
  // another pattern still matches, stays blocked.
  for (auto& [id, state] : window_states)
    if (state.info.bundle_id == bundle_id) state.blocked = privacy_filter.is_blocked(bundle_id);
}

void Conduro::sync_blocklist(std::vector<std::string> blocked) {
  for (const auto& entry : blocked)
    if (!privacy_filter.is_blocked(entry)) privacy_filter.block_app(entry);
  for (auto& [id, state] : window_states) state.blocked = privacy_filter.is_blocked(state.info.bundle_id);
}

void Conduro::cleanup() {
  std::vector<std::uint64_t> live;
  live.reserve(window_states.size());
  for (const auto& [id, state] : window_states) live.push_back(id);
  change_detector.cleanup(live);
}

bool Conduro::may_extract(std::uint64_t window_id) const {
  auto it = window_states.find(window_id);
  if (it == window_states.end() || it->second.blocked) return false;
  return !privacy_filter.is_blocked(it->second.info.bundle_id);
}

}  // namespace conduro
