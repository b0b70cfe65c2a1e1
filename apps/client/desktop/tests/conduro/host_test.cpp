// The capture-router host with a stand-in router program: its environment,
// its capture lines queued in a real store (encrypted, deduplicated, with a
// source and a job), its status lines as events, the start-up block list on
// its standard input, the pause, and a router that ends by itself; the stop
// in order, with the real router and with one that ignores SIGTERM.

#include "kestrin/conduro/host.hpp"
#include "kestrin/conduro/commands.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "kestrin/conduro/output_listener.hpp"
#include "platform/child_process.hpp"
#include "store/crypto/content_key.hpp"
#include "store/db/access.hpp"
#include "store/db/apps_repo.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"
#include "tessel_sidecar/scripted_service.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr store::ContentKeyBytes kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Opens an envelope with OpenSSL alone: Base64 of nonce ‖ ciphertext ‖ tag.
std::optional<std::string> open_envelope(std::string_view stored) {
  if (!stored.starts_with(store::kEnvelopePrefix)) return std::nullopt;
  stored.remove_prefix(store::kEnvelopePrefix.size());
  std::string raw(stored.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(stored.data()), static_cast<int>(stored.size()));
  if (n < 28) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (stored.ends_with("==")) len -= 2;
  else if (stored.ends_with("=")) len -= 1;
  raw.resize(len);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t text_len = len - 28;
  std::string plain(text_len, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out, bytes + 12,
                        static_cast<int>(text_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + text_len)) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + out, &out) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

class RouterHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { store::content_key().set(kKey); }

  void SetUp() override {
    install_ = dir_.path() / "install";
    fs::create_directories(install_);
    fs::copy_file(KESTRIN_FAKE_ROUTER, install_ / "conduro");
    ::chmod((install_ / "conduro").c_str(), 0755);
    setenv("FAKE_ROUTER_ENV", (dir_.path() / "env.json").c_str(), 1);
    setenv("FAKE_ROUTER_STDIN", (dir_.path() / "stdin.txt").c_str(), 1);
    setenv("FAKE_ROUTER_LINES", (dir_.path() / "lines.txt").c_str(), 1);
    setenv("TESSEL_SOCKET", (dir_.path() / "tessel.sock").c_str(), 1);
    auto pool = store::DatabasePool::build(dir_.path() / "conversations.db");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    sink_ = std::make_shared<support::log::MemorySink>();
    scoped_.emplace(support::log::Stream::out, sink_);
  }
  void TearDown() override {
    if (state_ && app_) run(stop_conduro(state_));
    app_.reset();
    scoped_.reset();
    for (const char* v : {"FAKE_ROUTER_ENV", "FAKE_ROUTER_STDIN", "FAKE_ROUTER_LINES", "TESSEL_SOCKET"}) unsetenv(v);
  }

  void start_app(bool with_pool = true, std::chrono::milliseconds stop_grace = ConduroSettings{}.stop_grace) {
    ConduroSettings settings;
    settings.resource_dir = install_;
    settings.browser_socket = dir_.path() / "chrome.sock";
    settings.idle_after_extracted = 300ms;
    settings.stop_grace = stop_grace;
    state_ = std::make_shared<ConduroState>(settings);
    auto registry = std::make_shared<CommandRegistry>();
    register_router_commands(*registry);
    Builder builder;
    builder.manage(state_).runtime_threads(4).invoke_handler(Dispatcher(registry));
    if (with_pool) builder.manage(pool_);
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value());
    app_.emplace(std::move(*built));
    app_->handle().events().listen("ingestion-status", [this](const Event& e) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(e.payload);
    });
  }

  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(app_->handle().runtime()->blocking_executor(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  std::string call(std::string_view command) {
    auto r = testing::await(testing::call(app_->handle(), std::string(command), testing::args("{}")));
    return r.json;
  }

  void lines(const std::vector<std::string>& text) {
    std::ofstream out(dir_.path() / "lines.txt");
    for (const auto& l : text) out << l << "\n";
  }

  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  std::string log_text() const {
    std::string all;
    for (const auto& l : sink_->lines()) all += l + "\n";
    return all;
  }

  std::int64_t count(std::string_view sql) {
    auto conn = pool_->get_connection();
    auto stmt = store::db::prepare(conn->db(), sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  }

  void blacklist(std::string bundle_id, std::string name) {
    auto conn = pool_->get_connection();
    store::DiscoveredApplication app;
    app.id = support::Uuid::v4();
    app.bundle_id = std::move(bundle_id);
    app.display_name = std::move(name);
    app.status = store::AppStatus::Blacklisted;
    ASSERT_TRUE(store::upsert_discovered_application(conn->db(), app).has_value());
  }

  TempDir dir_;
  fs::path install_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::shared_ptr<ConduroState> state_;
  std::optional<App> app_;
  std::shared_ptr<support::log::MemorySink> sink_;
  std::optional<support::log::ScopedSink> scoped_;
  std::mutex mutex_;
  std::vector<std::string> statuses_;
};

TEST_F(RouterHostTest, CapturesAreQueuedEncryptedOnceWithTheirSourceAndJob) {
  const std::string capture =
      R"(CONTENT_PAYLOAD:{"source":"Chrome","url":"https://bank.example/statement","content":"balance 4211.07 secret","title":"Statement","author":null,"channel":null,"timestamp":1700000000,"app_name":"Chromium","bundle_id":"org.chromium.Chromium"} )";
  lines(
      {capture, capture,
       R"(CONTENT_PAYLOAD:{"source":"slack","url":"https://bank.example/statement","content":"other text","title":null,"app_name":"Slack","bundle_id":"com.slack.Slack"})",
       R"(CONTENT_PAYLOAD:{"source":"Chrome","url":"https://blocked.example","content":"private","bundle_id":"org.keepassxc.KeePassXC"})",
       R"(CONTENT_PAYLOAD:{"source":"Chrome"})", "📥 Extracted: Chromium - Statement (22 chars)"});
  blacklist("org.keepassxc.KeePassXC", "KeePassXC");
  start_app();
  ASSERT_TRUE(run(start_conduro(app_->handle(), state_)).has_value());
  ASSERT_TRUE(eventually([&] { return log_text().find("Failed to parse content payload") != std::string::npos; }))
      << log_text();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM pending_content") == 2; }));

  // The rows: encrypted with the machine's key, one per content hash, one source per URL.
  {
    auto conn = pool_->get_connection();
    auto stmt = store::db::prepare(
        conn->db(),
        "SELECT content, source_type, content_size, app_name FROM pending_content ORDER BY content_size DESC");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value_or(false));
    const std::string stored = stmt->column_text(0).value_or("");
    EXPECT_TRUE(stored.starts_with("ENC:1:")) << stored;
    EXPECT_EQ(open_envelope(stored), "balance 4211.07 secret");
    EXPECT_EQ(stmt->column_text(1).value_or(""), "Chrome");
    EXPECT_EQ(stmt->column_int64(2).value_or(0), 22);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_sources WHERE source_type = 'url' AND source_path = "
                  "'https://bank.example/statement' AND ingestion_status = 'pending'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingestion_queue WHERE job_type = 'ingest' AND status = 'queued'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_sources WHERE source_path = 'https://blocked.example'"), 0);

  const std::string log = log_text();
  EXPECT_NE(log.find("[ingestion] 📥 QUEUED: Statement | source: Chrome | size: 22 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("[ingestion] ♻️  DEDUP: Statement | source: Chrome (content unchanged)"), std::string::npos);
  EXPECT_NE(log.find("[ingestion] 🚫 BLOCKED: content from blacklisted app 'org.keepassxc.KeePassXC', dropping"),
            std::string::npos);
  // No captured text in the log, only what names the capture.
  EXPECT_EQ(log.find("balance 4211.07"), std::string::npos) << log;
  EXPECT_NE(log.find("[router] CONTENT_PAYLOAD: Chromium | 22 bytes"), std::string::npos) << log;
  // The router's own lines carry its prefix already: it is not doubled.
  EXPECT_TRUE(eventually([&] {
    return log_text().find("[router] status line on stderr: Focus changed to: Editor (pid 7)") != std::string::npos;
  })) << log_text();
  EXPECT_EQ(log_text().find("[router] [router]"), std::string::npos) << log_text();

  // Status lines: "extracted" with its numbers, the focus line from standard error.
  EXPECT_TRUE(eventually([&] {
    const auto s = statuses();
    return std::find(s.begin(), s.end(), R"({"status":"focus_changed","app_name":"Editor","content_chars":null})") !=
           s.end();
  }));
  const auto s = statuses();
  EXPECT_NE(std::find(s.begin(), s.end(), R"({"status":"extracted","app_name":"Chromium","content_chars":22})"),
            s.end());
}

// The status lines one by one: each marker, and the delayed "idle" that a
// newer status cancels.
TEST_F(RouterHostTest, StatusLinesBecomeEventsAndIdleNeverOverwritesANewerOne) {
  start_app(false);
  ListenerContext context{app_->handle(), nullptr, state_->status_generation, 200ms};
  const std::string idle = R"({"status":"idle","app_name":null,"content_chars":null})";
  struct Case {
    std::string line;
    std::string event;
  };
  const Case cases[] = {
      {"[router] 📥 Extracted: Slack - general (+1234 chars)",
       R"({"status":"extracted","app_name":"Slack","content_chars":1234})"},
      {"📥 Extracted: Code - main.cpp (many chars)", R"({"status":"extracted","app_name":"Code","content_chars":null})"},
      {"Focus changed to: Firefox (org.mozilla.firefox)",
       R"({"status":"focus_changed","app_name":"Firefox","content_chars":null})"},
      {"window content changed, triggering extraction",
       R"({"status":"extracting","app_name":"Content changed","content_chars":null})"},
      {"Triggering accessibility extraction for Writer (pid 4)",
       R"({"status":"extracting","app_name":"Writer","content_chars":null})"},
      {"Triggering extraction", R"({"status":"extracting","app_name":null,"content_chars":null})"},
      {"🔍 Attempting OCR extraction for Photos (x)",
       R"({"status":"extracting","app_name":"Photos","content_chars":null})"},
  };
  for (const auto& c : cases) {
    const auto before = statuses().size();
    handle_conduro_line(context, c.line);
    ASSERT_EQ(statuses().size(), before + 1) << c.line;
    EXPECT_EQ(statuses().back(), c.event) << c.line;
  }
  handle_conduro_line(context, "an unrelated line");
  // Only the last "extracted" could still end in "idle", and newer statuses came after it.
  std::this_thread::sleep_for(600ms);
  const auto seen = statuses();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), idle), 0);
  handle_conduro_line(context, "📥 Extracted: Mail - inbox (12 chars)");
  EXPECT_TRUE(eventually([&] { return statuses().back() == idle; }));
}

