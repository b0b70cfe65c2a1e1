// Monitor pictures through the desktop portal's ScreenCast, read from the
// PipeWire stream the portal opens: the way a Wayland client takes pictures
// where its compositor offers no screencopy (GNOME). The desktop asks the
// user once, when the main program asks for the permission; the restore
// token it hands back is kept, and pictures are taken with it silently.
// Taking a picture never asks: without a token it answers not_allowed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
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

// Whether the user has allowed pictures: a restore token is kept at
// `token_file`. A picture being taken with the token counts as allowed.
[[nodiscard]] bool screencast_allowed(const std::optional<std::filesystem::path>& token_file);

// One picture of the monitor the user shares, taken with the token stored
// at `token_file`; the new one the portal answers replaces it (0600, written
// whole). Sessions of several processes take their turns on the file, as
// each token is good for one session. Without a token the portal is not
// asked and the answer is not_allowed. The token is taken off the file
// before it is handed over, so a session that fails (the user withdrew the
// permission, and the desktop asks again) or a process ended while it waits
// leaves none: later pictures answer not_allowed instead of asking again.
std::expected<MonitorPicture, WindowServerError> screencast_picture(
    const std::optional<std::filesystem::path>& token_file);

// Asks the user to share the screen, for as long as the user takes or
// until `stop` is requested (the question is then withdrawn). A share
// answered with a restore token keeps it at `token_file`: granted. A share
// the desktop would not let be remembered is `not_kept`.
enum class ConsentAnswer { granted, declined, not_kept, failed };
ConsentAnswer screencast_consent(const std::optional<std::filesystem::path>& token_file, std::stop_token stop);

}  // namespace platform::wayland
