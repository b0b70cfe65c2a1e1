// The widget in process, on windows without a display and a scripted
// desktop: the hit test, the placement at start, the listeners and the
// commands.

#include "kestrin/widget/widget.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrin/storage/preferences.hpp"
#include "kestrin/widget/commands.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

TEST(WidgetHover, TheActiveBoxFollowsSideScaleAndState) {
  HoverState s;
  s.window_x = 40;
  s.window_y = 1520;
  s.scale_1000 = 2000;
  // Docked left, collapsed: x 20..60, y 760..800 points.
  struct Step {
    double x, y;
    std::optional<bool> emitted;
  };
  const std::vector<Step> left = {{19.9, 770, std::nullopt}, {20, 760, true},     {30, 770, std::nullopt},
                                  {250, 770, std::nullopt},  {300, 770, false},   {60, 760, std::nullopt},
                                  {20, 800, std::nullopt},   {59.9, 799.9, true}, {20, 800, false}};
  for (const auto& step : left)
    EXPECT_EQ(probe_widget_hover(s, step.x, step.y, 1), step.emitted) << step.x << "," << step.y;

  // Docked right: the collapsed box starts 240 points in; expanded it is the whole width.
  HoverState r;
  r.right_side = true;
  r.window_x = 100;
  r.window_y = 0;
  EXPECT_EQ(probe_widget_hover(r, 110, 10, 1), std::nullopt);
  EXPECT_EQ(probe_widget_hover(r, 340, 10, 1), true);
  EXPECT_EQ(probe_widget_hover(r, 110, 10, 1), std::nullopt);  // expanded: still inside
  EXPECT_EQ(probe_widget_hover(r, 380, 10, 1), false);

  // Dragging, or inside the lock after a collapse: nothing, whatever the pointer does.
  r.dragging = true;
  EXPECT_EQ(probe_widget_hover(r, 340, 10, 1), std::nullopt);
  r.dragging = false;
  r.collapse_until = 5000;
  EXPECT_EQ(probe_widget_hover(r, 340, 10, 4999), std::nullopt);
  EXPECT_EQ(probe_widget_hover(r, 340, 10, 5000), true);
}

TEST(WidgetHover, ExtentsSaturateAndNoNumberIsZero) {
  EXPECT_EQ(logical_extent(2880, 2.0), 1440);
  EXPECT_EQ(logical_extent(1e12, 1.0), 2147483647);
  EXPECT_EQ(logical_extent(-1e12, 1.0), -2147483647 - 1);
  EXPECT_EQ(logical_extent(0, 0.0), 0);  // 0/0
  EXPECT_EQ(scale_times_1000(1.5), 1500);
  EXPECT_EQ(scale_times_1000(std::nan("")), 0);
}

class WidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("widget-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    desktop_ = std::make_shared<WidgetDesktop>();
    desktop_->primary_monitor = [this]() -> ShellResult<std::optional<MonitorInfo>> { return monitor_; };
    desktop_->monitor_at = [this](std::int64_t, std::int64_t) -> ShellResult<std::optional<MonitorInfo>> {
      return monitor_;
    };
    desktop_->watch_pointer = [this](std::function<void(std::int32_t, std::int32_t)> f) {
      pointer_ = std::move(f);
      return true;
    };
    sink_ = std::make_shared<support::log::MemorySink>();
    scoped_.emplace(support::log::Stream::out, sink_);
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(root_);
  }

  void start_app() {
    auto registry = std::make_shared<CommandRegistry>();
    register_widget_commands(*registry);
    Builder builder;
    builder.manage(desktop_).runtime_threads(2).invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
    for (const char* name : {"widget-hover", "widget-position", "widget-position-internal", "navigate"})
      app_->handle().events().listen(name, [this, name](const Event& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(name) + " " + e.payload);
      });
  }

  InvokeResponse call(std::string_view command, std::string_view args = "{}") {
    return testing::await(testing::call(app_->handle(), std::string(command), testing::args(args)));
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  LogicalPosition widget_at() { return *app_->handle().get_window("widget")->outer_position(); }

  fs::path root_;
  std::shared_ptr<WidgetDesktop> desktop_;
  std::optional<MonitorInfo> monitor_ = MonitorInfo{0, 0, 1440, 900, 1.0};
  std::function<void(std::int32_t, std::int32_t)> pointer_;
  std::optional<testing::RunningApp> app_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::shared_ptr<support::log::MemorySink> sink_;
  std::optional<support::log::ScopedSink> scoped_;
};

