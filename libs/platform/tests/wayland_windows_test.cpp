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
      {kT + 3, "Terminal", "foot", false, false, output},          // no frame: draws no accessible tree
      {kT + 4, "Hidden", "gedit", false, true, output},            // minimized: not shown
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
  const std::vector<Toplevel> toplevels{{kT + 1, "report.odt - LibreOffice Writer", "libreoffice-writer", true, false, {}},
                                        {kT + 2, "xterm", "XTerm", false, false, {}}};
  const std::vector<Frame> frames{{900, "report.odt - LibreOffice Writer", 50, "soffice", true, false, {0, 0, 800, 600}}};
  // By the process for a program with a tree, by the title for one without.
  auto joined = join_windows(true, toplevels, frames, {50}, {"xterm"});
  EXPECT_TRUE(joined.windows.empty());
  EXPECT_FALSE(joined.focus) << "the focus of an X11 window is X11's to tell";
  joined = join_windows(false, {}, frames, {50}, {});
  EXPECT_TRUE(joined.windows.empty());
}

}  // namespace
