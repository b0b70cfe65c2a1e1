// The X11 window server against a private Xvfb. Test windows are made by a
// second client over XCB (as a toolkit would make them, or as a window manager
// frames them), input is made through XTest.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_activity.hpp"
#include "platform/testing/desktop_session.hpp"
#include "platform/window_server.hpp"
#include "x11_test_client.hpp"

namespace platform::testing {
bool add_monitor(const std::string& display, const std::string& name, int x, int y, int width, int height,
                 bool primary);
}  // namespace platform::testing

namespace {

using namespace std::chrono_literals;
using namespace platform::testing;
using platform::WindowServerError;
using platform::testing::Xvfb;

constexpr std::uint16_t kScreenWidth = 1280;
constexpr std::uint16_t kScreenHeight = 800;

class X11WindowServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Xvfb::start({}, std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24");
    ASSERT_TRUE(started.has_value()) << started.error();
    xvfb_ = std::move(*started);
    display_ = xvfb_->display();
    // The window server first: it redirects windows, so that what is drawn
    // afterwards stays in each window's own pixmap.
    auto opened = platform::open_x11_window_server(display_);
    ASSERT_TRUE(opened.has_value()) << platform::message(opened.error());
    server_ = std::move(*opened);
    client_ = std::make_unique<Client>(display_);
  }

  void TearDown() override {
    server_.reset();
    client_.reset();
    xvfb_.reset();
  }

  void stop_xvfb() { xvfb_.reset(); }

  std::vector<std::uint64_t> ids() {
    auto list = server_->windows();
    EXPECT_TRUE(list.has_value());
    std::vector<std::uint64_t> out;
    if (list)
      for (const auto& w : *list) out.push_back(w.id);
    return out;
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::string display_;
  std::unique_ptr<platform::WindowServer> server_;
  std::unique_ptr<Client> client_;
};

// RGB of a pixel of an image.
std::uint32_t rgb_at(const platform::Image& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return (static_cast<std::uint32_t>(image.rgba[i]) << 16) | (static_cast<std::uint32_t>(image.rgba[i + 1]) << 8) |
         image.rgba[i + 2];
}

void expect_quadrants(const platform::Image& image, std::uint32_t width, std::uint32_t height) {
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(width) * height * 4);
  EXPECT_EQ(rgb_at(image, 0, 0), kRed);
  EXPECT_EQ(rgb_at(image, width / 2 - 1, height / 2 - 1), kRed);
  EXPECT_EQ(rgb_at(image, width - 1, 0), kGreen);
  EXPECT_EQ(rgb_at(image, 0, height - 1), kBlue);
  EXPECT_EQ(rgb_at(image, width - 1, height - 1), kWhite);
  EXPECT_EQ(image.rgba[3], 0xff);
}

