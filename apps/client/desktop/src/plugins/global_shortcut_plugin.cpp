#include "kestrin/plugins/global_shortcut_plugin.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/runtime/registry_plugin.hpp"
#include "platform/desktop_shortcuts.hpp"
#include "support/json.hpp"

namespace kestrin {

namespace {

std::expected<platform::Accelerator, PluginError> parse(std::string_view text) {
  auto parsed = platform::parse_accelerator(text);
  if (!parsed)
    return std::unexpected(
        PluginError{PluginError::Kind::InvalidShortcut, std::string(text), parsed.error().message()});
  return std::move(*parsed);
}

PluginError facility_error(std::string_view text, const platform::HotkeyError& error) {
  return PluginError{PluginError::Kind::ShortcutFacility, std::string(text), error.message()};
}

platform::HotkeyHandler adapt(std::string text, ShortcutHandler handler) {
  return [text = std::move(text), handler = std::move(handler)](
             const platform::Accelerator& accelerator, platform::HotkeyState state, platform::HotkeyTime time) {
    if (!handler) return;
    handler(ShortcutEvent{text, accelerator.id(),
                          state == platform::HotkeyState::pressed ? ShortcutState::Pressed : ShortcutState::Released,
                          time});
  };
}

namespace json = support::json;

// The settings path element of the custom shortcut the program adds to GNOME.
constexpr std::string_view kDesktopShortcutId = "kestrin-chat";

std::string current_desktop() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop != nullptr ? desktop : "";
}

std::filesystem::path own_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("kestrin") : exe;
}

std::string_view state_name(ShortcutState state) {
  return state == ShortcutState::Pressed ? "Pressed" : "Released";
}

// The message a page's handler receives.
std::string event_json(const ShortcutEvent& event) {
  return fmt::format(R"({{"shortcut":{},"id":{},"state":"{}"}})", json_string(event.shortcut), event.id,
                     state_name(event.state));
}

// Calls the page's callback in the window that registered the shortcut; a
// window that is gone by then receives nothing.
ShortcutHandler page_handler(AppHandle app, std::string window, std::uint64_t callback) {
  return [app = std::move(app), window = std::move(window), callback](const ShortcutEvent& event) {
    if (auto target = app.get_window(window)) target->deliver(callback_event(callback, event_json(event)));
  };
}

using Outcome = std::expected<void, PluginError>;

class GlobalShortcutPlugin final : public RegistryPlugin {
 public:
  explicit GlobalShortcutPlugin(std::shared_ptr<GlobalShortcuts> shortcuts) : shortcuts_(std::move(shortcuts)) {
    const auto registration = [shortcuts = shortcuts_](std::vector<std::string> texts, std::uint64_t handler,
                                                       AppHandle app, Caller caller) -> Outcome {
      return shortcuts->register_all(texts, page_handler(std::move(app), std::move(caller.window), handler));
    };
    for (const char* name : {"register", "register_all"}) {
      registry_.add(command(name, registration, arg<std::vector<std::string>>("shortcuts"),
                            arg<std::uint64_t>("handler"), app_param(), caller_param()));
    }
    registry_.add(command(
        "unregister",
        [shortcuts = shortcuts_](std::vector<std::string> texts) -> Outcome {
          // Every text is checked before anything is unregistered.
          for (const auto& text : texts)
            if (auto parsed = parse(text); !parsed) return std::unexpected(parsed.error());
          Outcome outcome;
          for (const auto& text : texts) {
            auto done = shortcuts->unregister(text);
            if (!done && outcome) outcome = std::move(done);
          }
          return outcome;
        },
        arg<std::vector<std::string>>("shortcuts")));
    registry_.add(
        command("unregister_all", [shortcuts = shortcuts_]() -> Outcome { return shortcuts->unregister_all(); }));
    registry_.add(command(
        "is_registered",
        [shortcuts = shortcuts_](std::string text) -> std::expected<bool, PluginError> {
          return shortcuts->is_registered(text);
        },
        arg<std::string>("shortcut")));
    add_session_commands();
  }

  [[nodiscard]] std::string_view name() const override { return "global-shortcut"; }

