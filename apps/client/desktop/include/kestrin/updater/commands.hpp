#pragma once
// check_for_update, download_and_install_update, get_update_state and
// get_platform_info: the update commands around the update facility, with
// the progress and state events.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/updater/updater.hpp"

namespace kestrin {

// Where updates go, when not the folder of the running program: managed by
// whoever installs elsewhere (and by tests).
struct UpdaterInstall {
  static constexpr std::string_view state_name = "UpdaterInstall";
  std::filesystem::path install_dir;
};

// The facility as the generated configuration sets it up: the manifest's
// address and the public key of the "updater" plugin settings, this
// program's version, the install folder.
std::expected<updater::UpdaterConfig, std::string> updater_config(const AppHandle& app);

void register_updater_commands(CommandRegistry& registry);

}  // namespace kestrin