TEST_F(X11WindowServer, ListsShownWindowsFrontToBackWithTitlesOwnersAndLayers) {
  WindowSpec a{.x = 10, .y = 20, .width = 300, .height = 200, .title = "Résumé — draft", .wm_class = "Writer"};
  const auto first = client_->make(a);
  // No _NET_WM_PID and only a Latin-1 WM_NAME: the pid comes from the server.
  WindowSpec b{.x = 400,
               .y = 30,
               .width = 250,
               .height = 120,
               .latin1_title = "Caf\xe9",
               .wm_class = "Browser",
               .set_pid = false};
  const auto second = client_->make(b);
  WindowSpec hidden{.title = "hidden", .wm_class = "Writer", .map = false};
  const auto unmapped = client_->make(hidden);
  client_->make(WindowSpec{.title = "input only", .input_only = true});
  const auto popup = client_->make(WindowSpec{.width = 80, .height = 40, .override_redirect = true});
  const auto dock = client_->make(
      WindowSpec{.y = 760, .width = 1280, .height = 40, .title = "panel", .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  const auto dialog =
      client_->make(WindowSpec{.title = "Save?", .wm_class = "Writer", .type = "_NET_WM_WINDOW_TYPE_DIALOG"});
  // A title longer than the layer reads ends at a whole character: "é" is
  // two bytes, so the cut falls inside one.
  std::string long_title = "x";
  while (long_title.size() < 10000) long_title += "é";
  const auto long_named = client_->make(WindowSpec{.x = 700, .title = long_title, .map = false});

  auto list = server_->windows();
  ASSERT_TRUE(list.has_value());
  std::vector<std::uint64_t> order;
  for (const auto& w : *list) order.push_back(w.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{dialog, dock, popup, second, first}));

  const auto& writer = list->back();
  EXPECT_EQ(writer.title, "Résumé — draft");
  EXPECT_EQ(writer.pid, ::getpid());
  EXPECT_EQ(writer.app_name, "Writer");
  EXPECT_EQ(writer.layer, platform::kLayerNormal);
  EXPECT_TRUE(writer.on_screen);
  EXPECT_EQ(writer.bounds, (platform::ScreenRect{10, 20, 300, 200}));
  const auto& browser = (*list)[3];
  EXPECT_EQ(browser.title, "Café");
  EXPECT_EQ(browser.pid, ::getpid());
  EXPECT_EQ(browser.app_name, "Browser");
  EXPECT_EQ((*list)[2].layer, platform::kLayerPopup);
  EXPECT_EQ((*list)[1].layer, platform::kLayerDock);
  EXPECT_EQ((*list)[0].layer, platform::kLayerNormal);

  const auto cut = server_->window(long_named).value().title;
  EXPECT_GT(cut.size(), 1000u);
  EXPECT_LT(cut.size(), long_title.size());
  EXPECT_EQ(cut, long_title.substr(0, cut.size()));
  EXPECT_EQ((cut.size() - 1) % 2, 0u) << "ends inside a character";

  // A hidden window is not listed but can be described.
  auto described = server_->window(unmapped);
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->title, "hidden");
  EXPECT_FALSE(described->on_screen);

  client_->raise(first);
  EXPECT_EQ(ids().front(), first);
}

