// Opens the accessibility tests' GTK window on a test desktop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"

namespace pellix::testing {

// The test window: a label, a button, a text view with a selection and a
// password entry (the harness's own window has only the text view).
inline std::expected<std::unique_ptr<platform::Child>, std::string> open_window(
    const platform::testing::DesktopSession& desktop, std::vector<std::string> args,
    const std::string& script = PELLIX_ATSPI_DIR "/test_window.py") {
  platform::ChildOptions options;
  options.program = "/usr/bin/python3";
  options.args = {script};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = desktop.env();
  options.env.emplace_back("GDK_BACKEND", "x11");
  options.unset_env = {"NO_AT_BRIDGE", "GTK_MODULES", "PYTHONPATH", "PYTHONHOME"};
  options.stderr_mode = platform::StreamMode::inherit;
  options.die_with_parent = true;
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto ready = std::make_shared<bool>(false);
  auto child = platform::Child::start(options, platform::LineHandlers{.out = [state, ready](std::string_view line) {
                                        if (line != "ready") return;
                                        std::lock_guard lock(state->first);
                                        *ready = true;
                                        state->second.notify_all();
                                      }});
  if (!child) return std::unexpected(child.error().message());
  std::unique_lock lock(state->first);
  if (!state->second.wait_for(lock, platform::testing::kStartTimeout, [&] { return *ready; }))
    return std::unexpected("the test window never became ready");
  return std::move(*child);
}

// The desktop's accessibility switch (the accessibility bus's "IsEnabled"
// status), as another client of the session bus sees it; the reply's text
// ("(<true>,)") when it is neither.
inline std::expected<bool, std::string> accessibility_switch(const platform::testing::DesktopSession& desktop) {
  platform::ChildOptions options;
  options.program = "/usr/bin/gdbus";
  options.args = {"call",
                  "--session",
                  "--dest",
                  "org.a11y.Bus",
                  "--object-path",
                  "/org/a11y/bus",
                  "--method",
                  "org.freedesktop.DBus.Properties.Get",
                  "org.a11y.Status",
                  "IsEnabled"};
  options.env = desktop.env();
  auto run = platform::run_child(options, platform::RunOptions{.time_limit = std::chrono::seconds(60)});
  if (!run) return std::unexpected(run.error().message());
  if (run->out == "(<true>,)\n") return true;
  if (run->out == "(<false>,)\n") return false;
  return std::unexpected(run->out + run->err);
}

}  // namespace pellix::testing
