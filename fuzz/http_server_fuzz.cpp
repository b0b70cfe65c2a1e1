// The unix-socket HTTP server over one input: the input is what a client
// sends on a fresh connection (either protocol, as the server tells them
// apart), then the client closes its side and reads until the server
// closes. The server runs in this process on two I/O threads, so a request
// that corrupts its state shows up in the next inputs or in the sanitizers.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "routes.hpp"
#include "support/http_server.hpp"
#include "support/unix_address.hpp"

namespace {

namespace fs = std::filesystem;
using namespace support::http;

// The server, started on the first input and stopped when the driver exits.
class Served {
 public:
  Served() {
    std::string templ = (fs::temp_directory_path() / "kestrin-fuzz-http-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("no temporary folder");
    dir_ = templ;
    socket_ = dir_ / "s.sock";
    ServerOptions options;
    options.io_threads = 2;
    options.work_threads = 2;
    options.body_limit = 64 * 1024;
    options.idle_timeout = std::chrono::milliseconds(1000);
    options.on_fault = [](std::string_view what) {
      std::fprintf(stderr, "fuzz: a handler failed: %.*s\n", static_cast<int>(what.size()), what.data());
      std::abort();
    };
    Router router = [](const RequestHead& head) {
      Plan plan;
      if (support::http::testing::hello_and_echo(head, plan)) {
      } else if (head.method != "GET" && head.method != "POST") {
        plan.answer = Response::empty(405);
      } else {
        plan.answer = Response::empty(404);
      }
      return plan;
    };
    auto made = UnixServer::bind(socket_, router, std::move(options));
    if (!made) fail("the server could not bind");
    server_ = std::move(*made);
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~Served() {
    server_->stop();
    thread_.join();
    server_.reset();
    fs::remove_all(dir_);
  }
  [[nodiscard]] const fs::path& socket() const { return socket_; }

 private:
  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "fuzz: %s\n", why);
    std::abort();
  }
  fs::path dir_;
  fs::path socket_;
  std::unique_ptr<UnixServer> server_;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Served served;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = support::unix_address(served.socket().c_str()).value();
  if (fd < 0 || ::connect(fd, support::as_sockaddr(addr), sizeof addr) != 0) {
    std::fprintf(stderr, "fuzz: the server cannot be reached\n");
    std::abort();
  }
  // Sends what the server takes (it may answer and close before the end),
  // reading as it goes so that neither side waits on a full buffer.
  std::size_t sent = 0;
  bool open = true;
  char buffer[16384];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open && std::chrono::steady_clock::now() < deadline) {
    if (sent == size) {
      ::shutdown(fd, SHUT_WR);
      sent = size + 1;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (::read(fd, buffer, sizeof buffer) <= 0) open = false;
    } else if ((p.revents & POLLOUT) != 0 && sent < size) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) sent = size;
      else if (n > 0) sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return 0;
}