TEST_F(X11WindowServer, TransientWindowsAreMarkedAndCarryTheIdentityOfTheWindowTheyServe) {
  // One office process: its document window and, under another class, a
  // start-up dialog, a tool window and a splash screen.
  const auto document = client_->make(WindowSpec{.width = 600,
                                                 .height = 400,
                                                 .title = "report.docx - Writer",
                                                 .wm_class = "Writer",
                                                 .type = "_NET_WM_WINDOW_TYPE_NORMAL"});
  const auto dialog = client_->make(WindowSpec{.width = 500,
                                               .height = 300,
                                               .title = "Tip of the Day",
                                               .wm_class = "Soffice",
                                               .type = "_NET_WM_WINDOW_TYPE_DIALOG",
                                               .transient_for = document});
  // Transient for another window without saying its type.
  const auto untyped = client_->make(
      WindowSpec{.width = 300, .height = 200, .title = "Find", .wm_class = "Soffice", .transient_for = document});
  // No owner named: the document window of its process.
  const auto tool = client_->make(WindowSpec{
      .width = 200, .height = 300, .title = "Styles", .wm_class = "Soffice", .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  const auto splash = client_->make(
      WindowSpec{.width = 400, .height = 200, .wm_class = "Soffice", .type = "_NET_WM_WINDOW_TYPE_SPLASH"});

  auto list = server_->windows();
  ASSERT_TRUE(list.has_value());
  const auto find = [&](std::uint64_t id) {
    return *std::find_if(list->begin(), list->end(), [&](const auto& w) { return w.id == id; });
  };
  const auto doc = find(document);
  EXPECT_FALSE(doc.transient);
  EXPECT_TRUE(platform::holds_document(doc));
  EXPECT_EQ(doc.app_name, "Writer");
  struct Case {
    xcb_window_t id;
    std::uint64_t owner;
  };
  for (const auto& c : {Case{dialog, document}, Case{untyped, document}, Case{tool, 0}, Case{splash, 0}}) {
    const auto w = find(c.id);
    EXPECT_TRUE(w.transient) << w.title;
    EXPECT_FALSE(platform::holds_document(w)) << w.title;
    EXPECT_EQ(w.owner, c.owner) << w.title;
    EXPECT_EQ(w.app_id, doc.app_id) << w.title;
    EXPECT_EQ(w.app_name, "Writer") << w.title;
  }

  // Described alone, a dialog still finds the window it serves, also when
  // that window is not shown.
  client_->unmap(document);
  auto alone = server_->window(dialog);
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->transient);
  EXPECT_EQ(alone->app_id, doc.app_id);
}

TEST_F(X11WindowServer, FramedClientsAreReportedAsTheClientInRootCoordinates) {
  const auto client =
      client_->make(WindowSpec{.width = 200, .height = 100, .title = "framed", .wm_class = "Editor", .map = false});
  const auto frame = client_->frame(client, 100, 50, 4, 24, 208, 128);
  client_->paint(client, 200, 100);
  // Another top-level over most of it.
  client_->make(WindowSpec{.x = 120, .y = 60, .width = 300, .height = 300, .title = "cover"});

  auto list = server_->windows();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->back().id, client);
  EXPECT_NE(list->back().id, frame);
  EXPECT_EQ(list->back().bounds, (platform::ScreenRect{104, 74, 200, 100}));

  auto image = server_->window_image(client);
  ASSERT_TRUE(image.has_value()) << platform::message(image.error());
  expect_quadrants(*image, 200, 100);

  // Minimised by a compositing window manager that keeps it mapped: said
  // by WM_STATE, or by _NET_WM_STATE.
  client_->set_card32(client, "WM_STATE", client_->atom("WM_STATE"), {3, 0});
  client_->sync();
  EXPECT_EQ(ids().size(), 1u);
  EXPECT_FALSE(server_->window(client)->on_screen);
  client_->set_card32(client, "WM_STATE", client_->atom("WM_STATE"), {1, 0});
  client_->set_card32(client, "_NET_WM_STATE", XCB_ATOM_ATOM,
                      {client_->atom("_NET_WM_STATE_FOCUSED"), client_->atom("_NET_WM_STATE_HIDDEN")});
  client_->sync();
  EXPECT_EQ(ids().size(), 1u);
  client_->set_card32(client, "_NET_WM_STATE", XCB_ATOM_ATOM, {client_->atom("_NET_WM_STATE_FOCUSED")});
  client_->sync();
  EXPECT_EQ(ids().size(), 2u);

  // The program hides its window; the frame is still up for a moment.
  xcb_unmap_window(client_->connection(), client);
  client_->sync();
  EXPECT_EQ(ids().size(), 1u);
  EXPECT_EQ(server_->window_image(client).error(), WindowServerError::not_viewable);
}

