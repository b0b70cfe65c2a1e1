#include "platform/app_identity.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>
#include <span>
#include <system_error>

#include "support/ascii.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"

namespace platform {

namespace {

constexpr std::uint64_t kDesktopFileLimit = 256 * 1024;
// Nested application folders deeper than this are not desktop entries anyone
// installs; the bound keeps a link loop from running away.
constexpr int kMaxDesktopDepth = 4;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void walk_entries(const std::filesystem::path& folder, const std::string& prefix, int depth,
                  const std::function<void(const std::string&, const std::filesystem::path&)>& visit) {
  if (depth > kMaxDesktopDepth) return;
  std::vector<std::filesystem::directory_entry> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(*it);
  // Directory order is arbitrary; sorted order makes the first match stable.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& child : children) {
    const std::string name = child.path().filename().string();
    std::error_code type_ec;
    if (child.is_directory(type_ec)) {
      walk_entries(child.path(), prefix + name + "-", depth + 1, visit);
      continue;
    }
    constexpr std::string_view kSuffix = ".desktop";
    if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) continue;
    visit(prefix + name.substr(0, name.size() - kSuffix.size()), child.path());
  }
}

void scan_applications(const std::filesystem::path& folder, std::set<std::string>& seen_ids,
                       std::vector<std::pair<std::string, std::string>>& out,
                       std::set<std::string, std::less<>>& installed) {
  for_each_desktop_entry(folder, [&](const std::string& id, const std::filesystem::path& file) {
    // An earlier folder's entry of the same id hides this one, also when it
    // names no StartupWMClass or is hidden.
    if (!seen_ids.insert(id).second) return;
    auto bytes = support::read_regular_file(file.string(), kDesktopFileLimit, support::Links::follow);
    if (!bytes) return;
    const std::string text(bytes->begin(), bytes->end());
    if (key_file_value(text, "Desktop Entry", "Hidden") == "true") return;
    installed.insert(id);
    auto wm_class = key_file_value(text, "Desktop Entry", "StartupWMClass");
    if (wm_class && !wm_class->empty()) out.emplace_back(id, std::move(*wm_class));
  });
}

bool contains(std::span<const std::string_view> table, std::string_view id) {
  return std::find(table.begin(), table.end(), id) != table.end();
}

}  // namespace

void for_each_desktop_entry(
    const std::filesystem::path& applications_folder,
    const std::function<void(const std::string& id, const std::filesystem::path& file)>& visit) {
  walk_entries(applications_folder, "", 0, visit);
}

std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto home_data = env("XDG_DATA_HOME")) {
    dirs.emplace_back(*home_data);
  } else if (auto home = env("HOME")) {
    dirs.emplace_back(std::filesystem::path(*home) / ".local/share");
  }
  const std::string list = env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto item = rest.substr(0, colon);
    // Relative entries are invalid in the XDG lists and are ignored.
    if (!item.empty() && item.front() == '/') dirs.emplace_back(std::string(item));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

DesktopEntries DesktopEntries::from_environment() {
  return from_data_dirs(xdg_data_dirs());
}

DesktopEntries DesktopEntries::from_data_dirs(const std::vector<std::filesystem::path>& data_dirs) {
  DesktopEntries entries;
  std::set<std::string> seen_ids;
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& dir : data_dirs) scan_applications(dir / "applications", seen_ids, found, entries.installed_);
  for (auto& [id, wm_class] : found) entries.entries_.push_back({std::move(id), std::move(wm_class)});
  return entries;
}

std::optional<std::string> DesktopEntries::id_for_wm_class(std::string_view wm_class) const {
  if (wm_class.empty()) return std::nullopt;
  for (const auto& entry : entries_)
    if (entry.startup_wm_class == wm_class) return entry.id;
  return std::nullopt;
}

bool DesktopEntries::installed(std::string_view id) const {
  return installed_.contains(id);
}

std::string desktop_file_id(std::string_view path) {
  constexpr std::string_view kFolder = "/applications/";
  constexpr std::string_view kSuffix = ".desktop";
  std::string_view rest = path;
  const auto at = path.rfind(kFolder);
  if (at != std::string_view::npos) {
    rest = path.substr(at + kFolder.size());
  } else if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    rest = path.substr(slash + 1);
  }
  if (rest.ends_with(kSuffix)) rest.remove_suffix(kSuffix.size());
  std::string id(rest);
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

AppId application_id(const WindowClues& clues, const ProcReader& proc, const DesktopEntries& entries) {
  const auto claimed = [&]() -> std::optional<std::string> {
    for (const std::string* wm : {&clues.wm_class, &clues.wm_class_instance})
      if (auto id = entries.id_for_wm_class(*wm)) return id;
    return std::nullopt;
  };
  if (!clues.gtk_application_id.empty()) {
    if (entries.installed(clues.gtk_application_id))
      return {clues.gtk_application_id, IdentitySource::gtk_application_id};
    if (auto id = claimed()) return {std::move(*id), IdentitySource::startup_wm_class};
    return {clues.gtk_application_id, IdentitySource::gtk_application_id};
  }

  if (clues.pid && *clues.pid > 0) {
    const pid_t pid = *clues.pid;
    if (auto flatpak = proc.flatpak_app_id(pid)) return {std::move(*flatpak), IdentitySource::flatpak};
    if (auto env = proc.environment(pid)) {
      std::optional<std::string> file;
      std::optional<std::string> launched_pid;
      for (const auto& [key, value] : *env) {
        if (key == "GIO_LAUNCHED_DESKTOP_FILE" && !file) file = value;
        if (key == "GIO_LAUNCHED_DESKTOP_FILE_PID" && !launched_pid) launched_pid = value;
      }
      // The launcher names the pid it started; the same variables inherited
      // by that program's own children (a shell in a terminal) do not name
      // them.
      const bool launched_here = !launched_pid || *launched_pid == std::to_string(pid);
      if (file && launched_here) {
        std::string id = desktop_file_id(*file);
        if (!id.empty()) return {std::move(id), IdentitySource::launched_desktop_file};
      }
    }
  }

  if (auto id = claimed()) return {std::move(*id), IdentitySource::startup_wm_class};
  if (!clues.wm_class.empty()) return {clues.wm_class, IdentitySource::wm_class};
  if (!clues.wm_class_instance.empty()) return {clues.wm_class_instance, IdentitySource::wm_class};

  if (clues.pid && *clues.pid > 0) {
    if (auto info = proc.process(*clues.pid); info && !info->name.empty())
      return {std::move(info->name), IdentitySource::process_name};
  }
  return {};
}

