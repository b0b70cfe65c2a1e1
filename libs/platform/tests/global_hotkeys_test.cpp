// The accelerator parser and the scriptable stand-in of the global shortcut
// facility.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/global_hotkeys.hpp"

namespace {

using platform::Accelerator;
using platform::HotkeyError;
using platform::HotkeyState;
using platform::kAlt;
using platform::kControl;
using platform::kShift;
using platform::kSuper;

TEST(AcceleratorParser, AcceptsModifierWordsAndKeyNamesInAnyCase) {
  struct Case {
    std::string_view text;
    std::uint8_t modifiers;
    std::string_view key;
    std::uint32_t keysym;
  };
  const Case cases[] = {
      {"CommandOrControl+D", kControl, "D", XK_d},
      {"commandorcontrol+d", kControl, "D", XK_d},
      {"CommandOrCtrl+D", kControl, "D", XK_d},
      {"CmdOrCtrl+D", kControl, "D", XK_d},
      {"CmdOrControl+D", kControl, "D", XK_d},
      {"Ctrl+D", kControl, "D", XK_d},
      {"CONTROL+d", kControl, "D", XK_d},
      {"CommandOrControl+Shift+K", kControl | kShift, "K", XK_k},
      {" Shift + Alt + F12 ", kShift | kAlt, "F12", XK_F12},
      {"Option+Enter", kAlt, "Enter", XK_Return},
      {"Alt+Return", kAlt, "Enter", XK_Return},
      {"Super+Space", kSuper, "Space", XK_space},
      {"Command+space", kSuper, "Space", XK_space},
      {"Cmd+Tab", kSuper, "Tab", XK_Tab},
      {"Meta+Escape", kSuper, "Escape", XK_Escape},
      {"Ctrl+Shift+Alt+Super+F1", kControl | kShift | kAlt | kSuper, "F1", XK_F1},
      {"F24", 0, "F24", XK_F24},
      {"D", 0, "D", XK_d},
      {"Ctrl+KeyK", kControl, "K", XK_k},
      {"Alt+Digit1", kAlt, "1", XK_1},
      {"Alt+0", kAlt, "0", XK_0},
      {"Ctrl+,", kControl, "Comma", XK_comma},
      {"Ctrl+Comma", kControl, "Comma", XK_comma},
      {"Ctrl+/", kControl, "Slash", XK_slash},
      {"Ctrl+-", kControl, "Minus", XK_minus},
      {"Ctrl+Backquote", kControl, "Backquote", XK_grave},
      {"Shift+ArrowUp", kShift, "ArrowUp", XK_Up},
      {"Shift+left", kShift, "ArrowLeft", XK_Left},
      {"Ctrl+PageDown", kControl, "PageDown", XK_Page_Down},
      {"Esc", 0, "Escape", XK_Escape},
  };
  for (const Case& c : cases) {
    const auto parsed = platform::parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
  }
}

TEST(AcceleratorParser, RefusesWithAMessageThatNamesTheFault) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "empty shortcut"},
      {"   ", "empty shortcut"},
      {"Ctrl++D", "empty part between '+' signs"},
      {"Shift+", "empty part between '+' signs"},
      {"+D", "empty part between '+' signs"},
      {"Ctrl+ +D", "empty part between '+' signs"},
      {"Ctrl+Hyper", "unknown key 'Hyper'"},
      {"Ctrl+F25", "unknown key 'F25'"},
      {"Ctrl+F0", "unknown key 'F0'"},
      {"Ctrl+F01", "unknown key 'F01'"},
      {"Ctrl+KeyAB", "unknown key 'KeyAB'"},
      {"Ctrl+ä", "unknown key 'ä'"},
      {"Ctrl+Shift", "missing key"},
      {"CommandOrControl", "missing key"},
      {"Ctrl+Control+D", "duplicate modifier 'Control'"},
      {"CmdOrCtrl+ctrl+D", "duplicate modifier 'ctrl'"},
      {"Shift+Shift+D", "duplicate modifier 'Shift'"},
      {"Ctrl+A+B", "more than one key: 'A' and 'B'"},
      {"D+Ctrl", "modifier 'Ctrl' after the key 'D'"},
      {"Ctrl+D+Shift", "modifier 'Shift' after the key 'D'"},
  };
  for (const Case& c : cases) {
    const auto parsed = platform::parse_accelerator(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text << " parsed as " << parsed->text();
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(AcceleratorParser, SpellingsOfOneShortcutAreTheSameShortcut) {
  const auto a = platform::parse_accelerator("CommandOrControl+Shift+D");
  const auto b = platform::parse_accelerator("shift + ctrl + d");
  const auto c = platform::parse_accelerator("Ctrl+D");
  const auto d = platform::parse_accelerator("Super+Shift+D");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->id(), b->id());
  EXPECT_EQ(a->text(), "Control+Shift+D");
  EXPECT_EQ(b->text(), "Control+Shift+D");
  EXPECT_NE(*a, *c);
  EXPECT_NE(a->id(), c->id());
  EXPECT_NE(*a, *d);
  EXPECT_NE(a->id(), d->id());
  // The canonical text reads back as the same shortcut.
  const auto all = platform::parse_accelerator("Meta+Option+Shift+CmdOrCtrl+F7");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->text(), "Control+Shift+Alt+Super+F7");
  EXPECT_EQ(platform::parse_accelerator(all->text()), all);
}

