#pragma once
// The windowed shell: the configured windows as GTK windows, each showing the
// embedded web application in a WebKit web view under the program's internal
// origin, with the command bridge between the page and `AppHandle::invoke`.
// Every toolkit call runs on the thread that opened the display (the one that
// calls `run`); the window methods may be called from any thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrin/plugins/dialog.hpp"
#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/window.hpp"

namespace kestrin {

struct GtkShellOptions {
  // Lets WebKitWebDriver drive the program: automation is allowed and the
  // main window's web view is the session's view.
  bool automation = false;
  // Windows whose close button hides them instead (the program keeps running;
  // a second launch shows them again).
  std::vector<std::string> hide_on_close;
  // Windows shown as an overlay layer surface on Wayland compositors that
  // offer layer-shell (the floating widget); ordinary windows elsewhere.
  std::vector<std::string> overlay_windows;
};

// A display as the toolkit reports it: logical geometry and scale.
struct ShellMonitor {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
  bool primary = false;
};

class GtkShell {
 public:
  // Opens the display; fails (with the reason) when there is none.
  static ShellResult<std::shared_ptr<GtkShell>> open(int& argc, char**& argv, GtkShellOptions options);

  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the windows; give it to `Builder::window_factory`.
  WindowFactory factory();
  // Where the pages' calls go; before `run`. Web data is kept under the
  // application data folder.
  void attach(AppHandle app);
  // Runs the toolkit's loop on this thread until `quit`.
  void run();
  // Ends `run`; from any thread.
  void quit();
  // The displays, the primary one marked (the first when the desktop names
  // none, as Wayland compositors do); from any thread.
  std::vector<ShellMonitor> monitors();
  // File and message dialogs on this display, shown on the toolkit's thread
  // and attached to the window that has the focus.
  std::shared_ptr<DialogBackend> dialogs();

  struct Impl;

 private:
  explicit GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrin
