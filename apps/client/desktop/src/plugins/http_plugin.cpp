#include "kestrin/plugins/http_plugin.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrin/runtime/acl.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/runtime/http.hpp"
#include "kestrin/runtime/url.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

namespace json = support::json;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Body bytes held for the page before the transfer waits for it to read.
constexpr std::size_t kBodyBufferCap = 1024 * 1024;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kCancelled = "request cancelled";

struct ClientConfig {
  std::string method;
  std::string url;
  std::vector<std::vector<std::string>> headers;
  std::optional<std::string> data;
  std::optional<std::uint64_t> connectTimeout;
  static constexpr std::string_view json_name = "ClientConfig";
  static constexpr auto json_fields() {
    return std::tuple{json::field("method", &ClientConfig::method), json::field("url", &ClientConfig::url),
                      json::field("headers", &ClientConfig::headers), json::field("data", &ClientConfig::data),
                      json::field("connectTimeout", &ClientConfig::connectTimeout)};
  }
};

std::string resource_not_found(std::uint32_t rid) {
  return fmt::format("resource id {} not found", rid);
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

// Header values travel in the request head: a line break or NUL would start
// a header (or a request) the page never asked for.
bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string reason_of(long status) {
  const std::string text = status_text(status);  // "404 Not Found"
  const auto space = text.find(' ');
  const std::string reason = space == std::string::npos ? std::string() : text.substr(space + 1);
  return reason.starts_with('<') ? std::string() : reason;
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto ua = parse_url(a);
  const auto ub = parse_url(b);
  return ua && ub && ua->scheme == ub->scheme && ua->host == ub->host && ua->effective_port() == ub->effective_port();
}

// `location` resolved against `base`; nothing when it is no URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

struct Head {
  long status = 0;
  std::string status_text;
  HeaderList headers;
  std::string url;
};

std::string head_json(const Head& head, std::uint32_t body_rid) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("status");
  w.u64(static_cast<std::uint64_t>(head.status));
  w.key("statusText");
  w.string(head.status_text);
  w.key("headers");
  w.begin_array();
  for (const auto& [name, value] : head.headers) {
    w.begin_array();
    w.string(support::utf8::lossy(name));
    w.string(support::utf8::lossy(value));
    w.end_array();
  }
  w.end_array();
  w.key("url");
  w.string(head.url);
  w.key("rid");
  w.u64(body_rid);
  w.end_object();
  return out;
}

std::string chunk_json(std::string_view data, bool done) {
  return fmt::format(R"({{"data":{},"done":{}}})", json_string(support::base64_encode(data)), done ? "true" : "false");
}

