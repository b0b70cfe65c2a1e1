#pragma once
// Helpers shared by the shell tests: calling commands through the shell's
// real entry and running an application's event loop on a thread.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/assets.hpp"
#include "kestrin/runtime/config.hpp"
#include "support/json.hpp"

namespace kestrin {
// Readable answers in test failures.
inline void PrintTo(const InvokeResponse& r, std::ostream* os) {
  *os << (r.ok ? "resolved " : "rejected ") << r.json;
}
}  // namespace kestrin

namespace kestrin::testing {

inline BuildSettings test_settings() {
  return BuildSettings{"https://api.kestrin.example", "https://updates.kestrin.example/latest.json", ""};
}

inline AppContext test_context() {
  static const AssetTable empty{};
  auto ctx = app_context(empty, test_settings());
  EXPECT_TRUE(ctx.has_value());
  return std::move(*ctx);
}

inline support::json::Value args(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : support::json::Value();
}

// Calls `command` through AppHandle::invoke, the entry every page call takes.
inline std::future<InvokeResponse> call(const AppHandle& app, std::string command, support::json::Value arguments,
                                        std::string window = "main", CallOrigin origin = CallOrigin::local()) {
  auto promise = std::make_shared<std::promise<InvokeResponse>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.command = std::move(command);
  inv.args = std::move(arguments);
  inv.reply = Reply([promise](InvokeResponse r) { promise->set_value(std::move(r)); });
  inv.caller = Caller{window, window};
  inv.origin = std::move(origin);
  app.invoke(std::move(inv));
  return future;
}

// Waits for an answer; a command that never answers fails the test instead
// of hanging it.
inline InvokeResponse await(std::future<InvokeResponse> f) {
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return f.get();
}

inline InvokeResponse rejected(std::string_view text) {
  return InvokeResponse{false, json_string(text)};
}
inline InvokeResponse resolved(std::string json) {
  return InvokeResponse{true, std::move(json)};
}

// Runs the application's event loop on its own thread from construction
// until `stop`, once its "ready" event has been handed out.
class RunningApp {
 public:
  explicit RunningApp(App app, RunEventHandler on_event = nullptr) : app_(std::move(app)), handle_(app_.handle()) {
    thread_ = std::thread([this, on_event = std::move(on_event)] {
      result_ = app_.run([this, on_event](const AppHandle& h, const RunEvent& e) {
        if (on_event) on_event(h, e);
        if (e.kind == RunEvent::Kind::Ready) {
          std::lock_guard lock(mutex_);
          ready_ = true;
          cv_.notify_all();
        }
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_ || ended_; });
  }
  ~RunningApp() { stop(); }

  const AppHandle& handle() const { return handle_; }

  std::expected<int, std::string> stop(int code = 0) {
    if (thread_.joinable()) {
      handle_.request_exit(code);
      thread_.join();
    }
    return result_.value_or(std::unexpected(std::string("not run")));
  }

 private:
  App app_;
  AppHandle handle_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool ended_ = false;
  std::optional<std::expected<int, std::string>> result_;
};

}  // namespace kestrin::testing
