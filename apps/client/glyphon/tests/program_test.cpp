// The real program on a private X server: a GTK window with a line of text
// is captured and recognised, saved as PNG, looked for while unmapped and
// after it closed; an image rendered by Pango is recognised without a
// display. Xvfb, Pango and the English language data are part of the test
// set-up: when one is missing the test fails. The same on headless mutter
// through the desktop portal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/testing/desktop_session.hpp"
#include "platform/text_recognition.hpp"
#include "platform/window_server.hpp"
#include "platform/window_title.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace glyphon {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

constexpr const char* kSentence = "The quick brown fox jumps over 12 lazy dogs";

struct Run {
  std::string out;
  std::string err;
  platform::ExitStatus status;
};

Run run_glyphon(const std::vector<std::string>& args, const platform::testing::Env& env) {
  platform::ChildOptions options;
  options.program = GLYPHON_BINARY;
  options.args = args;
  options.env = env;
  options.env.emplace_back("GLYPHON_SYSLOG_SOCKET", "/nonexistent/log.sock");
  platform::RunOptions limits;
  limits.time_limit = std::chrono::seconds(120);
  auto result = platform::run_child(options, limits);
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  EXPECT_FALSE(result->timed_out);
  return Run{result->out, result->err, result->status};
}

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  return out;
}

// The share of the sentence's words found in `text`.
double recall(const std::string& text) {
  const auto want = words_of(kSentence);
  const auto got = words_of(text);
  std::size_t found = 0;
  for (const auto& w : want) found += got.count(w);
  return static_cast<double>(found) / static_cast<double>(want.size());
}

// The single line of a --json run, parsed.
Value one_json_line(const Run& run) {
  EXPECT_EQ(run.status.code, 0) << run.status.describe();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  auto value = support::json::parse(run.out);
  EXPECT_TRUE(value.has_value()) << run.out;
  return value.value_or(Value{});
}

std::string member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->if_string() != nullptr ? *m->if_string() : "<missing>";
}

TEST(GlyphonProgram, CapturesAndRecognisesAWindowOnTheDesktop) {
  auto desktop = platform::testing::DesktopSession::start({.accessibility = false});
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  auto window = platform::testing::GtkTestWindow::open(
      **desktop, {.title = "Glyphon test", .text = kSentence, .application_id = {}, .wm_class = {}, .wm_instance = {}});
  ASSERT_TRUE(window.has_value()) << window.error();
  const auto env = (*desktop)->env();
  const std::string id = std::to_string((*window)->window_id());

  auto recognised = one_json_line(run_glyphon({"--window-id", id, "--json"}, env));
  EXPECT_GE(recall(member(recognised, "text")), 0.8) << member(recognised, "text");
  const Value* blocks = recognised.find("blockCount");
  ASSERT_NE(blocks, nullptr);
  EXPECT_GE(blocks->as_f64().value_or(0), 1.0);
  EXPECT_EQ(member(recognised, "windowTitle"), "Glyphon test");

  // The capture as PNG, of the window's exact size; a link at the output
  // path is replaced, its target left as it was.
  auto server = platform::open_x11_window_server((*desktop)->display());
  ASSERT_TRUE(server.has_value());
  const auto bounds = (*server)->window((*window)->window_id()).value().bounds;
  const fs::path folder = (*desktop)->home().tmp();
  const fs::path target = folder / "precious.txt";
  std::ofstream(target) << "precious";
  const fs::path output = folder / "capture.png";
  fs::create_symlink(target, output);
  auto captured =
      one_json_line(run_glyphon({"--window-id", id, "--capture-only", "--output", output.string(), "--json"}, env));
  EXPECT_EQ(member(captured, "path"), output.string());
  EXPECT_EQ(captured.find("width")->as_f64(), bounds.width);
  EXPECT_EQ(captured.find("height")->as_f64(), bounds.height);
  EXPECT_EQ(support::read_file(target).value(), "precious");
  auto png = platform::decode_image(support::read_regular_file(output.string(), 64 << 20).value());
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(png->width, bounds.width);
  EXPECT_EQ(png->height, bounds.height);

  // A window that exists but is not mapped is not found.
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect((*desktop)->display().c_str(), &screen_number);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t unmapped = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, unmapped, screen->root, 0, 0, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the window exists once this returns
  auto not_mapped = one_json_line(run_glyphon({"--window-id", std::to_string(unmapped), "--json"}, env));
  EXPECT_EQ(member(not_mapped, "error"), "Window not found with ID: " + std::to_string(unmapped));
  xcb_disconnect(c);

  // A closed window's id: an error object, exit 0, nothing on standard error.
  auto hidden = platform::testing::GtkTestWindow::open(**desktop, {.title = "hidden", .text = "x"});
  ASSERT_TRUE(hidden.has_value()) << hidden.error();
  const std::uint64_t hidden_id = (*hidden)->window_id();
  hidden->reset();  // the process ends and its window closes
  auto closed = one_json_line(run_glyphon({"--window-id", std::to_string(hidden_id), "--json"}, env));
  EXPECT_EQ(member(closed, "error"), "Window not found with ID: " + std::to_string(hidden_id));
}