TEST_F(WidgetTest, CornersOfThePrimaryDisplay) {
  start_app();
  struct Case {
    std::uint32_t w, h;
    std::string corner;
    LogicalPosition at;
  };
  const std::vector<Case> cases = {{1440, 900, "bottom-right", {1140, 820}}, {1440, 900, "top-left", {20, 20}},
                                   {1440, 900, "bottom-left", {20, 820}},    {1440, 900, "top-right", {1140, 20}},
                                   {300, 900, "top-right", {20, 20}},        {300, 60, "bottom-right", {20, 0}}};
  for (const auto& c : cases) {
    monitor_ = MonitorInfo{0, 0, c.w, c.h, 1.0};
    EXPECT_EQ(call("widget_set_position", R"({"position":")" + c.corner + "\"}"), testing::resolved("null"));
    EXPECT_EQ(widget_at(), c.at) << c.corner;
    EXPECT_EQ(take_events(), (std::vector<std::string>{"widget-position \"" + c.corner + "\"",
                                                       "widget-position-internal \"" + c.corner + "\""}));
  }
  // A 2.0 display of 2880 by 1800 pixels is 1440 by 900 points.
  monitor_ = MonitorInfo{0, 0, 2880, 1800, 2.0};
  EXPECT_EQ(call("widget_set_position", R"({"position":"bottom-right"})"), testing::resolved("null"));
  EXPECT_EQ(widget_at(), (LogicalPosition{1140, 820}));
  take_events();

  for (const char* bad : {"Bottom-Right", "bottom_right"}) {
    const auto answer = call("widget_set_position", std::string(R"({"position":")") + bad + "\"}");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("invalid args `position` for command `widget_set_position`"), std::string::npos);
  }
  monitor_.reset();
  EXPECT_EQ(call("widget_set_position", R"({"position":"top-left"})"), testing::rejected("No primary monitor found"));
  EXPECT_EQ(widget_at(), (LogicalPosition{1140, 820}));
  EXPECT_TRUE(take_events().empty());

  EXPECT_EQ(call("widget_set_custom_position", R"({"x":-35,"y":-7})"), testing::resolved("null"));
  EXPECT_EQ(widget_at(), (LogicalPosition{-35, -7}));
  EXPECT_EQ(desktop_->hover->window_x.load(), -35);
  EXPECT_FALSE(call("widget_set_custom_position", R"({"x":3000000000,"y":0})").ok);
}

TEST_F(WidgetTest, PlacementAtStartFollowsThePreferences) {
  struct Case {
    std::string prefs;
    LogicalPosition at;
    std::string corner;
    bool right;
  };
  const std::vector<Case> cases = {
      {R"({})", {20, 810}, "bottom-left", false},
      {R"({"widgetPosition":"top-right"})", {1140, 20}, "top-right", true},
      {R"({"widgetPosition":"Top-Right"})", {20, 810}, "bottom-left", false},
      {R"({"widgetPosition":"top-right","widgetCustomPosition":{"x":900,"y":33}})", {900, 33}, "bottom-right", true},
      {R"({"widgetPosition":"top-left","widgetCustomPosition":{"x":100,"y":33}})", {100, 33}, "bottom-left", false},
      {R"({"widgetPosition":"top-left","widgetCustomPosition":{"x":100.5,"y":33}})", {20, 20}, "top-left", false},
  };
  start_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs);
    desktop_->hover = std::make_shared<HoverState>();
    std::ofstream(root_ / "preferences.json") << c.prefs;
    place_widget(app_->handle(), root_ / "preferences.json");
    EXPECT_EQ(widget_at(), c.at);
    EXPECT_TRUE(*app_->handle().get_window("widget")->is_visible());
    const auto seen = take_events();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "widget-position \"" + c.corner + "\"");
    EXPECT_EQ(desktop_->hover->right_side.load(), c.right);
    EXPECT_EQ(desktop_->hover->window_x.load(), static_cast<std::int64_t>(c.at.x));
  }
}

