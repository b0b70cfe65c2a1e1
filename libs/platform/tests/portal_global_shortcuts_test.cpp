// Global shortcuts through the desktop portal, against a stand-in portal on a
// private session bus that speaks the interface's messages: the program's set
// is bound in a session of its own with the accelerator as the preferred
// trigger, activations of that session's shortcuts are presses and releases,
// a change binds the new set in a fresh session and closes the old one, and
// a cancelled bind is a refusal that leaves the earlier shortcuts bound.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/global_hotkeys.hpp"
#include "platform/testing/desktop_session.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(PortalTrigger, SpellsTheAcceleratorAsTheDesktopsShortcutText) {
  for (const auto& [text, trigger] : std::vector<std::pair<std::string, std::string>>{{"CommandOrControl+D", "CTRL+d"},
                                                                                      {"Ctrl+Shift+K", "CTRL+SHIFT+k"},
                                                                                      {"Alt+Super+F12", "ALT+LOGO+F12"},
                                                                                      {"Shift+Space", "SHIFT+space"},
                                                                                      {"Control+5", "CTRL+5"},
                                                                                      {"Ctrl+ArrowUp", "CTRL+Up"}}) {
    auto accelerator = parse_accelerator(text);
    ASSERT_TRUE(accelerator.has_value()) << text;
    EXPECT_EQ(portal_trigger(*accelerator), trigger) << text;
  }
}

class PortalShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testing::TestHome>();
    auto bus = testing::DbusSession::start(home_->env());
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
  }

  void start_standin() {
    ChildOptions options;
    options.program = "/usr/bin/python3";
    options.args = {PLATFORM_TESTING_PORTAL_STANDIN};
    options.env = home_->env();
    options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    options.stdin_mode = StreamMode::pipe;
    options.die_with_parent = true;
    LineHandlers lines;
    lines.out = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    lines.err = [](std::string_view line) {
      fprintf(stderr, "[portal stand-in] %.*s\n", int(line.size()), line.data());
    };
    auto child = Child::start(options, std::move(lines));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    standin_ = std::move(*child);
    ASSERT_TRUE(next_line("ready").has_value());
  }

  // The next line of the stand-in that begins with `prefix` (earlier lines
  // are passed over); none when the time runs out.
  std::optional<std::string> next_line(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, 60s, [&] {
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (line.starts_with(prefix)) {
          found = std::move(line);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void tell(const std::string& line) { ASSERT_TRUE(standin_->write_stdin(line + "\n").has_value()); }

  // The session of a "bound" line.
  static std::string session_of(const std::string& bound) {
    const auto first = bound.find(' ') + 1;
    return bound.substr(first, bound.find(' ', first) - first);
  }

  std::unique_ptr<GlobalHotkeys> open() {
    auto opened = open_portal_global_hotkeys(bus_->address());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    return opened ? std::move(*opened) : nullptr;
  }

  static Accelerator parse(std::string_view text) { return *parse_accelerator(text); }

  // Presses and releases heard by the handlers, as "Ctrl+D down" / "up".
  struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    HotkeyHandler handler(std::string name) {
      return [this, name](const Accelerator&, HotkeyState state, HotkeyTime) {
        std::lock_guard lock(mutex);
        events.push_back(name + (state == HotkeyState::pressed ? " down" : " up"));
        cv.notify_all();
      };
    }
    bool wait_for(std::size_t count) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, 60s, [&] { return events.size() >= count; });
    }
    std::vector<std::string> seen() {
      std::lock_guard lock(mutex);
      return events;
    }
  };

  std::unique_ptr<testing::TestHome> home_;
  std::unique_ptr<testing::DbusSession> bus_;
  std::unique_ptr<Child> standin_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

TEST_F(PortalShortcuts, WithoutThePortalsInterfaceTheFacilityIsUnavailable) {
  // No stand-in on this bus: the portal the machine has, if any, is started
  // for it, and Debian 12's offers no GlobalShortcuts.
  auto opened = open_portal_global_hotkeys(bus_->address());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, HotkeyError::Kind::unavailable);
}

