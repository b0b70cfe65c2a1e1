#include "kestrin/runtime/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kestrin/runtime/url.hpp"

namespace kestrin::acl {

namespace json = support::json;

std::string AclError::display() const {
  switch (kind) {
    case ErrorKind::CommandNotAllowed: return fmt::format("Command {} not allowed by ACL", subject);
    case ErrorKind::UrlNotAllowed: return fmt::format("url not allowed on the configured scope: {}", subject);
    case ErrorKind::ForbiddenPath: return fmt::format("forbidden path: {}", subject);
    case ErrorKind::OpenNotAllowed: return fmt::format("address not allowed by the open pattern: {}", subject);
  }
  return subject;
}

// --- glob matching ---------------------------------------------------------------

namespace {

// '*' and '?' within one piece of text (a label or one path segment).
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct Segment {
  enum class Kind { Literal, Wildcard, AnyDepth };
  Kind kind;
  std::string text;
};

std::vector<std::string_view> split_segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void append_glob_segments(std::vector<Segment>& out, std::string_view glob) {
  for (auto seg : split_segments(glob)) {
    if (seg == "**") out.push_back({Segment::Kind::AnyDepth, {}});
    else if (seg.find_first_of("*?") != std::string_view::npos)
      out.push_back({Segment::Kind::Wildcard, std::string(seg)});
    else out.push_back({Segment::Kind::Literal, std::string(seg)});
  }
}

// "**" stands for any number of whole segments, none included.
bool match_segments(std::span<const Segment> pattern, std::span<const std::string_view> path) {
  if (pattern.empty()) return path.empty();
  const Segment& head = pattern.front();
  if (head.kind == Segment::Kind::AnyDepth) {
    for (std::size_t skip = 0; skip <= path.size(); ++skip)
      if (match_segments(pattern.subspan(1), path.subspan(skip))) return true;
    return false;
  }
  if (path.empty()) return false;
  const bool ok =
      head.kind == Segment::Kind::Literal ? head.text == path.front() : wildcard_match(head.text, path.front());
  return ok && match_segments(pattern.subspan(1), path.subspan(1));
}

// A URL pattern: scheme, host and port must be equal; the path is a glob.
bool url_pattern_matches(std::string_view pattern, const Url& url) {
  const auto p = parse_url(pattern);
  if (!p) return false;
  if (p->scheme != url.scheme || p->host != url.host || p->effective_port() != url.effective_port()) return false;
  std::vector<Segment> segs;
  append_glob_segments(segs, p->path);
  const auto path = split_segments(url.path);
  return match_segments(segs, path);
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? m->if_string() : nullptr;
}

bool origin_matches(const EntryOrigin& origin, const CallOrigin& call) {
  if (origin.kind == EntryOrigin::Kind::Local) return call.is_local();
  if (call.is_local()) return false;
  const auto url = parse_url(call.url);
  return url && url_pattern_matches(origin.remote_pattern, *url);
}

bool entry_matches(const CommandEntry& e, std::string_view window, std::string_view webview, const CallOrigin& origin) {
  const bool by_window =
      std::any_of(e.windows.begin(), e.windows.end(), [&](const std::string& p) { return glob_match(p, window); });
  const bool by_webview =
      std::any_of(e.webviews.begin(), e.webviews.end(), [&](const std::string& p) { return glob_match(p, webview); });
  return (by_window || by_webview) && origin_matches(e.origin, origin);
}

// {"key": "value"}
json::Value scope_value(std::string key, std::string value) {
  json::Object o;
  o.emplace(std::move(key), json::Value(std::move(value)));
  return json::Value(std::move(o));
}

std::string_view plugin_name(std::string_view command) {
  command.remove_prefix(kPluginPrefix.size());
  return command.substr(0, command.find('|'));
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return wildcard_match(pattern, text);
}

std::optional<std::string> normalise_absolute_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  for (auto seg : split_segments(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

// --- the table ---------------------------------------------------------------------

PermissionTable program_permissions(std::string_view service_api_origin) {
  struct PluginGrant {
    std::string_view plugin;
    std::vector<std::string_view> commands;
  };
  const std::array<PluginGrant, 12> grants{{
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"exists", "mkdir", "read", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "write"}},
      {"global-shortcut",
       {"add_to_desktop", "is_registered", "register", "register_all", "session", "unregister", "unregister_all"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"oauth", {"cancel", "start"}},
      {"process", {"exit", "restart"}},
      {"shell", {"open"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"window",
       {"inner_position", "inner_size", "is_maximized", "maximize", "outer_position", "outer_size", "scale_factor",
        "set_position", "start_dragging", "unmaximize"}},
  }};
  const std::map<std::string_view, std::uint64_t> http_scope_ids{
      {"fetch", 1}, {"fetch_cancel", 2}, {"fetch_send", 3}, {"fetch_read_body", 4}, {"fetch_cancel_body", 5}};

  PermissionTable table;
  for (const auto& g : grants) {
    for (auto cmd : g.commands) {
      CommandEntry entry;
      entry.windows = {"main", "widget"};
      if (g.plugin == "http") entry.scope_id = http_scope_ids.at(cmd);
      table.allowed[fmt::format("plugin:{}|{}", g.plugin, cmd)].push_back(std::move(entry));
    }
  }

  Scope http;
  http.allow.push_back(scope_value("url", fmt::format("{}/**", service_api_origin)));
  http.allow.push_back(scope_value("url", "http://localhost:8080/**"));
  for (std::uint64_t id = 1; id <= 5; ++id) table.command_scopes.emplace(id, http);

  Scope fs;
  for (auto p : {"$APPDATA", "$APPDATA/**", "$HOME", "$HOME/*"}) fs.allow.push_back(scope_value("path", p));
  table.plugin_scopes.emplace("fs", std::move(fs));
  return table;
}

std::expected<Grant, AclError> check_access(const PermissionTable& table, std::string_view command,
                                            std::string_view window, std::string_view webview,
                                            const CallOrigin& origin) {
  if (!is_plugin_command(command)) return Grant{};
  const auto refused = [&] { return std::unexpected(AclError{ErrorKind::CommandNotAllowed, std::string(command)}); };

  if (auto it = table.denied.find(command); it != table.denied.end()) {
    for (const auto& e : it->second)
      if (entry_matches(e, window, webview, origin)) return refused();
  }
  auto it = table.allowed.find(command);
  if (it == table.allowed.end()) return refused();

  Grant grant;
  for (const auto& e : it->second) {
    if (!entry_matches(e, window, webview, origin)) continue;
    grant.entries.push_back(&e);
    if (e.scope_id) {
      if (auto s = table.command_scopes.find(*e.scope_id); s != table.command_scopes.end()) {
        if (std::find(grant.command_scopes.begin(), grant.command_scopes.end(), &s->second) ==
            grant.command_scopes.end())
          grant.command_scopes.push_back(&s->second);
      }
    }
  }
  if (grant.entries.empty()) return refused();
  if (auto s = table.plugin_scopes.find(plugin_name(command)); s != table.plugin_scopes.end())
    grant.plugin_scope = &s->second;
  return grant;
}

std::expected<void, AclError> check_http_url(const Grant& grant, std::string_view url_text) {
  const auto refused = [&] { return std::unexpected(AclError{ErrorKind::UrlNotAllowed, std::string(url_text)}); };
  const auto url = parse_url(url_text);
  if (!url) return refused();
  const auto matches = [&](const json::Value& v) {
    const std::string* pattern = string_member(v, "url");
    return pattern != nullptr && url_pattern_matches(*pattern, *url);
  };
  bool allowed = false;
  for (const Scope* s : grant.command_scopes) {
    if (std::any_of(s->deny.begin(), s->deny.end(), matches)) return refused();
    allowed = allowed || std::any_of(s->allow.begin(), s->allow.end(), matches);
  }
  if (!allowed) return refused();
  return {};
}

namespace {

// The names along a normalised absolute path: "/" has none.
std::vector<std::string_view> components(std::string_view normal) {
  std::vector<std::string_view> out;
  for (auto seg : split_segments(normal))
    if (!seg.empty()) out.push_back(seg);
  return out;
}

// "$APPDATA/**" -> the folder's own segments, taken literally, then the glob.
std::optional<std::vector<Segment>> expand_path_pattern(std::string_view pattern, const PathVariables& vars) {
  std::vector<Segment> segs;
  std::string_view rest = pattern;
  const std::string* folder = nullptr;
  if (rest.starts_with("$APPDATA")) {
    folder = &vars.appdata;
    rest.remove_prefix(8);
  } else if (rest.starts_with("$HOME")) {
    folder = &vars.home;
    rest.remove_prefix(5);
  }
  if (folder != nullptr) {
    const auto base = normalise_absolute_path(*folder);
    if (!base) return std::nullopt;  // an unknown folder grants nothing
    for (auto seg : components(*base)) segs.push_back({Segment::Kind::Literal, std::string(seg)});
    if (rest.empty()) return segs;
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
    append_glob_segments(segs, rest);
    return segs;
  }
  if (!rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  append_glob_segments(segs, rest);
  return segs;
}

}  // namespace

std::expected<void, AclError> check_fs_path(const Grant& grant, const PathVariables& vars, std::string_view path) {
  const auto refused = [&] { return std::unexpected(AclError{ErrorKind::ForbiddenPath, std::string(path)}); };
  const auto normal = normalise_absolute_path(path);
  if (!normal || grant.plugin_scope == nullptr) return refused();
  const auto segments = components(*normal);
  const auto matches = [&](const json::Value& v) {
    const std::string* pattern = string_member(v, "path");
    if (pattern == nullptr) return false;
    const auto segs = expand_path_pattern(*pattern, vars);
    return segs && match_segments(*segs, segments);
  };
  const Scope& scope = *grant.plugin_scope;
  if (std::any_of(scope.deny.begin(), scope.deny.end(), matches)) return refused();
  if (!std::any_of(scope.allow.begin(), scope.allow.end(), matches)) return refused();
  return {};
}

std::expected<void, AclError> check_shell_open(const support::Regex& open_pattern, std::string_view address) {
  if (!open_pattern.matches_whole(address))
    return std::unexpected(AclError{ErrorKind::OpenNotAllowed, std::string(address)});
  return {};
}

}  // namespace kestrin::acl
