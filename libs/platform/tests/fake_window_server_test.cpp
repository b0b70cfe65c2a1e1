// The scripted scene answers like the X11 backend does, so that code above
// the layer can be tested on exact scenes; and the counting shared by the
// input-activity backends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/input_activity.hpp"
#include "platform/window_server.hpp"

namespace {

using platform::FakeWindowServer;
using platform::WindowRecord;
using platform::WindowServerError;

WindowRecord record(std::uint64_t id, std::string title, bool on_screen = true) {
  WindowRecord r;
  r.id = id;
  r.title = std::move(title);
  r.pid = static_cast<std::int32_t>(100 + id);
  r.app_id = "app" + std::to_string(id);
  r.app_name = "App " + std::to_string(id);
  r.on_screen = on_screen;
  r.bounds = {0, 0, 100, 100};
  return r;
}

std::vector<std::uint64_t> ids(FakeWindowServer& scene) {
  std::vector<std::uint64_t> out;
  const auto list = scene.windows();
  for (const auto& w : list.value()) out.push_back(w.id);
  return out;
}

TEST(FakeWindowServer, KeepsStackingOrderAndShowsOnlyShownWindows) {
  FakeWindowServer scene;
  scene.add_window(record(1, "back"));
  scene.add_window(record(2, "middle"));
  scene.add_window(record(3, "hidden", false));
  scene.add_window(record(4, "front"));
  EXPECT_EQ(ids(scene), (std::vector<std::uint64_t>{4, 2, 1}));

  scene.raise(1);
  EXPECT_EQ(ids(scene), (std::vector<std::uint64_t>{1, 4, 2}));
  // Replacing a window keeps its place.
  scene.add_window(record(4, "front, renamed"));
  EXPECT_EQ(ids(scene), (std::vector<std::uint64_t>{1, 4, 2}));
  scene.set_title(2, "middle, renamed");
  EXPECT_EQ(scene.window(2)->title, "middle, renamed");
  EXPECT_FALSE(scene.window(3)->on_screen);

  scene.remove_window(4);
  EXPECT_EQ(ids(scene), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(scene.window(4).error(), WindowServerError::window_gone);
}

TEST(FakeWindowServer, ImagesAndDisplaysFailAsTheBackendDoes) {
  FakeWindowServer scene;
  const platform::Image pixels{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}};
  scene.add_window(record(1, "painted"), pixels);
  scene.add_window(record(2, "hidden", false), pixels);
  scene.add_window(record(3, "no image"));
  scene.set_displays({platform::DisplayRecord{7, "HDMI-1", {0, 0, 1920, 1080}, true, false, 1.0},
                      platform::DisplayRecord{9, "DP-1", {1920, 0, 1280, 1024}, false, false, 2.0}},
                     {{7, pixels}});

  EXPECT_EQ(scene.window_image(1).value(), pixels);
  struct Case {
    const char* what;
    std::expected<platform::Image, WindowServerError> got;
    WindowServerError want;
  };
  for (const auto& c : {Case{"hidden window", scene.window_image(2), WindowServerError::not_viewable},
                        Case{"window without image", scene.window_image(3), WindowServerError::failed},
                        Case{"closed window", scene.window_image(5), WindowServerError::window_gone},
                        Case{"display without image", scene.display_image(9), WindowServerError::failed},
                        Case{"unknown display", scene.display_image(8), WindowServerError::no_such_display}}) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error(), c.want);
  }
  EXPECT_EQ(scene.display_image(7).value(), pixels);
  EXPECT_EQ(scene.displays()->size(), 2u);
}

TEST(FakeWindowServer, FocusPointerProbeAndScriptedFailures) {
  FakeWindowServer scene;
  scene.add_window(record(1, "a"));
  EXPECT_EQ(scene.focused_window().value(), std::nullopt);
  scene.set_focus(1);
  EXPECT_EQ(scene.focused_window().value(), std::optional<std::uint64_t>{1});
  scene.set_pointer({-5, 40});
  EXPECT_EQ(scene.pointer().value(), (platform::ScreenPoint{-5, 40}));
  EXPECT_TRUE(scene.capture_probe());
  scene.set_capture_allowed(false);
  EXPECT_FALSE(scene.capture_probe());
  scene.set_capture_allowed(true);

  scene.fail_with(WindowServerError::connection_lost);
  EXPECT_EQ(scene.windows().error(), WindowServerError::connection_lost);
  EXPECT_EQ(scene.focused_window().error(), WindowServerError::connection_lost);
  EXPECT_EQ(scene.pointer().error(), WindowServerError::connection_lost);
  EXPECT_FALSE(scene.capture_probe());
  scene.fail_with(std::nullopt);
  EXPECT_TRUE(scene.windows().has_value());
}

