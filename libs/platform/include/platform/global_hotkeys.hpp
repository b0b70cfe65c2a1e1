// System-wide keyboard shortcuts: a key with modifiers that reaches this
// program whatever application is in front. An accelerator text such as
// "CommandOrControl+Shift+K" names one; the facility grabs it from the
// display server and reports each press and release to the handler given
// with it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace platform {

// Modifier bits of an accelerator.
enum Modifier : std::uint8_t {
  kControl = 1,
  kShift = 2,
  kAlt = 4,
  kSuper = 8,
};

// A parsed accelerator: modifiers and exactly one key. Two accelerators are the
// same shortcut when they have the same modifiers and key, however spelled
// ("ctrl+d" and "CommandOrControl+D" on Linux).
struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;           // the key's canonical name: "D", "5", "F12", "Space", "ArrowUp", "Comma"
  std::uint32_t keysym = 0;  // the X keysym of the key

  // A number that stays the same for the same shortcut: modifiers above the keysym.
  [[nodiscard]] std::uint32_t id() const { return (static_cast<std::uint32_t>(modifiers) << 16) | (keysym & 0xffffu); }
  // Canonical text: "Control+Shift+Alt+Super+KEY" with the modifiers present.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Accelerator& a, const Accelerator& b) {
    return a.modifiers == b.modifiers && a.keysym == b.keysym;
  }
  friend bool operator<(const Accelerator& a, const Accelerator& b) { return a.id() < b.id(); }
};

// Why an accelerator text does not parse. `message()` is the text shown to
// the user after the accelerator itself.
struct AcceleratorError {
  enum class Kind {
    empty,               // nothing but spaces
    empty_part,          // "Ctrl++D", "Shift+", "+D"
    unknown_key,         // a part that is neither a modifier word nor a key name
    missing_key,         // modifiers only
    duplicate_modifier,  // the same modifier twice ("Ctrl+Control+D")
    two_keys,            // "Ctrl+A+B"
    modifier_after_key,  // "D+Ctrl"
  };
  Kind kind = Kind::empty;
  std::string part;   // the offending part, as written (trimmed)
  std::string other;  // two_keys: the first key; modifier_after_key: the key before it

  [[nodiscard]] std::string message() const;
  friend bool operator==(const AcceleratorError&, const AcceleratorError&) = default;
};

// Modifier words (any letter case): CommandOrControl, CommandOrCtrl, CmdOrCtrl,
// CmdOrControl, Control, Ctrl (all Control here); Shift; Alt, Option; Super,
// Command, Cmd, Meta. Then exactly one key: letters, digits, F1 to F24, Space,
// Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
// the arrows and the punctuation keys of a US layout. Parts are joined by "+",
// spaces around a part are ignored; a key alone is an accelerator too.
std::expected<Accelerator, AcceleratorError> parse_accelerator(std::string_view text);

enum class HotkeyState { pressed, released };

// Why a registration or unregistration failed.
struct HotkeyError {
  enum class Kind {
    unavailable,         // no display server to grab keys from
    already_registered,  // this program registered the shortcut already
    not_registered,      // unregistering a shortcut that is not registered
    refused,             // the display server refused the grab: another program holds it
    failed,              // anything else the display server reported
  };
  Kind kind = Kind::failed;
  std::string detail;  // unavailable, failed: the reason; else the accelerator's text

  // Says what happened to the shortcut without naming it (callers put its
  // text in front): "already taken by another program".
  [[nodiscard]] std::string message() const;
  friend bool operator==(const HotkeyError&, const HotkeyError&) = default;
};

// The display server's time of the key event, in milliseconds of its own
// clock (X's Time): what a window manager compares against to tell a window
// raised for the user's own key press from one stealing the focus. 0 when
// unknown.
using HotkeyTime = std::uint32_t;

// Runs on the facility's event thread (the fake: on the caller's), never
// while the facility holds its own lock, so it may register or unregister.
using HotkeyHandler = std::function<void(const Accelerator&, HotkeyState, HotkeyTime)>;

// How this desktop lets the program bind a shortcut: by grabbing the key from
// the X server, through the desktop portal (which asks the user to confirm),
// or not at all (the user binds a command line in the desktop's own keyboard
// settings).
enum class HotkeyPath { display_grab, portal, desktop_settings };

class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;
  [[nodiscard]] virtual HotkeyPath path() const = 0;
  // Grabs the shortcut; each press and each release then reaches `handler`.
  // A key held down is reported pressed once, not once per key repeat.
  virtual std::expected<void, HotkeyError> register_hotkey(const Accelerator& accelerator, HotkeyHandler handler) = 0;
  virtual std::expected<void, HotkeyError> unregister(const Accelerator& accelerator) = 0;
  virtual std::expected<void, HotkeyError> unregister_all() = 0;
  [[nodiscard]] virtual bool is_registered(const Accelerator& accelerator) const = 0;
};

// The X11 backend on its own connection to `display` ($DISPLAY when empty);
// `unavailable` when no connection can be made.
std::expected<std::unique_ptr<GlobalHotkeys>, HotkeyError> open_x11_global_hotkeys(const std::string& display = {});

// The desktop portal's GlobalShortcuts on the session bus (or the bus at
// `bus_address`); `unavailable` when there is no bus or the portal does not
// offer the interface. A registration binds the program's whole set anew in
// a fresh portal session; the desktop may ask the user first.
std::expected<std::unique_ptr<GlobalHotkeys>, HotkeyError> open_portal_global_hotkeys(
    const std::string& bus_address = {});

// The key's keysym name as desktops write it in their bindings, letters in
// lower case: "d", "F12", "space", "Up".
std::string keysym_name(const Accelerator& accelerator);

// The accelerator as the portal's preferred trigger: "CTRL+SHIFT+k".
std::string portal_trigger(const Accelerator& accelerator);

// The facility for this desktop: on a Wayland session (`wayland`, as the
// window server's session detection tells) the portal's when it offers one;
// elsewhere the X11 backend when a display can be reached; otherwise one
// whose every registration fails with `unavailable` and whose path is
// `desktop_settings`.
std::unique_ptr<GlobalHotkeys> make_global_hotkeys(bool wayland);

// Tests: registrations kept in memory, presses and refusals scripted.
class FakeGlobalHotkeys final : public GlobalHotkeys {
 public:
  explicit FakeGlobalHotkeys(HotkeyPath path = HotkeyPath::display_grab) : path_(path) {}
  [[nodiscard]] HotkeyPath path() const override { return path_; }
  std::expected<void, HotkeyError> register_hotkey(const Accelerator& accelerator, HotkeyHandler handler) override;
  std::expected<void, HotkeyError> unregister(const Accelerator& accelerator) override;
  std::expected<void, HotkeyError> unregister_all() override;
  [[nodiscard]] bool is_registered(const Accelerator& accelerator) const override;

  // Later registrations of `accelerator` fail as if another program held it.
  void refuse(const Accelerator& accelerator);
  // Reports a press or a release of the shortcut, at the key event's `time`,
  // to its handler; false when it is not registered.
  bool press(const Accelerator& accelerator, HotkeyTime time = 0) {
    return report(accelerator, HotkeyState::pressed, time);
  }
  bool release(const Accelerator& accelerator, HotkeyTime time = 0) {
    return report(accelerator, HotkeyState::released, time);
  }

 private:
  bool report(const Accelerator& accelerator, HotkeyState state, HotkeyTime time);

  const HotkeyPath path_;
  mutable std::mutex mutex_;
  std::map<Accelerator, std::shared_ptr<HotkeyHandler>> handlers_;
  std::set<Accelerator> refused_;
};

}  // namespace platform
