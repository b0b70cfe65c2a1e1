#include "kestrin/lib/desktop_integration.hpp"

#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "kestrin/apps/discovery.hpp"
#include "kestrin/commands/hotkey/hotkey_commands.hpp"
#include "kestrin/commands/widget/widget.hpp"
#include "kestrin/storage/preferences.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

// The hook's background threads: 2 MiB of stack, never joined.
constexpr std::size_t kThreadStack = 2u * 1024u * 1024u;

extern "C" void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Starts `body` on a detached thread; the system's error text when it cannot.
std::expected<void, std::string> start_detached(std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_body, owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete owned;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return {};
}

[[noreturn]] void thread_failed(std::string_view what, const std::string& error) {
  support::log::write_line(support::log::Stream::err, fmt::format("failed to spawn {} thread: {}", what, error));
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

void add_desktop_integration(SetupSlots& slots) {
  slots.place_widget = [](const AppHandle& app, const std::filesystem::path& preferences) {
    place_widget(app, preferences);
  };
  slots.register_chat_hotkey = [](const AppHandle& app, const std::filesystem::path& preferences) {
    const PreferencesStore store(preferences);
    register_chat_hotkey(app, read_chat_hotkey(store).value_or(std::string(kDefaultChatHotkey)));
  };
  slots.start_apps_discovery = [](const AppHandle& app, const std::shared_ptr<store::DatabasePool>& pool) {
    auto started = start_detached([app, pool] { run_apps_discovery(app, pool); });
    if (!started) thread_failed("apps discovery", started.error());
  };
}

}  // namespace kestrin
