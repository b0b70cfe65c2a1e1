// The retrieval-service manager with real child processes: a stand-in
// service program installed in a private resource folder, started, watched,
// stopped for idleness and stopped in order.

#include "kestrin/tessel_sidecar/manager.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "kestrin/tessel_sidecar/commands.hpp"
#include "support/log.hpp"
#include "tessel_sidecar/scripted_service.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class SidecarManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ORT_DYLIB_PATH")) saved_ort_ = v;
    unsetenv("ORT_DYLIB_PATH");
    socket_ = dir_.path() / "tessel.sock";
    setenv("TESSEL_SOCKET", socket_.c_str(), 1);
    log_ = dir_.path() / "starts.log";
    setenv("FAKE_SIDECAR_LOG", log_.c_str(), 1);
    setenv("FAKE_SIDECAR_MODE", "ok", 1);
    // The installed layout: the program, the model and tokenizer, the runtime library.
    const fs::path resources = dir_.path() / "install";
    fs::create_directories(resources);
    fs::copy_file(KESTRIN_FAKE_SIDECAR, resources / "tessel-sidecar");
    ::chmod((resources / "tessel-sidecar").c_str(), 0755);
    write_file(resources / "tessel_resources" / "model.onnx", "stand-in");
    write_file(resources / "tessel_resources" / "tokenizer.json", "{}");
    write_file(resources / "lib" / "libonnxruntime.so.1", "stand-in");
    settings_.resource_dir = resources;
    settings_.app_data_dir = dir_.path() / "data";
    settings_.ready_interval = 100ms;
    settings_.stop_grace = 100ms;
    sink_ = std::make_shared<support::log::MemorySink>();
    scoped_.emplace(support::log::Stream::out, sink_);
  }
  void TearDown() override {
    if (state_ && app_) run(stop_sidecar_process(state_));
    app_.reset();
    scoped_.reset();
    unsetenv("TESSEL_SOCKET");
    unsetenv("FAKE_SIDECAR_LOG");
    unsetenv("FAKE_SIDECAR_MODE");
    if (saved_ort_) setenv("ORT_DYLIB_PATH", saved_ort_->c_str(), 1);
  }

  void start_app() {
    state_ = std::make_shared<TesselSidecarState>(settings_);
    auto registry = std::make_shared<CommandRegistry>();
    register_sidecar_commands(*registry);
    Builder builder;
    builder.manage(state_).runtime_threads(4).invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
  }

  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(app_->handle().runtime()->blocking_executor(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  std::string log_text() const {
    std::string all;
    for (const auto& l : sink_->lines()) all += l + "\n";
    return all;
  }

  TempDir dir_;
  fs::path socket_;
  fs::path log_;
  SidecarSettings settings_;
  std::shared_ptr<TesselSidecarState> state_;
  std::optional<App> app_;
  std::shared_ptr<support::log::MemorySink> sink_;
  std::optional<support::log::ScopedSink> scoped_;
  std::optional<std::string> saved_ort_;
};

TEST_F(SidecarManagerTest, TwoConcurrentStartsSpawnOneServiceThatStopsInOrder) {
  // A generous grace: the stop goes on as soon as the service has ended.
  settings_.stop_grace = 60s;
  start_app();
  std::vector<std::string> events;
  std::mutex events_mutex;
  for (const char* name : {"tessel_sidecar_started", "tessel_sidecar_queue_ready"})
    app_->handle().events().listen(name, [&, name](const Event& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::string(name) + " " + e.payload);
    });
  const auto ex = app_->handle().runtime()->blocking_executor();
  auto first = asio::co_spawn(ex, ensure_running(app_->handle(), state_), asio::use_future);
  auto second = asio::co_spawn(ex, ensure_running(app_->handle(), state_), asio::use_future);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(count_of(read_file(log_), "start "), 1u);
  EXPECT_TRUE(run(state_->running()));
  const std::string text = log_text();
  EXPECT_NE(text.find("[tessel-sidecar] Start already in progress, waiting..."), std::string::npos) << text;
  EXPECT_NE(text.find("[tessel-sidecar-out] fake sidecar starting"), std::string::npos) << text;
  // The loader notice is counted, then the next line follows it.
  EXPECT_NE(text.find("[tessel-sidecar-err] (suppressed 1 dyld 'move loaded to delayed' messages)\n"
                      "[tessel-sidecar-err] loading model"),
            std::string::npos)
      << text;
  {
    std::lock_guard lock(events_mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"tessel_sidecar_started {}", "tessel_sidecar_queue_ready {}"}));
  }

  // The status command reads the service's own status.
  auto status = testing::await(testing::call(app_->handle(), "tessel_sidecar_status", testing::args("{}")));
  EXPECT_TRUE(status.ok);
  EXPECT_NE(status.json.find(R"("running":true,"idle_seconds":0,"sidecar":{"status":"ok","uptime_seconds":3)"),
            std::string::npos)
      << status.json;

  // A service that ends on the stop request, as it should, is no failure
  // of the stop.
  EXPECT_TRUE(run(stop_sidecar_process(state_)).has_value());
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_EQ(count_of(read_file(log_), "stop "), 1u);
  EXPECT_FALSE(run(state_->running()));
  EXPECT_NE(log_text().find("[tessel-sidecar] Child process ended after the stop request"), std::string::npos);
  EXPECT_EQ(log_text().find("kill() failed"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("[tessel-sidecar] Stopped successfully"), std::string::npos);
  auto stopped = testing::await(testing::call(app_->handle(), "tessel_sidecar_status", testing::args("{}")));
  EXPECT_EQ(stopped.json, R"({"running":false,"idle_seconds":0})");
}

TEST_F(SidecarManagerTest, AFailedReadinessKillsTheChildAndFailsTheWaiterToo) {
  setenv("FAKE_SIDECAR_MODE", "never_ready", 1);
  settings_.ready_attempts = 30;
  start_app();
  const auto ex = app_->handle().runtime()->blocking_executor();
  auto first = asio::co_spawn(ex, start_sidecar(app_->handle(), state_), asio::use_future);
  auto second = asio::co_spawn(ex, ensure_running(app_->handle(), state_), asio::use_future);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  // Whichever came first made the attempt; the other waited for it.
  const bool a_started = a.error() != "Sidecar failed to start (concurrent attempt)";
  const std::string& attempt = a_started ? a.error() : b.error();
  const std::string& waiter = a_started ? b.error() : a.error();
  EXPECT_NE(attempt.find("socket exists but health check never passed"), std::string::npos) << attempt;
  EXPECT_EQ(waiter, "Sidecar failed to start (concurrent attempt)");
  const std::string starts = read_file(log_);
  ASSERT_EQ(count_of(starts, "start "), 1u);
  const pid_t pid = std::stoi(starts.substr(starts.find(' ') + 1));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the child still runs";
  EXPECT_NE(log_text().find("[tessel-sidecar] Child process killed"), std::string::npos);
  EXPECT_FALSE(run(state_->running()));
  // A later attempt starts afresh.
  setenv("FAKE_SIDECAR_MODE", "ok", 1);
  EXPECT_TRUE(run(ensure_running(app_->handle(), state_)).has_value());
  EXPECT_EQ(count_of(read_file(log_), "start "), 2u);
}

TEST_F(SidecarManagerTest, AServiceThatGivesUpAtStartFailsTheStartWithItsReason) {
  setenv("FAKE_SIDECAR_MODE", "crash", 1);
  start_app();
  auto started = run(start_sidecar(app_->handle(), state_));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Sidecar process exited during startup after "), std::string::npos) << started.error();
  EXPECT_NE(started.error().find(": Error: the index cannot be used as it is"), std::string::npos) << started.error();
  EXPECT_NE(log_text().find("[tessel-sidecar-err] Error: the index cannot be used as it is"), std::string::npos);
  EXPECT_FALSE(run(state_->running()));
}

