// The permission probe on a desktop of its own, and without one.

#include "kestrin/permissions/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/testing/desktop_session.hpp"
#include "support/json.hpp"

namespace kestrin {
namespace {

// Sets variables for one test and restores them after it.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Permissions, GrantedOnADesktopWithItsAccessibilityBus) {
  auto desktop = platform::testing::DesktopSession::start();
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  ScopedEnv env;
  for (const auto& [name, value] : (*desktop)->env()) env.set(name.c_str(), value);
  env.set(platform::ax::kDesktopFixtureVariable, std::nullopt);
  const PermissionReport report = check_os_permissions();
  EXPECT_TRUE(report.accessibility);
  EXPECT_TRUE(report.screen_recording);
  EXPECT_EQ(support::json::to_text(report), R"({"accessibility":true,"screenRecording":true})");
}

TEST(Permissions, EachIsRefusedOnItsOwn) {
  const std::string fixture = ::testing::TempDir() + "/permissions-untrusted-" + std::to_string(::getpid()) + ".json";
  std::ofstream(fixture) << R"({"trusted": false, "applications": []})";
  {
    // No display, and a desktop that does not trust this process.
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set(platform::ax::kDesktopFixtureVariable, fixture);
    EXPECT_EQ(support::json::to_text(check_os_permissions()), R"({"accessibility":false,"screenRecording":false})");
  }
  std::ofstream(fixture) << R"({"trusted": true, "applications": []})";
  {
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set(platform::ax::kDesktopFixtureVariable, fixture);
    EXPECT_EQ(support::json::to_text(check_os_permissions()), R"({"accessibility":true,"screenRecording":false})");
  }
  std::remove(fixture.c_str());
}

// What the user reads about each kind of session: which desktop, how pictures
// are taken (as the capture backend takes them; a refused probe takes none,
// whatever the way), whether text can be read, and where the chat shortcut
// is bound.
TEST(Permissions, EachSessionIsToldInItsOwnWords) {
  using platform::HotkeyPath;
  using platform::SessionKind;
  using Source = platform::WindowServer::PictureSource;
  const struct {
    const char* name;
    SessionFacts facts;
    std::vector<std::string> session, pictures, accessibility, shortcut;  // fragments each sentence holds
  } cases[] = {
      {"X11",
       {SessionKind::x11, "XFCE", {true, true}, Source::display_server, HotkeyPath::display_grab},
       {"X11"},
       {"from the X server", "nothing to allow"},
       {"reads the text"},
       {"works everywhere", "X server"}},
      {"X11 refusing pictures",
       {SessionKind::x11, "", {false, false}, Source::none, HotkeyPath::display_grab},
       {"X11"},
       {"cannot be taken", "accessibility only"},
       {"Turn on", "assistive technologies"},
       {"X server"}},
      {"GNOME on Wayland",
       {SessionKind::wayland, "ubuntu:GNOME", {true, true}, Source::portal, HotkeyPath::desktop_settings},
       {"GNOME", "Wayland"},
       {"shared your screen", "without asking again"},
       {"reads the text"},
       {"Settings, Keyboard, Custom Shortcuts", "can add it for you"}},
      {"GNOME on Wayland while the desktop asks to share the screen",
       {SessionKind::wayland,
        "GNOME",
        {true, false},
        Source::portal,
        HotkeyPath::desktop_settings,
        PictureConsent::State::asking},
       {"GNOME"},
       {"The desktop asks you to share your screen", "without asking again"},
       {"reads the text"},
       {"Custom Shortcuts"}},
      {"GNOME on Wayland after the user said no",
       {SessionKind::wayland,
        "GNOME",
        {true, false},
        Source::portal,
        HotkeyPath::desktop_settings,
        PictureConsent::State::declined},
       {"GNOME"},
       {"did not share your screen", "accessibility only", "restarts", "Privacy & Security"},
       {"reads the text"},
       {"Custom Shortcuts"}},
      {"GNOME on Wayland before the desktop could ask",
       {SessionKind::wayland, "GNOME", {true, false}, Source::portal, HotkeyPath::desktop_settings},
       {"GNOME"},
       {"not yet asked you to share your screen", "accessibility only"},
       {"reads the text"},
       {"Custom Shortcuts"}},
      {"GNOME on Wayland with the portal's shortcuts",
       {SessionKind::wayland, "GNOME", {true, true}, Source::portal, HotkeyPath::portal},
       {"GNOME"},
       {"shared your screen"},
       {"reads the text"},
       {"asking you to confirm"}},
      {"sway",
       {SessionKind::wayland, "sway", {true, true}, Source::screencopy, HotkeyPath::desktop_settings},
       {"wlroots", "Sway"},
       {"compositor's screen copy", "nothing to allow"},
       {"reads the text"},
       {"desktop's keyboard settings"}},
      {"sway without accessibility or pictures",
       {SessionKind::wayland, "sway", {false, false}, Source::screencopy, HotkeyPath::desktop_settings},
       {"wlroots"},
       {"no application take window pictures", "accessibility only"},
       {"Turn on"},
       {"desktop's keyboard settings"}},
      {"KDE Plasma",
       {SessionKind::wayland, "KDE", {true, true}, Source::portal, HotkeyPath::portal},
       {"KDE Plasma", "Wayland"},
       {"shared your screen"},
       {"reads the text"},
       {"asking you to confirm"}},
      {"an unknown Wayland desktop",
       {SessionKind::wayland, "", {true, false}, Source::none, HotkeyPath::desktop_settings},
       {"A Wayland desktop session."},
       {"no application take window pictures"},
       {"reads the text"},
       {"desktop's keyboard settings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionWords words = describe_session(c.facts);
    const std::pair<const std::string*, const std::vector<std::string>*> checks[] = {
        {&words.session, &c.session},
        {&words.pictures, &c.pictures},
        {&words.accessibility, &c.accessibility},
        {&words.shortcut, &c.shortcut}};
    for (const auto& [sentence, fragments] : checks)
      for (const auto& fragment : *fragments) EXPECT_NE(sentence->find(fragment), std::string::npos) << *sentence;
    // A user reads sentences: no internal names, each ends as one does.
    for (const auto* sentence : {&words.session, &words.pictures, &words.accessibility, &words.shortcut}) {
      EXPECT_EQ(sentence->back(), '.') << *sentence;
      for (const char* internal : {"screencopy", "portal", "XDG", "wayland_", "display_grab", "desktop_settings"})
        EXPECT_EQ(sentence->find(internal), std::string::npos) << *sentence;
    }
  }
}

// The desktop's question is put once at a time, not again after the user
// said no (or chose not to have the share kept), again after it failed, and
// withdrawn when the program ends while it waits.
TEST(Permissions, TheDesktopsQuestionIsPutOnceAtATimeAndNotAgainAfterANo) {
  using Consent = platform::WindowServer::Consent;
  using State = PictureConsent::State;
  // Each question waits for the answer the test hands it.
  struct Asker {
    std::mutex mutex;
    std::condition_variable changed;
    int questions = 0;
    std::optional<Consent> answer;
    bool stopped = false;

    Consent ask(std::stop_token stop) {
      std::stop_callback wake(stop, [&] {
        std::lock_guard inner(mutex);
        changed.notify_all();
      });
      std::unique_lock lock(mutex);
      ++questions;
      changed.notify_all();
      changed.wait(lock, [&] { return answer.has_value() || stop.stop_requested(); });
      if (!answer) {
        stopped = true;
        return Consent::failed;
      }
      return *std::exchange(answer, std::nullopt);
    }
    void answer_with(Consent c) {
      std::lock_guard lock(mutex);
      answer = c;
      changed.notify_all();
    }
    bool wait_for_questions(int n) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(60), [&] { return questions >= n; });
    }
  };
  const auto settled = [](PictureConsent& consent) {
    for (int i = 0; i < 6000 && consent.state() == State::asking; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return consent.state();
  };

  const struct {
    const char* name;
    Consent answer;
    State after;
    int questions_after_next_check;
  } cases[] = {
      {"shared", Consent::granted, State::granted, 1},
      {"said no", Consent::declined, State::declined, 1},
      {"shared but not kept", Consent::not_kept, State::declined, 1},
      {"the portal failed", Consent::failed, State::asking, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asker = std::make_shared<Asker>();
    PictureConsent consent([asker](std::stop_token stop) { return asker->ask(std::move(stop)); });
    EXPECT_EQ(consent.state(), State::not_asked);
    EXPECT_EQ(consent.ask(), State::asking);
    ASSERT_TRUE(asker->wait_for_questions(1));
    // Checks while the question is open put no second one.
    EXPECT_EQ(consent.ask(), State::asking);
    asker->answer_with(c.answer);
    const State answered = settled(consent);
    EXPECT_EQ(consent.ask(), c.after);
    if (c.questions_after_next_check == 2) {
      EXPECT_EQ(answered, State::not_asked);
      ASSERT_TRUE(asker->wait_for_questions(2));
      asker->answer_with(Consent::declined);
      EXPECT_EQ(settled(consent), State::declined);
    }
    std::lock_guard lock(asker->mutex);
    EXPECT_EQ(asker->questions, c.questions_after_next_check);
  }

  // The program ends while the user decides: the question is withdrawn.
  auto asker = std::make_shared<Asker>();
  {
    PictureConsent consent([asker](std::stop_token stop) { return asker->ask(std::move(stop)); });
    consent.ask();
    ASSERT_TRUE(asker->wait_for_questions(1));
  }
  std::lock_guard lock(asker->mutex);
  EXPECT_TRUE(asker->stopped);
}

}  // namespace
}  // namespace kestrin
