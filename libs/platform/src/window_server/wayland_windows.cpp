#include "wayland_windows.hpp"

#include <algorithm>

namespace platform::wayland {

namespace {

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

JoinedWindows join_windows(bool toplevels_offered, const std::vector<Toplevel>& toplevels,
                           const std::vector<Frame>& frames, const std::vector<pid_t>& x11_pids,
                           const std::vector<std::string>& x11_titles) {
  JoinedWindows out;
  const auto through_x11 = [&](pid_t pid, const std::string& title) {
    return (pid != 0 && contains(x11_pids, pid)) || contains(x11_titles, title);
  };
  const auto from_frame = [](Joined& j, const Frame& f) {
    j.record.pid = f.pid;
    j.program = f.program;
    j.dialog = f.dialog;
    // A dialog frame serves another window: never read as a document.
    j.record.transient = f.dialog;
  };
  if (toplevels_offered) {
    std::vector<bool> used(frames.size(), false);
    for (const auto& t : toplevels) {
      if (t.minimized) continue;
      Joined j;
      j.record.id = t.id;
      j.record.title = t.title;
      j.record.on_screen = true;
      j.compositor_id = t.app_id;
      const ScreenRect output = t.output.value_or(ScreenRect{});
      j.record.bounds = output;
      // Two windows of one title (two views of one file) take the frames in
      // order; the process is the same either way.
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (used[i] || frames[i].title != t.title) continue;
        used[i] = true;
        from_frame(j, frames[i]);
        j.record.bounds = {output.x + frames[i].bounds.x, output.y + frames[i].bounds.y, frames[i].bounds.width,
                           frames[i].bounds.height};
        break;
      }
      if (through_x11(j.record.pid, j.record.title)) continue;
      if (t.activated) out.focus = t.id;
      out.windows.push_back(std::move(j));
    }
  } else {
    for (const auto& f : frames) {
      if (through_x11(f.pid, f.title)) continue;
      Joined j;
      j.record.id = f.id;
      j.record.title = f.title;
      j.record.on_screen = true;
      j.record.bounds = f.bounds;
      from_frame(j, f);
      if (f.active && !out.focus) out.focus = f.id;
      out.windows.push_back(std::move(j));
    }
  }
  // No stacking order is told on Wayland; the focused window is in front.
  if (out.focus) {
    std::stable_partition(out.windows.begin(), out.windows.end(),
                          [&](const Joined& j) { return j.record.id == *out.focus; });
  }
  return out;
}

std::uint64_t frame_id(std::string_view key, const std::set<std::uint64_t>& taken) {
  constexpr std::uint64_t range = std::uint64_t{1} << 30;
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  std::uint64_t slot = hash % range;
  while (taken.contains(kFirstFrameId + slot)) slot = (slot + 1) % range;
  return kFirstFrameId + slot;
}

std::optional<std::uint64_t> sway_window_id(std::int64_t container) {
  if (container <= 0 || container >= (std::int64_t{1} << 29)) return std::nullopt;
  return kFirstSwayWindowId + static_cast<std::uint64_t>(container);
}

}  // namespace platform::wayland
