// The application's start order and event loop: windows, setup hook, run
// events, managed state, and the first state objects' settings.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "kestrin/runtime/app.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

struct Marker {
  static constexpr std::string_view state_name = "Marker";
  int value = 0;
};
struct Unmanaged {
  static constexpr std::string_view state_name = "Unmanaged";
};

std::string kind_name(const RunEvent& e) {
  switch (e.kind) {
    case RunEvent::Kind::Ready: return "ready";
    case RunEvent::Kind::ExitRequested: return "exit-requested:" + std::to_string(e.exit_code);
    case RunEvent::Kind::Exit: return "exit:" + std::to_string(e.exit_code);
    case RunEvent::Kind::WindowEvent:
      return "window:" + e.window_event.label + (e.window_event.focused ? ":focused" : ":blurred");
  }
  return "?";
}

TEST(AppRun, SetupRunsOnceAfterTheWindowsAndBeforeAnyRunEvent) {
  std::vector<std::string> log;
  std::mutex m;
  const auto note = [&](std::string s) {
    std::lock_guard lock(m);
    log.push_back(std::move(s));
  };
  Builder builder;
  builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    note(
        fmt::format("setup main={} widget={}", app.get_window("main") != nullptr, app.get_window("widget") != nullptr));
    // A window event raised during setup waits until "ready" has been handed out.
    EXPECT_TRUE(app.get_window("widget")->show().has_value());
    EXPECT_TRUE(app.get_window("widget")->set_focus().has_value());
    app.manage(std::make_shared<Marker>(Marker{7}));
    return {};
  });
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  auto handle = app->handle();

  auto result = app->run([&](const AppHandle& h, const RunEvent& e) {
    note(kind_name(e));
    if (e.kind == RunEvent::Kind::WindowEvent) h.request_exit(3);
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"setup main=true widget=true", "ready", "window:widget:focused",
                                           "exit-requested:3", "exit:3"}));
  EXPECT_EQ(handle.state<Marker>()->value, 7);
  // The loop has ended: no more tasks start.
  EXPECT_EQ(handle.runtime(), nullptr);
  EXPECT_FALSE(app->run(nullptr).has_value());
}

TEST(AppRun, FailingSetupEndsTheStartWithItsError) {
  Builder builder;
  builder.setup(
      [](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected(std::string("no store")); });
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  bool handled = false;
  auto result = app->run([&](const AppHandle&, const RunEvent&) { handled = true; });
  EXPECT_EQ(result, std::unexpected(std::string("Failed to setup app: no store")));
  EXPECT_FALSE(handled);
}

// The program's commands that come in while the hook runs wait for it and
// then run in their order, ahead of later ones; plugin calls do not wait.
TEST(AppRun, CommandsArrivingDuringSetupWaitForItsEnd) {
  std::promise<void> hook_started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex m;
  std::vector<std::string> order;
  Builder builder;
  builder.runtime_threads(2);
  builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    hook_started.set_value();
    released.wait();
    app.manage(std::make_shared<Marker>(Marker{5}));
    return {};
  });
  builder.invoke_handler([&](const AppHandle& app, Invocation& inv) {
    if (!inv.command.starts_with("own_")) return false;
    auto marker = app.state<Marker>();
    {
      std::lock_guard lock(m);
      order.push_back(inv.command);
    }
    inv.reply.resolve(marker ? std::to_string(marker->value) : "\"not managed\"");
    return true;
  });
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  const AppHandle h = app->handle();
  testing::RunningApp* running = nullptr;
  std::thread starter([&] { running = new testing::RunningApp(std::move(*app)); });
  hook_started.get_future().wait();
  auto first = testing::call(h, "own_first", testing::args("{}"));
  auto second = testing::call(h, "own_second", testing::args("{}"));
  // A plugin call is answered while the hook still runs.
  EXPECT_EQ(testing::await(testing::call(h, "plugin:event|unlisten", testing::args(R"({"event":"x","eventId":1})"))).ok,
            true);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(testing::await(std::move(first)), testing::resolved("5"));
  EXPECT_EQ(testing::await(std::move(second)), testing::resolved("5"));
  EXPECT_EQ(testing::await(testing::call(h, "own_third", testing::args("{}"))), testing::resolved("5"));
  starter.join();
  delete running;
  EXPECT_EQ(order, (std::vector<std::string>{"own_first", "own_second", "own_third"}));
}

