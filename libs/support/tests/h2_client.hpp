// A small HTTP/2 client (prior knowledge, one unix-socket connection kept for
// every exchange) for the server's tests and the service's load benchmark.
// curl 7.88 cannot send a second request on an HTTP/2 connection it made with
// prior knowledge, so kept-alive HTTP/2 is driven through nghttp2 directly.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "support/unix_address.hpp"

namespace support::http::testing {

struct H2Request {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::string content_type;                                  // empty: none
  std::vector<std::pair<std::string, std::string>> headers;  // more fields, names in lower case
};

struct H2Reply {
  int status = 0;  // 0: no answer (connection lost, stream reset, time out)
  std::string body;
  std::uint32_t reset = 0;  // the stream's closing error code (RST_STREAM), when it had one
};

class H2Client {
 public:
  explicit H2Client(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = support::unix_address(socket.c_str()).value();
    if (fd_ >= 0 && ::connect(fd_, support::as_sockaddr(addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
           const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) -> int {
          auto* self = static_cast<H2Client*>(user);
          auto it = self->streams_.find(frame->hd.stream_id);
          if (it != self->streams_.end() && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            it->second.status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
           void* user) -> int {
          auto* self = static_cast<H2Client*>(user);
          if (auto it = self->streams_.find(id); it != self->streams_.end())
            it->second.answer.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) -> int {
          auto* self = static_cast<H2Client*>(user);
          if (auto it = self->streams_.find(id); it != self->streams_.end()) {
            it->second.closed = true;
            it->second.reset = error;
            if (error != NGHTTP2_NO_ERROR) it->second.status = 0;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
          if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway_ = frame->goaway.error_code;
          return 0;
        });
    // Heads of any size are sent as asked (the server's limits are tested).
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 16 * 1024 * 1024);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool usable() const { return fd_ >= 0 && !broken_; }
  // The error code of a GOAWAY the server sent, if it sent one.
  std::optional<std::uint32_t> goaway() const { return goaway_; }

  // Sends every request as a stream of its own, all at once, and waits for
  // their answers (in the order of the requests) within `limit`.
  std::vector<H2Reply> exchange(const std::vector<H2Request>& requests,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::vector<H2Reply> replies(requests.size());
    if (!usable()) return replies;
    std::vector<std::int32_t> ids;
    for (const H2Request& r : requests) ids.push_back(submit(r));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto open = [&] {
      return std::any_of(ids.begin(), ids.end(), [&](std::int32_t id) { return id > 0 && !streams_[id].closed; });
    };
    while (!broken_ && open()) {
      const std::uint8_t* data = nullptr;
      ssize_t n = 0;
      while (!broken_ && (n = nghttp2_session_mem_send(session_, &data)) > 0) {
        if (!send_all(data, static_cast<std::size_t>(n))) broken_ = true;
      }
      if (n < 0 || broken_) {
        // What the server sent before it closed (a GOAWAY) is still read.
        read_rest(deadline);
        broken_ = true;
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        broken_ = true;
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0) {
        broken_ = true;
        break;
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[16384];
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0 || nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                               static_cast<std::size_t>(got)) < 0) {
        broken_ = true;
      }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto it = streams_.find(ids[i]);
      if (it == streams_.end()) continue;
      if (it->second.closed) replies[i] = H2Reply{it->second.status, std::move(it->second.answer), it->second.reset};
      streams_.erase(it);
    }
    return replies;
  }

 private:
  struct Stream {
    const std::string* body = nullptr;
    std::size_t sent = 0;
    int status = 0;
    std::string answer;
    bool closed = false;
    std::uint32_t reset = 0;
  };

  std::int32_t submit(const H2Request& r) {
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string length = std::to_string(r.body.size());
    std::vector<nghttp2_nv> headers{nv(":method", r.method), nv(":scheme", "http"), nv(":authority", "localhost"),
                                    nv(":path", r.path)};
    if (!r.content_type.empty()) headers.push_back(nv("content-type", r.content_type));
    for (const auto& [name, value] : r.headers) headers.push_back(nv(name, value));
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t room,
                                std::uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
      Stream& s = static_cast<H2Client*>(user)->streams_[id];
      const std::size_t n = std::min(room, s.body->size() - s.sent);
      std::memcpy(buf, s.body->data() + s.sent, n);
      s.sent += n;
      if (s.sent == s.body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const bool with_body = r.method != "GET" && r.method != "HEAD";
    if (with_body) headers.push_back(nv("content-length", length));
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                                   with_body ? &provider : nullptr, nullptr);
    if (id > 0) streams_[id].body = &r.body;
    return id;
  }

  void read_rest(std::chrono::steady_clock::time_point deadline) {
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0 || nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                               static_cast<std::size_t>(got)) < 0) {
        return;
      }
    }
  }

  bool send_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool broken_ = false;
  std::optional<std::uint32_t> goaway_;
};

}  // namespace support::http::testing
