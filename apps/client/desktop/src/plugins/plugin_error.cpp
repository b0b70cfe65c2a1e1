#include "kestrin/plugins/plugin_error.hpp"

#include <fmt/format.h>

namespace kestrin {

std::string PluginError::display() const {
  switch (kind) {
    case Kind::InvalidShortcut: return fmt::format("invalid shortcut '{}': {}", subject, reason);
    case Kind::WindowNotFound: return fmt::format("window not found: {}", subject);
    case Kind::NoScaleFactor: return fmt::format("window {} has no usable scale factor", subject);
    case Kind::Io: return fmt::format("failed to {} at path: {} with error: {}", action, subject, reason);
    case Kind::NotText:
      if (subject.empty()) return "stream did not contain valid UTF-8";
      return fmt::format("failed to read file as text at path: {} with error: stream did not contain valid UTF-8",
                         subject);
    case Kind::ResourceNotFound: return fmt::format("resource id {} not found", subject);
    case Kind::OAuthServer:
      return fmt::format("failed to start the OAuth server on 127.0.0.1 (ports {}): {}", subject, reason);
    case Kind::NoOAuthServer: return fmt::format("no OAuth server is running on port {}", subject);
    case Kind::ShortcutFacility:
    case Kind::File:
      if (subject.empty()) return reason;
      return fmt::format("{}: {}", subject, reason);
    case Kind::Window:
    case Kind::Refused:
    case Kind::Launch:
    case Kind::Dialog:
    case Kind::InvalidArgs: break;
  }
  return reason;
}

}  // namespace kestrin
