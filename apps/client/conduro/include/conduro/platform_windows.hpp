// The router's window source on the platform's window server: windows that
// hold documents (ordinary application windows, no dialogs, tool windows or
// splash screens; at least 100 x 100), their application id as
// the bundle id (the application name when it has none), the display that
// holds each window's centre, and the focused window.
#pragma once

#include <memory>

#include "conduro/window_tracker.hpp"
#include "platform/window_server.hpp"

namespace conduro {

inline constexpr std::uint32_t kMinWindowSide = 100;

class PlatformWindowSource final : public WindowSource {
 public:
  explicit PlatformWindowSource(std::shared_ptr<platform::WindowServer> server) : server_(std::move(server)) {}

  std::vector<WindowInfo> windows() override;
  std::vector<DisplayEntry> displays() override;
  std::optional<std::uint64_t> frontmost_window_id() override;

 private:
  std::shared_ptr<platform::WindowServer> server_;
};

// One window record as the router sees it, or none when it does not qualify.
std::optional<WindowInfo> window_info_from_record(const platform::WindowRecord& record,
                                                  const std::vector<DisplayEntry>& displays);

// The display whose bounds hold the point; 0 when none does.
std::uint32_t display_at(const std::vector<DisplayEntry>& displays, std::int64_t x, std::int64_t y);

// The focused window when it qualifies (a focused transient window stands
// for the window it serves); else the first qualifying shown
// window with a title, else the first qualifying one at all.
std::optional<std::uint64_t> choose_frontmost(const std::vector<platform::WindowRecord>& front_to_back,
                                              std::optional<std::uint64_t> focused);

}  // namespace conduro