namespace app_ids {

namespace {

// The fixed always-blocked names, compared whole.
constexpr auto kExactNames = std::to_array<std::string_view>({
    "com.tessel.vistrel",
    kDevelopmentHostId,
    "dev.ondrel.app",
    "com.ondrel.desktop",
    "com.blackmagic-design.DaVinciResolve",
    "com.blackmagic-design.DaVinciResolveLite",
    "com.kestrin.app",
    "kestrin",
    "kestrin.exe",
    "ondrel.exe",
    "com.1password.1password",
    "com.agilebits.onepassword7",
    "com.bitwarden.desktop",
    "com.lastpass.LastPass",
    "com.apple.keychainaccess",
    "1password.exe",
    "bitwarden.exe",
    "keepass.exe",
    "keepassxc.exe",
    "lastpass.exe",
    "dashlane.exe",
    "com.apple.finder",
    "com.apple.systempreferences",
    "com.apple.SystemPreferences",
    "com.apple.Settings",
    "com.apple.SecurityAgent",
    "com.apple.ActivityMonitor",
    "com.apple.Terminal",
    "com.apple.Console",
    "com.apple.dt.Xcode",
    "com.apple.calculator",
    "com.apple.ScreenSharing",
    "com.apple.ScreenSaver.Engine",
    "com.apple.loginwindow",
    "com.apple.dock",
    "com.apple.Spotlight",
    "com.apple.controlcenter",
    "com.apple.notificationcenterui",
    "com.apple.AppStore",
    "com.apple.installer",
    "com.apple.DiskUtility",
    "com.apple.MigrateAssistant",
    "com.apple.PhotoBooth",
    "com.apple.FaceTime",
    "com.apple.Maps",
    "com.apple.Stocks",
    "com.apple.Weather",
    "com.apple.Home",
    "com.apple.iCal",
    "com.apple.AddressBook",
    "explorer.exe",
    "taskmgr.exe",
    "cmd.exe",
    "powershell.exe",
    "WindowsTerminal.exe",
    "SystemSettings.exe",
    "mmc.exe",
    "regedit.exe",
    "calc.exe",
    "SnippingTool.exe",
    // password managers, the system's own included
    "com.apple.Passwords",
    "com.keepersecurity.keeper",
    "com.nordpass.macos.nordpass",
    // personal finance
    "com.intuit.quicken",
    "com.mint.internal",
    // the firewall's settings
    "com.apple.security.pf",
});

// Whole-text wildcard patterns.
constexpr auto kPatterns = std::to_array<const char*>({
    "*vistrel*",
    "*ondrel*",
    "*DaVinciResolve*",
    "*davinciresolve*",
    "*kestrin*",
    "*1password*",
    "*bitwarden*",
    "*keepass*",
    "*lastpass*",
    "*dashlane*",
    "*keychainaccess*",
    "*SystemPreferences*",
    "*systempreferences*",
    "*SecurityAgent*",
    "*loginwindow*",
    "*ScreenSaver*",
    "*controlcenter*",
    "*notificationcenter*",
});

// Looked for anywhere in the text.
constexpr auto kSubstrings = std::to_array<std::string_view>({"vistrel", "davinciresolve"});

}  // namespace

bool is_linux_browser(std::string_view id) {
  return contains(kLinuxBrowsers, id);
}
bool is_linux_accessibility_app(std::string_view id) {
  return contains(kLinuxAccessibilityApps, id);
}
bool is_linux_web_runtime_app(std::string_view id) {
  return contains(kLinuxWebRuntimeApps, id);
}
bool is_linux_always_blocked(std::string_view id) {
  return contains(kLinuxAlwaysBlocked, id);
}
bool is_linux_slack(std::string_view id) {
  return contains(kLinuxSlackIds, id);
}
bool is_linux_teams(std::string_view id) {
  return contains(kLinuxTeamsIds, id);
}

const DirectExtractionApp* linux_direct_extraction(std::string_view id) {
  for (const auto& app : kLinuxDirectExtraction)
    if (app.id == id) return &app;
  return nullptr;
}

namespace {

bool listed_ignoring_case(std::span<const std::string_view> table, std::string_view id) {
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view entry) { return support::ascii::iequals(entry, id); });
}

// Every entry is ASCII; `text` is already lower-cased, so ASCII case-blind
// comparisons answer for any spelling of the id.
bool blocked_text(const std::string& text) {
  if (listed_ignoring_case(kExactNames, text)) return true;
  // fnmatch needs a terminated text; an id with a NUL byte in it is matched
  // up to that byte, which no pattern here can tell apart anyway.
  for (const char* pattern : kPatterns)
    if (::fnmatch(pattern, text.c_str(), FNM_CASEFOLD) == 0) return true;
  for (auto word : kSubstrings)
    if (text.find(word) != std::string::npos) return true;
  return listed_ignoring_case(kLinuxAlwaysBlocked, text);
}

}  // namespace

bool is_always_blocked(std::string_view id) {
  // The id as given (bytes that are not UTF-8 kept), then its lower case.
  return blocked_text(std::string(id)) || blocked_text(support::unicode::lower(id));
}

std::span<const std::string_view> always_blocked_names() {
  return kExactNames;
}

}  // namespace app_ids

}  // namespace platform
