#include "window_clues.hpp"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <mutex>

namespace platform::ax {
namespace {

// X errors while reading another client's windows (a window that went away
// mid-read) are expected and never end the program.
std::mutex trap_mutex;
XErrorHandler previous_handler = nullptr;
Display* trapped = nullptr;
int ignore_error(Display* display, XErrorEvent* error) {
  if (display == trapped) return 0;
  return previous_handler != nullptr ? previous_handler(display, error) : 0;
}

std::vector<unsigned char> property(Display* d, Window w, Atom name, Atom type, unsigned long max_items) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  if (XGetWindowProperty(d, w, name, 0, static_cast<long>(max_items), False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
    out.assign(data, data + count * unit);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::vector<Window> top_level_windows(Display* d) {
  const Window root = DefaultRootWindow(d);
  auto list = property(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 65536);
  std::vector<Window> out;
  if (!list.empty()) {
    const auto* w = reinterpret_cast<const unsigned long*>(list.data());
    out.assign(w, w + list.size() / sizeof(long));
    return out;
  }
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &root_return, &parent, &children, &count) != 0 && children != nullptr) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

}  // namespace

std::vector<WindowClues> x11_window_clues() {
  std::vector<WindowClues> out;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return out;
  std::lock_guard lock(trap_mutex);
  trapped = d;
  previous_handler = XSetErrorHandler(ignore_error);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom gtk_id_atom = XInternAtom(d, "_GTK_APPLICATION_ID", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (Window w : top_level_windows(d)) {
    auto pid = property(d, w, pid_atom, XA_CARDINAL, 1);
    if (pid.size() < sizeof(long)) continue;
    WindowClues clues;
    clues.pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(pid.data()));
    auto gtk_id = property(d, w, gtk_id_atom, utf8, 1024);
    clues.gtk_application_id.assign(gtk_id.begin(), gtk_id.end());
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint) != 0) {
      if (hint.res_name != nullptr) clues.wm_class_instance = hint.res_name;
      if (hint.res_class != nullptr) clues.wm_class = hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    out.push_back(std::move(clues));
  }
  XSync(d, False);
  XSetErrorHandler(previous_handler);
  trapped = nullptr;
  XCloseDisplay(d);
  return out;
}

}  // namespace platform::ax
