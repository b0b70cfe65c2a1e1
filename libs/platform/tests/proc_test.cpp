// The /proc reader on fixture trees and on live processes.
#include "platform/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "proc_fixture.hpp"

extern char** environ;

namespace {

using platform::ProcReader;
using platform_test::FakeProcess;
using platform_test::TempDir;

TEST(ProcReaderTest, FullNameComesFromArgvThenExeThenComm) {
  TempDir dir;
  struct Case {
    FakeProcess process;
    std::string name;
  };
  const std::vector<Case> cases = {
      // comm is cut to 15 bytes; argv[0] keeps the whole name
      {{.pid = 10,
        .comm = "kestrin-documen",
        .argv = {"/opt/kestrin/kestrin-document-holder", "x.docx"},
        .exe = "/opt/kestrin/kestrin-document-holder"},
       "kestrin-document-holder"},
      // a program that blanked its command line: the exe link's file name
      {{.pid = 11, .comm = "secretive", .argv = {}, .exe = "/usr/lib/secretive/secretive-daemon-bin"},
       "secretive-daemon-bin"},
      // an exe that was replaced on disk keeps its old name, not the marker
      {{.pid = 12, .comm = "updated", .argv = {""}, .exe = "/usr/bin/updated-program (deleted)"}, "updated-program"},
      // nothing else readable: the kernel's short name
      {{.pid = 13, .comm = "kworker/0:1"}, "kworker/0:1"},
  };
  for (const auto& c : cases) platform_test::add_process(dir.path(), c.process);
  ProcReader proc(dir.path());
  EXPECT_EQ(proc.pids(), (std::vector<pid_t>{10, 11, 12, 13}));
  for (const auto& c : cases) {
    auto info = proc.process(c.process.pid);
    ASSERT_TRUE(info.has_value()) << c.process.pid;
    EXPECT_EQ(info->name, c.name) << c.process.pid;
    EXPECT_EQ(info->comm, c.process.comm);
    EXPECT_EQ(info->uid, 1000u);
    EXPECT_EQ(info->argv, c.process.argv);
  }
  EXPECT_FALSE(proc.process(99).has_value());
}

TEST(ProcReaderTest, EnvironmentFlatpakInfoAndOpenFilesFromFixtures) {
  TempDir dir;
  platform_test::write_file(dir / "files/report.docx", "doc");
  platform_test::write_file(dir / "files/other.xlsx", "sheet");
  std::filesystem::create_directories(dir / "files/folder");
  platform_test::add_process(
      dir.path(), {.pid = 42,
                   .comm = "soffice.bin",
                   .argv = {"/usr/lib/libreoffice/program/soffice.bin"},
                   .environ = {"HOME=/home/u", "EMPTY=", "=junk", "NOEQUALS", "PATH=/bin:/usr/bin", "HOME=/shadowed"},
                   .flatpak_info = "# comment\n[Instance]\nname=wrong\n[Application]\n "
                                   "name = org.example.App \nruntime=x\n",
                   .fds = {{10, (dir / "files/other.xlsx").string()},
                           {2, "pipe:[1234]"},
                           {3, (dir / "files/report.docx").string()},
                           {4, (dir / "files/folder").string()},
                           {5, (dir / "files/report.docx").string()},
                           {6, "/nonexistent/gone.docx"}}});
  platform_test::add_process(dir.path(), {.pid = 43, .comm = "plain"});
  ProcReader proc(dir.path());

  auto env = proc.environment(42);
  ASSERT_TRUE(env.has_value());
  const std::vector<std::pair<std::string, std::string>> expected_env = {
      {"HOME", "/home/u"}, {"EMPTY", ""}, {"PATH", "/bin:/usr/bin"}, {"HOME", "/shadowed"}};
  EXPECT_EQ(*env, expected_env);
  EXPECT_EQ(proc.environment_value(42, "HOME"), "/home/u");
  EXPECT_EQ(proc.environment_value(42, "EMPTY"), "");
  EXPECT_EQ(proc.environment_value(42, "MISSING"), std::nullopt);
  EXPECT_EQ(proc.environment(99), std::nullopt);

  EXPECT_EQ(proc.flatpak_app_id(42), "org.example.App");
  EXPECT_EQ(proc.flatpak_app_id(43), std::nullopt);

  // descriptor order, regular files only, each path once
  const std::vector<std::filesystem::path> files = {dir / "files/report.docx", dir / "files/other.xlsx"};
  EXPECT_EQ(proc.open_regular_files(42), files);
  EXPECT_TRUE(proc.open_regular_files(43).empty());
}

TEST(ProcReaderTest, FlatpakInfoThatIsNotARegularFileIsIgnored) {
  TempDir dir;
  platform_test::add_process(dir.path(), {.pid = 7, .comm = "sandboxed"});
  // A sandboxed program controls its own root: a FIFO there must neither
  // block the reader nor be taken for the info file, and neither may a link.
  ASSERT_EQ(::mkfifo((dir / "7/rootfs/.flatpak-info").c_str(), 0600), 0);
  ProcReader proc(dir.path());
  EXPECT_EQ(proc.flatpak_app_id(7), std::nullopt);
  std::filesystem::remove(dir / "7/rootfs/.flatpak-info");
  platform_test::write_file(dir / "elsewhere", "[Application]\nname=org.example.Fake\n");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "7/rootfs/.flatpak-info");
  EXPECT_EQ(proc.flatpak_app_id(7), std::nullopt);
}

