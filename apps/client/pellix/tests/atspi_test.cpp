// The reader on a real desktop: a GTK window under Xvfb on a private session
// bus with the accessibility bus (the platform's test harness), read over
// AT-SPI by the real binary and cross-checked with Debian's Python AT-SPI
// binding. With CI=true a missing piece fails the test; it never skips.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "atspi_window.hpp"
#include "pellix/cli.hpp"
#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "run_binary.hpp"
#include "support/log.hpp"
#include "test_desktop.hpp"

namespace {

using pellix::testing::Outcome;

constexpr const char* kAppId = "org.example.QuarterlyReport";
constexpr const char* kSecret = "Tr0ub4dor&3-never-shown";

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

class AtspiDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = platform::testing::DesktopSession::start();
    if (!desktop) return missing(desktop.error());
    desktop_ = std::move(*desktop);
    auto window = pellix::testing::open_window(
        *desktop_, {"--app-id", kAppId, "--prgname", "quarterly-viewer", "--title", "Quarterly Report", "--text",
                    "North up 4%\nSouth flat", "--secret", kSecret, "--select", "North"});
    if (!window) return missing(window.error());
    window_ = std::move(*window);
    // This process reads the same desktop in the in-process tests, until
    // the test ends: the next test's session must not start with this one's
    // buses in its environment (its accessibility registry would answer on
    // a bus that is gone).
    for (const auto& [name, value] : desktop_->env()) {
      const char* before = std::getenv(name.c_str());
      saved_.emplace_back(name, before == nullptr ? std::nullopt : std::optional<std::string>(before));
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

  void missing(const std::string& what) {
    if (in_ci()) FAIL() << what;
    GTEST_SKIP() << what;
  }

  Outcome pellix_run(const std::vector<std::string>& args) {
    auto env = desktop_->env();
    env.emplace_back("KESTRIN_AX_DESKTOP", "");
    env.emplace_back("KESTRIN_LOG", "");
    return pellix::testing::run_binary(PELLIX_BINARY, args, env);
  }

  std::unique_ptr<platform::testing::DesktopSession> desktop_;
  std::unique_ptr<platform::Child> window_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AtspiDesktop, AppPrintsTheDocumentsTextWithoutTheButtonOrTheLabelAboveIt) {
  const auto before = std::chrono::system_clock::now();
  const Outcome run = pellix_run({"--app", kAppId});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(run.status, 0) << run.err;
  // The time stamp is the run's own; everything else is fixed.
  const auto at = run.out.find("\"timestamp\": ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const long long stamp = std::stoll(run.out.substr(at + 13));
  EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(stamp, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  EXPECT_EQ(run.out,
            "{\n"
            "  \"source\": \"unknown\",\n"
            "  \"url\": \"accessibility://quarterly-viewer/Quarterly Report\",\n"
            // The window holds a document (its text view): the label above
            // it is the window's, not the document's.
            "  \"content\": \"North up 4%\\nSouth flat\\n\",\n"
            "  \"title\": \"Quarterly Report\",\n"
            "  \"timestamp\": " +
                std::to_string(stamp) + "\n}\n");
}

TEST_F(AtspiDesktop, FrontmostPermissionsAndSelection) {
  Outcome run = pellix_run({"--extract"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("North up 4%"), std::string::npos) << run.out;
  run = pellix_run({"-c"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\n  \"enabled\": true,\n  \"message\": \"Accessibility permissions are granted\"\n}\n");
  run = pellix_run({"--selected"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\n  \"has_selection\": true,\n  \"selected_text\": \"North\"\n}\n");
}

TEST_F(AtspiDesktop, DebugTreeMatchesTheGoldenDump) {
  const Outcome run = pellix_run({"--debug-tree", kAppId});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, pellix::testing::slurp(PELLIX_ATSPI_DIR "/quarterly_tree.out"));
}

TEST_F(AtspiDesktop, PasswordTextIsNeverRead) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--app", kAppId},
                                                                {"--debug-tree", kAppId},
                                                                {"--search-text", kAppId},
                                                                {"--debug-role", kAppId, "AXSecureTextField"},
                                                                {"--selected"}}) {
    const Outcome run = pellix_run(args);
    EXPECT_EQ(run.out.find(kSecret), std::string::npos) << args[0];
    EXPECT_EQ(run.err.find(kSecret), std::string::npos) << args[0];
  }
  const Outcome role = pellix_run({"--debug-role", kAppId, "AXSecureTextField"});
  EXPECT_NE(role.out.find("=== Element 1 ==="), std::string::npos) << role.out;
  EXPECT_EQ(role.out.find("AXValue"), std::string::npos) << role.out;
}

// A selected password in the focused field is no selection to the reader.
TEST_F(AtspiDesktop, SelectedPasswordIsNotShown) {
  window_.reset();
  auto focused_secret =
      pellix::testing::open_window(*desktop_, {"--app-id", "org.example.Vault", "--title", "Sign in", "--text",
                                               "user name", "--secret", kSecret, "--focus-secret"});
  ASSERT_TRUE(focused_secret.has_value()) << focused_secret.error();
  const Outcome run = pellix_run({"--selected"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\n  \"has_selection\": false,\n  \"message\": \"No text is currently selected\",\n"
            "  \"selected_text\": null\n}\n");
}

// A web-runtime application on Linux whose window already shows its text:
// the desktop's accessibility switch is left as it was, and the tree is read.
TEST_F(AtspiDesktop, WebRuntimeSwitchIsLeftAloneWhenTheWindowShowsText) {
  auto editor = pellix::testing::open_window(*desktop_, {"--app-id", "com.microsoft.VSCode", "--prgname", "code-editor",
                                                         "--title", "main.cpp", "--text", "int main() {}"});
  ASSERT_TRUE(editor.has_value()) << editor.error();
  ASSERT_EQ(pellix::testing::accessibility_switch(*desktop_), false);
  auto env = desktop_->env();
  env.emplace_back("KESTRIN_AX_DESKTOP", "");
  env.emplace_back("KESTRIN_LOG", "info");
  const Outcome run = pellix::testing::run_binary(PELLIX_BINARY, {"--app", "com.microsoft.VSCode"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("int main() {}"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("[PELLIX] ✓ Electron accessibility enabled for com.microsoft.VSCode"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Turned the session's accessibility on"), std::string::npos) << run.err;
  EXPECT_EQ(pellix::testing::accessibility_switch(*desktop_), false);
}

// Our walk and the Python binding's walk of the same application agree on
// the shape, the names and the texts, and the roles map as the table says.
TEST_F(AtspiDesktop, TreeAgreesWithThePythonBinding) {
  std::string reference;
  {
    const std::string command = std::string("/usr/bin/python3 ") + PELLIX_ATSPI_DIR + "/dump_tree.py quarterly-viewer";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) reference += buffer.data();
    ASSERT_EQ(::pclose(pipe), 0) << reference;
  }
  auto desktop = platform::ax::open_atspi_desktop();
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  platform::ax::Desktop& d = **desktop;
  std::optional<platform::ax::Element> app;
  for (const auto& running : d.running_applications())
    if (running.id == kAppId) app = *d.application(running.pid);
  ASSERT_TRUE(app.has_value());

  const std::map<std::string, std::string> roles = {
      {"application", "AXApplication"},
      {"frame", "AXWindow"},
      {"filler", "AXGroup"},
      {"label", "AXStaticText"},
      {"push button", "AXButton"},
      {"text", "AXTextArea"},
      {"password text", "AXSecureTextField"},
  };
  auto str = [&](const platform::ax::Element& e, const char* name) {
    auto v = d.attribute(e, name);
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : std::string();
  };
  std::vector<std::string> ours;
  std::vector<std::string> mapped;
  std::function<void(const platform::ax::Element&, int)> walk = [&](const platform::ax::Element& e, int depth) {
    std::string value = str(e, "AXValue");
    std::string line = std::to_string(depth) + "\t" + str(e, "AXTitle") + "\t" + value;
    for (std::size_t at = 0; (at = line.find('\n', at)) != std::string::npos;) line.replace(at, 1, "\\n");
    ours.push_back(line);
    mapped.push_back(str(e, "AXRole"));
    auto kids = d.attribute(e, "AXChildren");
    if (kids && std::holds_alternative<std::vector<platform::ax::Element>>(*kids))
      for (const auto& k : std::get<std::vector<platform::ax::Element>>(*kids)) walk(k, depth + 1);
  };
  d.begin_walk();
  walk(*app, 0);

  std::istringstream in(reference);
  std::string line;
  std::size_t i = 0;
  while (std::getline(in, line)) {
    ASSERT_LT(i, ours.size()) << "the binding sees more elements: " << line;
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    const std::string role = line.substr(first + 1, second - first - 1);
    const std::string without_role = line.substr(0, first) + line.substr(second);
    EXPECT_EQ(ours[i], without_role) << "element " << i;
    ASSERT_TRUE(roles.contains(role)) << "no expectation for role " << role;
    EXPECT_EQ(mapped[i], roles.at(role)) << role;
    ++i;
  }
  EXPECT_EQ(i, ours.size());
}

// An application that stops answering: its reads time out and the
// extraction fails instead of hanging.
TEST_F(AtspiDesktop, StoppedApplicationTimesOut) {
  ASSERT_TRUE(window_->signal(SIGSTOP));
  const Outcome run = pellix_run({"--app", kAppId});
  window_->signal(SIGCONT);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Ax(-25204)"), std::string::npos) << run.err;
}

// An unknown id: 21 lookups a quarter second apart over five (simulated)
// seconds, then the failure lines.
TEST_F(AtspiDesktop, UnknownIdFailsAfterTheLookups) {
  auto real = platform::ax::open_atspi_desktop();
  ASSERT_TRUE(real.has_value()) << real.error();
  pellix::testing::CountingDesktop counting(**real);
  pellix::SimulatedClock clock;
  pellix::Services services{[&]() -> std::expected<platform::ax::Desktop*, std::string> { return &counting; },
                            [&](platform::ax::Desktop&) -> pellix::Clock& { return clock; }};
  pellix::testing::CapturedStreams streams;
  support::log::configure(support::log::Stream::err, support::log::Level::error);
  const std::vector<std::string> args = {"--app", "org.example.Missing"};
  const int status = pellix::run(args, services);
  support::log::configure(support::log::Stream::out, support::log::Level::info);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(counting.lookups, 21);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(5));
  EXPECT_TRUE(streams.out->lines().empty());
  EXPECT_EQ(pellix::testing::without_stamps(streams.err->lines()),
            (std::vector<std::string>{
                "[PELLIX] 🚀 Starting content extraction from org.example.Missing...",
                "ERROR [PELLIX] ❌ Application not found: org.example.Missing",
                "[PELLIX] ❌ Extraction failed: Application not found: org.example.Missing: NotFound",
                "[PELLIX] 💡 Make sure org.example.Missing is running",
            }));
}

}  // namespace
