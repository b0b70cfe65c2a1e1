// The ingestion processor over a real store and a scripted retrieval
// service: batches of the oldest due rows, confirmed rows settled, the retry
// schedule up to the dead letter, a row the service does not answer getting
// its retry and ending the batch without charging the rows behind it, and
// the thresholds that decide whether to start the service at all.

#include "kestrin/ingestion_processor/processor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "kestrin/conduro/output_listener.hpp"
#include "kestrin/ingestion_processor/commands.hpp"
#include "kestrin/tessel_sidecar/manager.hpp"
#include "store/db/access.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "tessel_sidecar/scripted_service.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_reply;
using testing::ScriptedService;
using testing::SeenRequest;
using testing::TempDir;

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.path() / "tessel.sock";
    setenv("TESSEL_SOCKET", socket_.c_str(), 1);
    auto pool = store::DatabasePool::build(dir_.path() / "conversations.db");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    SidecarSettings settings;
    settings.resource_dir = dir_.path() / "nothing-installed";
    settings.app_data_dir = dir_.path() / "data";
    settings.request_timeout = 2s;
    state_ = std::make_shared<TesselSidecarState>(settings);
    auto registry = std::make_shared<CommandRegistry>();
    register_ingestion_commands(*registry);
    register_memory_commands(*registry);
    Builder builder;
    builder.manage(pool_).manage(state_).runtime_threads(4).invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
    sink_ = std::make_shared<support::log::MemorySink>();
    scoped_.emplace(support::log::Stream::out, sink_);
  }
  void TearDown() override {
    app_.reset();
    scoped_.reset();
    unsetenv("TESSEL_SOCKET");
  }

  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(app_->handle().runtime()->blocking_executor(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  void mark_running(bool up) {
    run([](std::shared_ptr<TesselSidecarState> s, bool v) -> Task<int> {
      auto r = co_await s->is_running->lock();
      *r = v;
      co_return 0;
    }(state_, up));
  }

  void capture(int i, std::string content = "") {
    CapturePayload c;
    c.source = "Chrome";
    c.url = "https://site.example/" + std::to_string(i);
    c.content = content.empty() ? "captured text number " + std::to_string(i) : content;
    c.title = "Page " + std::to_string(i);
    queue_capture(*pool_, c);
  }

  std::int64_t count(std::string_view sql) {
    auto conn = pool_->get_connection();
    auto stmt = store::db::prepare(conn->db(), sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  }

  std::string text(std::string_view sql) {
    auto conn = pool_->get_connection();
    auto stmt = store::db::prepare(conn->db(), sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt->step().value_or(false)) return "<none>";
    return stmt->column_text(0).value_or("<null>");
  }

  void make_all_due() {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(store::db::execute(conn->db(),
                                   "UPDATE pending_content SET next_retry_at = '2000-01-01T00:00:00+00:00' "
                                   "WHERE next_retry_at IS NOT NULL",
                                   {}));
  }

  std::string log_text() const {
    std::string all;
    for (const auto& l : sink_->lines()) all += l + "\n";
    return all;
  }

  TempDir dir_;
  fs::path socket_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::shared_ptr<TesselSidecarState> state_;
  std::optional<App> app_;
  std::shared_ptr<support::log::MemorySink> sink_;
  std::optional<support::log::ScopedSink> scoped_;
};

TEST_F(ProcessorTest, ConfirmedRowsLeaveTheQueueAndTheirSourcesKeepTheDocument) {
  for (int i = 0; i < 12; ++i) {
    capture(i);
    std::this_thread::sleep_for(2ms);  // distinct creation times, oldest first
  }
  std::atomic<int> n{0};
  ScriptedService service(socket_, [&](const SeenRequest&) {
    const int i = n++;
    if (i % 2 == 0)
      return http_reply(200,
                        R"({"status":"created","tessel_doc_id":"doc-)" + std::to_string(i) + R"(","chunk_count":2})");
    return http_reply(200, R"({"status":"skipped","tessel_doc_id":"doc-)" + std::to_string(i) +
                               R"(","message":"Content unchanged"})");
  });
  mark_running(true);
  auto stats = run(process_pending_batch(pool_, state_, IngestionConfig{}));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->processed, 10u);
  EXPECT_EQ(stats->succeeded, 5u);
  EXPECT_EQ(stats->skipped, 5u);
  EXPECT_EQ(stats->failed, 0u);
  // The ten oldest went; the two newest wait.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content WHERE source_url IN ('https://site.example/10', "
                  "'https://site.example/11')"),
            2);
  EXPECT_EQ(text("SELECT tessel_doc_id FROM content_sources WHERE source_path = 'https://site.example/1'"), "doc-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_sources WHERE ingestion_status = 'ingested'"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingestion_queue WHERE status = 'completed'"), 10);
  // What was sent: the row's own fields, the source as the router named it.
  const auto first = service.requests().at(0);
  EXPECT_EQ(
      first.body,
      R"({"source":"Chrome","url":"https://site.example/0","content":"captured text number 0","title":"Page 0"})");
  const std::string log = log_text();
  EXPECT_NE(log.find("[ingestion] 📤 DEQUEUE: Processing batch of 10 pending items"), std::string::npos);
  EXPECT_NE(log.find("[ingestion] ♻️  SKIPPED (duplicate in Tessel): https://site.example/1 | reconciled "
                     "tessel_doc_id: doc-1"),
            std::string::npos);
  EXPECT_NE(
      log.find("[ingestion] 📊 BATCH COMPLETE: 10 processed | ✅ 5 succeeded | ♻️  5 skipped | ❌ 0 failed"),
      std::string::npos);

  // The memories are the ingested sources.
  auto list = testing::await(testing::call(app_->handle(), "list_memories", testing::args("{}")));
  ASSERT_TRUE(list.ok) << list.json;
  EXPECT_NE(list.json.find(R"("totalCount":10)"), std::string::npos);
  EXPECT_NE(list.json.find(R"("appName":null,"bundleId":null)"), std::string::npos);
}

TEST_F(ProcessorTest, FailuresAreRetriedOnTheirScheduleThenGivenUp) {
  capture(1);
  ScriptedService service(
      socket_, [](const SeenRequest&) { return http_reply(200, R"({"status":"error","message":"engine busy"})"); });
  mark_running(true);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto stats = run(process_pending_batch(pool_, state_, IngestionConfig{}));
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->failed, 1u) << attempt;
    if (attempt < 5) {
      EXPECT_EQ(count("SELECT retry_count FROM pending_content"), attempt);
      EXPECT_EQ(text("SELECT last_error FROM pending_content"), "engine busy");
      // Not due again before its time.
      auto none = run(process_pending_batch(pool_, state_, IngestionConfig{}));
      ASSERT_TRUE(none);
      EXPECT_EQ(none->processed, 0u);
      make_all_due();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content"), 0);
  EXPECT_EQ(text("SELECT ingestion_status FROM content_sources"), "failed");
  EXPECT_EQ(text("SELECT status FROM ingestion_queue"), "failed");
  const std::string log = log_text();
  EXPECT_NE(log.find("[ingestion] ⏳ RETRY SCHEDULED: https://site.example/1 | error: engine busy | attempt 1/5 | next "
                     "retry in 30s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("attempt 4/5 | next retry in 240s"), std::string::npos);
  EXPECT_NE(
      log.find(
          "[ingestion] 💀 DEAD-LETTER: https://site.example/1 | error: engine busy (exhausted 5/5 retries, removed)"),
      std::string::npos);
}

TEST_F(ProcessorTest, ARowTheServiceDoesNotAnswerEndsTheBatchAndTheRowsBehindKeepTheirRetries) {
  // Nothing listens: the first row gets its retry, the one behind it is
  // not charged for the service being away.
  capture(1);
  std::this_thread::sleep_for(2ms);
  capture(2);
  mark_running(true);
  auto stats = run(process_pending_batch(pool_, state_, IngestionConfig{}));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->processed, 1u);
  EXPECT_EQ(stats->failed, 1u);
  EXPECT_EQ(text("SELECT source_url || ' ' || retry_count || ' ' || (next_retry_at IS NOT NULL) FROM pending_content "
                 "ORDER BY source_url"),
            "https://site.example/1 1 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content WHERE retry_count = 0 AND next_retry_at IS NULL"), 1);
  EXPECT_EQ(text("SELECT last_error FROM pending_content WHERE retry_count = 1"), "Sidecar error: Sidecar unavailable");
  const std::string log = log_text();
  EXPECT_NE(log.find("[ingestion] ⏸️  BATCH STOPPED: the sidecar did not answer; 1 rows wait for the next batch"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("[ingestion] 📊 BATCH COMPLETE: 1 processed | ✅ 0 succeeded | ♻️  0 skipped | ❌ 1 failed"),
      std::string::npos);
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(store::db::execute(conn->db(), "DELETE FROM pending_content", {}));
  }

  // A row the service dies on, five times over: it alone is dead-lettered;
  // the rows behind it are stored once the service answers again, never
  // having lost a retry.
  for (int i = 3; i <= 5; ++i) {
    capture(i);
    std::this_thread::sleep_for(2ms);  // distinct creation times, oldest first
  }
  std::optional<ScriptedService> service;
  auto answering = [] {
    return [](const SeenRequest& r) {
      if (r.body.find("site.example/3") != std::string::npos) return std::string();  // closes: the service died
      return http_reply(200, R"({"status":"created","tessel_doc_id":"doc","chunk_count":1})");
    };
  };
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    service.reset();
    service.emplace(socket_, answering());
    auto batch = run(process_pending_batch(pool_, state_, IngestionConfig{}));
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->processed, 1u);
    EXPECT_EQ(batch->failed, 1u);
    ASSERT_EQ(service->requests().size(), 1u);
    EXPECT_NE(service->requests()[0].body.find("site.example/3"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content WHERE source_url != 'https://site.example/3' AND "
                    "retry_count = 0 AND next_retry_at IS NULL"),
              2);
    make_all_due();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content WHERE source_url = 'https://site.example/3'"), 0);
  auto rest = run(process_pending_batch(pool_, state_, IngestionConfig{}));
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(rest->succeeded, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_sources WHERE ingestion_status = 'ingested'"), 2);
  EXPECT_EQ(text("SELECT ingestion_status FROM content_sources WHERE source_path = 'https://site.example/3'"),
            "failed");

  // A row the service answers with an error does not end the batch.
  capture(6);
  std::this_thread::sleep_for(2ms);
  capture(7);
  service.reset();
  service.emplace(socket_, [](const SeenRequest& r) {
    if (r.body.find("site.example/6") != std::string::npos)
      return http_reply(200, R"({"status":"error","message":"bad"})");
    return http_reply(200, R"({"status":"created","tessel_doc_id":"doc7","chunk_count":1})");
  });
  auto mixed = run(process_pending_batch(pool_, state_, IngestionConfig{}));
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->failed, 1u);
  EXPECT_EQ(mixed->succeeded, 1u);
  EXPECT_EQ(text("SELECT source_url || ' ' || retry_count FROM pending_content"), "https://site.example/6 1");

  // An error status from a service that answers is the row's failure too.
  make_all_due();
  service.reset();
  service.emplace(socket_,
                  [](const SeenRequest&) { return http_reply(500, R"({"error":"Database operation failed: full"})"); });
  auto failed = run(process_pending_batch(pool_, state_, IngestionConfig{}));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->failed, 1u);
  EXPECT_EQ(text("SELECT last_error FROM pending_content"),
            "Sidecar error: HTTP error: 500 - Database operation failed: full");
  EXPECT_EQ(count("SELECT retry_count FROM pending_content"), 2);
}

// Wiping clears the service's episodic index first and then the memories in
// the store (ingested sources other than rules); a refused clear leaves the
// store as it was.
TEST_F(ProcessorTest, WipingClearsTheServiceThenTheStoresMemories) {
  for (int i = 0; i < 4; ++i) capture(i);
  {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(store::db::execute(conn->db(),
                                   "UPDATE content_sources SET ingestion_status = 'ingested' "
                                   "WHERE source_path IN ('https://site.example/0', "
                                   "'https://site.example/1', 'https://site.example/2')",
                                   {}));
    ASSERT_TRUE(store::db::execute(conn->db(),
                                   "UPDATE content_sources SET source_type = 'directive' "
                                   "WHERE source_path = 'https://site.example/2'",
                                   {}));
    // Indexed captures have left the queue.
    ASSERT_TRUE(store::db::execute(conn->db(),
                                   "DELETE FROM pending_content WHERE source_url != "
                                   "'https://site.example/3'",
                                   {}));
  }
  mark_running(true);
  struct Case {
    std::string reply;
    bool ok;
    std::string answer;
    std::int64_t sources_left;
  };
  const Case cases[] = {
      {http_reply(500, R"({"error":"index locked"})"), false,
       R"("Failed to clear episodic index: HTTP error: 500 - index locked")", 4},
      {http_reply(200, R"({"success":true,"vectors_removed":7})"), true, R"({"success":true,"memoriesDeleted":2})", 2},
  };
  for (const auto& c : cases) {
    ScriptedService service(socket_, [&](const SeenRequest&) { return c.reply; });
    ASSERT_TRUE(service.ok());
    auto wiped = testing::await(testing::call(app_->handle(), "wipe_memories", testing::args("{}")));
    EXPECT_EQ(wiped.ok, c.ok) << wiped.json;
    EXPECT_EQ(wiped.json, c.answer);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].method, "POST");
    EXPECT_EQ(service.requests()[0].path, "/clear/episodic");
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_sources"), c.sources_left) << c.answer;
  }
  // What is left: the rule and the capture still waiting in the queue.
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_sources WHERE source_path IN ('https://site.example/2', "
                  "'https://site.example/3')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content"), 1);
}

