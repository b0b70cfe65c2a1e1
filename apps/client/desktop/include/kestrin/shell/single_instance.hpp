#pragma once
// One running program per user: a later launch hands its arguments and working
// directory to the running one over a unix socket and ends. The running one
// brings its main window forward and passes the program's own links on to the
// pages. Also the action of the global chat shortcut, which toggles the main
// window.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrin/runtime/app.hpp"

namespace kestrin {

// Every link of the program begins with this.
inline constexpr std::string_view kDeepLinkPrefix = "kestrin://";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The command line of the chat shortcut's action: `kestrin --chat`, for the
// desktop's own keyboard settings where the program cannot bind a key itself.
inline constexpr std::string_view kChatArgument = "--chat";

// What a second launch handed over: shows, unminimizes and focuses the window
// "main" (failures ignored), then emits "deep-link://new-url" with a
// one-element array for each argument that begins with "kestrin://", in order.
// A launch with "--chat" runs the chat shortcut's action instead of the first
// step (so it toggles the main window as the shortcut does). `cwd` is not
// used. `activation_token` is the launcher's permission to raise a window
// (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID of the second launch), empty
// when it had none.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv, std::string_view cwd,
                        std::string_view activation_token = {});

// The arguments that are links of the program, in order.
std::vector<std::string> deep_links(const std::vector<std::string>& argv);

// The hand-off socket: $XDG_RUNTIME_DIR/com.kestrin.desktop/single-instance.sock,
// or, without a runtime folder, the same name in the application data folder.
// KESTRIN_SINGLE_INSTANCE_SOCKET overrides it.
ShellResult<std::filesystem::path> single_instance_socket_path(std::string_view identifier);

// The launch's permission to raise a window, from its environment: Wayland's
// XDG_ACTIVATION_TOKEN, else the X startup notification's DESKTOP_STARTUP_ID.
std::string launch_activation_token();

using SecondInstanceHandler =
    std::function<void(std::vector<std::string> argv, std::string cwd, std::string activation_token)>;

// The running program's end of the hand-off: a listening socket (mode 0600 in
// a 0700 folder) and a thread that reads each launch's message. Connections
// of another user are closed unread.
class SingleInstance {
 public:
  // Either this process is the first (a listener, `primary()` true) or the
  // running program took `argv` and `cwd` (`primary()` false; the caller
  // should end).
  static ShellResult<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket,
                                                              const std::vector<std::string>& argv,
                                                              const std::string& cwd,
                                                              const std::string& activation_token = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] bool primary() const { return fd_ >= 0; }
  // Starts taking hand-offs; the handler runs on the listener's thread.
  void listen(SecondInstanceHandler handler);

 private:
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void serve(SecondInstanceHandler handler);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path path_;
  std::thread thread_;
};

// The plugin "deep-link": `get_current` answers the links the program was
// started with (an array), or null when there were none.
std::shared_ptr<Plugin> make_deep_link_plugin(std::vector<std::string> launch_links);

}  // namespace kestrin
