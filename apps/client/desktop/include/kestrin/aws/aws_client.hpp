#pragma once
// The service-API client: created on first use by the commands of
// `kestrin/aws/commands.hpp`, then shared for the whole run so that its
// pooled connections are reused.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrin {

struct HttpReply {
  long status = 0;
  std::string body;  // decoded as UTF-8, invalid bytes replaced
  std::chrono::milliseconds header_latency{0};
};

class AwsClient {
 public:
  // Connection time-out 10 s, 30 s for the whole exchange, TCP keep-alive
  // 60 s, at most 5 idle connections kept.
  static std::expected<std::shared_ptr<AwsClient>, std::string> create(std::string base);
  ~AwsClient();
  AwsClient(const AwsClient&) = delete;
  AwsClient& operator=(const AwsClient&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }
  // GET base + path; the error is the HTTP library's text.
  std::expected<HttpReply, std::string> get(std::string_view path) const;

 private:
  explicit AwsClient(std::string base);
  struct Shared;
  std::string base_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kestrin