TEST_F(ProcessorTest, SmallQueuesWaitAndThresholdsStartTheService) {
  // Nothing runs and nothing is installed: a start fails with its text.
  for (int i = 0; i < 9; ++i) capture(i);
  auto small = run(check_pending_and_flush(app_->handle(), pool_, state_, IngestionConfig{}, false));
  ASSERT_TRUE(small) << small.error();
  EXPECT_FALSE(*small);
  EXPECT_EQ(log_text().find("⚡"), std::string::npos);

  capture(9);
  auto full = run(check_pending_and_flush(app_->handle(), pool_, state_, IngestionConfig{}, false));
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find("Tessel sidecar binary not found"), std::string::npos) << full.error();
  EXPECT_NE(log_text().find("[ingestion] ⚡ THRESHOLD EXCEEDED: count=10 (threshold=10) | size="), std::string::npos);

  // A focus starts the service even for an empty queue.
  auto cleared = testing::await(testing::call(app_->handle(), "clear_pending_content", testing::args("{}")));
  EXPECT_EQ(cleared.json, "10");
  auto focus = run(check_pending_and_flush(app_->handle(), pool_, state_, IngestionConfig{}, true));
  ASSERT_FALSE(focus);
  EXPECT_NE(log_text().find("[ingestion] Main window focused, warming up sidecar..."), std::string::npos);
  auto stats = testing::await(testing::call(app_->handle(), "get_ingestion_stats", testing::args("{}")));
  EXPECT_EQ(stats.json, R"({"count":0,"total_size":0,"oldest_entry":null})");
}

}  // namespace
}  // namespace kestrin

namespace kestrin {
namespace {

// Against the real retrieval service, started by the manager from what the
// build placed beside the program (the service, the stand-in model, the
// runtime library): a queued capture is sent and found by a query, a second
// post of the same capture is "skipped" and reconciled, and deleting the
// memory takes it out of the answers.
TEST_F(ProcessorTest, TheRealServiceIndexesTheQueueAndForgetsADeletedMemory) {
  auto state = std::make_shared<TesselSidecarState>([&] {
    SidecarSettings s;
    s.resource_dir = fs::path(KESTRIN_COMPANIONS_DIR);
    s.app_data_dir = dir_.path() / "data";
    return s;
  }());
  const fs::path socket = dir_.path() / "real.sock";
  setenv("TESSEL_SOCKET", socket.c_str(), 1);
  auto registry = std::make_shared<CommandRegistry>();
  register_ingestion_commands(*registry);
  register_memory_commands(*registry);
  Builder builder;
  builder.manage(pool_).manage(state).runtime_threads(4).invoke_handler(Dispatcher(registry));
  auto built = builder.build(testing::test_context());
  ASSERT_TRUE(built.has_value());
  App app = std::move(*built);

  CapturePayload c;
  c.source = "Firefox";
  c.url = "https://notes.example/quarterly";
  c.content = "The quarterly planning meeting moved the zeppelin launch to the harbour on Thursday afternoon.";
  c.title = "Quarterly notes";
  queue_capture(*pool_, c);
  CapturePayload other = c;
  other.url = "https://notes.example/other";
  other.content = "Gardening notes about tomatoes, basil and the watering schedule for the summer months.";
  queue_capture(*pool_, other);

  auto processed = testing::await(testing::call(app.handle(), "process_pending", testing::args("{}")));
  ASSERT_TRUE(processed.ok) << processed.json;
  EXPECT_EQ(processed.json, R"({"processed":2,"succeeded":2,"skipped":0,"failed":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_content"), 0);
  // The same capture once more (the router also posts each capture itself):
  // the service already holds it, and the row is settled as "skipped".
  queue_capture(*pool_, other);
  auto again = testing::await(testing::call(app.handle(), "process_pending", testing::args("{}")));
  EXPECT_EQ(again.json, R"({"processed":1,"succeeded":0,"skipped":1,"failed":0})");

