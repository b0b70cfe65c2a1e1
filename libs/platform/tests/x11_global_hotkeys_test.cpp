// The X11 backend against a private Xvfb: keys are pressed through XTest on a
// second connection, and another client's grab stands for a program that holds
// the shortcut already.
// GoogleTest before Xlib, whose macros (None, Bool, ...) would clash with it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/global_hotkeys.hpp"
#include "platform/testing/desktop_session.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Accelerator;
using platform::HotkeyError;
using platform::HotkeyState;

using Heard = std::vector<std::pair<std::string, HotkeyState>>;

// Collects what the facility's thread reports.
class Listener {
 public:
  platform::HotkeyHandler handler() {
    return [this](const Accelerator& a, HotkeyState s, platform::HotkeyTime t) {
      std::lock_guard lock(mutex_);
      heard_.emplace_back(a.text(), s);
      times_.push_back(t);
      cv_.notify_all();
    };
  }
  // The key events' times, in the order heard.
  std::vector<platform::HotkeyTime> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  // What was heard once there are `count` reports (or after a generous limit,
  // so that a missing report fails the test instead of hanging it).
  Heard wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return heard_.size() >= count; });
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Heard heard_;
  std::vector<platform::HotkeyTime> times_;
};

Accelerator accel(std::string_view text) {
  auto parsed = platform::parse_accelerator(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Accelerator{});
}

class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = platform::testing::Xvfb::start();
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    xvfb_ = std::move(*xvfb);
    display_ = xvfb_->display();

    other_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(other_, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(other_, &event, &error, &major, &minor)) << "Xvfb without XTest";

    auto opened = platform::open_x11_global_hotkeys(display_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    hotkeys_ = std::move(*opened);
  }

  void TearDown() override {
    hotkeys_.reset();
    if (other_ != nullptr) XCloseDisplay(other_);
    xvfb_.reset();
  }

  // Presses the keys in order and lets them go in reverse order.
  void chord(std::initializer_list<KeySym> keys) {
    std::vector<KeyCode> codes;
    for (const KeySym k : keys) {
      const KeyCode code = XKeysymToKeycode(other_, k);
      ASSERT_NE(code, 0) << k;
      codes.push_back(code);
    }
    for (const KeyCode code : codes) XTestFakeKeyEvent(other_, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(other_, *it, False, CurrentTime);
    XSync(other_, False);
  }

  // The server's clock now: the time of a property change on a window of the
  // other client (the only way X hands a client the server's time).
  Time server_time() {
    const Window window = XCreateSimpleWindow(other_, DefaultRootWindow(other_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(other_, window, PropertyChangeMask);
    const Atom atom = XInternAtom(other_, "KESTRIN_CLOCK", False);
    const unsigned char byte = 0;
    XChangeProperty(other_, window, atom, XA_INTEGER, 8, PropModeReplace, &byte, 1);
    XEvent event;
    XWindowEvent(other_, window, PropertyChangeMask, &event);
    XDestroyWindow(other_, window);
    XSync(other_, False);
    return event.xproperty.time;
  }

  // Sends `requests` on the other client's connection; true when the server
  // accepted them all.
  template <class F>
  bool other_client(F&& requests) {
    static bool failed = false;
    failed = false;
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) {
      failed = true;
      return 0;
    });
    requests();
    XSync(other_, False);
    XSetErrorHandler(previous);
    return !failed;
  }

  std::unique_ptr<platform::testing::Xvfb> xvfb_;
  std::string display_;
  Display* other_ = nullptr;
  std::unique_ptr<platform::GlobalHotkeys> hotkeys_;
};

