// The real program as a user starts it, on a virtual display with a private
// home, driven through WebKitWebDriver: the store and the preferences answer
// through the page's bridge and the same rows and keys are on disk, with
// private modes; quit_application runs the shutdown and leaves no process of
// the program's behind (the links it handed to xdg-open included); a restart
// shows the same conversation. Installed beside a stand-in capture router and
// the real retrieval service, the main window's focus warms the service up, a
// capture the router reports goes through the queue into the service, is
// found, forgotten on request, and the shutdown stops both companions after
// one last batch.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/tessel_sidecar/client.hpp"
#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "shell/webdriver_session.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

// After the session's header: it brings Xlib in.
#include "shell/program_processes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kestrin::testing;
namespace json = support::json;

constexpr const char* kWorkspace = "00000000-0000-0000-0000-000000000001";

unsigned mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's processes whose parent is `parent`.
std::vector<pid_t> programs_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto exe = std::filesystem::canonical(KESTRIN_EXECUTABLE, ec);
  for (const auto& [pid, program] : children_of(parent))
    if (program == exe) out.push_back(pid);
  return out;
}

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 30s) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

std::string member(const std::string& json_text, std::string_view outer, std::string_view key) {
  auto v = json::parse(json_text);
  if (!v) return "";
  const json::Value* o = v->find(outer);
  const json::Value* m = o ? o->find(key) : nullptr;
  return m && m->is_string() ? *m->if_string() : "";
}

class Program : public WebDriverSession {
 protected:
  // A stand-in for the desktop's link handler comes first on the PATH: it
  // records its own pid and that of a child it starts, and waits for that
  // child.
  platform::testing::Env extra_env() const override {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"XDG_OPEN_REPORT", (home_->root() / "xdg-open-report").string()}};
  }

  void SetUp() override {
    WebDriverSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(bin());
    {
      std::ofstream script(bin() / "xdg-open");
      script << "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > \"$XDG_OPEN_REPORT.tmp\"\n"
                "mv \"$XDG_OPEN_REPORT.tmp\" \"$XDG_OPEN_REPORT\"\nwait\n";
    }
    std::filesystem::permissions(bin() / "xdg-open", std::filesystem::perms::owner_all);
  }

  std::filesystem::path bin() const { return home_->root() / "bin"; }
  std::filesystem::path data() const { return home_->data() / "com.kestrin.desktop"; }

  std::vector<std::string> lines_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : output())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  std::string all_lines() const {
    std::string out;
    for (const auto& l : output()) out += l + "\n";
    return out;
  }
};

