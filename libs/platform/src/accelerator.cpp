#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "platform/global_hotkeys.hpp"
#include "support/ascii.hpp"

namespace platform {

namespace {

struct KeyName {
  std::string_view name;  // canonical
  std::uint32_t keysym;
};

// Named keys and their spelling variants (compared without regard to case).
struct NamedKey {
  std::string_view spelling;
  KeyName key;
};

constexpr std::array kNamedKeys{
    NamedKey{"space", {"Space", XK_space}},
    NamedKey{"enter", {"Enter", XK_Return}},
    NamedKey{"return", {"Enter", XK_Return}},
    NamedKey{"tab", {"Tab", XK_Tab}},
    NamedKey{"escape", {"Escape", XK_Escape}},
    NamedKey{"esc", {"Escape", XK_Escape}},
    NamedKey{"backspace", {"Backspace", XK_BackSpace}},
    NamedKey{"delete", {"Delete", XK_Delete}},
    NamedKey{"del", {"Delete", XK_Delete}},
    NamedKey{"insert", {"Insert", XK_Insert}},
    NamedKey{"home", {"Home", XK_Home}},
    NamedKey{"end", {"End", XK_End}},
    NamedKey{"pageup", {"PageUp", XK_Page_Up}},
    NamedKey{"pagedown", {"PageDown", XK_Page_Down}},
    NamedKey{"arrowup", {"ArrowUp", XK_Up}},
    NamedKey{"up", {"ArrowUp", XK_Up}},
    NamedKey{"arrowdown", {"ArrowDown", XK_Down}},
    NamedKey{"down", {"ArrowDown", XK_Down}},
    NamedKey{"arrowleft", {"ArrowLeft", XK_Left}},
    NamedKey{"left", {"ArrowLeft", XK_Left}},
    NamedKey{"arrowright", {"ArrowRight", XK_Right}},
    NamedKey{"right", {"ArrowRight", XK_Right}},
    NamedKey{"comma", {"Comma", XK_comma}},
    NamedKey{",", {"Comma", XK_comma}},
    NamedKey{"period", {"Period", XK_period}},
    NamedKey{".", {"Period", XK_period}},
    NamedKey{"minus", {"Minus", XK_minus}},
    NamedKey{"-", {"Minus", XK_minus}},
    NamedKey{"equal", {"Equal", XK_equal}},
    NamedKey{"=", {"Equal", XK_equal}},
    NamedKey{"semicolon", {"Semicolon", XK_semicolon}},
    NamedKey{";", {"Semicolon", XK_semicolon}},
    NamedKey{"quote", {"Quote", XK_apostrophe}},
    NamedKey{"'", {"Quote", XK_apostrophe}},
    NamedKey{"slash", {"Slash", XK_slash}},
    NamedKey{"/", {"Slash", XK_slash}},
    NamedKey{"backslash", {"Backslash", XK_backslash}},
    NamedKey{"\\", {"Backslash", XK_backslash}},
    NamedKey{"bracketleft", {"BracketLeft", XK_bracketleft}},
    NamedKey{"[", {"BracketLeft", XK_bracketleft}},
    NamedKey{"bracketright", {"BracketRight", XK_bracketright}},
    NamedKey{"]", {"BracketRight", XK_bracketright}},
    NamedKey{"backquote", {"Backquote", XK_grave}},
    NamedKey{"`", {"Backquote", XK_grave}},
};

struct ModifierWord {
  std::string_view spelling;
  std::uint8_t bit;
};

// The "Command" words mean the Control key on Linux when paired with
// Control ("...OrControl"), and the Super key alone.
constexpr std::array kModifierWords{
    ModifierWord{"commandorcontrol", kControl},
    ModifierWord{"commandorctrl", kControl},
    ModifierWord{"cmdorctrl", kControl},
    ModifierWord{"cmdorcontrol", kControl},
    ModifierWord{"control", kControl},
    ModifierWord{"ctrl", kControl},
    ModifierWord{"shift", kShift},
    ModifierWord{"alt", kAlt},
    ModifierWord{"option", kAlt},
    ModifierWord{"super", kSuper},
    ModifierWord{"command", kSuper},
    ModifierWord{"cmd", kSuper},
    ModifierWord{"meta", kSuper},
};

std::optional<std::uint8_t> modifier_of(std::string_view part) {
  const std::string word = support::ascii::lower(part);
  for (const auto& m : kModifierWords)
    if (m.spelling == word) return m.bit;
  return std::nullopt;
}

std::optional<unsigned> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.empty() || text.size() > 2 || text.front() == '0') return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

struct FoundKey {
  std::string name;
  std::uint32_t keysym;
};

std::optional<FoundKey> key_of(std::string_view part) {
  std::string word = support::ascii::lower(part);
  // "KeyA" and "Digit1" name the same keys as "A" and "1".
  if (word.size() == 4 && word.starts_with("key")) word.erase(0, 3);
  if (word.size() == 6 && word.starts_with("digit")) word.erase(0, 5);
  if (word.size() == 1) {
    const char c = word.front();
    if (c >= 'a' && c <= 'z')
      return FoundKey{std::string(1, static_cast<char>(c - 32)), static_cast<std::uint32_t>(XK_a + (c - 'a'))};
    if (c >= '0' && c <= '9') return FoundKey{std::string(1, c), static_cast<std::uint32_t>(XK_0 + (c - '0'))};
  }
  if (const auto n = number_after(word, "f"); n && *n >= 1 && *n <= 24)
    return FoundKey{fmt::format("F{}", *n), static_cast<std::uint32_t>(XK_F1 + (*n - 1))};
  for (const auto& k : kNamedKeys)
    if (k.spelling == word) return FoundKey{std::string(k.key.name), k.key.keysym};
  return std::nullopt;
}

}  // namespace

