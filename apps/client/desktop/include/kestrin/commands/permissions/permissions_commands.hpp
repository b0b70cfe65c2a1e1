#pragma once
// check_os_permissions: whether this program may read other applications'
// text (the session's accessibility bus answers) and take screen images (the
// window server hands out one pixel of the screen).

#include <tuple>

#include "kestrin/runtime/dispatch.hpp"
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

void register_permissions_commands(CommandRegistry& registry);

}  // namespace kestrin
