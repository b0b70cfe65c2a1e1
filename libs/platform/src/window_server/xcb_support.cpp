#include "window_server/xcb_support.hpp"

#include <cstring>

namespace platform::xcb {

std::uint8_t check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  if (error == nullptr) return xcb_connection_has_error(c) != 0 ? std::uint8_t{0xff} : std::uint8_t{0};
  const std::uint8_t code = error->error_code;
  std::free(error);
  return code;
}

WindowServerError classify(xcb_connection_t* c, std::uint8_t error_code) {
  if (xcb_connection_has_error(c) != 0) return WindowServerError::connection_lost;
  switch (error_code) {
    case XCB_WINDOW:
    case XCB_DRAWABLE: return WindowServerError::window_gone;
    case 0: return WindowServerError::connection_lost;
    default: return WindowServerError::failed;
  }
}

void drain(xcb_connection_t* c) {
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) std::free(event);
}

std::vector<xcb_atom_t> intern(xcb_connection_t* c, std::span<const std::string_view> names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (const auto name : names)
    cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  for (const auto cookie : cookies) {
    auto reply = wait(c, xcb_intern_atom_reply, cookie);
    atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return atoms;
}

std::optional<std::uint32_t> Property::card32() const {
  if (format != 32 || bytes.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

std::vector<std::uint32_t> Property::card32s() const {
  std::vector<std::uint32_t> out;
  if (format != 32) return out;
  out.resize(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom,
                                           std::uint32_t max_bytes) {
  return xcb_get_property(c, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, (max_bytes + 3) / 4);
}

Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return wait(c, xcb_get_property_reply, cookie);
}

Property to_property(const xcb_get_property_reply_t* reply) {
  Property out;
  if (reply == nullptr || reply->type == XCB_ATOM_NONE) return out;
  out.type = reply->type;
  out.format = reply->format;
  out.truncated = reply->bytes_after > 0;
  const int length = xcb_get_property_value_length(reply);
  if (length > 0)
    out.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(length));
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return out;
}

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it))
    if (i == number) return it.data;
  return nullptr;
}

xcb_connection_t* connect(const std::string& display, int* screen_number) {
  const char* env = std::getenv("DISPLAY");
  const std::string name = !display.empty() ? display : (env != nullptr ? env : "");
  if (name.empty()) return nullptr;
  xcb_connection_t* c = xcb_connect(name.c_str(), screen_number);
  if (c == nullptr) return nullptr;
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  return c;
}

}  // namespace platform::xcb
