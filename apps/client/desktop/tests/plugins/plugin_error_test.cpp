// The plugins' error: the text each kind shows the page, made from its fields.
#include <gtest/gtest.h>

#include "kestrin/plugins/plugin_error.hpp"

namespace kestrin {
namespace {

TEST(PluginError, EachKindShowsItsFields) {
  using Kind = PluginError::Kind;
  const std::pair<PluginError, std::string> cases[] = {
      {{Kind::InvalidShortcut, "Ctrl+Hyper", "unknown key 'Hyper'"},
       "invalid shortcut 'Ctrl+Hyper': unknown key 'Hyper'"},
      {{Kind::ShortcutFacility, "Ctrl+D", "already taken by another program"},
       "Ctrl+D: already taken by another program"},
      {{Kind::ShortcutFacility, "", "global shortcuts are not set up"}, "global shortcuts are not set up"},
      {{Kind::WindowNotFound, "main"}, "window not found: main"},
      {{Kind::NoScaleFactor, "widget"}, "window widget has no usable scale factor"},
      {{Kind::Io, "/home/u/x", "No such file or directory", "read file"},
       "failed to read file at path: /home/u/x with error: No such file or directory"},
      {{Kind::NotText, "/home/u/x"},
       "failed to read file as text at path: /home/u/x with error: stream did not contain valid UTF-8"},
      {{Kind::NotText}, "stream did not contain valid UTF-8"},
      {{Kind::ResourceNotFound, "7"}, "resource id 7 not found"},
      {{Kind::File, "/home/u/.config/autostart/kestrin.desktop", "Permission denied"},
       "/home/u/.config/autostart/kestrin.desktop: Permission denied"},
      {{Kind::OAuthServer, "8000, 8001", "Address already in use"},
       "failed to start the OAuth server on 127.0.0.1 (ports 8000, 8001): Address already in use"},
      {{Kind::NoOAuthServer, "8000"}, "no OAuth server is running on port 8000"},
      {{Kind::Dialog, "", "no display"}, "no display"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace kestrin
