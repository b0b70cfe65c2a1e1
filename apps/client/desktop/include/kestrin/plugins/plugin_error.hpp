#pragma once
// PluginError: the one error of the pages' plugins (windows, shell, process,
// autostart, dialogs, file system, global shortcuts, OAuth redirect). What
// failed is its kind and fields; the text the page receives is made by
// `display()` where the error reaches it.

#include <string>

namespace kestrin {

struct PluginError {
  enum class Kind {
    InvalidShortcut,   // `subject` is the text as given; `reason` the parser's message
    ShortcutFacility,  // the shortcut facility did not do it; `subject` the shortcut (may be empty)
    WindowNotFound,    // `subject` is the window's label
    Window,            // the window refused; `reason` is the window's own message
    NoScaleFactor,     // `subject` is the window's label
    Refused,           // the permission check refused; `reason` is its message
    Launch,            // the program that opens a path or address failed; `reason` is its message
    Dialog,            // the dialog service failed; `reason` is its message
    InvalidArgs,       // the call's arguments could not be taken; `reason` is the dispatcher's message
    Io,                // `action` on the file or folder `subject` failed; `reason` is the system's message
    NotText,           // the file `subject` (or a line of it, when empty) is not valid UTF-8
    ResourceNotFound,  // `subject` is the resource id
    File,              // the file `subject` could not be read, written or removed; `reason` says why
    OAuthServer,       // no redirect server could listen on the ports `subject`; `reason` is the last error
    NoOAuthServer,     // no redirect server runs on the port `subject`
  };
  Kind kind = Kind::Refused;
  std::string subject;
  std::string reason;
  std::string action;

  // "invalid shortcut 'Ctrl+Hyper': unknown key 'Hyper'", "Ctrl+D: already
  // taken by another program", "window not found: main", "failed to read
  // file at path: /x with error: …", …
  [[nodiscard]] std::string display() const;
  friend bool operator==(const PluginError&, const PluginError&) = default;
};

}  // namespace kestrin
