#include "kestrin/lib/desktop_integration.hpp"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "kestrin/apps/discovery.hpp"
#include "kestrin/hotkey/commands.hpp"
#include "kestrin/storage/preferences.hpp"
#include "kestrin/widget/widget.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace kestrin {

namespace {

// The hook's background threads: 2 MiB of stack, never joined.
constexpr std::size_t kThreadStack = 2u * 1024u * 1024u;

}  // namespace

void start_setup_thread(std::string_view what, std::function<void()> body) {
  auto started = support::start_detached_thread(kThreadStack, std::move(body));
  if (started) return;
  support::log::write_line(support::log::Stream::err,
                           fmt::format("failed to spawn {} thread: {}", what, started.error()));
  std::fflush(nullptr);
  std::_Exit(101);
}

void add_desktop_integration(SetupSlots& slots) {
  slots.place_widget = [](const AppHandle& app, const std::filesystem::path& preferences) {
    place_widget(app, preferences);
  };
  slots.register_chat_hotkey = [](const AppHandle& app, const std::filesystem::path& preferences) {
    const PreferencesStore store(preferences);
    register_chat_hotkey(app, read_chat_hotkey(store).value_or(std::string(kDefaultChatHotkey)));
  };
  slots.start_apps_discovery = [](const AppHandle& app, const std::shared_ptr<store::DatabasePool>& pool) {
    start_setup_thread("apps discovery", [app, pool] { run_apps_discovery(app, pool); });
  };
}

}  // namespace kestrin
