#include "kestrin/lib/setup.hpp"

#include <fmt/format.h>

#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/plugins/desktop_plugins.hpp"
#include "kestrin/runtime/log.hpp"
#include "kestrin/storage/fs.hpp"
#include "kestrin/storage/key_derivation.hpp"
#include "kestrin/storage/local_store.hpp"
#include "kestrin/storage/preferences.hpp"
#include "support/debug_quote.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

namespace log = support::log;

std::expected<std::filesystem::path, std::string> data_dir_of(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error().display());
  return *dir;
}

// Step 10: start at login follows the preference, enabled when it is absent.
void align_autostart(const AppHandle& app, std::optional<bool> preference) {
  auto autostart = app.state<Autostart>();
  if (!autostart) {
    log::write(kestrin::channel::startup, "Failed to check autostart state: start at login is not available");
    return;
  }
  auto enabled = autostart->is_enabled();
  if (!enabled) {
    log::writef(kestrin::channel::startup, "Failed to check autostart state: {}", enabled.error().display());
    return;
  }
  const bool wanted = preference.value_or(true);
  if (*enabled == wanted) return;
  auto changed = wanted ? autostart->enable() : autostart->disable();
  if (changed)
    log::writef(kestrin::channel::startup, "Autostart {} (synced with preference)", wanted ? "enabled" : "disabled");
  else
    log::writef(kestrin::channel::startup, "Failed to {} autostart: {}", wanted ? "enable" : "disable",
                changed.error().display());
}

}  // namespace

std::expected<void, std::string> setup_app(const AppHandle& app, const std::shared_ptr<TesselSidecarClient>& client,
                                           const std::shared_ptr<TesselSidecarState>& sidecar,
                                           const std::shared_ptr<ConduroState>& conduro, const SetupOptions& options) {
  const SetupSlots& slots = options.slots;

  // 1. Companions left over from an earlier run.
  if (slots.end_leftover_companions) slots.end_leftover_companions();

  // 2. The content key, before anything can store captured content.
  derive_content_key();

  // 3. The local store.
  auto opened = open_local_store(data_dir_of(app), options.pool);
  if (!opened) return std::unexpected("conversation database initialization: " + opened.error().debug());
  auto pool = std::make_shared<store::DatabasePool>(std::move(*opened));

  // 4. The context manager's objects, then the pool.
  if (slots.register_context_manager) slots.register_context_manager(app, pool, client, sidecar);
  app.manage(pool);

  // 5. Where the documents and the preferences live; nothing is created yet.
  const auto documents_dir = data_dir_of(app);
  if (!documents_dir)
    return std::unexpected("file storage: " +
                           support::debug_quote("Failed to get app data dir: " + documents_dir.error()));
  const auto preferences_dir = data_dir_of(app);
  if (!preferences_dir)
    return std::unexpected("prefs storage: " +
                           support::debug_quote("Failed to get app data dir: " + preferences_dir.error()));
  auto documents = std::make_shared<DocumentStore>(*documents_dir / "canvas" / "documents");
  auto preferences = std::make_shared<PreferencesStore>(*preferences_dir / "preferences.json");

  // 6. Start at login as the user wants it: a JSON boolean, or absent.
  std::optional<bool> autostart_preference;
  if (auto value = preferences->get("autoStart"); value && value->is_bool()) autostart_preference = *value->if_bool();

  // 7. The floating widget.
  if (slots.place_widget) slots.place_widget(app, preferences->file());

  // 8. The chat shortcut.
  if (slots.register_chat_hotkey) slots.register_chat_hotkey(app, preferences->file());

  // 9. The stores of the interface's documents and preferences.
  app.manage(documents);
  app.manage(preferences);

  // 10. Start at login.
  align_autostart(app, autostart_preference);

  // 11 to 14. Background threads and the main window's handler.
  if (slots.start_startup_thread) slots.start_startup_thread(app, conduro);
  if (slots.start_apps_discovery) slots.start_apps_discovery(app, pool);
  if (slots.install_main_window_handler) slots.install_main_window_handler(app, sidecar);
  if (slots.start_activation_watcher) slots.start_activation_watcher(app);

  // 15.
  return {};
}

}  // namespace kestrin