TEST_F(RouterHostTest, TheRouterGetsItsEnvironmentAndTheBlockListAfterTwoSeconds) {
  blacklist("org.keepassxc.KeePassXC", "KeePassXC");
  blacklist("com.1password.1password", "1Password");
  lines({});
  start_app();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(start_conduro(app_->handle(), state_)).has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_.path() / "env.json"); }));
  ASSERT_TRUE(eventually([&] { return read_file(dir_.path() / "env.json").ends_with("}"); }));
  auto env = support::json::parse(read_file(dir_.path() / "env.json"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env->find("BLOCKED_APPS")->if_string(), "com.1password.1password,org.keepassxc.KeePassXC");
  EXPECT_EQ(*env->find("KESTRIN_LOG")->if_string(), "info");
  EXPECT_EQ(*env->find("TESSEL_SOCKET")->if_string(), (dir_.path() / "tessel.sock").string());
  // The inherited environment stays (the readers need the desktop's variables).
  EXPECT_NE(env->find("PATH"), nullptr);
  EXPECT_EQ(env->find("PELLIX_PATH"), nullptr);

  ASSERT_TRUE(eventually([&] { return read_file(dir_.path() / "stdin.txt").ends_with("\n"); }, 10s));
  const auto arrived = std::chrono::steady_clock::now() - started;
  const std::string got = read_file(dir_.path() / "stdin.txt");
  // About 2 s after the start: never before, and not long after.
  EXPECT_GE(arrived, 2s);
  EXPECT_LT(arrived, 10s);
  EXPECT_EQ(got.substr(got.find(' ') + 1),
            R"({"blocked":["com.1password.1password","org.keepassxc.KeePassXC"],"cmd":"sync_blocklist"})"
            "\n");
  EXPECT_NE(log_text().find("[conduro] Sent startup blocklist sync (2 apps)"), std::string::npos);
  ASSERT_TRUE(run(send_router_command(state_, R"({"bundle_id":"x","cmd":"block_app"})")).has_value());
  EXPECT_TRUE(eventually([&] { return read_file(dir_.path() / "stdin.txt").find("block_app") != std::string::npos; }));
}

