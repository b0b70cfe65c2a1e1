// Real editors, office programs and toolkits on a test desktop (Xvfb, a
// private session bus with the accessibility bus), read by the real binary:
// what is captured of each window is its document's text, not its menus,
// tabs, side panels or hidden popovers; one office process that runs the
// word processor, the spreadsheet and the presentation program is read per
// program. With CI=true a missing program fails the test; it never skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "atspi_window.hpp"
#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "run_binary.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using pellix::testing::Outcome;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// A program that starts slowly on a busy machine (an office suite's first
// start builds its profile) is given this long to show its document.
constexpr auto kReadyTimeout = std::chrono::seconds(240);

class RealPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = platform::testing::DesktopSession::start();
    if (!desktop) return missing(desktop.error());
    desktop_ = std::move(*desktop);
    documents_ = desktop_->home().root() / "documents";
    fs::create_directories(documents_);
  }

  void missing(const std::string& what) {
    if (in_ci()) FAIL() << what;
    GTEST_SKIP() << what;
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    auto env = desktop_->env();
    env.emplace_back("GDK_BACKEND", "x11");
    env.emplace_back("SAL_USE_VCLPLUGIN", "gtk3");
    env.emplace_back("KESTRIN_AX_DESKTOP", "");
    env.emplace_back("KESTRIN_LOG", "");
    return env;
  }

  std::unique_ptr<platform::Child> start(const std::string& program, std::vector<std::string> args,
                                         const platform::testing::Env& more_env = {}) {
    platform::ChildOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env = env();
    options.env.insert(options.env.end(), more_env.begin(), more_env.end());
    options.unset_env = {"NO_AT_BRIDGE", "GTK_MODULES", "PYTHONPATH", "PYTHONHOME"};
    options.stdout_mode = platform::StreamMode::null;
    options.stderr_mode = platform::StreamMode::null;
    options.die_with_parent = true;
    auto child = platform::Child::start(options);
    if (!child) {
      ADD_FAILURE() << program << ": " << child.error().message();
      return nullptr;
    }
    return std::move(*child);
  }

  Outcome pellix(const std::vector<std::string>& args) const {
    return pellix::testing::run_binary(PELLIX_BINARY, args, env());
  }

  // The content of `pellix --app id` once the program shows `wanted`, read
  // again until then (a program that is still starting is not found or
  // not yet filled); the last outcome when it never does.
  Outcome read_when_ready(const std::string& id, const std::string& wanted) const {
    return read_when_ready({"--app", id}, wanted, [](const Outcome& run) { return content(run); });
  }
  // The same for any command: its output, once it holds `wanted`.
  Outcome read_when_ready(
      const std::vector<std::string>& args, const std::string& wanted,
      const std::function<std::string(const Outcome&)>& text = [](const Outcome& run) { return run.out; }) const {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    Outcome run;
    while (std::chrono::steady_clock::now() < deadline) {
      run = pellix(args);
      if (run.status == 0 && text(run).find(wanted) != std::string::npos) return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return run;
  }

  static std::string content(const Outcome& run) {
    auto value = support::json::parse(run.out);
    if (!value) return {};
    const auto* member = value->find("content");
    return member != nullptr && member->is_string() ? *member->if_string() : std::string();
  }

  fs::path write_document(const std::string& name, const std::string& text) const {
    const fs::path path = documents_ / name;
    std::ofstream(path) << text;
    return path;
  }

  std::unique_ptr<platform::testing::DesktopSession> desktop_;
  fs::path documents_;
};

struct Window {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string id;
  std::string title;                  // the document's title, from the window's
  std::vector<std::string> document;  // lines that must be captured
  std::vector<std::string> chrome;    // texts of the window that must not
};

