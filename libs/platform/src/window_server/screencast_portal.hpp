// Monitor pictures through the desktop portal's ScreenCast, read from the
// PipeWire stream the portal opens: the way a Wayland client takes pictures
// where its compositor offers no screencopy (GNOME). The desktop asks the
// user once; the restore token it hands back is kept, so later sessions are
// started without asking again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/window_server.hpp"

namespace platform::wayland {

// Whether this session's desktop portal offers monitor pictures. Asks the
// user nothing. The portal is asked only where it runs, or where the
// session names its desktop (XDG_CURRENT_DESKTOP, by which the portal picks
// its backend) and the bus can start it.
[[nodiscard]] bool screencast_offered();

// Where the portal's restore token is kept: beside the program's other state
// files, $XDG_STATE_HOME/kestrin (else ~/.local/state/kestrin); none without
// an absolute home.
[[nodiscard]] std::optional<std::filesystem::path> screencast_token_file();

struct MonitorPicture {
  Image image;
  // The monitor's place in the desktop's layout, where the portal tells it.
  std::optional<ScreenRect> place;
};

// One picture of the monitor the user shares. The token stored at
// `token_file` (when given) is handed to the portal, and the new one it
// answers replaces it (0600, written whole); sessions of several processes
// take their turns on the file, as each token is good for one session.
std::expected<MonitorPicture, WindowServerError> screencast_picture(
    const std::optional<std::filesystem::path>& token_file);

}  // namespace platform::wayland