  void add_session_commands() {
    registry_.add(command("session", [shortcuts = shortcuts_]() -> std::expected<json::Value, PluginError> {
      const platform::HotkeyPath path = shortcuts->path();
      const std::string desktop = current_desktop();
      json::Object out;
      out["path"] = json::Value(std::string(path == platform::HotkeyPath::display_grab ? "grab"
                                            : path == platform::HotkeyPath::portal     ? "portal"
                                                                                       : "desktop"));
      out["desktop"] = json::Value(desktop);
      out["command"] = json::Value(chat_command_line(own_program()));
      out["canAddToDesktop"] = json::Value(path == platform::HotkeyPath::desktop_settings &&
                                           is_gnome_desktop(desktop) && platform::gnome_custom_shortcuts_available());
      return json::Value(std::move(out));
    }));
    registry_.add(command(
        "add_to_desktop",
        [](std::string text) -> Outcome {
          auto accelerator = parse(text);
          if (!accelerator) return std::unexpected(accelerator.error());
          if (!is_gnome_desktop(current_desktop()))
            return std::unexpected(PluginError{
                PluginError::Kind::ShortcutFacility, {}, "only GNOME's keyboard settings can be changed from here"});
          auto set = platform::set_gnome_custom_shortcut(kDesktopShortcutId, "Kestrin: open the chat",
                                                         chat_command_line(own_program()), *accelerator);
          if (!set) return std::unexpected(PluginError{PluginError::Kind::ShortcutFacility, {}, set.error()});
          return {};
        },
        arg<std::string>("shortcut")));
  }

 private:
  std::shared_ptr<GlobalShortcuts> shortcuts_;
};

}  // namespace

std::expected<void, PluginError> GlobalShortcuts::register_shortcut(std::string_view text, ShortcutHandler handler) {
  auto accelerator = parse(text);
  if (!accelerator) return std::unexpected(accelerator.error());
  if (auto done = facility_->register_hotkey(*accelerator, adapt(std::string(text), std::move(handler))); !done)
    return std::unexpected(facility_error(text, done.error()));
  return {};
}

std::expected<void, PluginError> GlobalShortcuts::register_all(const std::vector<std::string>& texts,
                                                               ShortcutHandler handler) {
  std::vector<platform::Accelerator> accelerators;
  for (const auto& text : texts) {
    auto accelerator = parse(text);
    if (!accelerator) return std::unexpected(accelerator.error());
    accelerators.push_back(std::move(*accelerator));
  }
  for (std::size_t i = 0; i < accelerators.size(); ++i) {
    if (auto done = facility_->register_hotkey(accelerators[i], adapt(texts[i], handler)); !done) {
      for (std::size_t j = 0; j < i; ++j) (void)facility_->unregister(accelerators[j]);
      return std::unexpected(facility_error(texts[i], done.error()));
    }
  }
  return {};
}

std::expected<void, PluginError> GlobalShortcuts::unregister(std::string_view text) {
  auto accelerator = parse(text);
  if (!accelerator) return std::unexpected(accelerator.error());
  if (auto done = facility_->unregister(*accelerator); !done)
    return std::unexpected(facility_error(text, done.error()));
  return {};
}

std::expected<void, PluginError> GlobalShortcuts::unregister_all() {
  if (auto done = facility_->unregister_all(); !done) return std::unexpected(facility_error("", done.error()));
  return {};
}

std::expected<bool, PluginError> GlobalShortcuts::is_registered(std::string_view text) const {
  auto accelerator = parse(text);
  if (!accelerator) return std::unexpected(accelerator.error());
  return facility_->is_registered(*accelerator);
}

std::shared_ptr<Plugin> make_global_shortcut_plugin(std::shared_ptr<GlobalShortcuts> shortcuts) {
  return std::make_shared<GlobalShortcutPlugin>(std::move(shortcuts));
}

bool desktop_names(std::string_view desktop, std::string_view name) {
  while (!desktop.empty()) {
    const auto colon = desktop.find(':');
    if (desktop.substr(0, colon) == name) return true;
    if (colon == std::string_view::npos) break;
    desktop.remove_prefix(colon + 1);
  }
  return false;
}

bool is_gnome_desktop(std::string_view desktop) {
  return desktop_names(desktop, "GNOME");
}

std::string chat_command_line(const std::filesystem::path& program) {
  const std::string& text = program.native();
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+") == std::string::npos;
  if (plain) return text + " --chat";
  // Single quotes keep everything but a single quote, which is closed,
  // escaped and opened again.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "' --chat";
}

ShortcutHandler chat_shortcut_handler(AppHandle app) {
  return [app = std::move(app)](const ShortcutEvent& event) {
    if (event.state == ShortcutState::Pressed) show_main_window(app, event.time);
  };
}

std::expected<void, PluginError> register_chat_shortcut(const AppHandle& app, std::string_view text) {
  const auto shortcuts = app.state<GlobalShortcuts>();
  if (!shortcuts)
    return std::unexpected(
        PluginError{PluginError::Kind::ShortcutFacility, std::string(text), "global shortcuts are not set up"});
  return shortcuts->register_shortcut(text, chat_shortcut_handler(app));
}

}  // namespace kestrin
