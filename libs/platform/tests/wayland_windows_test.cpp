// How the compositor's toplevels and the accessibility bus's frames become
// one window list on Wayland.
#include <gtest/gtest.h>

#include "window_server/wayland_windows.hpp"

namespace {

using platform::ScreenRect;
using platform::wayland::Frame;
using platform::wayland::join_windows;
using platform::wayland::Toplevel;

constexpr std::uint64_t kT = platform::wayland::kFirstWindowId;

TEST(WaylandWindows, ToplevelsTakeProcessAndSizeFromTheFrameOfTheirTitle) {
  const ScreenRect output{1280, 0, 1280, 800};
  const std::vector<Toplevel> toplevels{
      {kT + 1, "notes.txt - Mousepad", "mousepad", false, false, output},
      {kT + 2, "doc.txt (~) - gedit", "gedit", true, false, output},
      {kT + 3, "Terminal", "foot", false, false, output},  // no frame: draws no accessible tree
      {kT + 4, "Hidden", "gedit", false, true, output},    // minimized: not shown
  };
  const std::vector<Frame> frames{
      {900, "doc.txt (~) - gedit", 41, "gedit", false, false, {0, 0, 636, 773}},
      {901, "notes.txt - Mousepad", 42, "mousepad", false, false, {0, 0, 500, 400}},
      {902, "Unrelated", 43, "other", true, false, {0, 0, 300, 300}},
  };
  const auto joined = join_windows(true, toplevels, frames, {}, {});
  ASSERT_EQ(joined.focus, kT + 2) << "the compositor's activated toplevel holds the focus, not an active frame";
  ASSERT_EQ(joined.windows.size(), 3u);
  EXPECT_EQ(joined.windows[0].record.id, kT + 2) << "the focused window is in front";
  EXPECT_EQ(joined.windows[0].record.pid, 41);
  EXPECT_EQ(joined.windows[0].record.bounds, (ScreenRect{1280, 0, 636, 773}));
  EXPECT_EQ(joined.windows[0].compositor_id, "gedit");
  EXPECT_EQ(joined.windows[1].record.pid, 42);
  EXPECT_EQ(joined.windows[1].program, "mousepad");
  EXPECT_EQ(joined.windows[2].record.title, "Terminal");
  EXPECT_EQ(joined.windows[2].record.pid, 0);
  EXPECT_EQ(joined.windows[2].record.bounds, output) << "a window of unknown size fills its output";
}

TEST(WaylandWindows, TwoToplevelsOfOneTitleTakeOneFrameEach) {
  const std::vector<Toplevel> toplevels{{kT + 1, "Untitled", "a", false, false, {}},
                                        {kT + 2, "Untitled", "b", false, false, {}}};
  const std::vector<Frame> frames{{900, "Untitled", 7, "a", false, false, {0, 0, 200, 200}},
                                  {901, "Untitled", 8, "b", false, false, {0, 0, 300, 300}}};
  const auto joined = join_windows(true, toplevels, frames, {}, {});
  ASSERT_EQ(joined.windows.size(), 2u);
  EXPECT_EQ(joined.windows[0].record.pid, 7);
  EXPECT_EQ(joined.windows[1].record.pid, 8);
  EXPECT_FALSE(joined.focus);
}

TEST(WaylandWindows, WithoutAToplevelListTheFramesAreTheWindowsAndTheActiveOneHasTheFocus) {
  const std::vector<Frame> frames{
      {900, "doc.txt (~) - gedit", 41, "gedit", false, false, {0, 0, 636, 773}},
      {901, "Save changes?", 41, "gedit", false, true, {0, 0, 300, 150}},
      {902, "notes.txt - Mousepad", 42, "mousepad", true, false, {0, 0, 500, 400}},
  };
  const auto joined = join_windows(false, {{kT + 9, "ignored", "x", true, false, {}}}, frames, {}, {});
  EXPECT_EQ(joined.focus, 902u);
  ASSERT_EQ(joined.windows.size(), 3u);
  EXPECT_EQ(joined.windows[0].record.id, 902u);
  EXPECT_TRUE(joined.windows[2].dialog) << "a dialog frame stays marked as one";
  // An empty toplevel list is still the compositor's word: no frame is a window then.
  EXPECT_TRUE(join_windows(true, {}, frames, {}, {}).windows.empty());
}

TEST(WaylandWindows, WindowsReadThroughXWaylandAreLeftToX11) {
  const std::vector<Toplevel> toplevels{
      {kT + 1, "report.odt - LibreOffice Writer", "libreoffice-writer", true, false, {}},
      {kT + 2, "xterm", "XTerm", false, false, {}}};
  const std::vector<Frame> frames{
      {900, "report.odt - LibreOffice Writer", 50, "soffice", true, false, {0, 0, 800, 600}}};
  // By the process for a program with a tree, by the title for one without.
  auto joined = join_windows(true, toplevels, frames, {50}, {"xterm"});
  EXPECT_TRUE(joined.windows.empty());
  EXPECT_FALSE(joined.focus) << "the focus of an X11 window is X11's to tell";
  joined = join_windows(false, {}, frames, {50}, {});
  EXPECT_TRUE(joined.windows.empty());
}

}  // namespace

namespace {

// Ids that the router and the recognizer, each in its own process, derive
// alike for one window.
TEST(WaylandWindows, IdsAreDerivedFromWhatEveryProcessSeesAlike) {
  using platform::wayland::frame_id;
  using platform::wayland::kFirstFrameId;
  const std::string key = ":1.42\n/org/a11y/atspi/accessible/7";
  const auto id = frame_id(key, {});
  EXPECT_EQ(frame_id(key, {}), id) << "the same frame, the same id, whatever was seen before";
  EXPECT_NE(frame_id(":1.43\n/org/a11y/atspi/accessible/7", {}), id);
  EXPECT_GE(id, kFirstFrameId);
  EXPECT_LE(id, 0xffffffffu) << "window ids are passed on in 32 bits";
  // Taken by another frame: the next free one.
  EXPECT_EQ(frame_id(key, {id}), id == 0xffffffffu ? kFirstFrameId : id + 1);

  using platform::wayland::kFirstSwayWindowId;
  using platform::wayland::sway_window_id;
  const struct {
    std::int64_t container;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {1, kFirstSwayWindowId + 1},
      {4711, kFirstSwayWindowId + 4711},
      {(std::int64_t{1} << 29) - 1, kFirstSwayWindowId + (std::uint64_t{1} << 29) - 1},
      {0, std::nullopt},
      {-3, std::nullopt},
      {std::int64_t{1} << 29, std::nullopt},  // would reach the frames' ids
  };
  for (const auto& c : cases) EXPECT_EQ(sway_window_id(c.container), c.id) << c.container;
}

}  // namespace