TEST(AppRun, WindowThatCannotBeCreatedEndsTheStart) {
  Builder builder;
  builder.window_factory([](const WindowConfig& c, WindowEventHandler) -> ShellResult<std::shared_ptr<Window>> {
    return std::unexpected(ShellError{"no display for " + c.label});
  });
  bool setup_ran = false;
  builder.setup([&](const AppHandle&) -> std::expected<void, std::string> {
    setup_ran = true;
    return {};
  });
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->run(nullptr), std::unexpected(std::string("Failed to setup app: no display for main")));
  EXPECT_FALSE(setup_ran);
}

TEST(AppState, OneObjectPerType) {
  Builder twice;
  twice.manage(std::make_shared<Marker>()).manage(std::make_shared<Marker>());
  EXPECT_FALSE(twice.build(testing::test_context()).has_value());

  Builder builder;
  auto first = std::make_shared<Marker>(Marker{1});
  builder.manage(first);
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  const auto h = app->handle();
  // Later registrations keep the object already registered.
  EXPECT_FALSE(h.manage(std::make_shared<Marker>(Marker{2})));
  EXPECT_EQ(h.state<Marker>(), first);
  EXPECT_EQ(h.state<Unmanaged>(), nullptr);
}

TEST(AppWindows, ConfiguredWindowsStartAsConfigured) {
  Builder builder;
  testing::RunningApp running(*builder.build(testing::test_context()));
  const auto& app = running.handle();
  auto main = app.get_window("main");
  auto widget = app.get_window("widget");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(app.get_window("settings"), nullptr);
  EXPECT_EQ(main->is_visible(), true);
  // The widget exists from start but stays hidden until it is placed.
  EXPECT_EQ(widget->is_visible(), false);
  EXPECT_EQ(widget->outer_position(), (LogicalPosition{20, 760}));
  // The main window cannot be made smaller than its minimum.
  ASSERT_TRUE(main->set_size({800, 400}).has_value());
  EXPECT_EQ(main->inner_size(), (LogicalSize{1200, 500}));
  ASSERT_TRUE(main->set_size({1400, 900}).has_value());
  EXPECT_EQ(main->inner_size(), (LogicalSize{1400, 900}));
  // A destroyed window answers nothing any more.
  ASSERT_TRUE(widget->destroy().has_value());
  EXPECT_FALSE(widget->is_visible().has_value());
  EXPECT_EQ(running.stop(5), 5);
}

TEST(AppWindows, WindowEventsReachTheWindowsHandler) {
  Builder builder;
  testing::RunningApp running(*builder.build(testing::test_context()));
  auto main = running.handle().get_window("main");
  std::vector<bool> focus;
  main->on_window_event([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Focused) focus.push_back(e.focused);
  });
  ASSERT_TRUE(main->minimize().has_value());
  ASSERT_TRUE(main->unminimize().has_value());
  ASSERT_TRUE(main->set_focus().has_value());
  ASSERT_TRUE(main->set_focus().has_value());  // already focused: no event
  EXPECT_EQ(focus, (std::vector<bool>{false, true}));
}

TEST(AppPaths, DataFolderFollowsXdgDataHome) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;

  Builder builder;
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  setenv("XDG_DATA_HOME", "/data/u", 1);
  EXPECT_EQ(app->handle().app_data_dir(), std::filesystem::path("/data/u/com.kestrin.desktop"));
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app->handle().app_data_dir(), std::filesystem::path("/home/u/.local/share/com.kestrin.desktop"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(app->handle().app_data_dir(), std::unexpected(ShellError{"unknown path"}));

  if (saved_xdg) setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
  if (saved_home) setenv("HOME", saved_home->c_str(), 1);
}

}  // namespace
}  // namespace kestrin