TEST(GlyphonProgram, RecognisesARenderedImageWithoutADisplay) {
  platform::testing::TestHome home;
  const fs::path png = home.tmp() / "rendered.png";
  platform::ChildOptions pango;
  pango.program = "pango-view";
  pango.args = {"-q",
                "--font=DejaVu Sans 14",
                "--background=white",
                "--margin=10",
                std::string("--text=") + kSentence,
                "--output=" + png.string()};
  auto rendered = platform::run_child(pango);
  ASSERT_TRUE(rendered.has_value() && rendered->status.success()) << "pango-view could not render";

  auto env = home.env();
  env.emplace_back("DISPLAY", ":4242");  // nothing listens there
  auto result = one_json_line(run_glyphon({"--image", png.string(), "--json"}, env));
  EXPECT_GE(recall(member(result, "text")), 0.8) << member(result, "text");
  EXPECT_EQ(result.find("windowId"), nullptr);

  auto missing = run_glyphon({"--image", "missing.png"}, env);
  EXPECT_EQ(missing.out, "Error: Failed to load image from path: missing.png\n");
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.status.code, 0);
}

// On headless mutter, which offers no screencopy, the window's picture comes
// through the desktop portal's ScreenCast over PipeWire. The recognizer never
// puts the desktop's question itself: until the user has shared the screen
// (asked where the permission is asked), it answers that screen capture is
// not allowed yet. Once shared, the restore token is kept and every picture
// is taken with it silently; a token the desktop no longer honours is given
// up, so its question does not come back at each picture.
// With CI=true a desktop that cannot start fails the test; it never skips.
using platform::testing::Compositor;
using platform::testing::WaylandDesktop;

constexpr const char* kWords = "Lapwing eggs counted beside the reservoir";

std::size_t found_words(const std::string& text) {
  const auto want = words_of(kWords);
  const auto got = words_of(text);
  return static_cast<std::size_t>(
      std::count_if(want.begin(), want.end(), [&](const auto& w) { return got.contains(w); }));
}

struct Recognised {
  std::string text;
  std::string error;
  std::string out;
};

// One --json run of the real program; its recognised text, else its error.
Recognised recognise(std::uint64_t window, const platform::testing::Env& env) {
  platform::ChildOptions options;
  options.program = GLYPHON_BINARY;
  options.args = {"--window-id", std::to_string(window), "--json"};
  options.env = env;
  options.env.emplace_back("GLYPHON_SYSLOG_SOCKET", "/nonexistent/log.sock");
  options.unset_env = WaylandDesktop::unset_env();
  auto run = platform::run_child(options, platform::RunOptions{.time_limit = std::chrono::seconds(240)});
  if (!run) return {{}, run.error().message(), {}};
  auto value = support::json::parse(run->out);
  if (!value) return {{}, "no JSON: " + run->err, run->out};
  const auto* text = value->find("text");
  const auto* error = value->find("error");
  return {text != nullptr && text->is_string() ? *text->if_string() : std::string(),
          error != nullptr && error->is_string() ? *error->if_string() : std::string(), run->out};
}

