// Windows of a Wayland session. No Wayland protocol tells a client which
// process drew a window, and GNOME's compositor lists no windows to clients
// at all, so a window is known from up to two sides:
//   - the compositor's toplevel list where it offers one (wlroots'
//     foreign-toplevel management): title, application id and which window
//     is activated;
//   - the accessibility bus: each application's frames with their title,
//     process (the bus connection's pid), size and active state.
// Where both are present a toplevel takes its process and size from the
// frame with the same title; where only frames are present they are the
// windows, and the active frame holds the focus.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_server.hpp"

namespace platform::wayland {

// Ids of Wayland windows start here. X11 resource ids leave their top three
// bits clear, so a window read through XWayland and one read here never
// share an id; and every id still fits the 32 bits that window ids are
// passed on in (the recognizer's command line).
inline constexpr std::uint64_t kFirstWindowId = std::uint64_t{1} << 31;
// Where the ids of accessibility-bus frames start.
inline constexpr std::uint64_t kFirstFrameId = kFirstWindowId + (std::uint64_t{1} << 30);
// Where the ids of windows placed by sway's IPC start; toplevels it does not
// place are counted from kFirstWindowId, far below.
inline constexpr std::uint64_t kFirstSwayWindowId = kFirstWindowId + (std::uint64_t{1} << 29);

// The router hands window ids to the recognizer, a process of its own, so a
// window's id is one that every process derives alike, not a count of what
// one process happened to see:
// - a frame's from its bus name and object path (unique on the bus for the
//   frame's life), hashed into the frames' range; where that id is taken
//   already, the next free one;
// - a sway window's from sway's container id (none when out of range).
std::uint64_t frame_id(std::string_view key, const std::set<std::uint64_t>& taken);
std::optional<std::uint64_t> sway_window_id(std::int64_t container);

struct Toplevel {
  std::uint64_t id = 0;
  std::string title;
  std::string app_id;  // the compositor's application id (GTK: the program name)
  bool activated = false;
  bool minimized = false;
  std::optional<ScreenRect> output;  // the output it was last shown on
};

struct Frame {
  std::uint64_t id = 0;  // kept for the frame's life
  std::string title;
  pid_t pid = 0;
  std::string program;  // the accessible application's name
  bool active = false;
  bool dialog = false;
  ScreenRect bounds;  // origin where the session tells none
};

// A window before its identity is decided.
struct Joined {
  WindowRecord record;        // app_id and app_name still empty
  std::string compositor_id;  // the toplevel's application id
  std::string program;        // the accessible application's name
  bool dialog = false;
};

struct JoinedWindows {
  std::vector<Joined> windows;  // the focused one first
  std::optional<std::uint64_t> focus;
};

// Joins the two sides (see above). `toplevels_offered` tells whether the
// compositor has a toplevel list at all (an empty list is still a list).
// `x11_pids` and `x11_titles` are windows already read through XWayland:
// those are left out here.
JoinedWindows join_windows(bool toplevels_offered, const std::vector<Toplevel>& toplevels,
                           const std::vector<Frame>& frames, const std::vector<pid_t>& x11_pids,
                           const std::vector<std::string>& x11_titles);

}  // namespace platform::wayland
