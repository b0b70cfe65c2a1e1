// Shortcuts kept by the desktop itself: where no program may bind a key for
// the whole desktop, the user (or, on GNOME, the program when the user asks
// it to) adds a custom shortcut to the desktop's keyboard settings that runs
// a command line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/global_hotkeys.hpp"

namespace platform {

// The accelerator as GNOME's settings write a binding: "<Control><Shift>k".
std::string gnome_binding(const Accelerator& accelerator);

// Whether this machine has GNOME's custom-shortcut settings (the media-keys
// plugin's schemas).
bool gnome_custom_shortcuts_available();

// Adds a custom shortcut named `name` that runs `command` (or updates the one
// this program added before, found by `id`, a settings path element of its
// own) to GNOME's media-keys settings. The user's other custom shortcuts are
// kept. The error says why it could not be done.
std::expected<void, std::string> set_gnome_custom_shortcut(std::string_view id, std::string_view name,
                                                           std::string_view command, const Accelerator& accelerator);

}  // namespace platform