TEST_F(Program, StoreAndPreferencesAnswerThroughTheBridgeQuitEndsEverythingAndARestartKeepsThem) {
  // The store: a conversation with one turn.
  const std::string created = invoke(
      "conv_create", fmt::format(R"({{workspaceId: '{}', ownerId: '{}', title: 'Alive'}})", kWorkspace, kWorkspace));
  const std::string conv = member(created, "resolved", "id");
  ASSERT_EQ(conv.size(), 36u) << created;
  const std::string turn_made =
      invoke("turn_create", fmt::format(R"({{convId: '{}', parentTurnId: null, userText: 'hello from e2e'}})", conv));
  const std::string turn = member(turn_made, "resolved", "id");
  ASSERT_EQ(turn.size(), 36u) << turn_made;
  const std::string listed =
      invoke("conv_list", fmt::format(R"({{workspaceId: '{}', limit: 10, offset: 0}})", kWorkspace));
  EXPECT_NE(listed.find(conv), std::string::npos) << listed;

  // The context manager, set up at start over the same store: the stored
  // turn is the next request's history.
  const std::string built =
      invoke("build_context",
             fmt::format(R"({{conversationId: '{}', turnId: '{}', userMessage: 'next', contextEnabled: false}})", conv,
                         support::Uuid::v4()));
  // (The driver hands the answer back with its keys sorted.)
  EXPECT_NE(built.find(R"("history":[{"content":"hello from e2e","role":"user"}])"), std::string::npos) << built;
  EXPECT_NE(built.find(R"("totalTokens":0)"), std::string::npos) << built;

  // Preferences and a stored document.
  EXPECT_EQ(invoke("preferences_set", R"({key: 'theme', value: 'dark'})"), R"({"resolved":null})");
  EXPECT_EQ(invoke("preferences_set", R"({key: 'autoStart', value: false})"), R"({"resolved":null})");
  EXPECT_EQ(invoke("preferences_get", R"({key: 'theme'})"), R"({"resolved":"dark"})");
  EXPECT_EQ(invoke("storage_save", R"({document: {id: 'doc1', title: 'D', nodes: [], createdAt: 1, updatedAt: 2}})"),
            R"({"resolved":null})");

  // The same rows and keys on disk, private.
  {
    auto db = support::sqlite::Database::open(data() / "conversations.db", support::sqlite::open_flags::read_only);
    ASSERT_TRUE(db.has_value());
    auto title = db->prepare("SELECT title FROM conversations WHERE id = ?1");
    ASSERT_TRUE(title.has_value());
    ASSERT_TRUE(title->bind_text(1, conv).has_value());
    auto row = title->step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(title->column_text(0).value_or(""), "Alive");
    auto link = db->prepare(
        "SELECT t.payload FROM conversation_turn_links l JOIN conversation_turns t ON t.id = l.turn_id "
        "WHERE l.conversation_id = ?1");
    ASSERT_TRUE(link.has_value());
    ASSERT_TRUE(link->bind_text(1, conv).has_value());
    row = link->step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_NE(link->column_text(0).value_or("").find("hello from e2e"), std::string::npos);
  }
  const std::string prefs = read(data() / "preferences.json");
  EXPECT_TRUE(prefs.starts_with("{\n  \"theme\": \"dark\",\n  \"fontSize\": null,\n")) << prefs;
  EXPECT_EQ(mode(data()), 0700u);
  for (const char* file : {"conversations.db", "conversations.db-wal", "conversations.db-shm", "preferences.json",
                           "canvas/documents/doc1.json"})
    EXPECT_EQ(mode(data() / file), 0600u) << file;
  EXPECT_EQ(mode(data() / "canvas"), 0700u);
  EXPECT_EQ(mode(data() / "canvas" / "documents"), 0700u);

  // A link handed to the desktop's handler, which keeps running.
  EXPECT_EQ(invoke("plugin:shell|open", R"({path: 'https://example.com/alive'})"), R"({"resolved":null})");
  const auto report = home_->root() / "xdg-open-report";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
  pid_t handler = 0, grandchild = 0;
  std::istringstream(read(report)) >> handler >> grandchild;
  ASSERT_TRUE(alive(handler) && alive(grandchild));

  // Quit: the shutdown runs to its end and nothing of the program is left.
  const auto programs = programs_of(driver_->pid());
  ASSERT_EQ(programs.size(), 1u);
  // The page goes with the program, so the call may never answer.
  (void)run_script(port_, session_, "async", invoke_source("quit_application"));
  ASSERT_TRUE(eventually([&] { return !alive(programs[0]); })) << all_lines();
  EXPECT_EQ(
      lines_with("[shutdown]"),
      (std::vector<std::string>{"[shutdown] Starting graceful shutdown sequence...",
                                "[shutdown] Widget window destroyed", "[shutdown] Stopping conduro...",
                                "[shutdown] Sidecar not running, pending content preserved in SQLite for next launch",
                                "[shutdown] Stopping TESSEL sidecar...", "[shutdown] Graceful shutdown complete"}))
      << all_lines();
  EXPECT_TRUE(eventually([&] { return !alive(handler) && !alive(grandchild); }));
  end_session();

  // A new start finds what the first one stored.
  start_session();
  ASSERT_FALSE(HasFatalFailure());
  const std::string again =
      invoke("conv_list", fmt::format(R"({{workspaceId: '{}', limit: 10, offset: 0}})", kWorkspace));
  EXPECT_NE(again.find(conv), std::string::npos) << again;
  EXPECT_EQ(invoke("preferences_get", R"({key: 'theme'})"), R"({"resolved":"dark"})");
  EXPECT_EQ(invoke("storage_list"), R"({"resolved":["doc1"]})");
}

// The program installed in a folder of the test's own, as a user's
// installation is laid out: the real retrieval service with the build's
// stand-in model and runtime library beside it, and in place of the capture
// router a stand-in that reports one capture at its start and another on
// SIGUSR1, and records its pid.
class InstalledProgram : public Program {
 protected:
  platform::testing::Env extra_env() const override {
    auto env = Program::extra_env();
    env.emplace_back("FAKE_CONDURO_PID", (home_->root() / "conduro.pid").string());
    return env;
  }

  std::filesystem::path executable() const override { return install() / "kestrin"; }