TEST_F(SidecarManagerTest, IdleStopAnnouncesItselfAndRemovesTheSocket) {
  settings_.idle_timeout = 1500ms;
  start_app();
  std::promise<std::string> stopped;
  app_->handle().events().once("tessel_sidecar_stopped", [&](const Event& e) { stopped.set_value(e.payload); });
  ASSERT_TRUE(run(ensure_running(app_->handle(), state_)).has_value());
  EXPECT_TRUE(fs::exists(socket_));
  auto payload = stopped.get_future();
  ASSERT_EQ(payload.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(payload.get(), R"({"reason":"idle_timeout"})");
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_FALSE(run(state_->running()));
  EXPECT_EQ(count_of(read_file(log_), "stop "), 1u);
  EXPECT_TRUE(
      eventually([&] { return log_text().find("[tessel-sidecar] Stopped due to idle timeout") != std::string::npos; }));
}

TEST_F(SidecarManagerTest, AServiceThatEndsByItselfIsStartedAgainByTheNextCaller) {
  start_app();
  ASSERT_TRUE(run(ensure_running(app_->handle(), state_)).has_value());
  const std::string starts = read_file(log_);
  const pid_t pid = std::stoi(starts.substr(starts.find(' ') + 1));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !run(state_->running()); }));
  EXPECT_NE(log_text().find("[tessel-sidecar] Process terminated: code=None, signal=Some(9)"), std::string::npos)
      << log_text();
  ASSERT_TRUE(run(ensure_running(app_->handle(), state_)).has_value());
  EXPECT_EQ(count_of(read_file(log_), "start "), 2u);
  EXPECT_TRUE(run(state_->running()));
}

TEST_F(SidecarManagerTest, MissingPiecesFailTheStartWithTheirTexts) {
  fs::remove(settings_.resource_dir.value() / "lib" / "libonnxruntime.so.1");
  start_app();
  auto failed = run(start_sidecar(app_->handle(), state_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().substr(0, failed.error().find('\n')),
            "ONNX Runtime library not found. Please install onnxruntime:");
  EXPECT_EQ(count_of(read_file(log_), "start "), 0u);
  // The same through the command.
  auto reply = testing::await(testing::call(app_->handle(), "start_tessel_sidecar", testing::args("{}")));
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.json.find("ONNX Runtime library not found"), std::string::npos);
  // The service is not started by the activity command.
  auto activity = testing::await(testing::call(app_->handle(), "on_tessel_activity", testing::args("{}")));
  EXPECT_EQ(activity.json, "null");
  EXPECT_FALSE(run(state_->running()));
}

// The main window's warm start returns at once and starts the service in the
// background (announced by "tessel_sidecar_queue_ready"); a start that
// cannot be made is only logged.
TEST_F(SidecarManagerTest, AWarmStartStartsTheServiceInTheBackgroundOrLogsWhyNot) {
  start_app();
  std::promise<void> ready;
  app_->handle().events().once("tessel_sidecar_queue_ready", [&](const Event&) { ready.set_value(); });
  warm_start_sidecar(app_->handle(), state_);
  ASSERT_EQ(ready.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run(state_->running()));
  EXPECT_TRUE(fs::exists(socket_));
  EXPECT_EQ(count_of(read_file(log_), "start "), 1u);
  EXPECT_EQ(log_text().find("warm-start failed"), std::string::npos) << log_text();
  run(stop_sidecar_process(state_));

  // Without the service's program: nothing starts, the reason is logged.
  fs::remove(settings_.resource_dir.value() / "tessel-sidecar");
  warm_start_sidecar(app_->handle(), state_);
  const std::string failed =
      "[focus] Tessel sidecar warm-start failed: Tessel sidecar binary not found. Expected: tessel-sidecar in "
      "binaries directory";
  EXPECT_TRUE(eventually([&] { return log_text().find(failed) != std::string::npos; })) << log_text();
  EXPECT_FALSE(run(state_->running()));
  EXPECT_EQ(count_of(read_file(log_), "start "), 1u);
}

}  // namespace
}  // namespace kestrin
