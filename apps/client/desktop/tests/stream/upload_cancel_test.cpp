// The program's own attachment upload against an upload endpoint that takes
// the file and then never answers: a cancel or the application closing must
// end `stream_prompt` without waiting for the service.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "cloud_standin.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/stream/commands.hpp"
#include "kestrin/stream/upload.hpp"
#include "store/db/sidecar_repo.hpp"
#include "support/time.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace json = support::json;
using testing::args;
using testing::call;
using testing::resolved;
using testing::StandinSuite;

// Long enough for a missed stop to show as a failure rather than as a slow
// test, and well short of the stall.
constexpr auto kBound = std::chrono::seconds(10);
constexpr int kStallMs = 60'000;

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class StalledUpload : public StandinSuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(standin().url().empty()) << "the stand-in did not start";
    char tmpl[] = "/tmp/kestrin-upload-cancel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    standin().reset();
    // The upload endpoint reads the whole body, then keeps the reply back.
    standin().control("/script",
                      fmt::format(R"({{"faults":[{{"method":"POST","path":"/upload","delayMs":{}}}]}})", kStallMs));

    auto pool = store::DatabasePool::build(std::filesystem::path(dir_) / "conversations.db");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    auto registry = std::make_shared<CommandRegistry>();
    register_stream_commands(*registry);
    Builder builder;
    builder.manage(std::make_shared<StreamState>())
        .manage(pool_)
        .runtime_threads(2)
        .invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    app_->handle().events().listen(std::string(kQuorvelStreamEvent), [this](const Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.payload);
    });
  }
  void TearDown() override {
    app_.reset();
    pool_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // A draft attachment with no cached reference: the program uploads it itself.
  support::Uuid add_attachment() {
    const auto id = support::Uuid::v4();
    auto data_dir = app_->handle().app_data_dir();
    EXPECT_TRUE(data_dir.has_value());
    const auto folder = *data_dir / "attachments";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (id.to_string() + ".txt"), std::ios::binary) << "some notes";
    auto conn = pool_->get_connection();
    EXPECT_TRUE(conn.has_value());
    store::Attachment a{id,
                        store::AttachmentOwnerType::Turn,
                        support::Uuid(),
                        id.to_string() + ".txt|notes.txt",
                        store::FileMetadata{10, "text/plain"},
                        support::system_clock().now()};
    auto inserted = store::insert_attachment(conn->db(), a);
    EXPECT_TRUE(inserted.has_value()) << inserted.error().display();
    return id;
  }

  std::size_t logged(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& entry : standin().requests())
      if (const auto* p = entry.find("path"); p != nullptr && p->is_string() && *p->if_string() == path) ++n;
    return n;
  }

  // Starts a stream whose attachment upload stalls, and waits until the
  // stand-in holds the upload.
  std::future<InvokeResponse> start_stalled_stream() {
    const auto id = add_attachment();
    auto stream = call(app_->handle(), "stream_prompt",
                       args(fmt::format(R"({{"request":{{"prompt":"Hi","context":{{"snapshot":null}}}},)"
                                        R"("quorvelUrl":"{}","authToken":"tok","attachmentIds":["{}"]}})",
                                        standin().url(), id.to_string())));
    EXPECT_TRUE(eventually([&] { return logged("/upload") == 1; })) << "the upload never reached the stand-in";
    EXPECT_EQ(stream.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the stream ended although the upload was not answered";
    return stream;
  }

  std::string dir_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::optional<App> app_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(StalledUpload, CancelEndsTheStreamQuietly) {
  auto stream = start_stalled_stream();
  auto cancel = call(app_->handle(), "cancel_stream", args("{}"));
  ASSERT_EQ(cancel.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(cancel.get(), resolved("null"));

  ASSERT_EQ(stream.wait_for(kBound), std::future_status::ready) << "the cancel did not end the stalled upload";
  EXPECT_EQ(stream.get(), resolved("null"));
  // A cancel is not a failure: no error event, and no request to the stream.
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(logged("/stream"), 0u);
}

TEST_F(StalledUpload, ClosingTheApplicationEndsTheUpload) {
  auto stream = start_stalled_stream();
  auto closing = std::async(std::launch::async, [this] { app_.reset(); });
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready) << "closing waited for the stalled upload";
  EXPECT_EQ(logged("/stream"), 0u);
}

// The upload function alone, with its stop predicate.
TEST_F(StalledUpload, UploadStopsWhenAskedBeforeOrDuringTheTransfer) {
  struct Case {
    const char* name;
    bool stop_at_once;
    std::size_t uploads_logged;
  };
  const Case cases[] = {
      {"stopped before the start: nothing is sent", true, 0},
      {"stopped while the endpoint holds the reply", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin().control("/reset", "{}");
    standin().control("/script",
                      fmt::format(R"({{"faults":[{{"method":"POST","path":"/upload","delayMs":{}}}]}})", kStallMs));
    std::atomic<bool> stop{c.stop_at_once};
    auto upload = std::async(std::launch::async, [&] {
      return upload_attachment_file("x", standin().url(), "a.txt", "text/plain", "gemini", std::string("tok"),
                                    [&] { return stop.load(); });
    });
    if (!c.stop_at_once) {
      ASSERT_TRUE(eventually([&] { return logged("/upload") == 1; })) << "the upload never reached the stand-in";
      EXPECT_EQ(upload.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      stop = true;
    }
    ASSERT_EQ(upload.wait_for(kBound), std::future_status::ready) << "the upload ignored its stop";
    const auto result = upload.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Failed to run curl: cancelled");
    EXPECT_EQ(logged("/upload"), c.uploads_logged);
  }
}

}  // namespace
}  // namespace kestrin
