// Small helpers over XCB for the window-server backends: owned replies,
// checked requests, error classification and property reads. Every request
// that can fail is made in its checked form, so errors come back to the call
// that caused them and nothing lands in the connection's event queue.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_server.hpp"

namespace platform::xcb {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// A reply or the error code that came instead (0 with no reply: the
// connection broke).
template <class R>
struct Reply {
  Owned<R> value;
  std::uint8_t error = 0;
  explicit operator bool() const { return value != nullptr; }
  R* operator->() const { return value.get(); }
};

template <class R>
Reply<R> take(R* reply, xcb_generic_error_t* error) {
  Reply<R> out;
  out.value.reset(reply);
  if (error != nullptr) {
    out.error = error->error_code;
    std::free(error);
  }
  return out;
}

// e.g. `auto r = xcb::wait(c, xcb_get_geometry_reply, cookie);`
template <class Fn, class Cookie>
auto wait(xcb_connection_t* c, Fn reply_fn, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  auto* reply = reply_fn(c, cookie, &error);
  return take(reply, error);
}

// The error code of a checked request without a reply; 0 on success.
std::uint8_t check(xcb_connection_t* c, xcb_void_cookie_t cookie);

// Maps an X error code (0: none came, the connection broke) to the layer's error.
WindowServerError classify(xcb_connection_t* c, std::uint8_t error_code);

// Frees whatever the server put in the event queue of a connection that
// reads no events.
void drain(xcb_connection_t* c);

// Interns the names in one round trip; a name that fails gives XCB_ATOM_NONE.
std::vector<xcb_atom_t> intern(xcb_connection_t* c, std::span<const std::string_view> names);

// A property's raw value: its type, item format (8, 16, 32) and bytes.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
  bool truncated = false;  // the property holds more than was asked for
  [[nodiscard]] bool present() const { return type != XCB_ATOM_NONE; }
  // The first 32-bit item, when there is one.
  [[nodiscard]] std::optional<std::uint32_t> card32() const;
  [[nodiscard]] std::vector<std::uint32_t> card32s() const;
};

// Up to `max_bytes` of the property.
xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom,
                                           std::uint32_t max_bytes = 4096);
// The property, or the error code when the request failed.
Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie);
Property to_property(const xcb_get_property_reply_t* reply);

// ISO 8859-1 text (the STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view text);

// The screen with this number of the connection's setup, or null.
xcb_screen_t* screen_of(xcb_connection_t* c, int number);

// Connects to `display` ($DISPLAY when empty); null when no connection can be made.
xcb_connection_t* connect(const std::string& display, int* screen_number);

}  // namespace platform::xcb
