#include "kestrin/plugins/oauth_plugin.hpp"

#include <fmt/format.h>

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kestrin/plugins/plugin_error.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/runtime/url.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = support::json;
using tcp = asio::ip::tcp;

// A redirect is one short GET; anything near this size is not one.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// A connection that sends nothing (a browser's speculative one) is dropped
// after this long.
constexpr auto kReadTimeout = std::chrono::seconds(30);

constexpr std::string_view kDefaultPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kestrin</title></head>"
    "<body><p>You can close this window and return to Kestrin.</p></body></html>";

struct OAuthConfig {
  std::optional<std::string> response;
  std::optional<std::vector<std::uint16_t>> ports;
  static constexpr std::string_view json_name = "OAuthConfig";
  static constexpr auto json_fields() {
    return std::tuple{json::field("response", &OAuthConfig::response), json::field("ports", &OAuthConfig::ports)};
  }
};

// One loopback server. Everything after construction runs on the plugin's
// I/O thread.
class Server : public std::enable_shared_from_this<Server> {
 public:
  using StopHook = std::function<void(std::uint16_t port, const Server*)>;

  Server(tcp::acceptor acceptor, std::string page, EventBus* events, StopHook on_stop)
      : acceptor_(std::move(acceptor)),
        timer_(acceptor_.get_executor()),
        port_(acceptor_.local_endpoint().port()),
        page_(std::move(page)),
        events_(events),
        on_stop_(std::move(on_stop)) {}

  [[nodiscard]] std::uint16_t port() const { return port_; }

  void run(std::chrono::milliseconds lifetime) {
    timer_.expires_after(lifetime);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->stop();
    });
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    timer_.cancel();
    for (auto& weak : connections_)
      if (auto c = weak.lock()) c->socket().close(ec);
    connections_.clear();
    on_stop_(port_, this);
  }

 private:
  static Task<void> accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      tcp::socket socket(self->acceptor_.get_executor());
      boost::system::error_code ec;
      co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;  // a connection that failed before it was accepted
      }
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      std::erase_if(self->connections_, [](const auto& w) { return w.expired(); });
      self->connections_.push_back(stream);
      asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(stream)), asio::detached);
    }
  }

  static Task<void> serve(std::shared_ptr<Server> self, std::shared_ptr<beast::tcp_stream> stream) {
    boost::system::error_code ec;
    const auto peer = stream->socket().remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) {
      stream->socket().close(ec);
      co_return;
    }
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream->expires_after(kReadTimeout);
    co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopped_) co_return;

    std::optional<std::string> invalid;
    std::string url;
    if (ec) {
      // A connection closed or left idle before sending anything is no request.
      if (!parser.got_some() && (ec == http::error::end_of_stream || ec == beast::error::timeout)) {
        stream->socket().close(ec);
        co_return;
      }
      invalid = ec.message();
    } else {
      const auto raw_target = parser.get().target();
      const std::string_view target(raw_target.data(), raw_target.size());
      url = fmt::format("http://127.0.0.1:{}{}", self->port_, target);
      if (!target.starts_with('/')) invalid = fmt::format("the request target is not a path: {}", target);
      else if (!support::utf8::is_valid(target)) invalid = std::string("the request target is not valid UTF-8");
      else if (!parse_url(url)) invalid = fmt::format("not a valid URL: {}", url);
    }

    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    if (invalid) {
      self->events_->emit("oauth://invalid-url", json_string(*invalid));
      response.result(http::status::bad_request);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "Bad Request";
    } else {
      self->events_->emit("oauth://url", json_string(url));
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = self->page_;
    }
    response.prepare_payload();
    stream->expires_after(kReadTimeout);
    co_await http::async_write(*stream, response, asio::redirect_error(asio::use_awaitable, ec));
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().close(ec);
  }

  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  std::uint16_t port_;
  std::string page_;
  EventBus* events_;
  StopHook on_stop_;
  bool stopped_ = false;
  std::list<std::weak_ptr<beast::tcp_stream>> connections_;
};