TEST(GlyphonWaylandProgram, PicturesThroughTheScreenCastPortalWaitForTheUsersShareAndThenNeverAsk) {
  auto started = WaylandDesktop::start(Compositor::mutter);
  if (!started) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << started.error();
    GTEST_SKIP() << started.error();
  }
  auto& desktop = **started;
  ASSERT_TRUE(desktop.start_screencast_portal()) << "the portal did not start";
  const auto env = desktop.env();
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : WaylandDesktop::unset_env()) ::unsetenv(name.c_str());

  const fs::path file = desktop.home().home() / "lapwings.txt";
  std::ofstream(file) << kWords << "\n";
  auto editor = desktop.launch("/usr/bin/mousepad", {file.string()});
  ASSERT_TRUE(editor) << editor.error();
  auto server = platform::open_window_server();
  ASSERT_TRUE(server) << platform::message(server.error());
  std::optional<std::uint64_t> window;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!window && std::chrono::steady_clock::now() < until) {
    if (auto list = (*server)->windows())
      for (const auto& w : *list)
        if (platform::clean_window_title(w.title) == "lapwings.txt") window = w.id;
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(window) << "the editor's window was not listed";
  EXPECT_NE((*server)->picture_way().find("portal"), std::string::npos) << (*server)->picture_way();
  const std::string not_allowed(platform::message(platform::WindowServerError::not_allowed));
  const fs::path token_file = desktop.home().state() / "kestrin" / "screencast-restore-token";

  // Before the user was asked: not allowed, said plainly, and no question.
  EXPECT_FALSE((*server)->capture_probe());
  const auto refused = recognise(*window, env);
  EXPECT_EQ(refused.error, not_allowed) << refused.out;
  EXPECT_EQ(refused.text, "");

  // The question, put the way the permission request puts it: a user who
  // says no leaves nothing kept.
  using Consent = platform::WindowServer::Consent;
  {
    std::stop_source stop;
    auto consent = std::async(std::launch::async, [&] { return (*server)->ask_picture_consent(stop.get_token()); });
    const auto declined = desktop.decline_screen();
    ASSERT_TRUE(declined) << declined.error();
    EXPECT_EQ(consent.get(), Consent::declined);
    EXPECT_FALSE(fs::exists(token_file));
    EXPECT_FALSE((*server)->capture_probe());
  }
  // Asked again, the user shares the screen: the restore token is kept with
  // the program's state, for the owner only.
  {
    std::stop_source stop;
    auto consent = std::async(std::launch::async, [&] { return (*server)->ask_picture_consent(stop.get_token()); });
    const auto shared = desktop.share_screen();
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(consent.get(), Consent::granted);
  }
  auto token = support::read_file(token_file);
  ASSERT_TRUE(token) << token_file;
  EXPECT_GT(token->size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE((*server)->capture_probe());

  // Pictures are taken with the token, without a question (none is
  // answered here), and the token the portal answers each time is kept.
  for (int picture = 0; picture < 2; ++picture) {
    SCOPED_TRACE(picture);
    const auto run = recognise(*window, env);
    EXPECT_EQ(run.error, "") << run.out;
    EXPECT_GE(found_words(run.text), 5u) << run.text;
    auto next = support::read_file(token_file);
    ASSERT_TRUE(next);
    EXPECT_GT(next->size(), 1u);
  }

  // A token the desktop does not know (the user withdrew the share): no
  // picture, and the token is given up, so later pictures answer at once
  // instead of asking the desktop again with it.
  std::ofstream(token_file, std::ios::trunc) << "kestrin-withdrawn-share\n";
  const auto stale = recognise(*window, env);
  EXPECT_EQ(stale.error, not_allowed) << stale.out;
  EXPECT_EQ(stale.text, "");
  EXPECT_FALSE(fs::exists(token_file));
  const auto after = recognise(*window, env);
  EXPECT_EQ(after.error, not_allowed) << after.out;
}

// Five tiled windows on sway, each with a word of its own: each window's
// picture is cut at its own place and shows its own word, no other's.
TEST(GlyphonWaylandProgram, EachOfSeveralTiledWindowsOnSwayIsPicturedWithItsOwnWords) {
  auto started = WaylandDesktop::start(Compositor::sway);
  if (!started) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << started.error();
    GTEST_SKIP() << started.error();
  }
  auto& desktop = **started;
  const auto env = desktop.env();
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : WaylandDesktop::unset_env()) ::unsetenv(name.c_str());
  const std::vector<std::string> words = {"Heron", "Osprey", "Bittern", "Dunlin", "Godwit"};
  std::vector<std::unique_ptr<platform::Child>> editors;
  for (const auto& word : words) {
    const fs::path file = desktop.home().home() / (word + ".txt");
    std::ofstream(file) << word << "\n";
    // One editor process with a window per file.
    auto editor = desktop.launch("/usr/bin/mousepad", {"--opening-mode=window", file.string()});
    ASSERT_TRUE(editor) << editor.error();
    editors.push_back(std::move(*editor));
  }
  auto server = platform::open_window_server();
  ASSERT_TRUE(server) << platform::message(server.error());
  std::map<std::string, std::uint64_t> windows;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (windows.size() < words.size() && std::chrono::steady_clock::now() < until) {
    if (auto list = (*server)->windows())
      for (const auto& w : *list)
        for (const auto& word : words)
          if (platform::clean_window_title(w.title) == word + ".txt") windows[word] = w.id;
    if (windows.size() < words.size()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(windows.size(), words.size()) << "not every editor's window was listed";
  for (const auto& word : words) {
    const auto run = recognise(windows[word], env);
    const auto seen = words_of(run.text);
    EXPECT_TRUE(seen.contains(*words_of(word).begin())) << word << ": " << run.text << run.error;
    for (const auto& other : words) {
      if (other == word) continue;
      EXPECT_FALSE(seen.contains(*words_of(other).begin())) << word << "'s picture shows " << other;
    }
  }
}
}  // namespace
}  // namespace glyphon
