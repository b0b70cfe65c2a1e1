#include "conduro/platform_windows.hpp"

#include <gtest/gtest.h>

#include "conduro/program.hpp"

namespace conduro {
namespace {

platform::WindowRecord record(std::uint64_t id, std::string title, std::uint32_t w, std::uint32_t h, std::int32_t x = 0,
                              std::int32_t y = 0) {
  platform::WindowRecord r;
  r.id = id;
  r.title = std::move(title);
  r.pid = 42;
  r.app_id = "org.example.App";
  r.app_name = "Example";
  r.on_screen = true;
  r.bounds = {x, y, w, h};
  return r;
}

const std::vector<DisplayEntry> kDisplays = {{0, 0, 1920, 1080, 7}, {1920, 0, 1280, 1024, 9}};

TEST(PlatformWindows, OrdinaryWindowsOfAtLeast100PixelsAreTracked) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t layer;
    bool tracked;
  };
  for (const auto& c : {Case{100, 100, 0, true}, Case{100, 99, 0, false}, Case{99, 500, 0, false},
                        Case{800, 600, platform::kLayerPopup, false}, Case{800, 600, platform::kLayerDock, false}}) {
    auto r = record(1, "t", c.w, c.h);
    r.layer = c.layer;
    EXPECT_EQ(window_info_from_record(r, kDisplays).has_value(), c.tracked) << c.w << "x" << c.h << " " << c.layer;
  }
}

TEST(PlatformWindows, DialogsAndOtherTransientWindowsAreNeverTrackedAndAFocusedOneStandsForItsOwner) {
  // A large dialog on the normal layer ("Tip of the Day" over a document).
  auto dialog = record(9, "Tip of the Day", 700, 500);
  dialog.transient = true;
  dialog.owner = 3;
  EXPECT_FALSE(window_info_from_record(dialog, kDisplays).has_value());

  const std::vector<platform::WindowRecord> list = {dialog, record(1, "Other", 400, 300),
                                                    record(3, "report.docx", 800, 600)};
  EXPECT_EQ(choose_frontmost(list, 9), 3u) << "the document the dialog serves, not the window in front of it";
  // A dialog of a dialog is followed to the document.
  auto nested = record(10, "Are you sure?", 300, 200);
  nested.transient = true;
  nested.owner = 9;
  auto with_nested = list;
  with_nested.insert(with_nested.begin(), nested);
  EXPECT_EQ(choose_frontmost(with_nested, 10), 3u);
  // Without a known owner (a splash screen): as for any focus that does not
  // qualify, the frontmost titled document window.
  auto splash = record(11, "Starting", 400, 300);
  splash.transient = true;
  EXPECT_EQ(choose_frontmost({splash, record(1, "Other", 400, 300), record(3, "report.docx", 800, 600)}, 11), 1u);
}

TEST(PlatformWindows, TheApplicationIdIsTheBundleIdAndTheNameStandsInWithoutOne) {
  auto r = record(5, "Doc", 300, 200, 2000, 100);
  auto info = window_info_from_record(r, kDisplays);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bundle_id, "org.example.App");
  EXPECT_EQ(info->app_name, "Example");
  EXPECT_EQ(info->display_id, 9u) << "the centre (2150, 200) lies on the second display";
  EXPECT_EQ(info->window_id, 5u);
  EXPECT_TRUE(info->on_screen);
  r.app_id.clear();
  EXPECT_EQ(window_info_from_record(r, kDisplays)->bundle_id, "Example");
  // A window whose centre lies outside every display.
  EXPECT_EQ(window_info_from_record(record(6, "", 300, 200, -1000, -1000), kDisplays)->display_id, 0u);
}

TEST(PlatformWindows, TheFocusedWindowIsFrontmostWhenItQualifies) {
  const std::vector<platform::WindowRecord> list = {record(1, "", 400, 300), record(2, "Small", 50, 50),
                                                    record(3, "Titled", 400, 300), record(4, "Back", 400, 300)};
  EXPECT_EQ(choose_frontmost(list, 4), 4u);
  // A focus on a window too small, or none at all: the first titled window,
  // passing over an untitled one in front of it.
  EXPECT_EQ(choose_frontmost(list, 2), 3u);
  EXPECT_EQ(choose_frontmost(list, std::nullopt), 3u);
  EXPECT_EQ(choose_frontmost({record(1, "", 400, 300), record(2, "", 400, 300)}, std::nullopt), 1u);
  EXPECT_EQ(choose_frontmost({record(2, "Small", 50, 50)}, 2), std::nullopt);
}

TEST(TickTimer, FirstTickAtOnceMissedTicksBackToBackNoDrift) {
  const auto t0 = TickTimer::Clock::time_point{} + std::chrono::hours(1);
  TickTimer timer(t0, std::chrono::seconds(5));
  EXPECT_EQ(timer.next_due(), t0);
  timer.advance();
  // The first tick's work took 12 s: the ticks due at 5 s and 10 s are both
  // already due and run one after the other; the next is at 15 s, not 12 + 5.
  const auto after_slow_tick = t0 + std::chrono::seconds(12);
  EXPECT_LE(timer.next_due(), after_slow_tick);
  timer.advance();
  EXPECT_LE(timer.next_due(), after_slow_tick);
  timer.advance();
  EXPECT_EQ(timer.next_due(), t0 + std::chrono::seconds(15));
}

TEST(ProgramEnvironment, BlockedAppsArePiecesTakenVerbatim) {
  ::setenv("BLOCKED_APPS", "a.b,,c.d,", 1);
  EXPECT_EQ(blocked_apps_from_environment(), (std::vector<std::string>{"a.b", "", "c.d", ""}));
  ::setenv("BLOCKED_APPS", "", 1);
  EXPECT_EQ(blocked_apps_from_environment(), std::nullopt);
  ::unsetenv("BLOCKED_APPS");
  EXPECT_EQ(blocked_apps_from_environment(), std::nullopt);

  ::unsetenv("TESSEL_SOCKET");
  EXPECT_EQ(tessel_socket_from_environment(), "/tmp/tessel-v13.sock");
  ::setenv("TESSEL_SOCKET", "", 1);
  EXPECT_EQ(tessel_socket_from_environment(), "");
  ::unsetenv("TESSEL_SOCKET");
}

}  // namespace
}  // namespace conduro
