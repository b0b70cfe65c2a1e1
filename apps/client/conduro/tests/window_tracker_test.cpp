#include "conduro/window_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_windows.hpp"

namespace conduro {
namespace {

using testing::Scene;
using testing::SceneSource;
using testing::window;

std::vector<std::uint64_t> ids(const std::vector<WindowInfo>& windows) {
  std::vector<std::uint64_t> out;
  for (const auto& w : windows) out.push_back(w.window_id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WindowTracker, ReportsNewClosedRetitledAndFocus) {
  auto scene = std::make_shared<Scene>();
  scene->displays = {{0, 0, 1920, 1080, 1}, {1920, 0, 1280, 1024, 2}};
  scene->windows = {window(10, "A", "org.a"), window(11, "B", "org.b", 2)};
  scene->frontmost = 10;
  WindowTracker tracker(std::make_unique<SceneSource>(scene));
  tracker.refresh_displays();
  EXPECT_EQ(tracker.displays().size(), 2u);

  // First look: everything is new, the focused window is a focus change.
  auto first = tracker.refresh_windows();
  EXPECT_EQ(ids(first.new_windows), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_TRUE(first.closed_windows.empty());
  EXPECT_TRUE(first.title_changes.empty());
  EXPECT_EQ(first.focus_changes, (std::vector<FocusChange>{{1, 10}}));
  EXPECT_EQ(tracker.get_active_window()->title, "A");

  // B retitled, A closed, C opened and retitled before the look: C is only new.
  scene->windows = {window(11, "B2", "org.b", 2), window(12, "C2", "org.c")};
  scene->frontmost = 11;
  auto second = tracker.refresh_windows();
  EXPECT_EQ(ids(second.new_windows), (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(second.closed_windows, (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(second.title_changes, (std::vector<TitleChange>{{11, "B2"}}));
  EXPECT_EQ(second.focus_changes, (std::vector<FocusChange>{{2, 11}}));
  EXPECT_FALSE(tracker.get_window(10));
  EXPECT_EQ(tracker.get_window(12)->title, "C2");

  // Nothing moved: no changes at all.
  auto third = tracker.refresh_windows();
  EXPECT_TRUE(third.new_windows.empty() && third.closed_windows.empty() && third.title_changes.empty() &&
              third.focus_changes.empty());
}

TEST(WindowTracker, FocusMovesBackAndForthAndUnknownFocusIsIgnored) {
  auto scene = std::make_shared<Scene>();
  scene->windows = {window(1, "A", "org.a"), window(2, "B", "org.b")};
  WindowTracker tracker(std::make_unique<SceneSource>(scene));
  // No focus known yet: no active window.
  EXPECT_TRUE(tracker.refresh_windows().focus_changes.empty());
  EXPECT_FALSE(tracker.get_active_window());

  const std::uint64_t sequence[] = {1, 2, 1};
  for (auto focused : sequence) {
    scene->frontmost = focused;
    auto changes = tracker.refresh_windows();
    ASSERT_EQ(changes.focus_changes.size(), 1u);
    EXPECT_EQ(changes.focus_changes[0].window_id, focused);
  }
  scene->frontmost = 1;
  EXPECT_TRUE(tracker.refresh_windows().focus_changes.empty());

  // A focused window that is not in the snapshot leaves the focus as it was.
  scene->frontmost = 99;
  EXPECT_TRUE(tracker.refresh_windows().focus_changes.empty());
  EXPECT_EQ(tracker.get_active_window()->window_id, 1u);

  // An empty snapshot closes everything; the active window is then gone.
  scene->windows.clear();
  auto empty = tracker.refresh_windows();
  EXPECT_EQ(empty.closed_windows.size(), 2u);
  EXPECT_FALSE(tracker.get_active_window());
}

}  // namespace
}  // namespace conduro