  void prepare_home() override {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(KESTRIN_EXECUTABLE).parent_path();
    fs::create_directories(install() / "lib");
    std::error_code ec;
    // /proc/self/exe names the link the program was started through; a copy
    // where the build's folder is on another file system.
    fs::create_hard_link(KESTRIN_EXECUTABLE, install() / "kestrin", ec);
    if (ec) fs::copy_file(KESTRIN_EXECUTABLE, install() / "kestrin");
    fs::create_symlink(fs::canonical(built / "tessel-sidecar"), install() / "tessel-sidecar");
    fs::create_symlink(fs::canonical(built / "tessel_resources"), install() / "tessel_resources");
    fs::create_symlink(fs::canonical(built / "lib" / "libonnxruntime.so.1"), install() / "lib" / "libonnxruntime.so.1");
    {
      std::ofstream router(install() / "conduro");
      router << R"(#!/usr/bin/python3
import json, os, signal, sys

def capture(url, title, content):
    line = {"source": "Firefox", "url": url, "content": content, "title": title,
            "app_name": "Firefox", "bundle_id": "org.mozilla.firefox"}
    print("CONTENT_PAYLOAD:" + json.dumps(line), flush=True)

def on_usr1(signum, frame):
    capture("https://notes.example/garden", "Garden notes",
            "Gardening notes about tomatoes, basil and the watering schedule for the summer months.")

signal.signal(signal.SIGUSR1, on_usr1)
report = os.environ["FAKE_CONDURO_PID"]
with open(report + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(report + ".tmp", report)
capture("https://notes.example/quarterly", "Quarterly notes",
        "The quarterly planning meeting moved the zeppelin launch to the harbour on Thursday afternoon.")
for line in sys.stdin:
    pass
)";
    }
    fs::permissions(install() / "conduro", fs::perms::owner_all);
  }

  std::filesystem::path install() const { return home_->root() / "install"; }

  // The queue's length, as the interface reads it (the driver hands
  // objects back with their keys in order).
  std::string queued() { return invoke("get_ingestion_stats"); }
};

bool mentions(const kestrin::TesselResult<kestrin::QueryResponse>& answer, std::string_view word) {
  if (!answer) return false;
  for (const auto& hit : answer->results)
    if (hit.text.find(word) != std::string::npos) return true;
  return false;
}

