#pragma once
// A drag source of our own on an X display, as a file manager is one: it
// drags a URI list onto whatever top-level window lies at a screen point and
// drops it there, speaking the XDND protocol (version 5) to that window and
// handing the list over through the XdndSelection.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrin::testing {

class XdndSource {
 public:
  explicit XdndSource(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    root_ = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root_, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    aware_ = atom("XdndAware");
    enter_ = atom("XdndEnter");
    position_ = atom("XdndPosition");
    status_ = atom("XdndStatus");
    drop_ = atom("XdndDrop");
    finished_ = atom("XdndFinished");
    leave_ = atom("XdndLeave");
    selection_ = atom("XdndSelection");
    copy_ = atom("XdndActionCopy");
    uri_list_ = atom("text/uri-list");
    targets_ = atom("TARGETS");
  }
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;
  ~XdndSource() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  [[nodiscard]] bool ready() const { return display_ != nullptr; }

  // How a drop went, as the target told it.
  struct Outcome {
    bool target_found = false;
    bool accepted = false;   // the target's status accepted the drag
    bool finished = false;   // the target said it was done
    bool succeeded = false;  // ... and took the data
    std::string error;
  };

  // Drags `uri_list` to the root point (x, y) and drops it there.
  Outcome drop(int x, int y, const std::string& uri_list, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Outcome out;
    if (display_ == nullptr) {
      out.error = "no display";
      return out;
    }
    const ::Window target = aware_window_at(x, y);
    if (target == None) {
      out.error = "no window taking drops at the point";
      return out;
    }
    out.target_found = true;
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    send(target, enter_, {static_cast<long>(window_), 5L << 24, static_cast<long>(uri_list_), 0, 0});
    send(target, position_,
         {static_cast<long>(window_), 0, (static_cast<long>(x) << 16) | (y & 0xffff), CurrentTime,
          static_cast<long>(copy_)});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool dropped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      XEvent event{};
      if (!next_event(event, deadline)) break;
      if (event.type == SelectionRequest) {
        answer(event.xselectionrequest, uri_list);
      } else if (event.type == ClientMessage && event.xclient.message_type == status_ && !dropped) {
        out.accepted = (event.xclient.data.l[1] & 1) != 0;
        if (!out.accepted) {
          send(target, leave_, {static_cast<long>(window_), 0, 0, 0, 0});
          XFlush(display_);
          out.error = "the target refused the drag";
          return out;
        }
        send(target, drop_, {static_cast<long>(window_), 0, CurrentTime, 0, 0});
        dropped = true;
      } else if (event.type == ClientMessage && event.xclient.message_type == finished_) {
        out.finished = true;
        out.succeeded = (event.xclient.data.l[1] & 1) != 0;
        return out;
      }
    }
    out.error = dropped ? "no finish from the target" : "no status from the target";
    return out;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  bool is_aware(::Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display_, w, aware_, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr) XFree(data);
    return status == Success && type != None && items > 0;
  }

  // The window at the point that takes drops: the top-level one, or the
  // first one on the way down that says it does.
  ::Window aware_window_at(int x, int y) {
    ::Window at = root_;
    for (int depth = 0; depth < 8; ++depth) {
      ::Window child = None;
      int cx = 0, cy = 0;
      if (!XTranslateCoordinates(display_, root_, at, x, y, &cx, &cy, &child) || child == None) return None;
      if (is_aware(child)) return child;
      at = child;
    }
    return None;
  }

  void send(::Window target, Atom type, std::initializer_list<long> values) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display_;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    int i = 0;
    for (long v : values) event.xclient.data.l[i++] = v;
    XSendEvent(display_, target, False, NoEventMask, &event);
    XFlush(display_);
  }

  void answer(const XSelectionRequestEvent& request, const std::string& uri_list) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == selection_ && request.target == uri_list_) {
      XChangeProperty(display_, request.requestor, property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
      reply.xselection.property = property;
    } else if (request.selection == selection_ && request.target == targets_) {
      const Atom offered[] = {targets_, uri_list_};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  // The next event, waiting on the connection until the deadline.
  bool next_event(XEvent& event, std::chrono::steady_clock::time_point deadline) {
    while (XPending(display_) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
    XNextEvent(display_, &event);
    return true;
  }

  ::Display* display_ = nullptr;
  ::Window root_ = None;
  ::Window window_ = None;
  Atom aware_ = None, enter_ = None, position_ = None, status_ = None, drop_ = None, finished_ = None, leave_ = None,
       selection_ = None, copy_ = None, uri_list_ = None, targets_ = None;
};

}  // namespace kestrin::testing