std::string Accelerator::text() const {
  std::string out;
  for (const auto& [bit, word] : {std::pair{kControl, "Control"}, std::pair{kShift, "Shift"}, std::pair{kAlt, "Alt"},
                                  std::pair{kSuper, "Super"}}) {
    if ((modifiers & bit) != 0) {
      out += word;
      out += '+';
    }
  }
  return out + key;
}

std::string AcceleratorError::message() const {
  switch (kind) {
    case Kind::empty: return "empty shortcut";
    case Kind::empty_part: return "empty part between '+' signs";
    case Kind::unknown_key: return fmt::format("unknown key '{}'", part);
    case Kind::missing_key: return "missing key";
    case Kind::duplicate_modifier: return fmt::format("duplicate modifier '{}'", part);
    case Kind::two_keys: return fmt::format("more than one key: '{}' and '{}'", other, part);
    case Kind::modifier_after_key: return fmt::format("modifier '{}' after the key '{}'", part, other);
  }
  return "invalid shortcut";
}

std::expected<Accelerator, AcceleratorError> parse_accelerator(std::string_view text) {
  using Kind = AcceleratorError::Kind;
  if (support::ascii::trim(text).empty()) return std::unexpected(AcceleratorError{Kind::empty, {}, {}});
  Accelerator out;
  std::optional<std::string> key_written;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = support::ascii::trim(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (part.empty()) return std::unexpected(AcceleratorError{Kind::empty_part, {}, {}});
    if (const auto bit = modifier_of(part)) {
      if (key_written)
        return std::unexpected(AcceleratorError{Kind::modifier_after_key, std::string(part), *key_written});
      if ((out.modifiers & *bit) != 0)
        return std::unexpected(AcceleratorError{Kind::duplicate_modifier, std::string(part), {}});
      out.modifiers |= *bit;
    } else {
      const auto key = key_of(part);
      if (!key) return std::unexpected(AcceleratorError{Kind::unknown_key, std::string(part), {}});
      if (key_written) return std::unexpected(AcceleratorError{Kind::two_keys, std::string(part), *key_written});
      key_written = std::string(part);
      out.key = key->name;
      out.keysym = key->keysym;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key_written) return std::unexpected(AcceleratorError{Kind::missing_key, {}, {}});
  return out;
}

std::string HotkeyError::message() const {
  switch (kind) {
    case Kind::unavailable: return fmt::format("global shortcuts are not available: {}", detail);
    case Kind::already_registered: return "already registered";
    case Kind::not_registered: return "not registered";
    case Kind::refused: return "already taken by another program";
    case Kind::failed: return detail;
  }
  return detail;
}

// --- the fake ---------------------------------------------------------------------

std::expected<void, HotkeyError> FakeGlobalHotkeys::register_hotkey(const Accelerator& accelerator,
                                                                    HotkeyHandler handler) {
  std::lock_guard lock(mutex_);
  if (handlers_.contains(accelerator))
    return std::unexpected(HotkeyError{HotkeyError::Kind::already_registered, accelerator.text()});
  if (refused_.contains(accelerator))
    return std::unexpected(HotkeyError{HotkeyError::Kind::refused, accelerator.text()});
  handlers_.emplace(accelerator, std::make_shared<HotkeyHandler>(std::move(handler)));
  return {};
}

std::expected<void, HotkeyError> FakeGlobalHotkeys::unregister(const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  if (handlers_.erase(accelerator) == 0)
    return std::unexpected(HotkeyError{HotkeyError::Kind::not_registered, accelerator.text()});
  return {};
}

std::expected<void, HotkeyError> FakeGlobalHotkeys::unregister_all() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
  return {};
}

bool FakeGlobalHotkeys::is_registered(const Accelerator& accelerator) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(accelerator);
}

void FakeGlobalHotkeys::refuse(const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  refused_.insert(accelerator);
}

bool FakeGlobalHotkeys::report(const Accelerator& accelerator, HotkeyState state, HotkeyTime time) {
  std::shared_ptr<HotkeyHandler> handler;
  Accelerator registered;
  {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return false;
    registered = it->first;
    handler = it->second;
  }
  if (*handler) (*handler)(registered, state, time);
  return true;
}

}  // namespace platform