TEST_F(X11WindowServer, FocusFollowsTheInputFocusOrTheWindowManagersActiveWindow) {
  const auto a = client_->make(WindowSpec{.title = "a", .wm_class = "Alpha"});
  const auto b = client_->make(WindowSpec{.x = 300, .title = "b", .wm_class = "Beta"});
  const auto inner = client_->make(WindowSpec{.width = 20, .height = 20, .set_pid = false, .parent = a});

  EXPECT_EQ(server_->focused_window().value_or(std::optional<std::uint64_t>{42}), std::nullopt);
  client_->focus(b);
  EXPECT_EQ(server_->focused_window().value(), std::optional<std::uint64_t>{b});
  // A child of a top-level holding the focus counts as its top-level.
  client_->focus(inner);
  EXPECT_EQ(server_->focused_window().value(), std::optional<std::uint64_t>{a});

  // A window manager announces itself and the active window on the root.
  const auto check = client_->make(WindowSpec{.width = 1, .height = 1, .set_pid = false, .map = false});
  client_->set_card32(check, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, {check});
  client_->set_card32(client_->root(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, {check});
  client_->set_card32(client_->root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {static_cast<std::uint32_t>(b)});
  client_->sync();
  EXPECT_EQ(server_->focused_window().value(), std::optional<std::uint64_t>{b});
  // Once it has gone, its stale property is not believed.
  client_->destroy(check);
  EXPECT_EQ(server_->focused_window().value(), std::optional<std::uint64_t>{a});
}

TEST_F(X11WindowServer, WindowImagesHoldTheWindowsOwnPixelsAlsoWhereCoveredOrOffScreen) {
  // Small images come by plain requests, large ones through shared memory;
  // the last window hangs over the screen's right and bottom edges.
  struct Case {
    std::int16_t x, y;
    std::uint16_t width, height;
  };
  for (const auto& [x, y, width, height] : {Case{5, 5, 64, 48}, Case{5, 5, 1024, 700}, Case{1200, 700, 300, 200}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height << " at " << x << "," << y);
    const auto painted =
        client_->make(WindowSpec{.x = x, .y = y, .width = width, .height = height, .title = "pattern"});
    client_->paint(painted, width, height);
    const auto cover = client_->make(WindowSpec{.x = 0, .y = 0, .width = 600, .height = 400, .title = "cover"});
    client_->fill(cover, kGrey, 0, 0, 600, 400);
    client_->sync();

    auto image = server_->window_image(painted);
    ASSERT_TRUE(image.has_value()) << platform::message(image.error());
    expect_quadrants(*image, width, height);
    client_->destroy(cover);
    client_->destroy(painted);
  }
}

TEST_F(X11WindowServer, ClosedHiddenAndUnknownWindowsGiveErrorValues) {
  const auto gone = client_->make(WindowSpec{.title = "soon gone"});
  client_->destroy(gone);
  const auto hidden = client_->make(WindowSpec{.title = "hidden", .map = false});
  struct Case {
    const char* what;
    std::uint64_t id;
    WindowServerError image_error;
  };
  for (const Case& c : {Case{"destroyed", gone, WindowServerError::window_gone},
                        Case{"never existed", 0x7ffff0, WindowServerError::window_gone},
                        Case{"the root", client_->root(), WindowServerError::window_gone},
                        Case{"unmapped", hidden, WindowServerError::not_viewable}}) {
    SCOPED_TRACE(c.what);
    auto image = server_->window_image(c.id);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), c.image_error);
  }
  EXPECT_EQ(server_->window(gone).error(), WindowServerError::window_gone);
  // The connection is still good after all those errors.
  EXPECT_TRUE(server_->windows().has_value());
}

TEST_F(X11WindowServer, WindowsDestroyedWhileTheyAreReadGiveErrorsNotCrashes) {
  std::atomic<bool> done{false};
  std::vector<xcb_window_t> made;
  for (int i = 0; i < 40; ++i)
    made.push_back(client_->make(WindowSpec{
        .x = static_cast<std::int16_t>(i * 10), .width = 400, .height = 300, .title = "w" + std::to_string(i)}));
  std::thread destroyer([&] {
    Client other(display_);
    for (const auto w : made) {
      xcb_destroy_window(other.connection(), w);
      xcb_flush(other.connection());
      std::this_thread::sleep_for(2ms);
    }
    other.sync();
    done = true;
  });
  // A second reader on the same window server meanwhile: lists and
  // descriptions of windows that are going away.
  std::thread lister([&] {
    while (!done) {
      auto list = server_->windows();
      ASSERT_TRUE(list.has_value());
      for (const auto& w : *list) {
        auto described = server_->window(w.id);
        if (!described) {
          EXPECT_EQ(described.error(), WindowServerError::window_gone);
        }
      }
    }
  });
  while (!done) {
    for (const auto w : made) {
      auto image = server_->window_image(w);
      if (!image) {
        EXPECT_TRUE(image.error() == WindowServerError::window_gone || image.error() == WindowServerError::not_viewable)
            << platform::message(image.error());
      }
    }
    EXPECT_TRUE(server_->windows().has_value());
  }
  destroyer.join();
  lister.join();
  // How many reads met a window going away depends on the scheduler; once
  // the destroyer is through, every read of every window is an error.
  for (const auto w : made) {
    auto image = server_->window_image(w);
    ASSERT_FALSE(image.has_value()) << w;
    EXPECT_EQ(image.error(), WindowServerError::window_gone) << platform::message(image.error());
  }
  EXPECT_TRUE(ids().empty());
}

