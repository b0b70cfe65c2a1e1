// The real `conduro` binary under test: started with a private home, reader
// programs and socket paths of the test's own; its standard output and error
// collected line by line, its standard input open for commands.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"
#include "support/unix_address.hpp"

namespace conduro::testing {

// One string member of a captured payload ("<none>" when absent).
inline std::string payload_field(const std::string& payload, std::string_view key) {
  auto value = support::json::parse(payload);
  if (!value) return "<not JSON>";
  const auto* member = value->find(key);
  return member && member->is_string() ? *member->if_string() : std::string("<none>");
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

struct Lines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

class RouterProcess {
 public:
  static std::unique_ptr<RouterProcess> start(platform::testing::Env env, bool with_display = false) {
    auto p = std::unique_ptr<RouterProcess>(new RouterProcess());
    platform::ChildOptions options;
    options.program = CONDURO_BINARY;
    options.env = std::move(env);
    if (!with_display) options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.stdin_mode = platform::StreamMode::pipe;
    options.die_with_parent = true;
    auto lines = p->lines_;
    platform::LineHandlers handlers;
    handlers.out = [lines](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->out.emplace_back(line);
      lines->changed.notify_all();
    };
    handlers.err = [lines](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->err.emplace_back(line);
      lines->changed.notify_all();
    };
    handlers.max_line = 64 << 20;
    auto child = platform::Child::start(options, handlers);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return nullptr;
    p->child_ = std::move(*child);
    return p;
  }

  // Waits until `done` holds for the lines so far (generous: a loaded
  // machine runs readers slowly); false when it never did.
  bool wait_until(const std::function<bool(const Lines&)>& done,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(lines_->mutex);
    return lines_->changed.wait_for(lock, limit, [&] { return done(*lines_); });
  }
  bool wait_for_err(std::string_view text, std::size_t times = 1,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_until([&](const Lines& l) { return count(l.err, text) >= times; }, limit);
  }
  bool wait_for_out(std::string_view text, std::size_t times = 1,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_until([&](const Lines& l) { return count(l.out, text) >= times; }, limit);
  }
  static std::size_t count(const std::vector<std::string>& lines, std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> out() {
    std::lock_guard lock(lines_->mutex);
    return lines_->out;
  }
  std::vector<std::string> err() {
    std::lock_guard lock(lines_->mutex);
    return lines_->err;
  }
  // The capture lines among `out`, without their prefix.
  static std::vector<std::string> payloads_in(const std::vector<std::string>& out) {
    std::vector<std::string> result;
    for (const auto& l : out)
      if (l.starts_with("CONTENT_PAYLOAD:")) result.push_back(l.substr(16));
    return result;
  }
  // The capture lines so far. (Not from inside a `wait_until` condition,
  // which already holds the lines: use `payloads_in` there.)
  std::vector<std::string> payloads() { return payloads_in(out()); }
  void send(std::string_view line) { ASSERT_TRUE(child_->write_stdin(std::string(line) + "\n")); }
  void close_stdin() { child_->close_stdin(); }
  platform::Child& child() { return *child_; }

  // On a failed test, the router's last lines say what it was doing.
  ~RouterProcess() {
    if (!::testing::Test::HasFailure()) return;
    auto tail = [](const std::vector<std::string>& lines) {
      std::string text;
      for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
        text += lines[i].substr(0, 300) + "\n";
      return text;
    };
    std::lock_guard lock(lines_->mutex);
    std::fprintf(stderr, "--- router stderr ---\n%s--- router stdout ---\n%s", tail(lines_->err).c_str(),
                 tail(lines_->out).c_str());
  }

 private:
  RouterProcess() = default;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<platform::Child> child_;
};

inline support::UniqueFd connect_unix(const std::filesystem::path& path) {
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = support::unix_address(path.c_str()).value();
  if (::connect(fd.get(), support::as_sockaddr(address), sizeof address) != 0) return {};
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A browser record sent through the router's socket is taken at its next
// tick: once its capture line is out, a tick has run since.
inline void pass_a_tick(RouterProcess& router, const std::filesystem::path& chrome_socket, int n) {
  auto client = connect_unix(chrome_socket);
  ASSERT_TRUE(client);
  const std::string marker = "tick marker " + std::to_string(n);
  ASSERT_TRUE(send_all(client.get(),
                       "CONTENT_PAYLOAD:{\"source\":\"web\",\"url\":\"https://m.example/\","
                       "\"content\":\"" +
                           marker + "\"}\n"));
  ASSERT_TRUE(router.wait_for_out(marker));
}

}  // namespace conduro::testing