TEST_F(RealPrograms, EditorsAndToolkitWindowsGiveTheirDocumentNotTheirChrome) {
  if (!desktop_) return;
  const std::string sentence = "The norbrimwald sentence the user wrote today.";
  const auto notes = write_document("norbrimwald.txt", sentence + "\nSecond line of quillet notes.\n");
  // gedit with its side panel open on the document list.
  platform::ChildOptions settings;
  settings.program = "/usr/bin/gsettings";
  settings.args = {"set", "org.gnome.gedit.preferences.ui", "side-panel-visible", "true"};
  settings.env = env();
  auto set = platform::run_child(settings, platform::RunOptions{.time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(set && set->status.code == 0) << (set ? set->err : set.error().message());

  const std::string notebook = PELLIX_ATSPI_DIR "/notebook_window.py";
  const std::vector<Window> windows = {
      {"mousepad, a document in a notebook tab",
       "/usr/bin/mousepad",
       {notes.string()},
       "org.xfce.mousepad",
       "norbrimwald.txt",  // "norbrimwald.txt - Mousepad"
       {sentence, "Second line of quillet notes."},
       // Its info bar (shown to root, as the tests run in CI) is no part of
       // the document.
       {"norbrimwald.txt", "Detach Tab", "Save As", "Find and Replace", "root account", "harm your system"}},
      {"gedit, a document beside the side panel",
       "/usr/bin/gedit",
       {notes.string()},
       "org.gnome.gedit",
       "norbrimwald.txt",  // "norbrimwald.txt (~/documents) - gedit"
       {sentence, "Second line of quillet notes."},
       // Its header bar holds the file's name and folder.
       {"norbrimwald.txt", documents_.string(), "Tab Group", "Plain Text", "File System", "Bookmarks", "Documents",
        "Keyboard Shortcuts"}},
      {"a GTK 3 notebook: the shown tab's page only",
       "/usr/bin/python3",
       {notebook, "--gtk", "3", "--app-id", "org.example.NotebookThree", "--title", "Drafts", "--tab",
        "Shown tab=Plover survey totals for March", "--tab", "Hidden tab=Secret second page"},
       "org.example.NotebookThree",
       "Drafts",
       {"Plover survey totals for March"},
       {"Shown tab", "Hidden tab", "Secret second page"}},
      {"a GTK 4 notebook: the shown tab's page only",
       "/usr/bin/python3",
       {notebook, "--gtk", "4", "--app-id", "org.example.NotebookFour", "--title", "Drafts", "--tab",
        "Shown tab=Curlew census totals for April", "--tab", "Hidden tab=Secret second page"},
       "org.example.NotebookFour",
       "Drafts",
       {"Curlew census totals for April"},
       {"Shown tab", "Hidden tab", "Secret second page"}},
  };
  for (const auto& window : windows) {
    SCOPED_TRACE(window.name);
    auto program = start(window.program, window.args);
    ASSERT_TRUE(program);
    const Outcome run = read_when_ready(window.id, window.document.front());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("CRITICAL"), std::string::npos) << run.err;
    const std::string text = content(run);
    for (const auto& line : window.document) EXPECT_NE(text.find(line + "\n"), std::string::npos) << text;
    // The document's text comes first: nothing of the window opens it.
    EXPECT_EQ(text.rfind(window.document.front(), 0), 0u) << text;
    for (const auto& chrome : window.chrome)
      EXPECT_EQ(text.find(chrome), std::string::npos) << chrome << " in " << text;
    const auto payload = support::json::parse(run.out);
    ASSERT_TRUE(payload);
    const auto* title = payload->find("title");
    ASSERT_TRUE(title != nullptr && title->is_string()) << run.out.substr(0, 300);
    EXPECT_EQ(*title->if_string(), window.title);
    const auto* url = payload->find("url");
    ASSERT_TRUE(url != nullptr && url->is_string());
    EXPECT_TRUE(url->if_string()->ends_with("/" + window.title)) << *url->if_string();
  }
}

TEST_F(RealPrograms, OneOfficeProcessIsReadPerProgram) {
  if (!desktop_) return;
  struct Document {
    std::string file;
    std::string id;
    std::string window_title;
    std::string through_accessibility;  // a text the program's own tree shows
  };
  const std::vector<Document> documents = {
      {"report.docx", "libreoffice-writer", "report.docx - LibreOffice Writer",
       "Revenue grew by 12% in the third quarter"},
      // The spreadsheet's cells give no text over this bus; its sheet does.
      {"calc.xlsx", "libreoffice-calc", "calc.xlsx - LibreOffice Calc", "AXTable - Sheet Budget"},
      {"deck.pptx", "libreoffice-impress", "deck.pptx - LibreOffice Impress", "Welcome & overview"},
  };
  std::vector<std::string> args = {"--norestore", "--nologo", "--nodefault", "--nofirststartwizard"};
  for (const auto& document : documents) {
    const fs::path source = fs::path(PELLIX_DOCUMENT_FIXTURES) / "libreoffice" / document.file;
    fs::copy_file(source, documents_ / document.file);
    args.push_back((documents_ / document.file).string());
  }
  auto office = start("/usr/bin/soffice", args);
  ASSERT_TRUE(office);

  for (const auto& document : documents) {
    SCOPED_TRACE(document.id);
    // From the file the program holds open.
    const std::string expected =
        pellix::testing::slurp(fs::path(PELLIX_DOCUMENT_FIXTURES) / "libreoffice" / (document.file + ".expected.txt"));
    ASSERT_FALSE(expected.empty());
    // Until the program has the file open, the window's tree is read instead.
    const Outcome run = read_when_ready(document.id, expected);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("CRITICAL"), std::string::npos) << run.err;
    EXPECT_EQ(content(run), expected);

    // Through the accessibility tree: the program's own window and nothing of
    // the process's other programs. A busy office process can let a read of
    // its large tree time out, which ends that walk; the next one is read.
    const Outcome tree = read_when_ready({"--debug-tree", document.id}, document.through_accessibility);
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_NE(tree.out.find("AXWindow - " + document.window_title), std::string::npos) << tree.out.substr(0, 2000);
    EXPECT_NE(tree.out.find(document.through_accessibility), std::string::npos) << tree.out.substr(0, 4000);
    for (const auto& other : documents) {
      if (other.id == document.id) continue;
      EXPECT_EQ(tree.out.find("AXWindow - " + other.window_title), std::string::npos) << other.window_title;
    }
  }
  // Every program ran in the one process.
  std::size_t processes = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string comm = pellix::testing::slurp(entry.path() / "comm");
    const std::string environ = pellix::testing::slurp(entry.path() / "environ");
    const std::string display = "DISPLAY=" + desktop_->display() + '\0';
    if (comm == "soffice.bin\n" && environ.find(display) != std::string::npos) ++processes;
  }
  EXPECT_EQ(processes, 1u);
}