TEST_F(X11WindowServer, DisplaysPointerProbeAndDisplayImages) {
  auto displays = server_->displays();
  ASSERT_TRUE(displays.has_value());
  ASSERT_EQ(displays->size(), 1u);
  const auto display = displays->front();
  EXPECT_NE(display.id, 0u);
  EXPECT_TRUE(display.is_main);
  EXPECT_EQ(display.scale, 1.0);
  EXPECT_EQ(display.bounds, (platform::ScreenRect{0, 0, kScreenWidth, kScreenHeight}));
  EXPECT_EQ(server_->displays()->front().id, display.id);

  const auto painted = client_->make(WindowSpec{.x = 100, .y = 200, .width = 64, .height = 64, .title = "p"});
  client_->paint(painted, 64, 64);
  auto screen = server_->display_image(display.id);
  ASSERT_TRUE(screen.has_value()) << platform::message(screen.error());
  EXPECT_EQ(screen->width, kScreenWidth);
  EXPECT_EQ(screen->height, kScreenHeight);
  EXPECT_EQ(rgb_at(*screen, 100, 200), kRed);
  EXPECT_EQ(rgb_at(*screen, 163, 263), kWhite);
  EXPECT_EQ(server_->display_image(display.id + 1).error(), WindowServerError::no_such_display);

  EXPECT_TRUE(server_->capture_probe());
  client_->xtest(XCB_MOTION_NOTIFY, 0, 123, 45);
  EXPECT_EQ(server_->pointer().value(), (platform::ScreenPoint{123, 45}));
}

TEST_F(X11WindowServer, DisplaysAreTheMonitorsWithStableIdsThePrimaryAsMainAndTheScaleSet) {
  // The monitors of a laptop with an external screen, the external one primary.
  ASSERT_TRUE(add_monitor(display_, "eDP-1", 0, 0, 640, 800, false));
  ASSERT_TRUE(add_monitor(display_, "HDMI-2", 640, 0, 640, 800, true));
  auto displays = server_->displays();
  ASSERT_TRUE(displays.has_value());
  const auto find = [&](std::string_view name) {
    const auto it = std::find_if(displays->begin(), displays->end(),
                                 [&](const platform::DisplayRecord& d) { return d.name == name; });
    return it == displays->end() ? platform::DisplayRecord{} : *it;
  };
  const auto laptop = find("eDP-1");
  const auto external = find("HDMI-2");
  EXPECT_EQ(laptop.bounds, (platform::ScreenRect{0, 0, 640, 800}));
  EXPECT_EQ(external.bounds, (platform::ScreenRect{640, 0, 640, 800}));
  EXPECT_TRUE(laptop.is_builtin);
  EXPECT_FALSE(external.is_builtin);
  EXPECT_TRUE(external.is_main);
  EXPECT_EQ(std::count_if(displays->begin(), displays->end(), [](const auto& d) { return d.is_main; }), 1);
  EXPECT_NE(laptop.id, 0u);
  EXPECT_NE(laptop.id, external.id);
  EXPECT_EQ(server_->displays().value(), *displays);
  // What the external display shows.
  const auto painted = client_->make(WindowSpec{.x = 640, .y = 0, .width = 64, .height = 64, .title = "p"});
  client_->paint(painted, 64, 64);
  auto picture = server_->display_image(external.id);
  ASSERT_TRUE(picture.has_value()) << platform::message(picture.error());
  EXPECT_EQ(picture->width, 640u);
  EXPECT_EQ(rgb_at(*picture, 0, 0), kRed);

  // The scale the toolkit is told to use; anything but a whole number is none.
  struct Scale {
    const char* value;
    double want;
  };
  for (const Scale sc : {Scale{"2", 2.0}, Scale{"1", 1.0}, Scale{"1.5", 1.0}, Scale{"zero", 1.0}, Scale{"0", 1.0}}) {
    ::setenv("GDK_SCALE", sc.value, 1);
    EXPECT_EQ(server_->displays()->front().scale, sc.want) << sc.value;
  }
  ::unsetenv("GDK_SCALE");
}

