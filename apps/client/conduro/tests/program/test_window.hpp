// The router tests' GTK window on a test desktop: its text can be changed
// and it can be given the focus while it runs.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"

namespace conduro::testing {

class TestWindow {
 public:
  struct Options {
    std::string title;
    std::string text;
    std::string app_id;
    std::string wm_class;  // the class part of WM_CLASS
    std::string hold;      // a file kept open
  };

  static std::unique_ptr<TestWindow> open(const platform::testing::DesktopSession& desktop, const Options& o) {
    return open(desktop.env(), o);
  }
  // On any desktop whose display and buses `env` names.
  static std::unique_ptr<TestWindow> open(const platform::testing::Env& env, const Options& o) {
    auto w = std::unique_ptr<TestWindow>(new TestWindow());
    platform::ChildOptions options;
    options.program = "/usr/bin/python3";
    options.args = {CONDURO_TEST_WINDOW, "--title", o.title, "--text", o.text};
    if (!o.app_id.empty()) options.args.insert(options.args.end(), {"--app-id", o.app_id});
    if (!o.wm_class.empty()) options.args.insert(options.args.end(), {"--wm-class", o.wm_class});
    if (!o.hold.empty()) options.args.insert(options.args.end(), {"--hold", o.hold});
    options.env = env;
    options.env.emplace_back("GDK_BACKEND", "x11");
    options.unset_env = {"NO_AT_BRIDGE", "GTK_MODULES", "PYTHONPATH", "PYTHONHOME"};
    options.stdin_mode = platform::StreamMode::pipe;
    options.stderr_mode = platform::StreamMode::inherit;
    options.die_with_parent = true;
    auto state = w->state_;
    auto child =
        platform::Child::start(options, platform::LineHandlers{.out = [state](std::string_view line) {
                                 std::lock_guard lock(state->mutex);
                                 unsigned long id = 0;
                                 long pid = 0;
                                 if (std::sscanf(std::string(line).c_str(), "window %lu pid %ld", &id, &pid) == 2)
                                   state->id = id;
                                 if (line == "done") ++state->done;
                                 state->changed.notify_all();
                               }});
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return nullptr;
    w->child_ = std::move(*child);
    std::unique_lock lock(state->mutex);
    if (!state->changed.wait_for(lock, platform::testing::kStartTimeout, [&] { return state->id != 0; })) {
      ADD_FAILURE() << "the test window never showed";
      return nullptr;
    }
    return w;
  }

  [[nodiscard]] std::uint64_t id() const { return state_->id; }
  // Each waits until the window has been drawn after the change.
  void set_text(const std::string& text) { command("text " + text); }
  void focus() { command("focus"); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t id = 0;
    int done = 0;
  };
  TestWindow() = default;
  void command(const std::string& line) {
    int before = 0;
    {
      std::lock_guard lock(state_->mutex);
      before = state_->done;
    }
    ASSERT_TRUE(child_->write_stdin(line + "\n"));
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, platform::testing::kStartTimeout, [&] { return state_->done > before; }))
        << line;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<platform::Child> child_;
};

}  // namespace conduro::testing