TEST_F(X11Hotkeys, PressAndReleaseOfTheShortcutReachTheHandler) {
  Listener listener;
  ASSERT_TRUE(hotkeys_->register_hotkey(accel("CommandOrControl+D"), listener.handler()));
  EXPECT_TRUE(hotkeys_->is_registered(accel("Ctrl+D")));

  // The key without its modifiers, or with one more, is not the shortcut.
  chord({XK_d});
  chord({XK_Control_L, XK_Shift_L, XK_d});
  chord({XK_Control_L, XK_d});
  EXPECT_EQ(listener.wait_for(2), (Heard{{"Control+D", HotkeyState::pressed}, {"Control+D", HotkeyState::released}}));

  // With Caps Lock on it is still the shortcut.
  chord({XK_Caps_Lock});
  chord({XK_Control_L, XK_d});
  chord({XK_Caps_Lock});
  EXPECT_EQ(listener.wait_for(4).size(), 4u);

  // Letting go of Control before D still ends the press.
  const KeyCode ctrl = XKeysymToKeycode(other_, XK_Control_L);
  const KeyCode d = XKeysymToKeycode(other_, XK_d);
  XTestFakeKeyEvent(other_, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(other_, d, True, CurrentTime);
  XTestFakeKeyEvent(other_, ctrl, False, CurrentTime);
  XTestFakeKeyEvent(other_, d, False, CurrentTime);
  XSync(other_, False);
  const Heard heard = listener.wait_for(6);
  ASSERT_EQ(heard.size(), 6u);
  EXPECT_EQ(heard[4], (std::pair<std::string, HotkeyState>{"Control+D", HotkeyState::pressed}));
  EXPECT_EQ(heard[5], (std::pair<std::string, HotkeyState>{"Control+D", HotkeyState::released}));
}

TEST_F(X11Hotkeys, TheHandlerIsGivenTheServerTimeOfTheKeyEvent) {
  Listener listener;
  ASSERT_TRUE(hotkeys_->register_hotkey(accel("Ctrl+D"), listener.handler()));
  // Let the server's millisecond clock move on from its start, so that a time
  // of 0 (unknown) cannot pass for the press's time.
  Time before = server_time();
  while (before == 0) before = server_time();
  const KeyCode ctrl = XKeysymToKeycode(other_, XK_Control_L);
  const KeyCode d = XKeysymToKeycode(other_, XK_d);
  XTestFakeKeyEvent(other_, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(other_, d, True, CurrentTime);
  XSync(other_, False);
  ASSERT_EQ(listener.wait_for(1).size(), 1u);
  const Time between = server_time();
  // The release is sent 20 ms of the server's clock later, so its time
  // differs from the press's: each report carries its own event's time.
  XTestFakeKeyEvent(other_, d, False, 20);
  XTestFakeKeyEvent(other_, ctrl, False, CurrentTime);
  XSync(other_, False);
  ASSERT_EQ(listener.wait_for(2).size(), 2u);
  const Time after = server_time();

  const auto times = listener.times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0], before);
  EXPECT_LE(times[0], between);
  EXPECT_GE(times[1], times[0] + 20);
  EXPECT_LE(times[1], after);
}

TEST_F(X11Hotkeys, AShortcutAnotherClientHoldsIsRefusedAndNothingIsKept) {
  const Window root = DefaultRootWindow(other_);
  const KeyCode d = XKeysymToKeycode(other_, XK_d);
  ASSERT_TRUE(other_client([&] { XGrabKey(other_, d, ControlMask, root, False, GrabModeAsync, GrabModeAsync); }));

  Listener listener;
  const auto refused = hotkeys_->register_hotkey(accel("CommandOrControl+D"), listener.handler());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HotkeyError::Kind::refused);
  EXPECT_EQ(refused.error().message(), "already taken by another program");
  EXPECT_FALSE(hotkeys_->is_registered(accel("Ctrl+D")));

  // The variants granted before the refusal were given back: the other client
  // can take them too.
  EXPECT_TRUE(
      other_client([&] { XGrabKey(other_, d, ControlMask | LockMask, root, False, GrabModeAsync, GrabModeAsync); }));

  // Once the other client lets go, the shortcut can be registered.
  ASSERT_TRUE(other_client([&] { XUngrabKey(other_, d, AnyModifier, root); }));
  ASSERT_TRUE(hotkeys_->register_hotkey(accel("CommandOrControl+D"), listener.handler()));
  chord({XK_Control_L, XK_d});
  EXPECT_EQ(listener.wait_for(2), (Heard{{"Control+D", HotkeyState::pressed}, {"Control+D", HotkeyState::released}}));
  // And now this program holds it against the other.
  EXPECT_FALSE(other_client([&] { XGrabKey(other_, d, ControlMask, root, False, GrabModeAsync, GrabModeAsync); }));
}

TEST_F(X11Hotkeys, AnUnregisteredShortcutIsHeardNoMore) {
  Listener listener;
  ASSERT_TRUE(hotkeys_->register_hotkey(accel("Ctrl+D"), listener.handler()));
  ASSERT_TRUE(hotkeys_->register_hotkey(accel("Alt+Shift+K"), listener.handler()));
  EXPECT_EQ(hotkeys_->register_hotkey(accel("Control+d"), listener.handler()),
            std::unexpected(HotkeyError{HotkeyError::Kind::already_registered, "Control+D"}));

  ASSERT_TRUE(hotkeys_->unregister(accel("CmdOrCtrl+D")));
  EXPECT_FALSE(hotkeys_->is_registered(accel("Ctrl+D")));
  EXPECT_EQ(hotkeys_->unregister(accel("Ctrl+D")),
            std::unexpected(HotkeyError{HotkeyError::Kind::not_registered, "Control+D"}));
  // Events come in order: had Control+D still fired, it would come first.
  chord({XK_Control_L, XK_d});
  chord({XK_Alt_L, XK_Shift_L, XK_k});
  EXPECT_EQ(listener.wait_for(2),
            (Heard{{"Shift+Alt+K", HotkeyState::pressed}, {"Shift+Alt+K", HotkeyState::released}}));

  // After unregistering everything the keys are free for another client.
  ASSERT_TRUE(hotkeys_->unregister_all());
  EXPECT_FALSE(hotkeys_->is_registered(accel("Alt+Shift+K")));
  const KeyCode k = XKeysymToKeycode(other_, XK_k);
  EXPECT_TRUE(other_client([&] {
    XGrabKey(other_, k, Mod1Mask | ShiftMask, DefaultRootWindow(other_), False, GrabModeAsync, GrabModeAsync);
  }));
}

}  // namespace
