#pragma once
// The processes of the real program under test, read from /proc (whether one
// still runs, a parent's children, a whole tree of descendants), and the X
// input focus moved onto the program's window as a window manager moves it.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib defines macros (None, Status, Bool) other headers would trip on.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestrin::testing {

// A process that still runs (a zombie counts as ended).
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Every running process with its parent and program, in one reading of /proc.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::filesystem::path program;
};
inline std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z') continue;
    std::error_code e2;
    out.push_back({static_cast<pid_t>(std::stoi(name)), ppid, std::filesystem::read_symlink(entry.path() / "exe", e2)});
  }
  return out;
}

// The processes whose parent is `parent`, with their programs.
inline std::vector<std::pair<pid_t, std::filesystem::path>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::filesystem::path>> out;
  for (const auto& p : running_processes())
    if (p.parent == parent) out.emplace_back(p.pid, p.program);
  return out;
}

// Every process below `root` (children, their children, ...), with programs.
inline std::vector<std::pair<pid_t, std::filesystem::path>> descendants_of(pid_t root) {
  std::multimap<pid_t, const ProcessEntry*> by_parent;
  const auto all = running_processes();
  for (const auto& p : all) by_parent.emplace(p.parent, &p);
  std::vector<std::pair<pid_t, std::filesystem::path>> out;
  std::vector<pid_t> open{root};
  while (!open.empty()) {
    const pid_t at = open.back();
    open.pop_back();
    auto [first, last] = by_parent.equal_range(at);
    for (auto it = first; it != last; ++it) {
      out.emplace_back(it->second->pid, it->second->program);
      open.push_back(it->second->pid);
    }
  }
  return out;
}

// A viewable top-level window on the display.
struct XWindow {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
};

// The viewable top-level windows of process `pid` (by their _NET_WM_PID),
// bottom of the stack first.
inline std::vector<XWindow> viewable_windows_of(::Display* d, pid_t pid) {
  std::vector<XWindow> out;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &value) == Success &&
        value != nullptr && items == 1 && format == 32 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid)
      out.push_back({children[i], attributes.width, attributes.height});
    if (value != nullptr) XFree(value);
  }
  if (children != nullptr) XFree(children);
  return out;
}

inline std::vector<XWindow> viewable_windows_of(const std::string& display, pid_t pid) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return {};
  auto out = viewable_windows_of(d, pid);
  XCloseDisplay(d);
  return out;
}

// Moves the X input focus away and back onto the shown window of process
// `pid`, as a window manager does when the user clicks it after working
// elsewhere (the window took the focus when it was first shown, before its
// handler was installed); false when it has no shown window.
inline bool focus_window_of(const std::string& display, pid_t pid) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const auto shown = viewable_windows_of(d, pid);
  if (!shown.empty()) {
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XSetInputFocus(d, shown.front().id, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return !shown.empty();
}

}  // namespace kestrin::testing