// One request from the page: its settings, and what the transfer thread
// has received so far. Replies of commands that wait are kept here and
// answered by whichever side completes them.
class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  Transfer(ClientConfig config, std::string body, bool has_body, acl::Grant fetch_grant,
           std::chrono::milliseconds unread_limit, std::function<void(const Transfer*)> forget)
      : unread_limit_(unread_limit),
        forget_(std::move(forget)),
        method_(std::move(config.method)),
        url_(std::move(config.url)),
        body_(std::move(body)),
        has_body_(has_body),
        connect_timeout_(config.connectTimeout),
        fetch_grant_(std::move(fetch_grant)) {
    for (auto& h : config.headers) headers_.emplace_back(std::move(h[0]), std::move(h[1]));
  }

  std::string url() {
    std::lock_guard lock(mutex_);
    return url_;
  }
  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] bool cancelled() const { return cancelled_; }

  // The body's end was handed to the page: its rid may go.
  void on_body_end(std::function<void()> release) {
    std::lock_guard lock(mutex_);
    release_body_ = std::move(release);
  }

  void cancel() {
    std::optional<Reply> send, read;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      send = std::exchange(send_waiter_, std::nullopt);
      read = std::exchange(read_waiter_, std::nullopt);
    }
    space_.notify_all();
    if (send) send->reject_text(kCancelled);
    if (read) read->reject_text(kCancelled);
  }

  // fetch_send: answered with the head once it is there.
  void await_head(Reply reply, std::uint32_t body_rid) {
    std::unique_lock lock(mutex_);
    last_touch_ = Clock::now();
    body_rid_ = body_rid;
    if (head_) {
      const std::string json = head_json(*head_, body_rid);
      lock.unlock();
      reply.resolve(json);
    } else if (error_) {
      const std::string e = *error_;
      lock.unlock();
      reply.reject_text(e);
    } else if (cancelled_) {
      lock.unlock();
      reply.reject_text(kCancelled);
    } else {
      send_waiter_ = std::move(reply);
    }
  }

  // fetch_read_body: what has arrived, or the next piece when it comes.
  void read(Reply reply) {
    std::unique_lock lock(mutex_);
    last_touch_ = Clock::now();
    if (end_delivered_) {
      lock.unlock();
      reply.reject_text(resource_not_found(body_rid_));
    } else if (!buffer_.empty() || done_) {
      deliver_locked(lock, reply);
    } else if (error_) {
      const std::string e = *error_;
      lock.unlock();
      reply.reject_text(e);
    } else if (cancelled_) {
      lock.unlock();
      reply.reject_text(kCancelled);
    } else if (read_waiter_) {
      lock.unlock();
      reply.reject_text("a read of this body is waiting already");
    } else {
      read_waiter_ = std::move(reply);
    }
  }

  // The transfer thread's body: one request per hop until a response that
  // is not a followed redirect.
  void run() {
    for (int hop = 0;; ++hop) {
      if (hop > kMaxRedirects) {
        fail("too many redirects");
        break;
      }
      hop_ = Hop{};
      const std::string url = this->url();
      auto request = HttpRequest::create(url);
      if (!request) {
        fail("cannot start an HTTP request");
        break;
      }
      request->method(method_);
      if (has_body_) request->body(body_);
      for (const auto& [name, value] : headers_) request->header(name, value);
      if (connect_timeout_) request->connect_timeout(std::chrono::milliseconds(*connect_timeout_));
      request->on_header(&Transfer::on_header, this)
          .on_body(&Transfer::on_write, this)
          .on_progress(&Transfer::on_progress, this);
      auto h = request->prepare();
      if (!h) {
        fail(h.error().display());
        break;
      }
      hop_.curl = *h;
      hop_.url = url;

      const auto status = request->perform();
      if (cancelled_) break;
      if (!status) {
        fail(status.error().display());
        break;
      }
      if (hop_.redirect_to) {
        const std::string next = *hop_.redirect_to;
        if (auto ok = acl::check_http_url(fetch_grant_, next); !ok) {
          fail(ok.error().display());
          break;
        }
        follow(hop_.status, url, next);
        continue;
      }
      if (!hop_.head_published) publish_head();  // a response without a blank line (HTTP/0.9 style)
      finish();
      break;
    }
    wait_for_the_page();
    finished_ = true;
  }

 private:
  struct Hop {
    CURL* curl = nullptr;
    std::string url;
    long status = 0;
    HeaderList headers;
    bool head_published = false;
    std::optional<std::string> redirect_to;
  };

  // The next hop's method, body and credentials, as browsers do it.
  void follow(long status, const std::string& from, const std::string& to) {
    if ((status == 303 && method_ != "HEAD") || ((status == 301 || status == 302) && method_ == "POST")) {
      method_ = "GET";
      body_.clear();
      has_body_ = false;
      std::erase_if(headers_, [](const auto& h) {
        const std::string n = support::ascii::lower(h.first);
        return n == "content-type" || n == "content-length" || n == "content-encoding" || n == "content-language";
      });
    }
    if (!same_origin(from, to)) {
      std::erase_if(headers_, [](const auto& h) {
        const std::string n = support::ascii::lower(h.first);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
      });
    }
    std::lock_guard lock(mutex_);
    url_ = to;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * n);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    Hop& hop = self->hop_;
    if (hop.head_published) return size * n;  // trailers after a chunked body
    if (line.starts_with("HTTP/")) {          // a new response (after 100 Continue, say)
      hop.headers.clear();
      return size * n;
    }
    if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        hop.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      return size * n;
    }
    // The end of a head.
    long status = 0;
    curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;
    hop.status = status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      for (const auto& [name, value] : hop.headers) {
        if (support::ascii::lower(name) != "location") continue;
        hop.redirect_to = resolve_location(hop.url, value);
        if (!hop.redirect_to) return 0;  // ends the transfer with an error
        return size * n;
      }
    }
    self->publish_head();
    return size * n;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->hop_.redirect_to) return size * n;  // the redirect's own page is of no use
    return self->append(std::string_view(data, size * n)) ? size * n : 0;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self_ptr)->cancelled_ ? 1 : 0;
  }

  void publish_head() {
    hop_.head_published = true;
    std::unique_lock lock(mutex_);
    head_ = Head{hop_.status, reason_of(hop_.status), hop_.headers, hop_.url};
    auto waiter = std::exchange(send_waiter_, std::nullopt);
    const std::string json = head_json(*head_, body_rid_);
    lock.unlock();
    if (waiter) waiter->resolve(json);
  }

  // False when the transfer is to stop.
  bool append(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancelled_) return false;
      // A body the page has left unread for the limit is given up: the
      // transfer ends and its rids go, so it holds no memory or connection.
      if (!buffer_.empty() && Clock::now() - last_touch_ >= unread_limit_) {
        abandon_locked(lock);
        return false;
      }
      if (buffer_.size() < kBodyBufferCap) break;
      space_.wait_until(lock, last_touch_ + unread_limit_);
    }
    buffer_.append(bytes);
    if (read_waiter_) {
      Reply waiter = std::move(*read_waiter_);
      read_waiter_.reset();
      deliver_locked(lock, waiter);
    }
    return true;
  }

  void finish() {
    std::unique_lock lock(mutex_);
    done_ = true;
    if (read_waiter_) {
      Reply waiter = std::move(*read_waiter_);
      read_waiter_.reset();
      deliver_locked(lock, waiter);
    }
  }

  void fail(std::string error) {
    std::optional<Reply> send, read;
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
      send = std::exchange(send_waiter_, std::nullopt);
      read = std::exchange(read_waiter_, std::nullopt);
    }
    space_.notify_all();
    if (send) send->reject_text(*error_);
    if (read) read->reject_text(*error_);
  }

  // After the transfer: the page has the limit, counted from its last call,
  // to take what is left (the end of the body, or a failure); then the
  // transfer forgets its rids.
  void wait_for_the_page() {
    std::unique_lock lock(mutex_);
    while (!cancelled_ && !end_delivered_) {
      if (Clock::now() - last_touch_ >= unread_limit_) break;
      space_.wait_until(lock, last_touch_ + unread_limit_);
    }
    lock.unlock();
    if (forget_) forget_(this);
  }

  // Gives the transfer up; unlocks. Waiting replies are failed.
  void abandon_locked(std::unique_lock<std::mutex>& lock) {
    cancelled_ = true;
    auto send = std::exchange(send_waiter_, std::nullopt);
    auto read = std::exchange(read_waiter_, std::nullopt);
    lock.unlock();
    space_.notify_all();
    if (send) send->reject_text(kCancelled);
    if (read) read->reject_text(kCancelled);
  }

  // Hands everything buffered to `reply`; unlocks.
  void deliver_locked(std::unique_lock<std::mutex>& lock, Reply& reply) {
    const std::string data = std::exchange(buffer_, std::string());
    const bool end = done_;
    if (end) end_delivered_ = true;
    auto release = end ? release_body_ : nullptr;
    lock.unlock();
    space_.notify_all();
    reply.resolve(chunk_json(data, end));
    if (release) release();
  }

  const std::chrono::milliseconds unread_limit_;
  const std::function<void(const Transfer*)> forget_;

  // Settings; changed only by the transfer thread between hops (the URL
  // under the lock, as commands read it).
  std::string method_;
  std::string url_;
  HeaderList headers_;
  std::string body_;
  bool has_body_;
  std::optional<std::uint64_t> connect_timeout_;
  acl::Grant fetch_grant_;
  Hop hop_;  // the transfer thread's own

  std::mutex mutex_;
  std::condition_variable space_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  std::optional<Head> head_;
  std::optional<std::string> error_;
  bool done_ = false;
  bool end_delivered_ = false;
  std::string buffer_;
  std::optional<Reply> send_waiter_;
  std::optional<Reply> read_waiter_;
  std::uint32_t body_rid_ = 0;
  std::function<void()> release_body_;
  Clock::time_point last_touch_ = Clock::now();  // the page's last call on this transfer
};

class HttpPlugin final : public Plugin {
 public:
  explicit HttpPlugin(std::chrono::milliseconds unread_limit) : unread_limit_(unread_limit) {}

  ~HttpPlugin() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& [transfer, thread] : threads_) {
        transfer->cancel();
        threads.push_back(std::move(thread));
      }
      threads_.clear();
    }
    for (auto& t : threads) t.join();
  }

  [[nodiscard]] std::string_view name() const override { return "http"; }

  bool invoke(const AppHandle& app, std::string_view cmd, Invocation& inv, const acl::Grant& grant) override {
    if (cmd == "fetch") {
      fetch(app, inv, grant);
      return true;
    }
    const bool on_body = cmd == "fetch_read_body" || cmd == "fetch_cancel_body";
    if (!on_body && cmd != "fetch_send" && cmd != "fetch_cancel") return false;

    auto args = detail::take_all(cmd, std::tuple{arg<std::uint32_t>("rid")}, app, inv);
    if (!args) {
      inv.reply.reject_text(args.error());
      return true;
    }
    const std::uint32_t rid = std::get<0>(*args);
    std::shared_ptr<Transfer> transfer;
    {
      std::lock_guard lock(mutex_);
      auto& table = on_body ? bodies_ : requests_;
      if (auto it = table.find(rid); it != table.end()) transfer = it->second;
    }
    if (!transfer) {
      inv.reply.reject_text(resource_not_found(rid));
      return true;
    }
    if (auto ok = acl::check_http_url(grant, transfer->url()); !ok) {
      inv.reply.reject_text(ok.error().display());
      return true;
    }

    if (cmd == "fetch_send") {
      std::uint32_t body_rid = 0;
      {
        std::lock_guard lock(mutex_);
        // A request is sent once; its rid gives way to the body's.
        if (requests_.erase(rid) == 0) {
          inv.reply.reject_text(resource_not_found(rid));
          return true;
        }
        body_rid = next_rid_++;
        bodies_.emplace(body_rid, transfer);
      }
      transfer->on_body_end([this, body_rid] {
        std::lock_guard lock(mutex_);
        bodies_.erase(body_rid);
      });
      transfer->await_head(std::move(inv.reply), body_rid);
    } else if (cmd == "fetch_read_body") {
      transfer->read(std::move(inv.reply));
    } else {
      {
        std::lock_guard lock(mutex_);
        (on_body ? bodies_ : requests_).erase(rid);
      }
      transfer->cancel();
      inv.reply.resolve("null");
    }
    return true;
  }

 private:
  void fetch(const AppHandle& app, Invocation& inv, const acl::Grant& grant) {
    auto args = detail::take_all("fetch", std::tuple{arg<ClientConfig>("clientConfig")}, app, inv);
    if (!args) {
      inv.reply.reject_text(args.error());
      return;
    }
    ClientConfig config = std::move(std::get<0>(*args));
    if (auto ok = acl::check_http_url(grant, config.url); !ok) {
      inv.reply.reject_text(ok.error().display());
      return;
    }
    if (!is_token(config.method)) {
      inv.reply.reject_text(fmt::format("invalid HTTP method: {}", config.method));
      return;
    }
    for (const auto& h : config.headers) {
      if (h.size() != 2) {
        inv.reply.reject_text("a header is a pair of a name and a value");
        return;
      }
      if (!is_token(h[0])) {
        inv.reply.reject_text(fmt::format("invalid header name: {}", h[0]));
        return;
      }
      if (!is_header_value(h[1])) {
        inv.reply.reject_text(fmt::format("invalid value of header {}", h[0]));
        return;
      }
    }
    std::string body;
    const bool has_body = config.data.has_value();
    if (has_body) {
      auto bytes = support::base64_decode(*config.data);
      if (!bytes) {
        inv.reply.reject_text(fmt::format("data is not Base64: {}", support::message(bytes.error())));
        return;
      }
      body.assign(bytes->begin(), bytes->end());
    }

    auto transfer = std::make_shared<Transfer>(std::move(config), std::move(body), has_body, grant, unread_limit_,
                                               [this](const Transfer* t) { forget(t); });
    std::uint32_t rid = 0;
    {
      std::lock_guard lock(mutex_);
      reap_locked();
      rid = next_rid_++;
      requests_.emplace(rid, transfer);
      threads_.emplace_back(transfer, std::thread([transfer] { transfer->run(); }));
    }
    inv.reply.resolve(std::to_string(rid));
  }

  // The rids of a transfer the page no longer waits on.
  void forget(const Transfer* t) {
    std::lock_guard lock(mutex_);
    for (auto* table : {&requests_, &bodies_})
      std::erase_if(*table, [t](const auto& entry) { return entry.second.get() == t; });
  }

  // Threads whose transfer is over are joined as new ones start.
  void reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->first->finished()) {
        it->second.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::chrono::milliseconds unread_limit_;
  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Transfer>> requests_;
  std::map<std::uint32_t, std::shared_ptr<Transfer>> bodies_;
  std::vector<std::pair<std::shared_ptr<Transfer>, std::thread>> threads_;
};

}  // namespace

std::shared_ptr<Plugin> make_http_plugin(std::chrono::milliseconds unread_limit) {
  return std::make_shared<HttpPlugin>(unread_limit);
}

}  // namespace kestrin