TEST_F(WidgetTest, PointerListenersAndCollapse) {
  start_app();
  std::ofstream(root_ / "preferences.json") << R"({"widgetPosition":"bottom-left"})";
  place_widget(app_->handle(), root_ / "preferences.json");
  take_events();
  ASSERT_TRUE(pointer_);
  // Inside the 40 by 40 box at (20, 810): one true; across the bar: nothing; out: one false.
  pointer_(30, 820);
  pointer_(31, 821);
  pointer_(280, 820);
  pointer_(310, 820);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"widget-hover true", "widget-hover false"}));

  // While dragging nothing is reported.
  EXPECT_EQ(call("widget_set_dragging", R"({"dragging":true})"), testing::resolved("null"));
  pointer_(30, 820);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(call("widget_set_dragging", R"({"dragging":false})"), testing::resolved("null"));
  pointer_(30, 820);
  EXPECT_EQ(take_events(), std::vector<std::string>{"widget-hover true"});

  // A collapse reports false at once and holds hover back for two seconds;
  // its trace is written only with debug lines on.
  {
    support::log::ScopedDebugLines debug_off(false);
    app_->handle().emit("widget-collapse");
    EXPECT_EQ(take_events(), std::vector<std::string>{"widget-hover false"});
    EXPECT_TRUE(sink_->lines().empty());
  }
  support::log::ScopedDebugLines debug_on(true);
  app_->handle().emit("widget-collapse");
  pointer_(31, 821);
  EXPECT_EQ(take_events(), std::vector<std::string>{"widget-hover false"});
  EXPECT_GE(desktop_->hover->collapse_until.load(), now_millis() + 1000);
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[widget-collapse] macOS hover loop: collapse_until set to now+2000 (")) << lines[0];
  EXPECT_EQ(lines[1], "[widget-collapse] macOS hover loop: emitted widget-hover:false");

  // A corner change moves the box to the right end and clears the state silently.
  app_->handle().emit("widget-position-internal", R"("bottom-right")");
  EXPECT_TRUE(desktop_->hover->right_side.load());
  EXPECT_FALSE(desktop_->hover->last_hover.load());
}

TEST_F(WidgetTest, TheBoxFollowsTheWindowsMovesAndScale) {
  start_app();
  std::ofstream(root_ / "preferences.json") << R"({"widgetPosition":"bottom-left"})";
  place_widget(app_->handle(), root_ / "preferences.json");
  take_events();
  ASSERT_TRUE(pointer_);
  auto widget = std::dynamic_pointer_cast<HeadlessWindow>(app_->handle().get_window("widget"));
  ASSERT_TRUE(widget);

  // Moved by someone else than the widget's commands (the window manager, a
  // drag the page never heard of): the box is where the window went.
  ASSERT_TRUE(widget->set_position({500, 300}).has_value());
  pointer_(30, 820);
  EXPECT_TRUE(take_events().empty());
  pointer_(510, 310);
  pointer_(30, 820);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"widget-hover true", "widget-hover false"}));

  // On a display at twice the scale the same corner is (1000, 600) physical
  // pixels and the box is still 40 points wide: the pointer, in physical
  // pixels, finds it at 1000..1080.
  widget->change_scale_factor(2.0);
  EXPECT_EQ(desktop_->hover->scale_1000.load(), 2000);
  EXPECT_EQ(desktop_->hover->window_x.load(), 1000);
  EXPECT_EQ(desktop_->hover->window_y.load(), 600);
  pointer_(1085, 610);
  EXPECT_TRUE(take_events().empty());
  pointer_(1075, 610);
  EXPECT_EQ(take_events(), std::vector<std::string>{"widget-hover true"});

  // The window's other events leave the box alone.
  HoverState state;
  state.window_x = 7;
  state.window_y = 8;
  state.scale_1000 = 1500;
  for (const auto kind : {WindowEventKind::Focused, WindowEventKind::CloseRequested, WindowEventKind::Destroyed})
    on_widget_window_event(state, {.label = "widget", .kind = kind, .position = {1, 2}, .scale_factor = 3.0});
  EXPECT_EQ(state.window_x.load(), 7);
  EXPECT_EQ(state.window_y.load(), 8);
  EXPECT_EQ(state.scale_1000.load(), 1500);
}

TEST_F(WidgetTest, NavigationBringsTheMainWindowForward) {
  start_app();
  auto main = app_->handle().get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->hide().has_value());
  ASSERT_TRUE(main->minimize().has_value());
  EXPECT_EQ(call("widget_navigate", R"({"route":"/settings"})"), testing::resolved("null"));
  EXPECT_TRUE(*main->is_visible());
  EXPECT_FALSE(*main->is_minimized());
  EXPECT_TRUE(*main->is_focused());
  EXPECT_EQ(take_events(), std::vector<std::string>{R"(navigate "/settings")"});
  EXPECT_EQ(call("widget_focus_main"), testing::resolved("null"));
  EXPECT_EQ(call("widget_set_click_through", R"({"enabled":true})"), testing::resolved("null"));
}

}  // namespace
}  // namespace kestrin
