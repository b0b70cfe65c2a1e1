#pragma once
// The permission table of plugin commands ("plugin:NAME|COMMAND"): which of
// them pages may call, from which windows, from which origin, and within
// which scopes of URLs and file paths. Built once with the context, never
// changed afterwards.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/runtime/invoke.hpp"
#include "support/json.hpp"
#include "support/regex.hpp"

namespace kestrin::acl {

struct EntryOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string remote_pattern;  // a URL pattern, for Remote
};

struct CommandEntry {
  EntryOrigin origin;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web view labels
  std::optional<std::uint64_t> scope_id;
};

// Allow and deny values; their form belongs to the plugin: {"url": pattern}
// for HTTP, {"path": pattern} for the file system.
struct Scope {
  std::vector<support::json::Value> allow;
  std::vector<support::json::Value> deny;
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandEntry>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> plugin_scopes;
};

// What an accepted call carries to its plugin.
struct Grant {
  std::vector<const CommandEntry*> entries;
  std::vector<const Scope*> command_scopes;
  const Scope* plugin_scope = nullptr;
};

enum class ErrorKind { CommandNotAllowed, UrlNotAllowed, ForbiddenPath, OpenNotAllowed };

struct AclError {
  ErrorKind kind;
  std::string subject;  // the command, URL, path or address
  [[nodiscard]] std::string display() const;
  friend bool operator==(const AclError&, const AclError&) = default;
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

[[nodiscard]] inline bool is_plugin_command(std::string_view command) {
  return command.starts_with(kPluginPrefix);
}

// The program's grant: both windows, local content only, 51 commands of
// twelve plugins; HTTP confined to the service API over HTTPS (its origin is
// given, e.g. "https://api.example.com") and the local development address;
// the file system to the application data folder and the top of the home folder.
PermissionTable program_permissions(std::string_view service_api_origin);

// The access check of one plugin command call.
std::expected<Grant, AclError> check_access(const PermissionTable& table, std::string_view command,
                                            std::string_view window, std::string_view webview,
                                            const CallOrigin& origin);

// HTTP plugin: the URL must match an allow value of a granted command scope
// and no deny value.
std::expected<void, AclError> check_http_url(const Grant& grant, std::string_view url);

// The folders "$APPDATA" and "$HOME" stand for.
struct PathVariables {
  std::string appdata;
  std::string home;
};

// File-system plugin: the absolute path, normalised ("." and ".." resolved
// without touching the disk), must match an allow value of the plugin scope
// and no deny value. Relative paths are refused.
std::expected<void, AclError> check_fs_path(const Grant& grant, const PathVariables& vars, std::string_view path);

// Shell plugin: the whole address must match the open pattern.
std::expected<void, AclError> check_shell_open(const support::Regex& open_pattern, std::string_view address);

// Glob over a label: '*' any run of characters, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

// "/a/./b/../c" -> "/a/c"; nothing for a relative path.
std::optional<std::string> normalise_absolute_path(std::string_view path);

}  // namespace kestrin::acl