class OAuthPlugin final : public Plugin {
 public:
  explicit OAuthPlugin(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

  ~OAuthPlugin() override {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      asio::post(io_, [this] {
        std::vector<std::shared_ptr<Server>> all;
        {
          std::lock_guard inner(mutex_);
          for (auto& [port, server] : servers_) all.push_back(server);
        }
        for (auto& s : all) s->stop();
        io_.stop();
      });
      work_.reset();
    }
    thread_.join();
  }

  [[nodiscard]] std::string_view name() const override { return "oauth"; }

  bool invoke(const AppHandle& app, std::string_view cmd, Invocation& inv, const acl::Grant&) override {
    if (cmd == "start") {
      auto args = detail::take_all("start", std::tuple{arg<std::optional<OAuthConfig>>("config")}, app, inv);
      if (!args) {
        inv.reply.reject_text(args.error());
        return true;
      }
      auto port = start(app, std::get<0>(*args).value_or(OAuthConfig{}));
      if (port) inv.reply.resolve(std::to_string(*port));
      else inv.reply.reject_text(port.error().display());
      return true;
    }
    if (cmd == "cancel") {
      auto args = detail::take_all("cancel", std::tuple{arg<std::uint16_t>("port")}, app, inv);
      if (!args) {
        inv.reply.reject_text(args.error());
        return true;
      }
      cancel(std::get<0>(*args), std::move(inv.reply));
      return true;
    }
    return false;
  }

 private:
  std::expected<std::uint16_t, PluginError> start(const AppHandle& app, const OAuthConfig& config) {
    std::vector<std::uint16_t> ports = config.ports.value_or(std::vector<std::uint16_t>{});
    if (ports.empty()) ports.push_back(0);
    const auto loopback = asio::ip::address_v4::loopback();

    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      work_.emplace(io_.get_executor());
      thread_ = std::thread([this] { io_.run(); });
    }
    boost::system::error_code ec;
    for (const std::uint16_t port : ports) {
      tcp::acceptor acceptor(io_);
      if (acceptor.open(tcp::v4(), ec)) continue;
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (acceptor.bind(tcp::endpoint(loopback, port), ec) ||
          acceptor.listen(asio::socket_base::max_listen_connections, ec))
        continue;
      auto server = std::make_shared<Server>(std::move(acceptor), config.response.value_or(std::string(kDefaultPage)),
                                             &app.events(), [this](std::uint16_t p, const Server* s) { forget(p, s); });
      servers_[server->port()] = server;
      asio::post(io_, [server, lifetime = lifetime_] { server->run(lifetime); });
      return server->port();
    }
    return std::unexpected(
        PluginError{PluginError::Kind::OAuthServer, fmt::format("{}", fmt::join(ports, ", ")), ec.message()});
  }

  // Answered once the server has stopped: the port is closed by then.
  void cancel(std::uint16_t port, Reply reply) {
    std::shared_ptr<Server> server;
    {
      std::lock_guard lock(mutex_);
      auto it = servers_.find(port);
      if (it == servers_.end()) {
        reply.reject_text(PluginError{PluginError::Kind::NoOAuthServer, std::to_string(port)}.display());
        return;
      }
      server = std::move(it->second);
      servers_.erase(it);
    }
    asio::post(io_, [server, reply = std::move(reply)]() mutable {
      server->stop();
      reply.resolve("null");
    });
  }

  // Called on the I/O thread by a server that stopped (its time ran out, or
  // it was cancelled and is gone from the table already).
  void forget(std::uint16_t port, const Server* server) {
    std::lock_guard lock(mutex_);
    if (auto it = servers_.find(port); it != servers_.end() && it->second.get() == server) servers_.erase(it);
  }

  std::chrono::milliseconds lifetime_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::uint16_t, std::shared_ptr<Server>> servers_;
};

}  // namespace

std::shared_ptr<Plugin> make_oauth_plugin(std::chrono::milliseconds lifetime) {
  return std::make_shared<OAuthPlugin>(lifetime);
}

}  // namespace kestrin