TEST(SessionKind, WaylandIsToldByTheSessionTypeOrTheCompositorSocket) {
  using platform::SessionKind;
  struct Case {
    const char* session_type;
    const char* wayland_display;
    SessionKind want;
  };
  for (const auto& c :
       {Case{nullptr, nullptr, SessionKind::x11}, Case{"x11", nullptr, SessionKind::x11},
        Case{"x11", "", SessionKind::x11}, Case{"wayland", nullptr, SessionKind::wayland},
        Case{nullptr, "wayland-0", SessionKind::wayland}, Case{"tty", "wayland-1", SessionKind::wayland}}) {
    EXPECT_EQ(platform::detect_session_kind(c.session_type, c.wayland_display), c.want)
        << (c.session_type ? c.session_type : "(unset)") << " / "
        << (c.wayland_display ? c.wayland_display : "(unset)");
  }
}

TEST(InputActivity, CountsEachKindAndKeepsTheLatestTimes) {
  using platform::InputKind;
  platform::FakeInputActivity activity;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };

  auto empty = activity.snapshot();
  for (std::size_t k = 0; k < platform::kInputKinds; ++k) {
    EXPECT_EQ(empty.counts[k], 0u);
    EXPECT_FALSE(empty.last[k].has_value());
  }

  std::vector<platform::InputEvent> heard;
  activity.set_input_listener([&](const platform::InputEvent& e) {
    // The listener may look at the facility: it is not called under its lock.
    EXPECT_GE(activity.snapshot().count(e.kind), 1u);
    heard.push_back(e);
  });
  activity.inject({InputKind::motion, 0, at(0), {1, 2}});
  activity.inject({InputKind::motion, 0, at(10), {3, 4}});
  activity.inject({InputKind::button_press, 3, at(20), {}});
  activity.inject({InputKind::scroll, 5, at(30), {}});
  auto s = activity.snapshot();
  EXPECT_EQ(s.count(InputKind::motion), 2u);
  EXPECT_EQ(s.last_of(InputKind::motion), at(10));
  EXPECT_EQ(s.count(InputKind::button_press), 1u);
  EXPECT_FALSE(s.last_left_press.has_value()) << "a right click is no left click";
  EXPECT_EQ(s.last_of(InputKind::scroll), at(30));

  activity.inject({InputKind::button_press, platform::kButtonLeft, at(40), {}});
  EXPECT_EQ(activity.snapshot().last_left_press, at(40));
  EXPECT_EQ(heard.size(), 5u);

  // Without a listener, events are still counted.
  activity.set_input_listener({});
  activity.inject({InputKind::key_press, 38, at(50), {}});
  EXPECT_EQ(heard.size(), 5u);
  EXPECT_EQ(activity.snapshot().count(InputKind::key_press), 1u);

  std::vector<platform::Activation> activations;
  activity.set_activation_listener([&](const platform::Activation& a) { activations.push_back(a); });
  activity.activate({11, 1234, "org.example.Writer", "Writer", "doc"});
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].app_id, "org.example.Writer");
}

TEST(InputActivity, ReplacingAListenerWaitsForItsCallAndWorksFromInsideIt) {
  using namespace std::chrono_literals;
  platform::FakeInputActivity activity;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  activity.set_input_listener([&](const platform::InputEvent&) {
    entered.set_value();
    released.wait();
  });
  std::thread events([&] { activity.inject({platform::InputKind::key_press, 38, {}, {}}); });
  entered.get_future().wait();

  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    activity.set_input_listener({});
    replaced = true;
  });
  // While the old listener runs, its replacement must not return: the caller
  // could free what the listener uses.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(replaced.load());
  release.set_value();
  events.join();
  replacer.join();
  EXPECT_TRUE(replaced.load());

  // A listener that removes itself does not wait for itself.
  int calls = 0;
  activity.set_input_listener([&](const platform::InputEvent&) {
    ++calls;
    activity.set_input_listener({});
  });
  activity.inject({platform::InputKind::key_press, 38, {}, {}});
  activity.inject({platform::InputKind::key_press, 38, {}, {}});
  EXPECT_EQ(calls, 1);
}

}  // namespace