TEST_F(RouterHostTest, PauseStopsTheRouterAndAnEndedRouterIsReportedAndRestarted) {
  lines({});
  start_app(false);
  EXPECT_EQ(call("start_router"), "null");
  EXPECT_EQ(call("get_router_status"), R"({"running":true,"paused":false})");
  EXPECT_EQ(call("start_router"), "null");
  EXPECT_NE(log_text().find("[conduro] Already running, skipping start"), std::string::npos);

  pid_t pid = 0;
  {
    auto slot = run([](std::shared_ptr<ConduroState> s) -> Task<pid_t> {
      auto p = co_await s->process->lock();
      co_return (*p)->child->pid();
    }(state_));
    pid = slot;
  }
  auto state_of = [](pid_t p) {
    const std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos ? '?' : stat[close + 2];
  };
  EXPECT_EQ(call("toggle_router_pause"), "true");
  EXPECT_TRUE(eventually([&] { return state_of(pid) == 'T'; })) << state_of(pid);
  EXPECT_EQ(call("get_router_status"), R"({"running":true,"paused":true})");
  EXPECT_EQ(call("toggle_router_pause"), "false");
  EXPECT_TRUE(eventually([&] { return state_of(pid) != 'T'; }));
  EXPECT_TRUE(eventually([&] {
    const auto s = statuses();
    return std::count(s.begin(), s.end(), R"({"status":"paused","app_name":null,"content_chars":null})") == 1;
  }));

  // The router ends by itself: reported as not running, and started anew.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return call("is_router_running") == "false"; }));
  EXPECT_NE(log_text().find("[conduro] Process terminated: code=none, signal=9"), std::string::npos) << log_text();
  // The start-up loop's flag stays set until an explicit stop.
  EXPECT_TRUE(run([](std::shared_ptr<ConduroState> s) -> Task<bool> {
    auto r = co_await s->running->lock();
    co_return *r;
  }(state_)));
  EXPECT_EQ(call("start_router"), "null");
  EXPECT_EQ(call("is_router_running"), "true");
  EXPECT_EQ(call("stop_router"), "null");
  EXPECT_EQ(call("is_router_running"), "false");
  auto refused = run(send_router_command(state_, "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Router process not running");
}

// The real router, paused or not, ends by itself at a stop (its input
// closed, then SIGTERM) and removes its browser socket.
TEST_F(RouterHostTest, TheRealRouterEndsInOrderAtAStopAndRemovesItsSocket) {
  fs::remove(install_ / "conduro");
  fs::create_symlink(KESTRIN_REAL_ROUTER, install_ / "conduro");
  const fs::path socket = dir_.path() / "chrome.sock";
  setenv("CONDURO_CHROME_SOCKET", socket.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  lines({});
  start_app(false);
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    const std::size_t ended_before = sink_->lines().size();
    ASSERT_EQ(call("start_router"), "null");
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 60s)) << log_text();
    if (paused) {
      ASSERT_EQ(call("toggle_router_pause"), "true");
    }
    ASSERT_EQ(call("stop_router"), "null");
    // This round's lines only.
    const auto since = [&] {
      const auto all = sink_->lines();
      std::string text;
      for (std::size_t i = ended_before; i < all.size(); ++i) text += all[i] + "\n";
      return text;
    };
    EXPECT_TRUE(eventually([&] { return since().find("[conduro] Process terminated: ") != std::string::npos; }));
    const std::string log = since();
    EXPECT_NE(log.find("[conduro] Process terminated: code=0, signal=none"), std::string::npos) << log;
    EXPECT_NE(log.find("[router] Received SIGTERM, shutting down"), std::string::npos) << log;
    EXPECT_EQ(log.find("killing it"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(socket));
    if (paused) {
      ASSERT_EQ(call("toggle_router_pause"), "false");
    }
  }
  unsetenv("CONDURO_CHROME_SOCKET");
  unsetenv("XDG_CONFIG_HOME");
}

// A router that ignores SIGTERM is killed after the grace, and its socket
// file goes with it.
TEST_F(RouterHostTest, ARouterThatIgnoresTheStopIsKilledAfterTheGrace) {
  {
    std::ofstream script(install_ / "conduro", std::ios::trunc);
    script << "#!/bin/sh\ntrap '' TERM\necho ignoring TERM\nexec sleep 600 </dev/null\n";
  }
  ::chmod((install_ / "conduro").c_str(), 0755);
  start_app(false, 500ms);
  const fs::path socket = state_->settings.browser_socket;
  ASSERT_EQ(call("start_router"), "null");
  ASSERT_TRUE(eventually([&] { return log_text().find("ignoring TERM") != std::string::npos; })) << log_text();
  // A socket left where the router would have bound it.
  testing::ScriptedService leftover(socket, [](const testing::SeenRequest&) { return std::string(); });
  ASSERT_TRUE(fs::exists(socket));
  ASSERT_EQ(call("stop_router"), "null");
  EXPECT_NE(log_text().find("[conduro] Did not end within 500 ms of SIGTERM, killing it"), std::string::npos)
      << log_text();
  EXPECT_TRUE(eventually([&] {
    return log_text().find("[conduro] Process terminated: code=none, signal=9") != std::string::npos;
  })) << log_text();
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(RouterHostTest, AMissingRouterIsNamed) {
  fs::remove(install_ / "conduro");
  start_app();
  auto reply = testing::await(testing::call(app_->handle(), "start_router", testing::args("{}")));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, R"("Binary not found: conduro. Run ./scripts/dev-setup to build.")");
}

}  // namespace
}  // namespace kestrin