TEST_F(InstalledProgram, ACaptureIsQueuedIndexedFoundAndForgottenAndQuitStopsBothCompanions) {
  namespace fs = std::filesystem;
  const fs::path socket = home_->root() / "tessel.sock";
  const kestrin::TesselSidecarClient service(socket.string());

  const auto programs = children_of(driver_->pid());
  ASSERT_EQ(programs.size(), 1u);
  const pid_t program = programs[0].first;
  EXPECT_EQ(programs[0].second, install() / "kestrin");

  // The main window gains the focus: the retrieval service is warmed up.
  // (Whatever the window's first focus may have started goes first.)
  const auto focus_lines = [&] { return lines_with("[widget-collapse] Main window Focused(true) fired").size(); };
  EXPECT_EQ(invoke("stop_tessel_sidecar"), R"({"resolved":null})");
  EXPECT_EQ(invoke("is_tessel_sidecar_running"), R"({"resolved":false})");
  const std::size_t focused_before = focus_lines();
  ASSERT_TRUE(focus_window_of(xvfb_->display(), program));
  EXPECT_TRUE(eventually([&] { return invoke("is_tessel_sidecar_running") == R"({"resolved":true})"; })) << all_lines();
  EXPECT_GT(focus_lines(), focused_before);

  // The router starts beside the program; its first capture is queued, its
  // text kept only encrypted.
  EXPECT_EQ(invoke("start_router"), R"({"resolved":null})");
  EXPECT_EQ(invoke("get_router_status"), R"({"resolved":{"paused":false,"running":true}})");
  const std::string one_queued = R"({"resolved":{"count":1,)";
  ASSERT_TRUE(eventually([&] { return queued().starts_with(one_queued); })) << queued() << all_lines();
  {
    auto db = support::sqlite::Database::open(data() / "conversations.db", support::sqlite::open_flags::read_only);
    ASSERT_TRUE(db.has_value());
    auto row = db->prepare("SELECT content, source_url FROM pending_content");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->step().value_or(false));
    EXPECT_EQ(row->column_text(1).value_or(""), "https://notes.example/quarterly");
    EXPECT_EQ(row->column_text(0).value_or("zeppelin").find("zeppelin"), std::string::npos);
  }
  EXPECT_EQ(all_lines().find("zeppelin"), std::string::npos) << "captured text reached the log";

  // A batch through the interface indexes the capture.
  EXPECT_EQ(invoke("process_pending"), R"({"resolved":{"failed":0,"processed":1,"skipped":0,"succeeded":1}})");
  EXPECT_TRUE(queued().starts_with(R"({"resolved":{"count":0,)")) << queued();
  EXPECT_EQ(invoke("is_tessel_sidecar_running"), R"({"resolved":true})");
  EXPECT_TRUE(mentions(service.query({"zeppelin launch harbour", 5}), "zeppelin"));
  const std::string listed = invoke("list_memories");
  const auto memories = json::parse(listed);
  ASSERT_TRUE(memories.has_value()) << listed;
  const json::Value* items = memories->find("resolved") ? memories->find("resolved")->find("memories") : nullptr;
  ASSERT_TRUE(items != nullptr && items->is_array() && items->if_array()->size() == 1) << listed;
  const json::Value& memory = items->if_array()->front();
  ASSERT_TRUE(memory.find("sourcePath") && memory.find("id") && memory.find("id")->is_string()) << listed;
  EXPECT_EQ(json::to_string(*memory.find("sourcePath")), R"("https://notes.example/quarterly")");

  // Forgotten: the service no longer answers with it, the list is empty.
  const std::string deleted =
      invoke("delete_memory", fmt::format("{{memoryId: '{}'}}", *memory.find("id")->if_string()));
  EXPECT_NE(deleted.find(R"("success":true)"), std::string::npos) << deleted;
  auto after = service.query({"zeppelin launch harbour", 5});
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_FALSE(mentions(after, "zeppelin"));
  EXPECT_NE(invoke("list_memories").find(R"("totalCount":0)"), std::string::npos);

  // A second capture waits in the queue for the shutdown's last batch.
  const fs::path pid_file = home_->root() / "conduro.pid";
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  pid_t router = 0;
  std::istringstream(read(pid_file)) >> router;
  ASSERT_GT(router, 0);
  ASSERT_EQ(::kill(router, SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return queued().starts_with(one_queued); })) << queued();

  // Quit: the router is stopped, the last batch sent, the service stopped.
  pid_t sidecar = 0;
  for (const auto& [pid, exe] : children_of(program))
    if (exe == fs::canonical(install() / "tessel-sidecar")) sidecar = pid;
  ASSERT_GT(sidecar, 0) << "the service is not the program's child";
  ASSERT_TRUE(alive(router));
  (void)run_script(port_, session_, "async", invoke_source("quit_application"));
  ASSERT_TRUE(eventually([&] { return !alive(program); })) << all_lines();
  EXPECT_EQ(lines_with("[shutdown]"),
            (std::vector<std::string>{
                "[shutdown] Starting graceful shutdown sequence...", "[shutdown] Widget window destroyed",
                "[shutdown] Stopping conduro...", "[shutdown] Processing remaining pending content...",
                "[shutdown] Final flush: 1 processed, 1 succeeded, 0 failed", "[shutdown] Stopping TESSEL sidecar...",
                "[shutdown] Graceful shutdown complete"}))
      << all_lines();
  const std::string log = all_lines();
  for (const char* line : {"[conduro] Stopping conduro...", "[conduro] Stopped successfully",
                           "[tessel-sidecar] Stopping Tessel sidecar...", "[tessel-sidecar] Stopped successfully"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("zeppelin"), std::string::npos);
  EXPECT_EQ(log.find("tomatoes"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !alive(router) && !alive(sidecar); }));
  EXPECT_FALSE(fs::exists(socket));

  // The last batch reached the service: its index, in the user's data
  // folder, answers for the garden notes once the program runs again.
  end_session();
  start_session();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(queued().starts_with(R"({"resolved":{"count":0,)")) << queued();
  EXPECT_NE(invoke("list_memories").find("https://notes.example/garden"), std::string::npos);
  EXPECT_EQ(invoke("start_tessel_sidecar"), R"({"resolved":null})");
  EXPECT_TRUE(mentions(service.query({"tomatoes basil watering", 5}), "tomatoes"));
  EXPECT_FALSE(mentions(service.query({"zeppelin launch harbour", 5}), "zeppelin"));
}

}  // namespace
