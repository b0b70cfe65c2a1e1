#include "kestrin/permissions/commands.hpp"

#include <cstdlib>
#include <tuple>
#include <utility>

#include "kestrin/plugins/global_shortcut_plugin.hpp"
#include "platform/accessibility.hpp"
#include "platform/window_server.hpp"

namespace kestrin {

namespace {

// XDG_CURRENT_DESKTOP names a wlroots compositor.
bool is_wlroots(std::string_view desktop) {
  for (std::string_view name : {"sway", "Hyprland", "river", "Wayfire", "labwc"})
    if (desktop_names(desktop, name)) return true;
  return false;
}

bool is_kde(std::string_view desktop) {
  return desktop_names(desktop, "KDE");
}

}  // namespace

PictureConsent::~PictureConsent() {
  // The question is withdrawn; the thread ends as soon as it has closed it.
  asker_.request_stop();
}

PictureConsent::State PictureConsent::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

PictureConsent::State PictureConsent::ask() {
  std::lock_guard lock(mutex_);
  if (state_ != State::not_asked) return state_;
  state_ = State::asking;
  if (asker_.joinable()) asker_.join();  // a question that failed; its thread has ended
  asker_ = std::jthread([this](std::stop_token stop) {
    using Consent = platform::WindowServer::Consent;
    const Consent answer = ask_(stop);
    std::lock_guard answered(mutex_);
    switch (answer) {
      case Consent::granted: state_ = State::granted; break;
      // A share the desktop would not let be kept is not asked for again
      // either: the user chose not to remember it.
      case Consent::declined:
      case Consent::not_kept: state_ = State::declined; break;
      // Nothing was answered (the portal failed, or the session asks
      // nothing): the next check may ask.
      case Consent::failed:
      case Consent::not_asked: state_ = State::not_asked; break;
    }
  });
  return state_;
}

namespace {

// The probe, and how the backend takes its pictures.
std::pair<PermissionReport, platform::WindowServer::PictureSource> probe() {
  PermissionReport report;
  auto source = platform::WindowServer::PictureSource::none;
  if (auto desktop = platform::ax::open_desktop(); desktop) report.accessibility = (*desktop)->is_trusted();
  if (auto server = platform::open_window_server(); server) {
    report.screen_recording = (*server)->capture_probe();
    source = (*server)->picture_source();
  }
  return {report, source};
}

}  // namespace

PermissionReport check_os_permissions() {
  return probe().first;
}

SessionWords describe_session(const SessionFacts& facts) {
  SessionWords words;
  const bool x11 = facts.kind == platform::SessionKind::x11;
  const bool gnome = is_gnome_desktop(facts.desktop);
  if (x11) words.session = "An X11 desktop session.";
  else if (gnome) words.session = "A GNOME desktop on Wayland.";
  else if (is_kde(facts.desktop)) words.session = "A KDE Plasma desktop on Wayland.";
  else if (is_wlroots(facts.desktop)) words.session = "A Wayland desktop built on wlroots (such as Sway).";
  else words.session = "A Wayland desktop session.";

  using Source = platform::WindowServer::PictureSource;
  const Source pictures = facts.granted.screen_recording ? facts.pictures : Source::none;
  const bool asks = facts.pictures == Source::portal && !facts.granted.screen_recording;
  if (asks && facts.consent == PictureConsent::State::asking)
    words.pictures =
        "The desktop asks you to share your screen: choose the screen and share it, and Kestrin takes window "
        "pictures through that share without asking again.";
  else if (asks && facts.consent == PictureConsent::State::declined)
    words.pictures =
        "You did not share your screen, so Kestrin reads text through accessibility only; after Kestrin restarts, "
        "Settings, Privacy & Security asks you again.";
  else if (asks)
    words.pictures =
        "The desktop has not yet asked you to share your screen, so Kestrin reads text through accessibility only "
        "for now.";
  else {
    switch (pictures) {
      case Source::display_server:
        words.pictures = x11 ? "Kestrin takes window pictures from the X server; there is nothing to allow."
                             : "Kestrin takes window pictures from the display server; there is nothing to allow.";
        break;
      case Source::screencopy:
        words.pictures =
            "Kestrin takes window pictures through the compositor's screen copy; there is nothing to allow.";
        break;
      case Source::portal:
        words.pictures =
            "You shared your screen once; Kestrin takes window pictures through that share without asking "
            "again.";
        break;
      case Source::none:
        words.pictures = x11 ? "Window pictures cannot be taken: the X server refuses them, so Kestrin reads text "
                               "through accessibility only."
                             : "This desktop lets no application take window pictures, so Kestrin reads text through "
                               "accessibility only.";
        break;
    }
  }

  words.accessibility =
      facts.granted.accessibility
          ? "Kestrin reads the text of other applications through the desktop's accessibility service."
          : "Turn on the desktop's accessibility service (assistive technologies) so that Kestrin can read the text "
            "of other applications.";

  switch (facts.shortcut) {
    case platform::HotkeyPath::display_grab:
      words.shortcut = "The chat shortcut works everywhere: Kestrin takes it from the X server.";
      break;
    case platform::HotkeyPath::portal:
      words.shortcut = "The desktop binds the chat shortcut after asking you to confirm it.";
      break;
    case platform::HotkeyPath::desktop_settings:
      words.shortcut = gnome ? "This desktop lets no application take a shortcut: add it in Settings, Keyboard, "
                               "Custom Shortcuts (the shortcut's settings can add it for you)."
                             : "This desktop lets no application take a shortcut: bind the command that the "
                               "shortcut's settings show in the desktop's keyboard settings.";
      break;
  }
  return words;
}

namespace {

platform::WindowServer::Consent ask_on_this_session(std::stop_token stop) {
  auto server = platform::open_window_server();
  if (!server) return platform::WindowServer::Consent::failed;
  return (*server)->ask_picture_consent(std::move(stop));
}

}  // namespace

void register_permissions_commands(CommandRegistry& registry) {
  registry.add(command(
      "check_os_permissions",
      [](AppHandle app) -> std::expected<PermissionAnswer, std::string> {
        SessionFacts facts;
        facts.kind = platform::detect_session_kind();
        if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) facts.desktop = desktop;
        std::tie(facts.granted, facts.pictures) = probe();
        // Where the desktop asks before pictures are shared, and they are
        // not allowed yet, this check puts the question.
        if (facts.pictures == platform::WindowServer::PictureSource::portal) {
          auto consent = app.state<PictureConsent>();
          if (!consent) {
            app.manage(std::make_shared<PictureConsent>(ask_on_this_session));
            consent = app.state<PictureConsent>();
          }
          facts.consent = facts.granted.screen_recording ? consent->state() : consent->ask();
        }
        if (auto shortcuts = app.state<GlobalShortcuts>()) facts.shortcut = shortcuts->path();
        else
          facts.shortcut = facts.kind == platform::SessionKind::x11 ? platform::HotkeyPath::display_grab
                                                                    : platform::HotkeyPath::desktop_settings;
        return PermissionAnswer{facts.granted.accessibility, facts.granted.screen_recording, describe_session(facts)};
      },
      app_param()));
}

}  // namespace kestrin