TEST_F(PortalShortcuts, BindsInASessionAndReportsEachActivationOnce) {
  start_standin();
  if (HasFatalFailure()) return;
  auto hotkeys = open();
  ASSERT_NE(hotkeys, nullptr);
  EXPECT_EQ(hotkeys->path(), HotkeyPath::portal);
  Heard heard;
  ASSERT_TRUE(hotkeys->register_hotkey(parse("CommandOrControl+Shift+K"), heard.handler("K")).has_value());
  EXPECT_TRUE(hotkeys->is_registered(parse("ctrl+shift+k")));
  const auto bound = next_line("bound ");
  ASSERT_TRUE(bound.has_value());
  EXPECT_TRUE(bound->ends_with(" Control+Shift+K=CTRL+SHIFT+k")) << *bound;
  const std::string session = session_of(*bound);

  // Held down the desktop may say so twice: one press. Then one release.
  tell("activate " + session + " Control+Shift+K");
  tell("activate " + session + " Control+Shift+K");
  tell("deactivate " + session + " Control+Shift+K");
  ASSERT_TRUE(heard.wait_for(2));
  // A shortcut the program never bound, and a session of someone else's, are
  // not ours; the marker press after them shows they were passed over.
  tell("activate " + session + " Control+Q");
  tell("activate /org/freedesktop/portal/desktop/session/1_99/other Control+Shift+K");
  tell("activate " + session + " Control+Shift+K");
  ASSERT_TRUE(heard.wait_for(3));
  EXPECT_EQ(heard.seen(), (std::vector<std::string>{"K down", "K up", "K down"}));
}

TEST_F(PortalShortcuts, AChangeBindsTheNewSetInAFreshSessionAndTheOldOneFiresNoMore) {
  start_standin();
  if (HasFatalFailure()) return;
  auto hotkeys = open();
  ASSERT_NE(hotkeys, nullptr);
  Heard heard;
  ASSERT_TRUE(hotkeys->register_hotkey(parse("Ctrl+D"), heard.handler("D")).has_value());
  const auto first = next_line("bound ");
  ASSERT_TRUE(first.has_value());
  const std::string old_session = session_of(*first);

  ASSERT_TRUE(hotkeys->register_hotkey(parse("Alt+J"), heard.handler("J")).has_value());
  EXPECT_EQ(next_line("closed "), "closed " + old_session);
  const auto second = next_line("bound ");
  ASSERT_TRUE(second.has_value());
  const std::string session = session_of(*second);
  EXPECT_NE(session, old_session);
  EXPECT_NE(second->find(" Control+D=CTRL+d"), std::string::npos) << *second;
  EXPECT_NE(second->find(" Alt+J=ALT+j"), std::string::npos) << *second;
  EXPECT_EQ(hotkeys->register_hotkey(parse("ctrl+d"), heard.handler("again")).error().kind,
            HotkeyError::Kind::already_registered);

  tell("activate " + old_session + " Control+D");
  tell("activate " + session + " Alt+J");
  ASSERT_TRUE(heard.wait_for(1));

  // Unregistering one binds the rest alone; unregistering all closes it.
  ASSERT_TRUE(hotkeys->unregister(parse("Alt+J")).has_value());
  const auto third = next_line("bound ");
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->ends_with(" Control+D=CTRL+d")) << *third;
  const std::string last = session_of(*third);
  tell("activate " + last + " Alt+J");
  tell("activate " + last + " Control+D");
  ASSERT_TRUE(heard.wait_for(2));
  ASSERT_TRUE(hotkeys->unregister_all().has_value());
  EXPECT_EQ(next_line("closed "), "closed " + last);
  EXPECT_FALSE(hotkeys->is_registered(parse("Ctrl+D")));
  EXPECT_EQ(heard.seen(), (std::vector<std::string>{"J down", "D down"}));
}

TEST_F(PortalShortcuts, ACancelledBindIsARefusalAndTheEarlierShortcutStaysBound) {
  start_standin();
  if (HasFatalFailure()) return;
  auto hotkeys = open();
  ASSERT_NE(hotkeys, nullptr);
  Heard heard;
  ASSERT_TRUE(hotkeys->register_hotkey(parse("Ctrl+D"), heard.handler("D")).has_value());
  ASSERT_TRUE(next_line("bound ").has_value());

  tell("refuse");
  // The command reaches the stand-in before the call: its own lines are in order.
  tell("activate /none Control+D");
  ASSERT_TRUE(next_line("sent ").has_value());
  auto refused = hotkeys->register_hotkey(parse("Ctrl+K"), heard.handler("K"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HotkeyError::Kind::refused);
  EXPECT_EQ(refused.error().detail, "Control+K");
  EXPECT_FALSE(hotkeys->is_registered(parse("Ctrl+K")));
  EXPECT_TRUE(hotkeys->is_registered(parse("Ctrl+D")));

  const auto rebound = next_line("bound ");
  ASSERT_TRUE(rebound.has_value());
  EXPECT_TRUE(rebound->ends_with(" Control+D=CTRL+d")) << *rebound;
  tell("activate " + session_of(*rebound) + " Control+D");
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.seen(), (std::vector<std::string>{"D down"}));
}

}  // namespace
}  // namespace platform
