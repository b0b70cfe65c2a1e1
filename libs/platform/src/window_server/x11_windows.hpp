// Reading application windows from an X server: the top-level windows in
// stacking order, the client window inside each window manager frame, and
// each client's title, owner, class, type and place on the screen.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "platform/app_identity.hpp"
#include "platform/proc.hpp"
#include "platform/window_server.hpp"

namespace platform {

class X11Windows {
 public:
  X11Windows(xcb_connection_t* c, xcb_window_t root);

  // The shown application windows, front to back; windows that vanish while
  // they are read are left out.
  std::expected<std::vector<WindowRecord>, WindowServerError> list();
  std::expected<WindowRecord, WindowServerError> describe(xcb_window_t client);
  std::expected<std::optional<std::uint64_t>, WindowServerError> focused();
  // The child of the root window that holds `window` (itself when it is one).
  std::expected<xcb_window_t, WindowServerError> top_level_of(xcb_window_t window);

 private:
  struct Candidate {
    xcb_window_t top = 0;
    xcb_window_t client = 0;
    bool override_redirect = false;
    bool top_viewable = true;
  };

  std::vector<WindowRecord> describe_all(const std::vector<Candidate>& candidates);
  // For each top-level, the window inside it that carries WM_STATE (the
  // client a window manager reparented), else the top-level itself.
  void find_clients(std::vector<Candidate>& candidates);
  [[nodiscard]] bool window_manager_running();
  std::int32_t layer_of(const std::vector<std::uint32_t>& types, bool override_redirect) const;
  // Whether the window types declare a window that serves another (a dialog,
  // a tool window, a splash screen, a menu).
  [[nodiscard]] bool transient_type(const std::vector<std::uint32_t>& types) const;
  // Transient windows take the identity of the window they serve, else of a
  // document window of their process among `windows`; `describe_owner`
  // describes an owner that is not among them.
  void inherit_identity(std::vector<WindowRecord>& windows, bool describe_owner);

  xcb_connection_t* c_;
  xcb_window_t root_;
  ProcReader proc_;
  // Read once: the installed applications rarely change while a program runs.
  DesktopEntries desktop_entries_;
  struct Atoms {
    xcb_atom_t wm_state, net_wm_name, utf8_string, net_wm_pid, net_active_window, net_supporting_wm_check,
        net_wm_window_type, gtk_application_id, type_desktop, type_dock, type_toolbar, type_menu, type_utility,
        type_splash, type_dialog, type_dropdown_menu, type_popup_menu, type_tooltip, type_notification, type_combo,
        type_dnd, type_normal, net_wm_state, net_wm_state_hidden;
  } atoms_{};
  bool res_ = false;
};

}  // namespace platform