TEST(ProcReaderTest, KeyFileValues) {
  const std::string text =
      "[Desktop Entry]\nName=Editor\n# "
      "StartupWMClass=commented\nStartupWMClass = Editor-Main \n"
      "[Desktop Action new]\nStartupWMClass=action\n";
  struct Case {
    const char* group;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"Desktop Entry", "StartupWMClass", "Editor-Main"},
      {"Desktop Entry", "Name", "Editor"},
      {"Desktop Action new", "StartupWMClass", "action"},
      {"Desktop Entry", "Exec", std::nullopt},
      {"Missing", "Name", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::key_file_value(text, c.group, c.key), c.value) << c.key;
}

// A live helper: a program whose name is longer than the kernel keeps in
// comm, holding a document open, is found by the reader through /proc.
TEST(ProcReaderLiveTest, HelperHoldingADocumentIsFoundWithItsFullName) {
  TempDir dir;
  const auto document = dir / "x.docx";
  platform_test::write_file(document, "PK");
  const auto helper = dir / "kestrin-document-holder";
  std::filesystem::create_symlink("/bin/sleep", helper);

  const std::string script = "exec 3<\"$1\"; exec \"$2\" 300";
  std::vector<std::string> args = {"/bin/sh", "-c", script, "sh", document.string(), helper.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The helper holds the document and nothing else: no descriptor of this
  // process (its output may be a file, when the run is sent to one) and no
  // standard streams that are files.
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  for (int fd = 0; fd <= 2; ++fd)
    ASSERT_EQ(::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0), 0);
  ASSERT_EQ(::posix_spawn_file_actions_addclosefrom_np(&actions, 3), 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  ProcReader proc;
  std::optional<platform::ProcessInfo> info;
  std::vector<std::filesystem::path> files;
  // The shell opens the file and then becomes the helper; wait for both, as
  // long as a loaded machine may take to start two programs. The kernel names
  // the new program before it lays out its arguments: until they are there,
  // the program is still being replaced and its command line reads empty.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    info = proc.process(pid);
    if (info && info->comm == "kestrin-documen" && !info->argv.empty()) {
      // While it starts, the helper may briefly hold files of its own (the
      // C library's locale tables); the document is the one it keeps.
      files = proc.open_regular_files(pid);
      if (files.size() == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->comm, "kestrin-documen");
  EXPECT_EQ(info->name, "kestrin-document-holder");
  EXPECT_EQ(info->uid, ::getuid());
  EXPECT_EQ(files, std::vector<std::filesystem::path>{document});
}

TEST(ProcReaderLiveTest, ReadsThisProcess) {
  ProcReader proc;
  auto info = proc.process(::getpid());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->uid, ::getuid());
  EXPECT_EQ(info->exe, std::filesystem::read_symlink("/proc/self/exe"));
  const auto pids = proc.pids();
  EXPECT_TRUE(std::find(pids.begin(), pids.end(), ::getpid()) != pids.end());
  EXPECT_EQ(proc.flatpak_app_id(::getpid()), std::nullopt);
}

}  // namespace
