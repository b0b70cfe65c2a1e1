#include "kestrin/shell/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "kestrin/runtime/dispatch.hpp"
#include "platform/peer_credentials.hpp"
#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/unix_address.hpp"

namespace kestrin {

namespace json = support::json;

namespace {

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::error_code(errno, std::generic_category()).message());
}

ShellResult<sockaddr_un> socket_address(const std::filesystem::path& path) {
  const std::string& text = path.native();
  auto addr = support::unix_address(text);
  if (!addr) return std::unexpected(ShellError{fmt::format("socket path too long: {}", text)});
  return *addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A hand-off message is small; anything larger is not one of ours.
constexpr std::size_t kMaxMessage = 1 << 20;

}  // namespace

void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv, std::string_view,
                        std::string_view activation_token) {
  // The program's own path comes first; only what follows it asks for anything.
  const bool chat = argv.size() > 1 && std::find(argv.begin() + 1, argv.end(), kChatArgument) != argv.end();
  if (chat) {
    if (auto main = app.get_window("main"); main && !activation_token.empty())
      main->set_activation_token(activation_token);
    show_main_window(app);
  } else if (auto main = app.get_window("main")) {
    if (!activation_token.empty()) main->set_activation_token(activation_token);
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  for (const auto& arg : argv) {
    if (!arg.starts_with(kDeepLinkPrefix)) continue;
    // The bus delivers without a failure path of its own; a page that went
    // away is simply not reached, so there is no emit error to log here.
    app.emit(kDeepLinkEvent, json::to_string(json::Value(json::Array{json::Value(arg)})));
  }
}

std::string launch_activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  return {};
}

std::vector<std::string> deep_links(const std::vector<std::string>& argv) {
  std::vector<std::string> links;
  for (const auto& arg : argv)
    if (arg.starts_with(kDeepLinkPrefix)) links.push_back(arg);
  return links;
}

ShellResult<std::filesystem::path> single_instance_socket_path(std::string_view identifier) {
  if (const char* over = std::getenv("KESTRIN_SINGLE_INSTANCE_SOCKET"); over != nullptr && *over != '\0')
    return std::filesystem::path(over);
  std::filesystem::path base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && std::filesystem::path(run).is_absolute()) {
    base = run;
  } else if (const char* data = std::getenv("XDG_DATA_HOME");
             data != nullptr && std::filesystem::path(data).is_absolute()) {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && std::filesystem::path(home).is_absolute()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(ShellError{"unknown path"});
  }
  return base / identifier / "single-instance.sock";
}

ShellResult<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& socket,
                                                                     const std::vector<std::string>& argv,
                                                                     const std::string& cwd,
                                                                     const std::string& activation_token) {
  auto addr = socket_address(socket);
  if (!addr) return std::unexpected(addr.error());

  // A running program takes the launch, once it says it has read it. A
  // program that is ending may still accept the connection and then close
  // it unread: the launch is not taken, so it is tried again until the
  // ending program's socket refuses and this process becomes the first.
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(ShellError{errno_text("socket")});
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) break;
    // The launch's arguments (links that may carry sign-in codes) go only
    // to a program of this user: a socket another user serves at the path
    // gets nothing.
    if (auto peer = platform::require_same_user(fd.get()); !peer)
      return std::unexpected(ShellError{fmt::format("single instance hand-off: {}", peer.error().message())});
    json::Array args;
    for (const auto& a : argv) args.emplace_back(a);
    json::Object message{{"argv", json::Value(std::move(args))}, {"cwd", json::Value(cwd)}};
    if (!activation_token.empty()) message.emplace("activation_token", json::Value(activation_token));
    if (write_all(fd.get(), json::to_string(json::Value(std::move(message))))) {
      ::shutdown(fd.get(), SHUT_WR);
      // Wait until the running program has read the message.
      char byte = 0;
      ssize_t got = 0;
      while ((got = ::recv(fd.get(), &byte, 1, 0)) < 0 && errno == EINTR) {
      }
      if (got == 1) return std::unique_ptr<SingleInstance>(new SingleInstance(-1, socket));
    }
    if (std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(ShellError{"single instance hand-off: the running program did not take the launch"});
    std::this_thread::sleep_for(50ms);
  }

  // Otherwise this process is the first: a stale socket file of an ended
  // program is replaced.
  std::error_code ec;
  std::filesystem::create_directories(socket.parent_path(), ec);
  if (ec) return std::unexpected(ShellError{fmt::format("{}: {}", socket.parent_path().string(), ec.message())});
  ::chmod(socket.parent_path().c_str(), 0700);
  ::unlink(socket.c_str());
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(ShellError{errno_text("socket")});
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return std::unexpected(ShellError{errno_text(socket.string())});
  ::chmod(socket.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return std::unexpected(ShellError{errno_text("listen")});
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance(fd.release(), socket));
  if (::pipe2(instance->wake_, O_CLOEXEC) != 0) return std::unexpected(ShellError{errno_text("pipe")});
  return instance;
}

void SingleInstance::listen(SecondInstanceHandler handler) {
  if (!primary() || thread_.joinable()) return;
  thread_ = std::thread([this, handler = std::move(handler)] { serve(handler); });
}

void SingleInstance::serve(SecondInstanceHandler handler) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    support::UniqueFd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    if (!platform::require_same_user(conn.get())) continue;
    // A peer that never finishes its message must not hold up later launches.
    timeval timeout{5, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string text;
    char buf[4096];
    bool complete = false;
    for (;;) {
      const ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        complete = true;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxMessage) break;
    }
    if (!complete) continue;
    auto message = json::parse(text);
    if (!message) continue;
    const json::Value* args = message->find("argv");
    const json::Value* cwd = message->find("cwd");
    if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) continue;
    std::vector<std::string> argv;
    bool valid = true;
    for (const auto& a : *args->if_array()) {
      if (!a.is_string()) valid = false;
      else argv.push_back(*a.if_string());
    }
    if (!valid) continue;
    std::string token;
    if (const json::Value* t = message->find("activation_token"); t != nullptr && t->is_string())
      token = *t->if_string();
    // Answer before handling, so the launching process can end at once.
    (void)write_all(conn.get(), "1");
    handler(std::move(argv), *cwd->if_string(), std::move(token));
  }
}

SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

// --- the deep-link plugin ----------------------------------------------------------

namespace {

class DeepLinkPlugin final : public Plugin {
 public:
  explicit DeepLinkPlugin(std::vector<std::string> links) : links_(std::move(links)) {}
  [[nodiscard]] std::string_view name() const override { return "deep-link"; }
  bool invoke(const AppHandle&, std::string_view cmd, Invocation& invocation, const acl::Grant&) override {
    if (cmd != "get_current") return false;
    if (links_.empty()) {
      invocation.reply.resolve("null");
      return true;
    }
    json::Array array;
    for (const auto& l : links_) array.emplace_back(l);
    invocation.reply.resolve(json::to_string(json::Value(std::move(array))));
    return true;
  }

 private:
  const std::vector<std::string> links_;
};

}  // namespace

std::shared_ptr<Plugin> make_deep_link_plugin(std::vector<std::string> launch_links) {
  return std::make_shared<DeepLinkPlugin>(std::move(launch_links));
}

}  // namespace kestrin
