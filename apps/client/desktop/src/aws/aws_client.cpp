#include "kestrin/aws/aws_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "kestrin/stream/http.hpp"
#include "kestrin/stream/line_reader.hpp"
#include "support/utf8.hpp"

namespace kestrin {

// One connection cache shared by every request of the client.
struct AwsClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}
void unlock_cb(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[data].unlock();
}

struct ReplyState {
  std::string body;
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::steady_clock::time_point> headers_at;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<ReplyState*>(user)->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<ReplyState*>(user);
  const std::string_view line(data, size * count);
  if ((line == "\r\n" || line == "\n") && !s->headers_at) s->headers_at = std::chrono::steady_clock::now();
  return size * count;
}

}  // namespace

AwsClient::AwsClient(std::string base) : base_(std::move(base)), shared_(std::make_unique<Shared>()) {}
AwsClient::~AwsClient() = default;

std::expected<std::shared_ptr<AwsClient>, std::string> AwsClient::create(std::string base) {
  ensure_curl_initialised();
  if (auto ok = check_service_base(base); !ok) return std::unexpected(ok.error().display());
  std::shared_ptr<AwsClient> client(new AwsClient(std::move(base)));
  client->shared_->share = curl_share_init();
  if (client->shared_->share == nullptr) return std::unexpected(std::string("out of memory"));
  curl_share_setopt(client->shared_->share, CURLSHOPT_LOCKFUNC, &lock_cb);
  curl_share_setopt(client->shared_->share, CURLSHOPT_UNLOCKFUNC, &unlock_cb);
  curl_share_setopt(client->shared_->share, CURLSHOPT_USERDATA, client->shared_->locks);
  curl_share_setopt(client->shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(client->shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return client;
}

std::expected<HttpReply, std::string> AwsClient::get(std::string_view path) const {
  auto request = HttpRequest::create(base_ + std::string(path));
  if (!request) return std::unexpected(request.error().display());
  ReplyState state;
  request->share(shared_->share, 5)
      .connect_timeout(std::chrono::milliseconds(10'000))
      .total_timeout(std::chrono::milliseconds(30'000))
      .keep_alive(std::chrono::seconds(60))
      .on_body(&on_body, &state)
      .on_header(&on_header, &state);
  state.started = std::chrono::steady_clock::now();
  auto status = request->perform();
  if (!status) return std::unexpected(status.error().display());
  HttpReply reply;
  reply.status = *status;
  reply.body = support::utf8::lossy(state.body);
  const auto until = state.headers_at.value_or(std::chrono::steady_clock::now());
  reply.header_latency = std::chrono::duration_cast<std::chrono::milliseconds>(until - state.started);
  return reply;
}

}  // namespace kestrin