  const TesselSidecarClient client(socket.string());
  auto found = client.query({"zeppelin launch harbour", 5});
  ASSERT_TRUE(found) << found.error().display();
  auto mentions = [](const QueryResponse& r) {
    for (const auto& hit : r.results)
      if (hit.text.find("zeppelin") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(mentions(*found));

  const std::string id = text("SELECT id FROM content_sources WHERE source_path = 'https://notes.example/quarterly'");
  auto deleted =
      testing::await(testing::call(app.handle(), "delete_memory", testing::args(R"({"memoryId":")" + id + R"("})")));
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_NE(deleted.json.find(R"("success":true)"), std::string::npos);
  auto after = client.query({"zeppelin launch harbour", 5});
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_FALSE(mentions(*after));

  // Wiping takes the rest out of the service and the store.
  auto wiped = testing::await(testing::call(app.handle(), "wipe_memories", testing::args("{}")));
  ASSERT_TRUE(wiped.ok) << wiped.json;
  EXPECT_EQ(wiped.json, R"({"success":true,"memoriesDeleted":1})");
  auto gardening = client.query({"tomatoes basil watering", 5});
  ASSERT_TRUE(gardening) << gardening.error().display();
  EXPECT_TRUE(gardening->results.empty());
  auto listed = testing::await(testing::call(app.handle(), "list_memories", testing::args("{}")));
  EXPECT_NE(listed.json.find(R"("totalCount":0)"), std::string::npos) << listed.json;

  auto task = stop_sidecar_process(state);
  auto stopped = asio::co_spawn(app.handle().runtime()->blocking_executor(), std::move(task), asio::use_future);
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace kestrin
