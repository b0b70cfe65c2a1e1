#include "kestrin/updater/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <tuple>

#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/conduro/host.hpp"
#include "kestrin/tessel_sidecar/manager.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"
#include "support/ascii.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

namespace json = support::json;
namespace log = support::log;
using Clock = std::chrono::steady_clock;

struct UpdateCheckResult {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> release_notes;
  std::optional<std::uint64_t> download_size;  // never known before the download

  static constexpr std::string_view json_name = "UpdateCheckResult";
  static constexpr auto json_fields() {
    using json::field;
    namespace flags = json::flags;
    return std::tuple{field("available", &UpdateCheckResult::available),
                      field("version", &UpdateCheckResult::version, flags::write_always),
                      field("release_notes", &UpdateCheckResult::release_notes, flags::write_always),
                      field("download_size", &UpdateCheckResult::download_size, flags::write_always)};
  }
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double speed = 0;
  float percentage = 0;
  static constexpr std::string_view json_name = "DownloadProgress";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("downloaded", &DownloadProgress::downloaded), field("total", &DownloadProgress::total),
                      field("speed", &DownloadProgress::speed), field("percentage", &DownloadProgress::percentage)};
  }
};

struct PlatformInfo {
  std::string platform = "Linux";
  bool supports_auto_update = true;
  std::string updater_target{updater::kTarget};
  static constexpr std::string_view json_name = "PlatformInfo";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("platform", &PlatformInfo::platform),
                      field("supports_auto_update", &PlatformInfo::supports_auto_update),
                      field("updater_target", &PlatformInfo::updater_target)};
  }
};

std::string network_error(const std::string& text) {
  return "Network error: " + text;
}
std::string server_error(const std::string& text) {
  return "Update server error: " + text;
}
std::string install_error(const std::string& text) {
  return "Installation failed: " + text;
}

// Whether the build names an update server. An empty address names none,
// and neither does one under the reserved name "example" that the build's
// defaults carry (it reaches no host): such a build never checks.
bool has_update_address(const updater::UpdaterConfig& config) {
  std::string_view rest = config.endpoint;
  const auto scheme = rest.find("://");
  if (scheme == std::string_view::npos) return !rest.empty();
  rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  std::string host = support::ascii::lower(rest);
  while (host.ends_with('.')) host.pop_back();
  return !host.empty() && host != "example" && !host.ends_with(".example");
}

// The build's update settings when they name an update server.
bool builds_update_address(const AppHandle& app) {
  auto config = updater_config(app);
  return !config || has_update_address(*config);
}

std::expected<updater::Updater, std::string> build_updater(const AppHandle& app) {
  auto config = updater_config(app);
  if (!config) return std::unexpected(server_error(config.error()));
  auto built = updater::Updater::build(std::move(*config));
  if (!built) return std::unexpected(server_error(built.error()));
  return std::move(*built);
}

Task<std::expected<UpdateCheckResult, std::string>> check_for_update(AppHandle app) {
  // Without an update server there is nothing to ask: no update.
  if (!builds_update_address(app)) co_return UpdateCheckResult{};
  auto built = build_updater(app);
  if (!built) co_return std::unexpected(built.error());
  auto found = built->check();
  if (!found) co_return std::unexpected(network_error(found.error()));
  UpdateCheckResult result;
  if (*found) {
    result.available = true;
    result.version = (*found)->version;
    result.release_notes = (*found)->notes;
  }
  co_return result;
}

Task<std::expected<void, std::string>> download_and_install_update(AppHandle app) {
  if (!builds_update_address(app)) co_return std::unexpected(server_error("this build has no update address"));
  auto built = build_updater(app);
  if (!built) co_return std::unexpected(built.error());
  // Without the key nothing can be verified: refused before anything is stopped.
  if (built->config().pubkey.empty())
    co_return std::unexpected(
        install_error("this build carries no update key, so no update can be verified or installed"));
  auto found = built->check();
  if (!found) co_return std::unexpected(network_error(found.error()));
  if (!*found) co_return std::unexpected(server_error("No update available"));

  std::uint64_t downloaded = 0;
  const auto start = Clock::now();
  log::write(log::app::updater, "Stopping sidecar processes before install...");
  auto conduro = app.state<ConduroState>();
  bool router_was_running = false;
  if (conduro) {
    router_was_running = co_await router_alive(conduro);
    co_await stop_conduro(conduro);
  }
  if (auto sidecar = app.state<TesselSidecarState>()) {
    auto stopped = co_await stop_sidecar_process(sidecar);
    (void)stopped;
  }
  co_await sleep_for(std::chrono::milliseconds(500));
  log::write(log::app::updater, "Sidecar processes stopped, proceeding with install");

  const updater::ChunkCallback on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> length) {
    downloaded += chunk;
    DownloadProgress progress;
    progress.downloaded = downloaded;
    progress.total = length.value_or(0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    progress.speed = elapsed > 0 ? static_cast<double>(downloaded) / elapsed : 0.0;
    progress.percentage = progress.total != 0
                              ? static_cast<float>(progress.downloaded) / static_cast<float>(progress.total) * 100.0f
                              : 0.0f;
    app.emit("updater://progress", json::to_text(progress));
  };
  auto installed = built->download_and_install(**found, on_chunk);
  if (!installed) {
    // Capture comes back as it was; the retrieval service starts again on demand.
    if (router_was_running) {
      auto restarted = co_await start_conduro(app, conduro);
      if (!restarted) log::writef(log::app::updater, "Could not start the router again: {}", restarted.error());
    }
    co_return std::unexpected(install_error(installed.error()));
  }
  app.emit("updater://state", "\"Ready\"");
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<updater::UpdaterConfig, std::string> updater_config(const AppHandle& app) {
  const AppConfig& config = app.context().config;
  updater::UpdaterConfig out;
  out.current_version = config.version;
  const json::Object* plugins = config.plugins.if_object();
  const json::Value* settings = nullptr;
  if (plugins != nullptr)
    if (auto it = plugins->find("updater"); it != plugins->end()) settings = &it->second;
  if (settings == nullptr || settings->if_object() == nullptr)
    return std::unexpected(std::string("the updater is not configured"));
  const json::Object& s = *settings->if_object();
  if (auto it = s.find("endpoints"); it != s.end() && it->second.if_array() && !it->second.if_array()->empty()) {
    const auto* first = it->second.if_array()->front().if_string();
    if (first != nullptr) out.endpoint = *first;
  }
  if (auto it = s.find("pubkey"); it != s.end() && it->second.if_string()) out.pubkey = *it->second.if_string();
  if (auto install = app.state<UpdaterInstall>()) {
    out.install_dir = install->install_dir;
  } else {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.install_dir = exe.parent_path();
  }
  return out;
}

void register_updater_commands(CommandRegistry& registry) {
  registry.add(command("check_for_update", check_for_update, app_param()));
  registry.add(command("download_and_install_update", download_and_install_update, app_param()));
  registry.add(command("get_update_state",
                       []() -> Task<std::expected<std::string, std::string>> { co_return std::string("Idle"); }));
  // A build without an update server cannot update itself: the interface
  // points to the download page instead.
  registry.add(command(
      "get_platform_info",
      [](AppHandle app) -> std::expected<PlatformInfo, std::string> {
        PlatformInfo info;
        info.supports_auto_update = builds_update_address(app);
        return info;
      },
      app_param()));
}

}  // namespace kestrin
