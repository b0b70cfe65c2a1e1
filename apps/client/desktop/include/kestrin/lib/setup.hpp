#pragma once
// The setup hook: runs once on the application loop's thread, after the
// windows exist and before any run event is handed out, and takes the
// program from its windows to everything running. Program commands that
// arrive meanwhile wait until it has returned.
//
// Its steps, in this fixed order (a step whose subsystem is not in this
// program yet is a named slot that stays empty until it is):
//    1. leftover companion programs ended              (slot)
//    2. the content key derived
//    3. the local store opened (fatal on failure)
//    4. SyncCoordinator, DcmState (slot), DatabasePool registered
//    5. the documents folder's and preferences file's paths
//    6. the start-at-login preference read
//    7. the widget placed and its hover thread started (slot)
//    8. the chat shortcut registered                   (slot)
//    9. DocumentStore and PreferencesStore registered
//   10. start at login brought in line with the preference
//   11. the start-up thread                            (slot)
//   12. the application discovery thread               (slot)
//   13. the main window's event handler                (slot)
//   14. the activation watcher                         (slot)
//   15. success

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/runtime/app.hpp"
#include "kestrin/tessel_sidecar/sidecar_state.hpp"
#include "store/db/pool.hpp"

namespace kestrin {

// The steps that later parts of the program fill, each called at its place.
struct SetupSlots {
  std::function<void()> end_leftover_companions;  // 1
  std::function<void(const AppHandle&, const std::shared_ptr<store::DatabasePool>&,
                     const std::shared_ptr<TesselSidecarClient>&, const std::shared_ptr<TesselSidecarState>&)>
      register_context_manager;                                                                                   // 4
  std::function<void(const AppHandle&, const std::filesystem::path& preferences)> place_widget;                   // 7
  std::function<void(const AppHandle&, const std::filesystem::path& preferences)> register_chat_hotkey;           // 8
  std::function<void(const AppHandle&, const std::shared_ptr<ConduroState>&)> start_startup_thread;               // 11
  std::function<void(const AppHandle&, const std::shared_ptr<store::DatabasePool>&)> start_apps_discovery;        // 12
  std::function<void(const AppHandle&, const std::shared_ptr<TesselSidecarState>&)> install_main_window_handler;  // 13
  std::function<void(const AppHandle&)> start_activation_watcher;                                                 // 14
};

struct SetupOptions {
  store::PoolSettings pool;
  SetupSlots slots;
};

// Runs the hook's steps. The error is the fatal message that ends the
// program ("conversation database initialization: AppDataDir(...)", "file
// storage: ...", "prefs storage: ..."); nothing is registered after it.
std::expected<void, std::string> setup_app(const AppHandle& app, const std::shared_ptr<TesselSidecarClient>& client,
                                           const std::shared_ptr<TesselSidecarState>& sidecar,
                                           const std::shared_ptr<ConduroState>& conduro,
                                           const SetupOptions& options = {});

}  // namespace kestrin
