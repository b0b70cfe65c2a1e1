// The activation watcher, one sample at a time, on windows kept in memory
// whose requests are recorded: only a change from inactive to active acts,
// and only on a hidden or minimised main window.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrin/lib/activation.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

// A window in memory that notes the requests the watcher makes of it.
class RecordingWindow final : public Window {
 public:
  RecordingWindow(const WindowConfig& config, WindowEventHandler notify, std::shared_ptr<std::vector<std::string>> log)
      : inner_(config, std::move(notify)), log_(std::move(log)) {}

  const std::string& label() const override { return inner_.label(); }
  const WindowConfig& config() const override { return inner_.config(); }
  ShellResult<void> show() override { return noted("show", inner_.show()); }
  ShellResult<void> hide() override { return inner_.hide(); }
  ShellResult<void> minimize() override { return inner_.minimize(); }
  ShellResult<void> unminimize() override { return noted("unminimize", inner_.unminimize()); }
  ShellResult<void> maximize() override { return inner_.maximize(); }
  ShellResult<void> unmaximize() override { return inner_.unmaximize(); }
  ShellResult<void> set_focus(std::uint32_t t) override { return noted("focus", inner_.set_focus(t)); }
  ShellResult<void> set_position(LogicalPosition p) override { return inner_.set_position(p); }
  ShellResult<void> set_size(LogicalSize s) override { return inner_.set_size(s); }
  ShellResult<void> set_ignore_cursor_events(bool i) override { return inner_.set_ignore_cursor_events(i); }
  ShellResult<void> destroy() override { return inner_.destroy(); }
  ShellResult<bool> is_visible() const override { return inner_.is_visible(); }
  ShellResult<bool> is_minimized() const override { return inner_.is_minimized(); }
  ShellResult<bool> is_maximized() const override { return inner_.is_maximized(); }
  ShellResult<bool> is_focused() const override { return inner_.is_focused(); }
  ShellResult<LogicalPosition> outer_position() const override { return inner_.outer_position(); }
  ShellResult<LogicalSize> inner_size() const override { return inner_.inner_size(); }
  ShellResult<double> scale_factor() const override { return inner_.scale_factor(); }
  void on_window_event(WindowEventHandler handler) override { inner_.on_window_event(std::move(handler)); }
  void deliver(const Event& event) override { inner_.deliver(event); }

  // Focus as the desktop moves it, without a request of ours.
  void desktop_focus(bool focused) {
    if (focused) (void)inner_.set_focus();
    else if (*inner_.is_visible() && !*inner_.is_minimized()) {
      // Losing the focus without hiding: hide and show again keeps the rest.
      (void)inner_.hide();
      (void)inner_.show();
    }
  }

 private:
  ShellResult<void> noted(const char* what, ShellResult<void> r) {
    log_->push_back(label() + " " + what);
    return r;
  }
  HeadlessWindow inner_;
  std::shared_ptr<std::vector<std::string>> log_;
};

struct Desktop {
  explicit Desktop(bool with_main = true) {
    Builder builder;
    builder.runtime_threads(1).window_factory(
        [this](const WindowConfig& config, WindowEventHandler notify) -> ShellResult<std::shared_ptr<Window>> {
          auto w = std::make_shared<RecordingWindow>(config, std::move(notify), requests);
          windows.push_back(w);
          return w;
        });
    auto context = testing::test_context();
    if (!with_main) std::erase_if(context.config.windows, [](const WindowConfig& w) { return w.label == "main"; });
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built.has_value());
    app.emplace(std::move(*built));
    running.emplace(std::move(*app));
  }
  RecordingWindow& window(const std::string& label) {
    for (auto& w : windows)
      if (w->label() == label) return *w;
    throw std::runtime_error("no window " + label);
  }
  std::shared_ptr<std::vector<std::string>> requests = std::make_shared<std::vector<std::string>>();
  std::vector<std::shared_ptr<RecordingWindow>> windows;
  std::optional<App> app;
  std::optional<testing::RunningApp> running;
};

TEST(ActivationWatcher, OnlyARisingEdgeBringsAHiddenOrMinimisedMainWindowBack) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"active at the start with the main window hidden: no change, nothing",
       {"main hide", "widget focus", "sample", "sample"},
       {}},
      {"inactive, then the widget is clicked while the main window is hidden",
       {"main hide", "sample", "widget focus", "sample", "sample"},
       {"main show", "main focus"}},
      {"minimised, then activated",
       {"main minimize", "sample", "widget focus", "sample"},
       {"main unminimize", "main focus"}},
      {"away and back with the main window in view: no request", {"main blur", "sample", "main focus", "sample"}, {}},
      {"an activation between two samples is not seen",
       {"main hide", "sample", "widget focus", "widget blur", "sample"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    (void)d.window("widget").show();
    d.requests->clear();
    ActivationWatcher watcher(d.running->handle());
    for (const auto& step : c.steps) {
      if (step == "sample") (void)watcher.cycle();
      else if (step == "main hide") (void)d.window("main").hide();
      else if (step == "main minimize") (void)d.window("main").minimize();
      else if (step == "main blur") d.window("main").desktop_focus(false);
      else if (step == "main focus") d.window("main").desktop_focus(true);
      else if (step == "widget focus") d.window("widget").desktop_focus(true);
      else if (step == "widget blur") d.window("widget").desktop_focus(false);
      else FAIL() << step;
    }
    EXPECT_EQ(*d.requests, c.requests);
    if (!c.requests.empty()) {
      EXPECT_EQ(d.window("main").is_visible(), ShellResult<bool>(true));
      EXPECT_EQ(d.window("main").is_minimized(), ShellResult<bool>(false));
      EXPECT_EQ(d.window("main").is_focused(), ShellResult<bool>(true));
    }
  }
}

TEST(ActivationWatcher, WithoutAMainWindowNothingHappens) {
  Desktop d(false);
  (void)d.window("widget").show();
  d.requests->clear();
  ActivationWatcher watcher(d.running->handle());
  d.window("widget").desktop_focus(false);
  EXPECT_FALSE(watcher.cycle());
  d.window("widget").desktop_focus(true);
  EXPECT_FALSE(watcher.cycle());
  EXPECT_EQ(*d.requests, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrin
