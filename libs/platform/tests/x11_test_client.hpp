// A second X client for the window-server tests and benchmarks: it makes
// windows as a toolkit would (titles, class, pid, type), frames them as a
// window manager would, paints them and makes input through XTest.
#pragma once

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

// Colours of the four quadrants of a painted window, 0xRRGGBB.
constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff, kGrey = 0x808080;

struct WindowSpec {
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 200, height = 150;
  std::string title;         // _NET_WM_NAME (UTF-8)
  std::string latin1_title;  // WM_NAME (STRING), when given
  std::string wm_class;      // class part of WM_CLASS; the instance is its lower-case form
  bool set_pid = true;       // _NET_WM_PID
  bool override_redirect = false;
  bool map = true;
  bool input_only = false;
  std::string type;                // _NET_WM_WINDOW_TYPE_..., when given
  xcb_window_t parent = 0;         // the root when 0
  xcb_window_t transient_for = 0;  // WM_TRANSIENT_FOR, when given
};

// A second client that makes and changes windows.
class Client {
 public:
  explicit Client(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Client() { xcb_disconnect(c_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] xcb_connection_t* connection() const { return c_; }
  [[nodiscard]] xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  void set_text(xcb_window_t w, std::string_view property, std::string_view type, std::string_view value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }
  void set_card32(xcb_window_t w, std::string_view property, xcb_atom_t type, std::vector<std::uint32_t> values) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
  }

  xcb_window_t make(const WindowSpec& spec) {
    const xcb_window_t w = xcb_generate_id(c_);
    const xcb_window_t parent = spec.parent != 0 ? spec.parent : screen_->root;
    if (spec.input_only) {
      const std::uint32_t values[] = {static_cast<std::uint32_t>(spec.override_redirect)};
      xcb_create_window(c_, 0, w, parent, spec.x, spec.y, spec.width, spec.height, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                        XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    } else {
      const std::uint32_t values[] = {kGrey, static_cast<std::uint32_t>(spec.override_redirect)};
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent, spec.x, spec.y, spec.width, spec.height, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    }
    if (!spec.title.empty()) set_text(w, "_NET_WM_NAME", "UTF8_STRING", spec.title);
    if (!spec.latin1_title.empty())
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(spec.latin1_title.size()), spec.latin1_title.data());
    if (!spec.wm_class.empty()) {
      std::string instance = spec.wm_class;
      for (auto& ch : instance) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::string value = instance + '\0' + spec.wm_class + '\0';
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(value.size()), value.data());
    }
    if (spec.set_pid) set_card32(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<std::uint32_t>(::getpid())});
    if (!spec.type.empty()) set_card32(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {atom(spec.type)});
    if (spec.transient_for != 0) set_card32(w, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, {spec.transient_for});
    if (spec.map) xcb_map_window(c_, w);
    sync();
    return w;
  }

  // Quadrants: red top left, green top right, blue bottom left, white bottom right.
  void paint(xcb_window_t w, std::uint16_t width, std::uint16_t height) {
    const std::uint16_t hw = width / 2, hh = height / 2;
    fill(w, kRed, 0, 0, hw, hh);
    fill(w, kGreen, static_cast<std::int16_t>(hw), 0, static_cast<std::uint16_t>(width - hw), hh);
    fill(w, kBlue, 0, static_cast<std::int16_t>(hh), hw, static_cast<std::uint16_t>(height - hh));
    fill(w, kWhite, static_cast<std::int16_t>(hw), static_cast<std::int16_t>(hh),
         static_cast<std::uint16_t>(width - hw), static_cast<std::uint16_t>(height - hh));
    sync();
  }

  void fill(xcb_window_t w, std::uint32_t colour, std::int16_t x, std::int16_t y, std::uint16_t width,
            std::uint16_t height) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t values[] = {colour};
    xcb_create_gc(c_, gc, w, XCB_GC_FOREGROUND, values);
    const xcb_rectangle_t rect{x, y, width, height};
    xcb_poly_fill_rectangle(c_, w, gc, 1, &rect);
    xcb_free_gc(c_, gc);
  }

  void raise(xcb_window_t w) {
    const std::uint32_t values[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, values);
    sync();
  }
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync();
  }
  void unmap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }

  // A window manager's frame: `client` reparented into a new top-level at
  // (x, y), `offset` inside it, and WM_STATE on the client.
  xcb_window_t frame(xcb_window_t client, std::int16_t x, std::int16_t y, std::int16_t offset_x, std::int16_t offset_y,
                     std::uint16_t width, std::uint16_t height) {
    WindowSpec spec;
    spec.x = x;
    spec.y = y;
    spec.width = width;
    spec.height = height;
    spec.set_pid = false;
    spec.map = false;
    const xcb_window_t frame = make(spec);
    xcb_reparent_window(c_, client, frame, offset_x, offset_y);
    set_card32(client, "WM_STATE", atom("WM_STATE"), {1, 0});
    xcb_map_window(c_, client);
    xcb_map_window(c_, frame);
    sync();
    return frame;
  }

  void xtest(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? screen_->root : xcb_window_t{XCB_WINDOW_NONE}, x, y, 0);
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace platform::testing
