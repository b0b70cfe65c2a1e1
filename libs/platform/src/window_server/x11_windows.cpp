#include "window_server/x11_windows.hpp"

#include <xcb/res.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "window_server/xcb_support.hpp"

namespace platform {

namespace {

constexpr std::array<std::string_view, 24> kAtomNames{
    "WM_STATE",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_ACTIVE_WINDOW",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_WM_WINDOW_TYPE",
    "_GTK_APPLICATION_ID",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
};

// WM_STATE of a minimised window.
constexpr std::uint32_t kIconicState = 3;

// How deep below a top-level a window manager may put the client window.
constexpr int kFrameDepth = 3;

std::string text_of(const xcb::Property& property, xcb_atom_t utf8_string) {
  if (!property.present() || property.format != 8) return {};
  // UTF8_STRING as it is; STRING is Latin-1.
  if (property.type == XCB_ATOM_STRING && utf8_string != XCB_ATOM_STRING) return xcb::latin1_to_utf8(property.bytes);
  std::string text = property.bytes;
  if (property.truncated) {
    // Only the first part was read: end at a whole character.
    std::size_t end = text.size();
    std::size_t back = 0;
    while (end > 0 && back < 4 && (static_cast<unsigned char>(text[end - 1]) & 0xc0) == 0x80) {
      --end;
      ++back;
    }
    if (end > 0 && static_cast<unsigned char>(text[end - 1]) >= 0xc0) {
      const auto lead = static_cast<unsigned char>(text[end - 1]);
      const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
      if (back + 1 < length) text.resize(end - 1);
    }
  }
  return text;
}

}  // namespace

X11Windows::X11Windows(xcb_connection_t* c, xcb_window_t root)
    : c_(c), root_(root), desktop_entries_(DesktopEntries::from_environment()) {
  const auto atoms = xcb::intern(c_, kAtomNames);
  const auto a = [&](std::size_t i) { return atoms[i]; };
  atoms_ = Atoms{a(0),  a(1),  a(2),  a(3),  a(4),  a(5),  a(6),  a(7),  a(8),  a(9),  a(10), a(11),
                 a(12), a(13), a(14), a(15), a(16), a(17), a(18), a(19), a(20), a(21), a(22), a(23)};
  const auto* res = xcb_get_extension_data(c_, &xcb_res_id);
  if (res != nullptr && res->present != 0) {
    auto version = xcb::wait(c_, xcb_res_query_version_reply, xcb_res_query_version(c_, 1, 2));
    res_ = version && (version->server_major > 1 || version->server_minor >= 2);
  }
}

std::expected<std::vector<WindowRecord>, WindowServerError> X11Windows::list() {
  auto tree = xcb::wait(c_, xcb_query_tree_reply, xcb_query_tree(c_, root_));
  if (!tree) return std::unexpected(xcb::classify(c_, tree.error));
  const xcb_window_t* children = xcb_query_tree_children(tree.value.get());
  const int count = xcb_query_tree_children_length(tree.value.get());

  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c_, children[i]));
  std::vector<Candidate> candidates;
  for (int i = 0; i < count; ++i) {
    auto attributes = xcb::wait(c_, xcb_get_window_attributes_reply, cookies[static_cast<std::size_t>(i)]);
    if (!attributes) {
      if (xcb_connection_has_error(c_) != 0) return std::unexpected(WindowServerError::connection_lost);
      continue;  // closed meanwhile
    }
    if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    candidates.push_back(Candidate{children[i], children[i], attributes->override_redirect != 0, true});
  }
  find_clients(candidates);
  auto records = describe_all(candidates);
  if (xcb_connection_has_error(c_) != 0) return std::unexpected(WindowServerError::connection_lost);
  inherit_identity(records, false);
  // A frame still shown around a client its program has just hidden.
  std::erase_if(records, [](const WindowRecord& r) { return !r.on_screen; });
  std::reverse(records.begin(), records.end());  // the server lists bottom to top
  return records;
}

void X11Windows::find_clients(std::vector<Candidate>& candidates) {
  // Each search level is pipelined: all requests out, then all replies in.
  struct Search {
    std::size_t candidate;
    std::vector<xcb_window_t> level;
  };
  std::vector<Search> open;
  {
    std::vector<xcb_get_property_cookie_t> cookies;
    for (const auto& candidate : candidates)
      cookies.push_back(xcb::request_property(c_, candidate.top, atoms_.wm_state, 4));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto reply = xcb::property_reply(c_, cookies[i]);
      if (reply && reply->type != XCB_ATOM_NONE) continue;  // the top-level is the client
      open.push_back(Search{i, {candidates[i].top}});
    }
  }
  for (int depth = 0; depth < kFrameDepth && !open.empty(); ++depth) {
    // The children of every window of this level.
    std::vector<std::vector<xcb_query_tree_cookie_t>> tree_cookies;
    for (const auto& search : open) {
      auto& cookies = tree_cookies.emplace_back();
      for (const xcb_window_t w : search.level) cookies.push_back(xcb_query_tree(c_, w));
    }
    std::vector<std::vector<xcb_window_t>> next(open.size());
    for (std::size_t s = 0; s < open.size(); ++s) {
      for (const auto cookie : tree_cookies[s]) {
        auto tree = xcb::wait(c_, xcb_query_tree_reply, cookie);
        if (!tree) continue;
        const xcb_window_t* kids = xcb_query_tree_children(tree.value.get());
        const int n = xcb_query_tree_children_length(tree.value.get());
        // Topmost first: a frame's client is usually its top child.
        for (int k = n - 1; k >= 0; --k) next[s].push_back(kids[k]);
      }
    }
    std::vector<std::vector<xcb_get_property_cookie_t>> state_cookies;
    for (std::size_t s = 0; s < open.size(); ++s) {
      auto& cookies = state_cookies.emplace_back();
      for (const xcb_window_t w : next[s]) cookies.push_back(xcb::request_property(c_, w, atoms_.wm_state, 4));
    }
    std::vector<Search> still_open;
    for (std::size_t s = 0; s < open.size(); ++s) {
      bool found = false;
      for (std::size_t k = 0; k < next[s].size(); ++k) {
        auto reply = xcb::property_reply(c_, state_cookies[s][k]);
        if (!found && reply && reply->type != XCB_ATOM_NONE) {
          candidates[open[s].candidate].client = next[s][k];
          found = true;
        }
      }
      if (!found && !next[s].empty()) still_open.push_back(Search{open[s].candidate, std::move(next[s])});
    }
    open = std::move(still_open);
  }
}

std::vector<WindowRecord> X11Windows::describe_all(const std::vector<Candidate>& candidates) {
  struct Cookies {
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t net_name, name, pid, wm_class, type, gtk_id, wm_state, net_wm_state, transient_for;
  };
  std::vector<Cookies> cookies;
  cookies.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    const xcb_window_t w = candidate.client;
    cookies.push_back(Cookies{
        xcb_get_geometry(c_, w),
        xcb_translate_coordinates(c_, w, root_, 0, 0),
        xcb_get_window_attributes(c_, w),
        xcb::request_property(c_, w, atoms_.net_wm_name),
        xcb::request_property(c_, w, XCB_ATOM_WM_NAME),
        xcb::request_property(c_, w, atoms_.net_wm_pid, 4),
        xcb::request_property(c_, w, XCB_ATOM_WM_CLASS, 1024),
        xcb::request_property(c_, w, atoms_.net_wm_window_type, 64),
        xcb::request_property(c_, w, atoms_.gtk_application_id, 1024),
        xcb::request_property(c_, w, atoms_.wm_state, 8),
        xcb::request_property(c_, w, atoms_.net_wm_state, 256),
        xcb::request_property(c_, w, XCB_ATOM_WM_TRANSIENT_FOR, 4),
    });
  }

  struct Partial {
    WindowRecord record;
    WindowClues clues;
    bool ok = false;
  };
  std::vector<Partial> partial(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& k = cookies[i];
    auto geometry = xcb::wait(c_, xcb_get_geometry_reply, k.geometry);
    auto origin = xcb::wait(c_, xcb_translate_coordinates_reply, k.origin);
    auto attributes = xcb::wait(c_, xcb_get_window_attributes_reply, k.attributes);
    const auto net_name = xcb::to_property(xcb::property_reply(c_, k.net_name).value.get());
    const auto name = xcb::to_property(xcb::property_reply(c_, k.name).value.get());
    const auto pid = xcb::to_property(xcb::property_reply(c_, k.pid).value.get());
    const auto wm_class = xcb::to_property(xcb::property_reply(c_, k.wm_class).value.get());
    const auto type = xcb::to_property(xcb::property_reply(c_, k.type).value.get());
    const auto gtk_id = xcb::to_property(xcb::property_reply(c_, k.gtk_id).value.get());
    const auto wm_state = xcb::to_property(xcb::property_reply(c_, k.wm_state).value.get());
    const auto net_wm_state = xcb::to_property(xcb::property_reply(c_, k.net_wm_state).value.get());
    const auto transient_for = xcb::to_property(xcb::property_reply(c_, k.transient_for).value.get());
    if (!geometry || !origin || !attributes) continue;  // closed meanwhile

    auto& p = partial[i];
    p.ok = true;
    WindowRecord& r = p.record;
    r.id = candidates[i].client;
    r.title = text_of(net_name, atoms_.utf8_string);
    if (r.title.empty()) r.title = text_of(name, atoms_.utf8_string);
    if (const auto value = pid.card32(); value && *value > 0 && *value <= 0x7fffffffu)
      r.pid = static_cast<std::int32_t>(*value);
    r.layer = layer_of(type.card32s(), candidates[i].override_redirect);
    // WM_TRANSIENT_FOR names the window served; the root stands for the
    // program's whole group of windows.
    const auto served = transient_for.card32();
    r.transient = transient_type(type.card32s()) || (served && *served != XCB_WINDOW_NONE);
    if (served && *served != XCB_WINDOW_NONE && *served != root_) r.owner = *served;
    // Mapped is not always shown: a compositing window manager may keep a
    // minimised window mapped (for its thumbnails) and says so in the window's
    // states.
    const bool iconic = wm_state.card32() == std::optional<std::uint32_t>{kIconicState};
    const auto states = net_wm_state.card32s();
    const bool hidden = std::find(states.begin(), states.end(), atoms_.net_wm_state_hidden) != states.end();
    r.on_screen = candidates[i].top_viewable && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !iconic && !hidden;
    r.bounds = ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    // WM_CLASS: the instance name, a NUL, the class name, a NUL.
    if (wm_class.present() && wm_class.format == 8) {
      const std::string& bytes = wm_class.bytes;
      const auto cut = bytes.find('\0');
      p.clues.wm_class_instance = bytes.substr(0, cut);
      if (cut != std::string::npos) {
        std::string rest = bytes.substr(cut + 1);
        if (const auto end = rest.find('\0'); end != std::string::npos) rest.resize(end);
        p.clues.wm_class = std::move(rest);
      }
    }
    if (gtk_id.present() && gtk_id.format == 8) p.clues.gtk_application_id = gtk_id.bytes;
  }

  // Owners that did not say their pid: ask the server which client made the
  // window (X-Resource), which holds for local clients.
  if (res_) {
    std::vector<std::pair<std::size_t, xcb_res_query_client_ids_cookie_t>> pid_cookies;
    for (std::size_t i = 0; i < partial.size(); ++i) {
      if (!partial[i].ok || partial[i].record.pid != 0) continue;
      const xcb_res_client_id_spec_t spec{static_cast<std::uint32_t>(partial[i].record.id),
                                          XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      pid_cookies.emplace_back(i, xcb_res_query_client_ids(c_, 1, &spec));
    }
    for (const auto& [i, cookie] : pid_cookies) {
      auto reply = xcb::wait(c_, xcb_res_query_client_ids_reply, cookie);
      if (!reply) continue;
      for (auto it = xcb_res_query_client_ids_ids_iterator(reply.value.get()); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 || it.data->length < 4) continue;
        const std::uint32_t value = *xcb_res_client_id_value_value(it.data);
        if (value > 0 && value <= 0x7fffffffu) partial[i].record.pid = static_cast<std::int32_t>(value);
        break;
      }
    }
  }

  std::vector<WindowRecord> out;
  out.reserve(partial.size());
  for (auto& p : partial) {
    if (!p.ok) continue;
    if (p.record.pid != 0) p.clues.pid = p.record.pid;
    p.record.app_id = application_id(p.clues, proc_, desktop_entries_).id;
    // The application's name: its window class, else its full process name.
    p.record.app_name = p.clues.wm_class;
    if (p.record.app_name.empty() && p.record.pid != 0) {
      if (auto process = proc_.process(p.record.pid)) p.record.app_name = std::move(process->name);
    }
    out.push_back(std::move(p.record));
  }
  return out;
}

void X11Windows::inherit_identity(std::vector<WindowRecord>& windows, bool describe_owner) {
  for (auto& w : windows) {
    if (!w.transient) continue;
    const WindowRecord* owner = nullptr;
    std::optional<WindowRecord> described;
    if (w.owner != 0) {
      for (const auto& o : windows)
        if (o.id == w.owner) owner = &o;
      if (owner == nullptr && describe_owner) {
        // The chain of owners is followed a few steps (a dialog of a dialog).
        std::uint64_t next = w.owner;
        for (int step = 0; step < 4 && next != 0; ++step) {
          auto record =
              describe_all({Candidate{static_cast<xcb_window_t>(next), static_cast<xcb_window_t>(next), false, true}});
          if (record.empty()) break;
          described = std::move(record.front());
          next = described->transient ? described->owner : 0;
        }
        if (described && !described->transient) owner = &*described;
      }
    }
    if (owner == nullptr && w.pid != 0) {
      for (const auto& o : windows)
        if (owner == nullptr && o.pid == w.pid && holds_document(o) && !o.app_id.empty()) owner = &o;
    }
    if (owner == nullptr || owner->app_id.empty()) continue;
    w.app_id = owner->app_id;
    w.app_name = owner->app_name;
  }
}

bool X11Windows::transient_type(const std::vector<std::uint32_t>& types) const {
  // The first type this layer knows decides, as for the layer.
  for (const std::uint32_t t : types) {
    if (t == atoms_.type_normal || t == atoms_.type_desktop || t == atoms_.type_dock) return false;
    if (t == atoms_.type_dialog || t == atoms_.type_utility || t == atoms_.type_toolbar || t == atoms_.type_splash ||
        t == atoms_.type_menu || t == atoms_.type_dropdown_menu || t == atoms_.type_popup_menu ||
        t == atoms_.type_tooltip || t == atoms_.type_notification || t == atoms_.type_combo || t == atoms_.type_dnd)
      return true;
  }
  return false;
}

std::int32_t X11Windows::layer_of(const std::vector<std::uint32_t>& types, bool override_redirect) const {
  // The first type this layer knows decides, as the window manager reads it.
  for (const std::uint32_t t : types) {
    if (t == atoms_.type_normal || t == atoms_.type_dialog) return kLayerNormal;
    if (t == atoms_.type_desktop) return kLayerDesktop;
    if (t == atoms_.type_dock) return kLayerDock;
    if (t == atoms_.type_notification) return kLayerNotification;
    if (t == atoms_.type_utility || t == atoms_.type_toolbar || t == atoms_.type_splash) return kLayerFloating;
    if (t == atoms_.type_menu || t == atoms_.type_dropdown_menu || t == atoms_.type_popup_menu ||
        t == atoms_.type_tooltip || t == atoms_.type_combo || t == atoms_.type_dnd)
      return kLayerPopup;
  }
  // Windows that bypass the window manager without saying what they are
  // are pop-ups: menus, tooltips, drag icons.
  return override_redirect ? kLayerPopup : kLayerNormal;
}

std::expected<xcb_window_t, WindowServerError> X11Windows::top_level_of(xcb_window_t window) {
  xcb_window_t current = window;
  // Bounded: a tree deeper than this is not one a window manager makes.
  for (int depth = 0; depth < 64; ++depth) {
    auto tree = xcb::wait(c_, xcb_query_tree_reply, xcb_query_tree(c_, current));
    if (!tree) return std::unexpected(xcb::classify(c_, tree.error));
    if (current == root_) return std::unexpected(WindowServerError::window_gone);
    if (tree->parent == root_) return current;
    current = tree->parent;
  }
  return std::unexpected(WindowServerError::failed);
}

std::expected<WindowRecord, WindowServerError> X11Windows::describe(xcb_window_t client) {
  auto top = top_level_of(client);
  if (!top) return std::unexpected(top.error());
  auto attributes = xcb::wait(c_, xcb_get_window_attributes_reply, xcb_get_window_attributes(c_, *top));
  if (!attributes) return std::unexpected(xcb::classify(c_, attributes.error));
  auto records = describe_all(
      {Candidate{*top, client, attributes->override_redirect != 0, attributes->map_state == XCB_MAP_STATE_VIEWABLE}});
  if (xcb_connection_has_error(c_) != 0) return std::unexpected(WindowServerError::connection_lost);
  if (records.empty()) return std::unexpected(WindowServerError::window_gone);
  inherit_identity(records, true);
  return std::move(records.front());
}

bool X11Windows::window_manager_running() {
  // An EWMH window manager names a child window on the root, and that window
  // names itself; a stale property left by a window manager that has gone
  // names a window that no longer exists.
  auto on_root = xcb::to_property(
      xcb::property_reply(c_, xcb::request_property(c_, root_, atoms_.net_supporting_wm_check, 4)).value.get());
  const auto child = on_root.card32();
  if (!child || *child == 0) return false;
  auto on_child = xcb::property_reply(c_, xcb::request_property(c_, *child, atoms_.net_supporting_wm_check, 4));
  if (!on_child) return false;
  const auto self = xcb::to_property(on_child.value.get()).card32();
  return self && *self == *child;
}

std::expected<std::optional<std::uint64_t>, WindowServerError> X11Windows::focused() {
  if (window_manager_running()) {
    auto active = xcb::property_reply(c_, xcb::request_property(c_, root_, atoms_.net_active_window, 4));
    if (!active) return std::unexpected(xcb::classify(c_, active.error));
    const auto value = xcb::to_property(active.value.get()).card32();
    if (value) {
      if (*value == XCB_WINDOW_NONE) return std::optional<std::uint64_t>{};
      return std::optional<std::uint64_t>{*value};
    }
    // A window manager that does not keep _NET_ACTIVE_WINDOW: ask for the focus.
  }
  auto focus = xcb::wait(c_, xcb_get_input_focus_reply, xcb_get_input_focus(c_));
  if (!focus) return std::unexpected(xcb::classify(c_, focus.error));
  xcb_window_t current = focus->focus;
  if (current == XCB_WINDOW_NONE || current == XCB_INPUT_FOCUS_POINTER_ROOT || current == root_)
    return std::optional<std::uint64_t>{};
  // Up from the focus window: the first window that carries WM_STATE is the
  // client; without one, the top-level.
  for (int depth = 0; depth < 64; ++depth) {
    auto state = xcb::property_reply(c_, xcb::request_property(c_, current, atoms_.wm_state, 4));
    auto tree = xcb::wait(c_, xcb_query_tree_reply, xcb_query_tree(c_, current));
    if (!tree || !state) {
      // The focus window closed under us: nothing is focused right now.
      if (xcb_connection_has_error(c_) != 0) return std::unexpected(WindowServerError::connection_lost);
      return std::optional<std::uint64_t>{};
    }
    if (state->type != XCB_ATOM_NONE || tree->parent == root_) return std::optional<std::uint64_t>{current};
    current = tree->parent;
  }
  return std::optional<std::uint64_t>{};
}

}  // namespace platform