// Chromium, a program of the web runtime: started while the desktop's
// accessibility is off it is not on the accessibility bus at all, so the
// reader turns the desktop's switch on (once, saying so) for the next start;
// a Chromium that exposes its page gives the page's text under the page's
// title, and its window gives the address of the document it shows.
TEST_F(RealPrograms, ChromiumTheDesktopSwitchItsPageAndItsDocument) {
  if (!desktop_) return;
  const std::string sentence = "The zephyrine totals rose by eleven percent.";
  const auto page = write_document(
      "ledger.html", "<html><head><title>Ferngully ledger</title></head><body><h1>Quarterly ferngully ledger</h1><p>" +
                         sentence + "</p></body></html>\n");
  // Each start has a profile of its own (under its own configuration folder,
  // which keeps the window's class "chromium").
  auto chromium = [&](const std::string& profile, std::vector<std::string> more) {
    std::vector<std::string> args = {"--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                                     "--password-store=basic"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("file://" + page.string());
    return start("/usr/bin/chromium", args, {{"XDG_CONFIG_HOME", (desktop_->home().root() / profile).string()}});
  };
  auto logged = env();
  for (auto& [name, value] : logged)
    if (name == "KESTRIN_LOG") value = "info";
  const std::string turned_on = "[AX] Turned the session's accessibility on (org.a11y.Status IsEnabled)";
  {
    ASSERT_EQ(pellix::testing::accessibility_switch(*desktop_), false);
    auto browser = chromium("first", {});
    ASSERT_TRUE(browser);
    // The reader finds no such program on the bus (it fails) but the
    // desktop shows its window: once the window is up, the switch is turned.
    Outcome first;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (first.err.find(turned_on) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      first = pellix::testing::run_binary(PELLIX_BINARY, {"--app", "chromium"}, logged);
    EXPECT_NE(first.err.find(turned_on), std::string::npos) << first.err;
    EXPECT_EQ(pellix::testing::accessibility_switch(*desktop_), true);
    const Outcome again = pellix::testing::run_binary(PELLIX_BINARY, {"--app", "chromium"}, logged);
    EXPECT_EQ(again.err.find(turned_on), std::string::npos) << again.err;
  }
  {
    // Started with the switch on, Chromium is on the bus with its window,
    // but (this build) without its page. With the switch turned off again
    // its empty window turns it back on.
    auto browser = chromium("second", {});
    ASSERT_TRUE(browser);
    const Outcome tree =
        read_when_ready(std::vector<std::string>{"--debug-tree", "chromium"}, "AXWindow - Ferngully ledger - Chromium");
    ASSERT_EQ(tree.status, 0) << tree.err;
    platform::ChildOptions off;
    off.program = "/usr/bin/gdbus";
    off.args = {"call",
                "--session",
                "--dest",
                "org.a11y.Bus",
                "--object-path",
                "/org/a11y/bus",
                "--method",
                "org.freedesktop.DBus.Properties.Set",
                "org.a11y.Status",
                "IsEnabled",
                "<false>"};
    off.env = env();
    auto set = platform::run_child(off, platform::RunOptions{.time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(set && set->status.code == 0);
    ASSERT_EQ(pellix::testing::accessibility_switch(*desktop_), false);
    const Outcome empty = pellix::testing::run_binary(PELLIX_BINARY, {"--app", "chromium"}, logged);
    EXPECT_NE(empty.err.find(turned_on + ": the windows of process " + std::to_string(browser->pid())),
              std::string::npos)
        << empty.err;
    EXPECT_EQ(pellix::testing::accessibility_switch(*desktop_), true);
  }
  // Chromium exposes its page when asked to on its command line; this
  // build ignores the desktop's switch for the page itself.
  auto browser = chromium("third", {"--force-renderer-accessibility"});
  ASSERT_TRUE(browser);
  // The window keeps the title "Untitled" for a moment after the page's text
  // is there: wait for both.
  const Outcome run =
      read_when_ready({"--app", "chromium"}, "accessibility://Chromium/Ferngully ledger", [&](const Outcome& r) {
        if (content(r).find(sentence) == std::string::npos) return std::string();
        const auto read = support::json::parse(r.out);
        if (!read) return std::string();
        const auto url = read->find("url");
        if (!url) return std::string();
        const auto text = url->if_string();
        return text ? std::string(*text) : std::string();
      });
  ASSERT_EQ(run.status, 0) << run.err;
  const auto payload = support::json::parse(run.out);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload->find("title")->if_string(), "Ferngully ledger");
  EXPECT_EQ(*payload->find("url")->if_string(), "accessibility://Chromium/Ferngully ledger");
  const std::string document = "AXDocument = \"file://" + page.string() + "\"";
  const Outcome window = read_when_ready({"--debug-role", "chromium", "AXWindow"}, document);
  EXPECT_NE(window.out.find(document), std::string::npos) << window.out << window.err;
}

}  // namespace