TEST_F(X11WindowServer, ALostConnectionIsAnErrorValueForEveryCall) {
  auto activity = platform::open_x11_input_activity(display_);
  ASSERT_TRUE(activity.has_value());
  client_.reset();
  stop_xvfb();
  EXPECT_EQ(server_->windows().error(), WindowServerError::connection_lost);
  EXPECT_EQ(server_->focused_window().error(), WindowServerError::connection_lost);
  EXPECT_EQ(server_->window_image(1).error(), WindowServerError::connection_lost);
  EXPECT_EQ(server_->displays().error(), WindowServerError::connection_lost);
  EXPECT_FALSE(server_->capture_probe());
  // The activity thread ends on its own; destroying the facility joins it.
  activity->reset();
}

TEST(X11WindowServerOpen, NoDisplayIsUnavailable) {
  EXPECT_EQ(platform::open_x11_window_server(":99999").error(), WindowServerError::unavailable);
  EXPECT_EQ(platform::open_x11_input_activity(":99999").error(), WindowServerError::unavailable);
}

// --- input activity ----------------------------------------------------------

class X11InputActivity : public X11WindowServer {
 protected:
  void SetUp() override {
    X11WindowServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opened = platform::open_x11_input_activity(display_, 50ms);
    ASSERT_TRUE(opened.has_value()) << platform::message(opened.error());
    activity_ = std::move(*opened);
  }
  void TearDown() override {
    activity_.reset();
    X11WindowServer::TearDown();
  }

  // The snapshot once `ready` holds for it, or the last one after a generous
  // limit (so a missing event fails the test instead of hanging it).
  template <class F>
  platform::ActivitySnapshot wait_for(F ready) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    auto snapshot = activity_->snapshot();
    while (!ready(snapshot) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
      snapshot = activity_->snapshot();
    }
    return snapshot;
  }

  std::unique_ptr<platform::InputActivity> activity_;
};

TEST_F(X11InputActivity, EachKindOfInputMovesItsOwnCounter) {
  using platform::InputKind;
  std::mutex mutex;
  std::vector<platform::InputEvent> heard;
  activity_->set_input_listener([&](const platform::InputEvent& e) {
    std::lock_guard lock(mutex);
    heard.push_back(e);
  });
  // The pointer moves; wait until it is seen, so that the events below are
  // told apart from it.
  client_->xtest(XCB_MOTION_NOTIFY, 0, 300, 200);
  auto s = wait_for([](const auto& snap) { return snap.count(InputKind::motion) >= 1; });
  ASSERT_EQ(s.count(InputKind::motion), 1u);
  EXPECT_FALSE(s.last_of(InputKind::key_press).has_value());

  struct Step {
    const char* what;
    std::uint8_t type;
    std::uint8_t detail;
    InputKind kind;
  };
  const std::uint8_t key_a = 38;  // "a" in Xvfb's default keymap
  for (const Step& step : {Step{"key press", XCB_KEY_PRESS, key_a, InputKind::key_press},
                           Step{"key release", XCB_KEY_RELEASE, key_a, InputKind::key_release},
                           Step{"right press", XCB_BUTTON_PRESS, 3, InputKind::button_press},
                           Step{"right release", XCB_BUTTON_RELEASE, 3, InputKind::button_release},
                           Step{"wheel down", XCB_BUTTON_PRESS, 5, InputKind::scroll},
                           Step{"wheel up", XCB_BUTTON_PRESS, 4, InputKind::scroll}}) {
    SCOPED_TRACE(step.what);
    const auto before = activity_->snapshot();
    client_->xtest(step.type, step.detail);
    if (step.type == XCB_BUTTON_PRESS && step.detail >= 4) client_->xtest(XCB_BUTTON_RELEASE, step.detail);
    const auto after = wait_for([&](const auto& snap) { return snap.count(step.kind) > before.count(step.kind); });
    for (std::size_t k = 0; k < platform::kInputKinds; ++k) {
      const auto kind = static_cast<InputKind>(k);
      EXPECT_EQ(after.count(kind), before.count(kind) + (kind == step.kind ? 1 : 0)) << "kind " << k;
    }
    // Only a left click counts as a click for idle time.
    EXPECT_FALSE(after.last_left_press.has_value());
  }

  client_->xtest(XCB_BUTTON_PRESS, 1);
  client_->xtest(XCB_BUTTON_RELEASE, 1);
  s = wait_for([](const auto& snap) { return snap.last_left_press.has_value(); });
  EXPECT_TRUE(s.last_left_press.has_value());

  activity_->set_input_listener({});
  std::lock_guard lock(mutex);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front().kind, InputKind::motion);
  EXPECT_EQ(heard.front().position, (platform::ScreenPoint{300, 200}));
}

TEST_F(X11InputActivity, AFocusMoveToAnotherApplicationIsAnActivation) {
  std::mutex mutex;
  std::vector<platform::Activation> heard;
  activity_->set_activation_listener([&](const platform::Activation& a) {
    std::lock_guard lock(mutex);
    heard.push_back(a);
  });
  const auto writer = client_->make(WindowSpec{.title = "doc", .wm_class = "Writer"});
  const auto writer2 = client_->make(WindowSpec{.x = 300, .title = "doc 2", .wm_class = "Writer"});
  const auto browser = client_->make(WindowSpec{.x = 600, .title = "page", .wm_class = "Browser"});
  const auto heard_count = [&] {
    std::lock_guard lock(mutex);
    return heard.size();
  };
  const auto wait_heard = [&](std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (heard_count() < n && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  };

  client_->focus(writer);
  wait_heard(1);
  // Another window of the same application: no activation. Poll a few
  // rounds to give a wrong one the chance to appear.
  client_->focus(writer2);
  std::this_thread::sleep_for(300ms);
  client_->focus(browser);
  wait_heard(2);
  std::this_thread::sleep_for(200ms);

  activity_->set_activation_listener({});
  std::lock_guard lock(mutex);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].window, writer);
  EXPECT_EQ(heard[0].app_name, "Writer");
  EXPECT_EQ(heard[0].pid, ::getpid());
  EXPECT_EQ(heard[1].window, browser);
  EXPECT_EQ(heard[1].title, "page");
}

// --- with GTK programs ----------------------------------------------------------

TEST(X11WindowServerGtk, TwoGtkWindowsListedWithTitlesPidsAndApplicationIdsAndFocused) {
  auto desktop = DesktopSession::start({.accessibility = false, .screen = "1280x800x24"});
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  auto opened = platform::open_x11_window_server((*desktop)->display());
  ASSERT_TRUE(opened.has_value()) << platform::message(opened.error());
  auto& server = **opened;

  auto first = GtkTestWindow::open(**desktop, {.title = "Quarterly report", .application_id = "org.kestrin.Alpha"});
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = GtkTestWindow::open(**desktop, {.title = "Inbox — 3 unread", .wm_class = "KestrinBeta"});
  ASSERT_TRUE(second.has_value()) << second.error();

  auto list = server.windows();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  const auto& front = (*list)[0];
  const auto& back = (*list)[1];
  EXPECT_EQ(front.id, (*second)->window_id());
  EXPECT_EQ(front.title, "Inbox — 3 unread");
  EXPECT_EQ(front.pid, (*second)->pid());
  EXPECT_EQ(front.app_id, "KestrinBeta");
  EXPECT_EQ(front.app_name, "KestrinBeta");
  EXPECT_EQ(back.id, (*first)->window_id());
  EXPECT_EQ(back.title, "Quarterly report");
  EXPECT_EQ(back.pid, (*first)->pid());
  EXPECT_EQ(back.app_id, "org.kestrin.Alpha");
  EXPECT_TRUE(front.on_screen && back.on_screen);
  EXPECT_GT(back.bounds.width, 0u);

  Client client((*desktop)->display());
  for (const auto& window : {&*first, &*second, &*first}) {
    client.focus(static_cast<xcb_window_t>((*window)->window_id()));
    EXPECT_EQ(server.focused_window().value(), std::optional<std::uint64_t>{(*window)->window_id()});
  }
  auto image = server.window_image((*first)->window_id());
  ASSERT_TRUE(image.has_value()) << platform::message(image.error());
  EXPECT_EQ(image->width, back.bounds.width);
  EXPECT_EQ(image->height, back.bounds.height);
}

}  // namespace