Accelerator accel(std::string_view text) {
  auto parsed = platform::parse_accelerator(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Accelerator{});
}

TEST(FakeGlobalHotkeys, ReportsPressesOfRegisteredShortcutsOnly) {
  platform::FakeGlobalHotkeys hotkeys;
  std::vector<std::pair<std::string, HotkeyState>> heard;
  std::vector<platform::HotkeyTime> times;
  const auto handler = [&](const Accelerator& a, HotkeyState s, platform::HotkeyTime t) {
    heard.emplace_back(a.text(), s);
    times.push_back(t);
  };
  ASSERT_TRUE(hotkeys.register_hotkey(accel("CmdOrCtrl+D"), handler));
  EXPECT_TRUE(hotkeys.is_registered(accel("Ctrl+D")));
  EXPECT_FALSE(hotkeys.is_registered(accel("Ctrl+Shift+D")));

  EXPECT_TRUE(hotkeys.press(accel("control+d"), 4242));
  EXPECT_TRUE(hotkeys.release(accel("control+d"), 4300));
  EXPECT_FALSE(hotkeys.press(accel("Ctrl+E")));
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, HotkeyState>>{{"Control+D", HotkeyState::pressed},
                                                                     {"Control+D", HotkeyState::released}}));
  EXPECT_EQ(times, (std::vector<platform::HotkeyTime>{4242, 4300}));

  EXPECT_EQ(hotkeys.register_hotkey(accel("Ctrl+D"), handler),
            std::unexpected(HotkeyError{HotkeyError::Kind::already_registered, "Control+D"}));
  ASSERT_TRUE(hotkeys.unregister(accel("Ctrl+D")));
  EXPECT_FALSE(hotkeys.press(accel("Ctrl+D")));
  EXPECT_EQ(hotkeys.unregister(accel("Ctrl+D")),
            std::unexpected(HotkeyError{HotkeyError::Kind::not_registered, "Control+D"}));
  EXPECT_EQ(heard.size(), 2u);
}

TEST(FakeGlobalHotkeys, RefusalsAndHandlersThatUnregisterThemselves) {
  platform::FakeGlobalHotkeys hotkeys;
  hotkeys.refuse(accel("Ctrl+D"));
  const auto refused = hotkeys.register_hotkey(accel("Ctrl+D"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "already taken by another program");
  EXPECT_FALSE(hotkeys.is_registered(accel("Ctrl+D")));

  // A handler may call the facility: it runs outside the facility's lock.
  int presses = 0;
  ASSERT_TRUE(hotkeys.register_hotkey(accel("Alt+K"), [&](const Accelerator& a, HotkeyState, platform::HotkeyTime) {
    ++presses;
    EXPECT_TRUE(hotkeys.unregister(a));
  }));
  EXPECT_TRUE(hotkeys.press(accel("Alt+K")));
  EXPECT_FALSE(hotkeys.press(accel("Alt+K")));
  EXPECT_EQ(presses, 1);

  ASSERT_TRUE(hotkeys.register_hotkey(accel("Alt+A"), nullptr));
  ASSERT_TRUE(hotkeys.register_hotkey(accel("Alt+B"), nullptr));
  ASSERT_TRUE(hotkeys.unregister_all());
  EXPECT_FALSE(hotkeys.is_registered(accel("Alt+A")));
  EXPECT_FALSE(hotkeys.is_registered(accel("Alt+B")));
}

TEST(X11GlobalHotkeys, WithoutADisplayTheFacilityIsUnavailable) {
  const auto opened = platform::open_x11_global_hotkeys(":65000");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, HotkeyError::Kind::unavailable);
  EXPECT_EQ(opened.error().message(), "global shortcuts are not available: cannot open X display ':65000'");
}

}  // namespace
