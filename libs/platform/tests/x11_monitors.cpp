// Monitors made for the window-server tests. Through Xlib: libxcb 1.15 gets
// the length of the RandR SetMonitor request wrong, and the server then
// closes the connection.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace platform::testing {

bool add_monitor(const std::string& display, const std::string& name, int x, int y, int width, int height,
                 bool primary) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
  monitor->name = XInternAtom(d, name.c_str(), False);
  monitor->primary = primary ? True : False;
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  XRRSetMonitor(d, DefaultRootWindow(d), monitor);
  XSync(d, False);
  XRRFreeMonitors(monitor);
  XCloseDisplay(d);
  return true;
}

}  // namespace platform::testing
