// Second launches and the chat shortcut over headless windows, and the
// hand-off socket between two processes' ends.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <future>
#include <thread>
#include <tuple>

#include "kestrin/shell/single_instance.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/unix_address.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using testing::RunningApp;
using testing::test_context;

// An application whose "main" window's page listens to the two events the
// shell sends; `main` is its headless window.
struct Shell {
  Shell() : running(build()), main(std::dynamic_pointer_cast<HeadlessWindow>(running.handle().get_window("main"))) {
    running.handle().events().listen_page("main", std::string(kDeepLinkEvent));
    running.handle().events().listen_page("main", "navigate");
  }
  static App build() {
    auto app = Builder().runtime_threads(1).build(test_context());
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }
  RunningApp running;
  std::shared_ptr<HeadlessWindow> main;
};

TEST(SecondInstance, BringsMainForwardAndEmitsEachLinkInOrder) {
  Shell shell;
  ASSERT_NE(shell.main, nullptr);
  ASSERT_TRUE(shell.main->hide());
  ASSERT_TRUE(shell.main->minimize());
  on_second_instance(shell.running.handle(),
                     {"/usr/bin/kestrin", "kestrin://auth/callback?code=1", "--flag", "kestrin://", "KESTRIN://x",
                      "https://kestrin://", "kestrin:/one-slash"},
                     "/somewhere");
  EXPECT_EQ(shell.main->is_visible(), true);
  EXPECT_EQ(shell.main->is_minimized(), false);
  EXPECT_EQ(shell.main->is_focused(), true);
  const std::vector<Event> expected{{"deep-link://new-url", R"(["kestrin://auth/callback?code=1"])"},
                                    {"deep-link://new-url", R"(["kestrin://"])"}};
  EXPECT_EQ(shell.main->delivered(), expected);
}

TEST(SecondInstance, WithoutLinksOnlyBringsMainForward) {
  Shell shell;
  ASSERT_TRUE(shell.main->hide());
  on_second_instance(shell.running.handle(), {"/usr/bin/kestrin"}, "");
  EXPECT_EQ(shell.main->is_visible(), true);
  EXPECT_TRUE(shell.main->delivered().empty());
}

// `kestrin --chat` is the chat shortcut for desktops where the program binds
// no key: handed over, it toggles the main window exactly as a press does, and
// links beside it still reach the pages.
TEST(SecondInstance, ChatArgumentRunsTheShortcutsActionAndTogglesLikeIt) {
  Shell shell;
  ASSERT_TRUE(shell.main->hide());
  ASSERT_TRUE(shell.main->minimize());
  on_second_instance(shell.running.handle(), {"/usr/bin/kestrin", "--chat", "kestrin://a"}, "", "launcher-token");
  EXPECT_EQ(shell.main->is_visible(), true);
  EXPECT_EQ(shell.main->is_minimized(), false);
  EXPECT_EQ(shell.main->is_focused(), true);
  EXPECT_EQ(shell.main->delivered(),
            (std::vector<Event>{{"navigate", R"("/")"}, {"deep-link://new-url", R"(["kestrin://a"])"}}));

  // Pressed again while the chat is in front: away it goes, as with the key.
  on_second_instance(shell.running.handle(), {"/usr/bin/kestrin", "--chat"}, "");
  EXPECT_EQ(shell.main->is_minimized(), true);
  on_second_instance(shell.running.handle(), {"/usr/bin/kestrin", "--chat"}, "");
  EXPECT_EQ(shell.main->is_minimized(), false);
  EXPECT_EQ(shell.main->is_focused(), true);
  EXPECT_EQ(shell.main->delivered().size(), 3u);
  EXPECT_EQ(shell.main->delivered().back(), (Event{"navigate", R"("/")"}));

  // Only an argument asks for the chat: a program path spelled "--chat" does not.
  Shell other;
  ASSERT_TRUE(other.main->hide());
  on_second_instance(other.running.handle(), {"--chat"}, "");
  EXPECT_EQ(other.main->is_visible(), true);
  EXPECT_TRUE(other.main->delivered().empty());
}

// An application whose configuration has no "main" window.
RunningApp without_main() {
  auto context = test_context();
  std::erase_if(context.config.windows, [](const WindowConfig& w) { return w.label == "main"; });
  auto app = Builder().runtime_threads(1).build(std::move(context));
  EXPECT_TRUE(app.has_value());
  return RunningApp(std::move(*app));
}

TEST(SecondInstance, WithoutMainWindowStillEmitsLinks) {
  auto running = without_main();
  ASSERT_EQ(running.handle().get_window("main"), nullptr);
  std::vector<Event> heard;
  running.handle().events().listen(std::string(kDeepLinkEvent), [&](const Event& e) { heard.push_back(e); });
  on_second_instance(running.handle(), {"kestrin://a"}, "");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].payload, R"(["kestrin://a"])");
}

TEST(ChatShortcut, TogglesTheFocusedMainWindowAwayAndBack) {
  Shell shell;
  ASSERT_TRUE(shell.main->set_focus());
  ASSERT_EQ(shell.main->is_focused(), true);

  show_main_window(shell.running.handle());
  EXPECT_EQ(shell.main->is_minimized(), true);
  EXPECT_TRUE(shell.main->delivered().empty()) << "minimizing navigates nowhere";

  show_main_window(shell.running.handle());
  EXPECT_EQ(shell.main->is_minimized(), false);
  EXPECT_EQ(shell.main->is_focused(), true);
  EXPECT_EQ(shell.main->delivered(), (std::vector<Event>{{"navigate", R"("/")"}}));
}

TEST(ChatShortcut, VisibleButUnfocusedMainIsFocusedAndNavigated) {
  Shell shell;
  ASSERT_TRUE(shell.main->hide());  // drops the focus, as another application in front would
  ASSERT_TRUE(shell.main->show());
  ASSERT_EQ(shell.main->is_focused(), false);
  show_main_window(shell.running.handle());
  EXPECT_EQ(shell.main->is_visible(), true);
  EXPECT_EQ(shell.main->is_minimized(), false);
  EXPECT_EQ(shell.main->is_focused(), true);
  EXPECT_EQ(shell.main->delivered(), (std::vector<Event>{{"navigate", R"("/")"}}));
}

TEST(ChatShortcut, WithoutMainWindowDoesNothing) {
  auto running = without_main();
  std::vector<Event> heard;
  running.handle().events().listen("navigate", [&](const Event& e) { heard.push_back(e); });
  show_main_window(running.handle());
  EXPECT_TRUE(heard.empty());
}

TEST(DeepLinkPlugin, AnswersTheLaunchLinksOrNull) {
  for (const auto& [links, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "null"}, {{"kestrin://a", "kestrin://b"}, R"(["kestrin://a","kestrin://b"])"}}) {
    auto app = Builder().runtime_threads(1).plugin(make_deep_link_plugin(links)).build(test_context());
    ASSERT_TRUE(app.has_value());
    RunningApp running(std::move(*app));
    EXPECT_EQ(testing::await(testing::call(running.handle(), "plugin:deep-link|get_current", testing::args("{}"))),
              testing::resolved(expected));
  }
}

// --- the hand-off socket ----------------------------------------------------------

class HandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    socket_ = dir_ / "run" / "single-instance.sock";
  }
  support::testing::TempDir temp_{"kestrin-si"};
  std::filesystem::path dir_;
  std::filesystem::path socket_;
};

TEST_F(HandOff, SecondLaunchHandsItsArgumentsToTheFirstInOrder) {
  auto first = SingleInstance::acquire(socket_, {"kestrin"}, "/a");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE((*first)->primary());
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::promise<std::tuple<std::vector<std::string>, std::string, std::string>> got;
  (*first)->listen([&](std::vector<std::string> argv, std::string cwd, std::string token) {
    got.set_value({argv, cwd, token});
  });

  // The launcher's activation token travels with the launch, so the running
  // program may raise its window on the desktop's leave.
  const std::vector<std::string> argv{"kestrin", "kestrin://one", "kestrin://two \"quoted\"\n"};
  auto second = SingleInstance::acquire(socket_, argv, "/b", "token_of_the_launcher");
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_FALSE((*second)->primary());
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [handed, cwd, token] = future.get();
  EXPECT_EQ(handed, argv);
  EXPECT_EQ(cwd, "/b");
  EXPECT_EQ(token, "token_of_the_launcher");
}

TEST_F(HandOff, SocketFileLeftByAnEndedProgramIsTakenOver) {
  // A program that ended without removing its socket file.
  std::filesystem::create_directories(socket_.parent_path());
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_un addr = support::unix_address(socket_.c_str()).value();
    ASSERT_EQ(::bind(fd, support::as_sockaddr(addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_));
  auto first = SingleInstance::acquire(socket_, {"kestrin"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE((*first)->primary());

  std::promise<std::vector<std::string>> got;
  (*first)->listen([&](std::vector<std::string> argv, std::string, std::string) { got.set_value(argv); });
  auto second = SingleInstance::acquire(socket_, {"kestrin", "kestrin://x"}, "/");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE((*second)->primary());
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"kestrin", "kestrin://x"}));

  // The socket file goes with the program.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// A program that is ending accepts the connection, reads the launch and
// closes without answering, then its socket goes: the launch is not lost,
// the new process becomes the first instead of ending as a second launch.
TEST_F(HandOff, ALaunchAnEndingProgramDidNotTakeMakesTheNewProcessTheFirst) {
  std::filesystem::create_directories(socket_.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const sockaddr_un addr = support::unix_address(socket_.c_str()).value();
  ASSERT_EQ(::bind(listener, support::as_sockaddr(addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::promise<std::size_t> read_bytes;
  std::thread ending([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    std::size_t total = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    ::close(conn);
    // The ending program's descriptors close; its socket file stays.
    ::close(listener);
    read_bytes.set_value(total);
  });
  auto launch = SingleInstance::acquire(socket_, {"kestrin", "kestrin://x"}, "/");
  ending.join();
  EXPECT_GT(read_bytes.get_future().get(), 0u) << "the ending program never saw the launch";
  ASSERT_TRUE(launch.has_value()) << launch.error().display();
  ASSERT_TRUE((*launch)->primary()) << "the launch ended as a second one though nobody took it";

  // And it serves later launches.
  std::promise<std::vector<std::string>> got;
  (*launch)->listen([&](std::vector<std::string> argv, std::string, std::string) { got.set_value(argv); });
  auto later = SingleInstance::acquire(socket_, {"kestrin", "kestrin://y"}, "/");
  ASSERT_TRUE(later.has_value()) << later.error().display();
  EXPECT_FALSE((*later)->primary());
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"kestrin", "kestrin://y"}));
}

// A socket at the path served by another user (here a child switched to
// uid 65534) gets neither the launch's arguments nor the launch.
TEST_F(HandOff, ASocketOfAnotherUserGetsNothing) {
  std::filesystem::create_directories(socket_.parent_path());
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_.parent_path().c_str(), 0777), 0);
  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::close(result[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      _exit(90);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = support::unix_address(socket_.c_str()).value();
    if (::bind(fd, support::as_sockaddr(addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) _exit(91);
    (void)!::write(result[1], "L", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    char buf[256];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    const std::string count = std::to_string(total);
    (void)!::write(result[1], count.data(), count.size());
    _exit(0);
  }
  ::close(result[1]);
  char listening = 0;
  ASSERT_EQ(::read(result[0], &listening, 1), 1);

  auto second = SingleInstance::acquire(socket_, {"kestrin", "kestrin://secret?code=1"}, "/");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display().rfind("single instance hand-off: peer belongs to another user (uid 65534", 0), 0u)
      << second.error().display();
  char count[32] = {};
  ASSERT_GT(::read(result[0], count, sizeof count - 1), 0);
  EXPECT_STREQ(count, "0") << "bytes the other user's socket received";
  ::close(result[0]);
  ::waitpid(other, nullptr, 0);
}

TEST(SocketPath, FollowsTheRuntimeFolderThenTheDataFolder) {
  const char* saved_run = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const std::string run = saved_run ? saved_run : "";
  const std::string data = saved_data ? saved_data : "";
  ::unsetenv("KESTRIN_SINGLE_INSTANCE_SOCKET");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(single_instance_socket_path("com.kestrin.desktop"),
            std::filesystem::path("/run/user/1000/com.kestrin.desktop/single-instance.sock"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(single_instance_socket_path("com.kestrin.desktop"),
            std::filesystem::path("/data/com.kestrin.desktop/single-instance.sock"));
  if (saved_run) ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  if (saved_data) ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrin
