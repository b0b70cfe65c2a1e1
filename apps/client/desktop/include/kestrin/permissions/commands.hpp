#pragma once
// check_os_permissions: whether this program may read other applications'
// text (the session's accessibility bus answers) and take screen images (the
// window server hands out one pixel of the screen), and what this desktop
// session allows, in the user's words. Where the desktop asks the user before
// pictures may be taken (GNOME's screen sharing), the check is also the
// request: the first one that finds pictures not yet allowed puts the
// desktop's question to the user.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "kestrin/runtime/dispatch.hpp"
#include "platform/global_hotkeys.hpp"
#include "platform/window_server.hpp"
#include "support/json.hpp"

namespace kestrin {

struct PermissionReport {
  bool accessibility = false;
  bool screen_recording = false;

  static constexpr std::string_view json_name = "PermissionReport";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("accessibility", &PermissionReport::accessibility),
                      field("screenRecording", &PermissionReport::screen_recording)};
  }
};

PermissionReport check_os_permissions();

// The desktop's question whether Kestrin may take window pictures, asked at
// most once at a time and, once the user said no, not again in this run of
// the program (the next start asks again). The question waits for the user
// on a thread of its own, with no limit; the check goes on answering
// meanwhile.
class PictureConsent {
 public:
  static constexpr std::string_view state_name = "PictureConsent";
  enum class State { not_asked, asking, granted, declined };
  // Asks the user on the window server `open` gives.
  using Ask = std::function<platform::WindowServer::Consent(std::stop_token)>;

  explicit PictureConsent(Ask ask) : ask_(std::move(ask)) {}
  ~PictureConsent();
  PictureConsent(const PictureConsent&) = delete;
  PictureConsent& operator=(const PictureConsent&) = delete;

  // Puts the question unless it is open or was answered; the state after.
  State ask();
  [[nodiscard]] State state() const;

 private:
  Ask ask_;
  mutable std::mutex mutex_;
  State state_ = State::not_asked;
  std::jthread asker_;
};

// What the words about a session are made from.
struct SessionFacts {
  platform::SessionKind kind = platform::SessionKind::x11;
  std::string desktop;  // XDG_CURRENT_DESKTOP, a colon-separated list
  PermissionReport granted;
  // How the capture backend takes pictures (a refusal of its probe counts
  // as none).
  platform::WindowServer::PictureSource pictures = platform::WindowServer::PictureSource::display_server;
  platform::HotkeyPath shortcut = platform::HotkeyPath::display_grab;
  // Where the desktop asks before pictures are shared: the question's state.
  PictureConsent::State consent = PictureConsent::State::not_asked;
};

// This session and what it allows, each a sentence for the user.
struct SessionWords {
  std::string session;
  std::string pictures;
  std::string accessibility;
  std::string shortcut;

  static constexpr std::string_view json_name = "SessionWords";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("session", &SessionWords::session), field("pictures", &SessionWords::pictures),
                      field("accessibility", &SessionWords::accessibility), field("shortcut", &SessionWords::shortcut)};
  }
};

SessionWords describe_session(const SessionFacts& facts);

// The probe's answer with the words of this session.
struct PermissionAnswer {
  bool accessibility = false;
  bool screen_recording = false;
  SessionWords session;

  static constexpr std::string_view json_name = "PermissionAnswer";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("accessibility", &PermissionAnswer::accessibility),
                      field("screenRecording", &PermissionAnswer::screen_recording),
                      field("session", &PermissionAnswer::session)};
  }
};

void register_permissions_commands(CommandRegistry& registry);

}  // namespace kestrin
