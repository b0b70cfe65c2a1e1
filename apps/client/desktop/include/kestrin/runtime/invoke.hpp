#pragma once
// One call of a named command by a page: what the web view hands to the shell
// and the channel on which the single answer goes back.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace kestrin {

// The answer to a call: `json` is the resolved value, or the rejection value
// (for this program always a JSON string), as JSON text.
struct InvokeResponse {
  bool ok = false;
  std::string json;
  friend bool operator==(const InvokeResponse&, const InvokeResponse&) = default;
};

// Sends exactly one answer; later answers are dropped.
class Reply {
 public:
  using Sender = std::move_only_function<void(InvokeResponse)>;

  Reply() = default;
  explicit Reply(Sender sender) : sender_(std::move(sender)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;

  void resolve(std::string json) { send({true, std::move(json)}); }
  void reject(std::string json) { send({false, std::move(json)}); }
  // Rejects with `text` written as a JSON string.
  void reject_text(std::string_view text);
  [[nodiscard]] bool answered() const { return !sender_; }

 private:
  void send(InvokeResponse response) {
    if (!sender_) return;
    auto sender = std::exchange(sender_, nullptr);
    sender(std::move(response));
  }
  Sender sender_;
};

// Where the calling page came from: the program's own embedded content, or a
// remote address.
struct CallOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // the remote page's address

  static CallOrigin local() { return {}; }
  static CallOrigin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
  [[nodiscard]] bool is_local() const { return kind == Kind::Local; }
};

// The calling window and web view, as a command body may ask for them.
struct Caller {
  std::string window;
  std::string webview;
};

struct Invocation {
  std::string command;
  // The arguments object, or a payload of raw bytes.
  std::variant<support::json::Value, std::vector<std::uint8_t>> args = support::json::Value(support::json::Object{});
  Reply reply;
  Caller caller;
  CallOrigin origin;
};

// `text` as a JSON string value.
std::string json_string(std::string_view text);

}  // namespace kestrin
