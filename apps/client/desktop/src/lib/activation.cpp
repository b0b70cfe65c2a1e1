#include "kestrin/lib/activation.hpp"

#include <thread>

#include "kestrin/lib/desktop_integration.hpp"

namespace kestrin {

bool application_active(const AppHandle& app) {
  for (const auto& window : app.windows()) {
    auto focused = window->is_focused();
    if (focused && *focused) return true;
  }
  return false;
}

bool ActivationWatcher::cycle() {
  const bool a = application_active(app_);
  const bool pa = application_.exchange(a);
  // The desktop knows one notion of an active application here; the second
  // source follows the first.
  const bool b = a;
  const bool pb = running_application_.exchange(b);
  if (!((a && !pa) || (b && !pb))) return false;

  auto main = app_.get_window("main");
  if (!main) return false;
  const bool visible = main->is_visible().value_or(true);
  const bool minimized = main->is_minimized().value_or(false);
  if (visible && !minimized) return false;
  // Each request is tried whatever became of the one before.
  if (!visible) (void)main->show();
  if (minimized) (void)main->unminimize();
  (void)main->set_focus();
  return true;
}

void ActivationWatcher::run(std::chrono::milliseconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    (void)cycle();
  }
}

void start_activation_watcher(const AppHandle& app) {
  start_setup_thread("activation watcher", [app] {
    ActivationWatcher watcher(app);
    watcher.run();
  });
}

}  // namespace kestrin
