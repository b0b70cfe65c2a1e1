// The fixture of the stream and service-API commands end to end: the shell's
// dispatcher with the stream, service-API and attachment commands, a data
// folder of its own and the cloud stand-in started as a child process on a
// loopback port.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cloud_standin.hpp"
#include "dialog_fake.hpp"
#include "kestrin/aws/commands.hpp"
#include "kestrin/plugins/dialog.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/stream/attachments.hpp"
#include "kestrin/stream/commands.hpp"
#include "kestrin/stream/upload.hpp"
#include "store/db/node_repo.hpp"
#include "store/db/provider_cache_repo.hpp"
#include "store/db/sidecar_repo.hpp"
#include "support/crypto.hpp"
#include "support/time.hpp"
#include "test_support.hpp"

namespace kestrin::stream_e2e {

namespace json = support::json;
using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;
using testing::StandinSuite;

// Scenarios: {"chunks": [...], ...} per request.
inline json::Value scenarios(std::initializer_list<json::Value> list) {
  return json::Value(json::Object{{"streamScenarios", json::Value(json::Array(list))}});
}
inline json::Value chunks(std::vector<std::string> parts, json::Object extra = {}) {
  json::Array a;
  for (auto& p : parts) a.emplace_back(std::move(p));
  extra.emplace("chunks", json::Value(std::move(a)));
  return json::Value(std::move(extra));
}

inline std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

class StreamE2E : public StandinSuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(standin().url().empty()) << "the stand-in did not start";
    char tmpl[] = "/tmp/kestrin-stream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    auto pool = store::DatabasePool::build(std::filesystem::path(dir_) / "conversations.db");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    standin().reset();
    start(standin().url());
  }
  void TearDown() override {
    app_.reset();
    pool_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void start(const std::string& api_base, StreamTimeouts timeouts = {}) {
    app_.reset();
    auto registry = std::make_shared<CommandRegistry>();
    timeouts.idle = idle_;
    register_stream_commands(*registry, timeouts);
    register_aws_commands(*registry, api_base);
    register_attachment_commands(*registry);
    Builder builder;
    builder.manage(std::make_shared<StreamState>())
        .manage(pool_)
        .manage(std::make_shared<AwsState>())
        .manage(std::make_shared<DialogService>(dialogs_))
        .runtime_threads(4)
        .invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    app_->handle().events().listen(std::string(kQuorvelStreamEvent), [this](const Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.payload);
    });
  }

  AppHandle app() const { return app_->handle(); }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::future<InvokeResponse> stream(
      std::string request = R"({"prompt":"Hi","sessionId":"c1","context":{"snapshot":null}})",
      std::string extra = R"("authToken":"tok")") {
    std::string text = fmt::format(R"({{"request":{},"quorvelUrl":"{}/"{}}})", request, standin().url(),
                                   extra.empty() ? "" : "," + extra);
    return call(app(), "stream_prompt", args(text));
  }

  // Waits (bounded) until `n` events have arrived.
  bool wait_events(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::chrono::milliseconds idle_{120'000};
  std::shared_ptr<testing::ScriptedDialogs> dialogs_ = std::make_shared<testing::ScriptedDialogs>();
  std::string dir_;
  std::shared_ptr<store::DatabasePool> pool_;

  // A draft attachment row and its file in the attachments folder.
  support::Uuid add_attachment(const std::string& original, const std::string& content) {
    const auto id = support::Uuid::v4();
    auto data_dir = app().app_data_dir();
    EXPECT_TRUE(data_dir.has_value());
    const auto folder = *data_dir / "attachments";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (id.to_string() + ".txt"), std::ios::binary) << content;
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    store::Attachment a{id,
                        store::AttachmentOwnerType::Turn,
                        support::Uuid(),
                        id.to_string() + ".txt|" + original,
                        store::FileMetadata{content.size(), "text/plain"},
                        support::system_clock().now()};
    auto inserted = store::insert_attachment(conn->db(), a);
    EXPECT_TRUE(inserted.has_value()) << inserted.error().display();
    return id;
  }
  std::optional<std::string> cached_ref(const support::Uuid& id, const std::string& provider) {
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    auto r = store::get_upload_cache_entry(conn->db(), id, provider);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  // The JSON body of the logged request `index`, in the order it was sent.
  std::string sent_body(std::size_t index) {
    const auto raw = standin().raw_requests();
    const auto& entry = std::get<json::Buffered::Elements>(raw.storage()).at(index);
    for (const auto& [key, value] : std::get<json::Buffered::Members>(entry.storage()))
      if (key == "body") return json::to_string(value);
    return {};
  }

 private:
  std::optional<App> app_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

inline const std::string kNoResponse =
    R"({"type":"error","message":"No response received from the server. Please try again.","context":"stream","recoverable":false})";

}  // namespace kestrin::stream_e2e
