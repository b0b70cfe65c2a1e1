#pragma once
// A stand-in for the retrieval service in tests: a unix socket whose every
// connection is read up to the end of one request and answered with the raw
// reply text the script returns for it, then closed. Requests are kept in
// arrival order. Connections are served one after the other, or, when asked,
// each on a thread of its own (so a script may wait for requests that are
// sent together).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/unix_address.hpp"

namespace kestrin::testing {

using support::testing::TempDir;

struct SeenRequest {
  std::string method;
  std::string path;
  std::string head;
  std::string body;
};

// The reply text for a request; an empty text closes without answering.
using Script = std::function<std::string(const SeenRequest&)>;

inline std::string http_reply(unsigned status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class ScriptedService {
 public:
  enum class Serving { one_at_a_time, concurrently };

  ScriptedService(std::filesystem::path path, Script script, Serving serving = Serving::one_at_a_time)
      : path_(std::move(path)), script_(std::move(script)), serving_(serving) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = support::unix_address(path_.c_str()).value();
    ok_ = ::bind(fd_.get(), support::as_sockaddr(addr), sizeof addr) == 0 && ::listen(fd_.get(), 64) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      auto conn = std::make_shared<support::UniqueFd>(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!*conn) continue;
      if (serving_ == Serving::concurrently) connections_.emplace_back([this, conn] { answer(conn->get()); });
      else answer(conn->get());
    }
  }

  void answer(int fd) {
    SeenRequest request = read_request(fd);
    std::string reply = script_(request);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
    }
    std::string_view out = reply;
    while (!out.empty()) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static SeenRequest read_request(int fd) {
    std::string got;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          if (const auto at = got.find("Content-Length: "); at != std::string::npos && at < head_end)
            length = std::stoul(got.substr(at + 16));
        }
      }
      if (head_end != std::string::npos && got.size() >= head_end + 4 + length) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest r;
    if (head_end == std::string::npos) return r;
    r.head = got.substr(0, head_end);
    r.body = got.substr(head_end + 4);
    const auto sp1 = r.head.find(' ');
    const auto sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    return r;
  }

  std::filesystem::path path_;
  Script script_;
  Serving serving_;
  support::UniqueFd fd_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // only the serving thread adds to it
};

}  // namespace kestrin::testing
