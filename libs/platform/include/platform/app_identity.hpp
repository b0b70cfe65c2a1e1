// Application identity: the one id every program gives an application, in
// place of the bundle identifier of the desktop this system was first made
// for. A window or a process is named, in this order, by
//   1. its GTK application id (the window property _GTK_APPLICATION_ID),
//      unless that id names no installed desktop entry while an installed
//      entry claims the window's WM_CLASS through StartupWMClass (LibreOffice
//      gives its word processor, spreadsheet and presentation windows one
//      GTK id, "org.libreoffice", that no entry has, and a class each that
//      its entries claim): then step 4 names the window,
//   2. its flatpak id ("name" of [Application] in /.flatpak-info of its root),
//   3. the desktop file that launched it (GIO_LAUNCHED_DESKTOP_FILE in its
//      environment, when GIO_LAUNCHED_DESKTOP_FILE_PID names that process),
//   4. its WM_CLASS mapped to a desktop id through StartupWMClass of the
//      installed desktop files,
//   5. its WM_CLASS (the class part, else the instance part),
//   6. its full process name (argv[0] without its folder; `comm` is cut to
//      15 bytes and only used when nothing else names the process).
// Application discovery stores the same ids, so a status set by the user
// meets the windows it was meant for.
//
// The id tables of the capture side keep their original entries; the Linux
// ids below are added to them, each table once, here.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc.hpp"

namespace platform {

// What a window says about the program that drew it.
struct WindowClues {
  std::string gtk_application_id;  // _GTK_APPLICATION_ID; empty when unset
  std::string wm_class_instance;   // WM_CLASS, first text (res_name)
  std::string wm_class;            // WM_CLASS, second text (res_class)
  std::optional<pid_t> pid;        // the owning process, when known
};

// Which step of the order above named the application.
enum class IdentitySource {
  none,
  gtk_application_id,
  flatpak,
  launched_desktop_file,
  startup_wm_class,
  wm_class,
  process_name,
};

struct AppId {
  std::string id;  // empty when nothing names the application
  IdentitySource source = IdentitySource::none;
  friend bool operator==(const AppId&, const AppId&) = default;
};

// The installed desktop entries that name a StartupWMClass, read once from
// the applications folder of $XDG_DATA_HOME (default ~/.local/share) and of
// each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share), earlier
// folders first: the first entry of an id wins, as on any XDG desktop.
class DesktopEntries {
 public:
  DesktopEntries() = default;
  // Reads the folders the environment names.
  static DesktopEntries from_environment();
  // Reads `data_dirs`/applications, in this order.
  static DesktopEntries from_data_dirs(const std::vector<std::filesystem::path>& data_dirs);

  // The desktop id whose StartupWMClass equals `wm_class` exactly.
  [[nodiscard]] std::optional<std::string> id_for_wm_class(std::string_view wm_class) const;
  // Whether an entry that is not hidden has this desktop id.
  [[nodiscard]] bool installed(std::string_view id) const;

 private:
  struct Entry {
    std::string id;
    std::string startup_wm_class;
  };
  std::vector<Entry> entries_;
  std::set<std::string, std::less<>> installed_;
};

// The data folders the environment names, in lookup order.
std::vector<std::filesystem::path> xdg_data_dirs();

// Calls visit(id, file) for each desktop entry below an "applications"
// folder, in file-name order, an entry of a subfolder with the subfolder's
// name as a prefix ("kde4/dolphin.desktop" -> "kde4-dolphin"), four folder
// levels deep at most. The ids are the ones the identity function gives.
void for_each_desktop_entry(const std::filesystem::path& applications_folder,
                            const std::function<void(const std::string& id, const std::filesystem::path& file)>& visit);

// The desktop id of a desktop file: its path below an "applications" folder
// with "/" turned into "-" and ".desktop" dropped
// ("/usr/share/applications/kde4/dolphin.desktop" -> "kde4-dolphin"); a path
// outside such a folder gives its file name without ".desktop".
std::string desktop_file_id(std::string_view path);

// The application id of a window (clues from the window server, pid when
// known) or of a process (`clues` with only a pid).
AppId application_id(const WindowClues& clues, const ProcReader& proc, const DesktopEntries& entries);
inline AppId application_id_of_process(pid_t pid, const ProcReader& proc, const DesktopEntries& entries) {
  WindowClues clues;
  clues.pid = pid;
  return application_id(clues, proc, entries);
}

// ---------------------------------------------------------------------------
// The Linux addendum to the capture side's application id tables.
//
// Each entry is compared exactly, case-sensitively, like the tables it is
// added to. An application is listed under every id the order above can give
// it on a common desktop: its desktop/GTK id, its flatpak id, its WM_CLASS
// class and, where that is what names it, its process name. Entries already
// in the original tables (a flatpak id equal to the original one, such as
// "com.google.Chrome") or matched by their fixed patterns are not repeated.
// ---------------------------------------------------------------------------
namespace app_ids {

// The bundle id the development build of the main program runs under.
inline constexpr std::string_view kDevelopmentHostId = "com.kestrin.desktop";

// Browsers the page-content extension serves: added to the router's browser
// set.
inline constexpr auto kLinuxBrowsers = std::to_array<std::string_view>({
    "google-chrome",
    "Google-chrome",
    "google-chrome-beta",
    "Google-chrome-beta",
    "google-chrome-unstable",
    "Google-chrome-unstable",
    "com.google.ChromeDev",
    "chromium",
    "Chromium",
    "chromium-browser",
    "Chromium-browser",
    "org.chromium.Chromium",
    "brave-browser",
    "Brave-browser",
    "microsoft-edge",
    "Microsoft-edge",
    "com.microsoft.Edge",
    "vivaldi-stable",
    "Vivaldi-stable",
    "opera",
    "Opera",
    "com.opera.Opera",
    "thorium-browser",
});

// Office programs, mail, editors, document viewers and chat programs read
// through the accessibility tree: added to the router's accessibility set.
inline constexpr auto kLinuxAccessibilityApps = std::to_array<std::string_view>({
    "libreoffice-writer",
    "libreoffice-calc",
    "libreoffice-impress",
    "org.libreoffice.LibreOffice",
    "onlyoffice-desktopeditors",
    "org.onlyoffice.desktopeditors",
    "DesktopEditors",
    "thunderbird",
    "org.mozilla.Thunderbird",
    "org.gnome.Evolution",
    "evolution",
    "org.gnome.TextEditor",
    "org.gnome.gedit",
    "gedit",
    "org.kde.kate",
    "org.xfce.mousepad",
    "org.gnome.Evince",
    "evince",
    "org.kde.okular",
    "com.slack.Slack",
    "slack",
    "Slack",
    "teams-for-linux",
    "com.github.IsmaelMartinez.teams_for_linux",
    "teams",
    "com.microsoft.Teams",
    "notion-app",
    "md.obsidian.Obsidian",
    "obsidian",
    "com.todoist.Todoist",
    "todoist",
});

// Programs built on a web runtime whose accessibility tree is only complete
// once assistive technology asks for it: added to the reader's list of such
// programs. The Chromium browsers are built on the same runtime.
inline constexpr auto kLinuxWebRuntimeApps = std::to_array<std::string_view>({
    "chromium",
    "Chromium",
    "chromium-browser",
    "Chromium-browser",
    "org.chromium.Chromium",
    "google-chrome",
    "Google-chrome",
    "com.slack.Slack",
    "slack",
    "Slack",
    "teams-for-linux",
    "com.github.IsmaelMartinez.teams_for_linux",
    "teams",
    "com.microsoft.Teams",
    "com.discordapp.Discord",
    "discord",
    "skypeforlinux",
    "com.skype.Client",
    "code",
    "Code",
    "com.visualstudio.code",
    "code-insiders",
    "code-oss",
    "com.vscodium.codium",
    "codium",
    "VSCodium",
    "md.obsidian.Obsidian",
    "obsidian",
    "notion-app",
    "com.todoist.Todoist",
    "todoist",
    "com.spotify.Client",
    "spotify",
    "Spotify",
    "bitwarden",
    "Bitwarden",
    "1password",
    "com.getpostman.Postman",
    "postman",
    "rest.insomnia.Insomnia",
    "insomnia",
    "com.mongodb.Compass",
    "mongodb-compass",
    "org.signal.Signal",
    "signal-desktop",
    "Signal",
    "com.wire.WireDesktop",
    "wire-desktop",
    "io.typora.Typora",
    "typora",
    "Typora",
    "simplenote",
    "Simplenote",
    "io.github.Figma_Linux.figma_linux",
});

// The Linux chat clients the reader's Slack and Teams readers serve: their
// desktop ids, flatpak ids and window classes. Microsoft's own Teams client
// ("teams", the flatpak "com.microsoft.Teams") and the community client
// "teams-for-linux" are both web pages in a web runtime, read like the new
// Teams.
inline constexpr auto kLinuxSlackIds = std::to_array<std::string_view>({"slack", "Slack", "com.slack.Slack"});
inline constexpr auto kLinuxTeamsIds = std::to_array<std::string_view>(
    {"teams", "com.microsoft.Teams", "teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux"});

// The kind of document an office program keeps open, for the reader's direct
// document extraction.
enum class DocumentKind { word_processor, spreadsheet, presentation };

struct DirectExtractionApp {
  std::string_view id;
  DocumentKind kind;
  // The process that holds the document open (matched like the original
  // table's process names).
  std::string_view process_name;
  // The program as its documents' captures name it (whatever format the
  // document is in), and its source kind.
  std::string_view name;
  std::string_view source;
};

// Office programs whose open document is read from the file: added to the
// reader's direct-extraction table. LibreOffice runs all of its programs in
// one "soffice.bin" process; the document kind tells which of its open files
// belongs to the asking window's program.
inline constexpr auto kLinuxDirectExtraction = std::to_array<DirectExtractionApp>({
    {"libreoffice-writer", DocumentKind::word_processor, "soffice.bin", "LibreOffice Writer", "libreoffice"},
    {"libreoffice-calc", DocumentKind::spreadsheet, "soffice.bin", "LibreOffice Calc", "libreoffice"},
    {"libreoffice-impress", DocumentKind::presentation, "soffice.bin", "LibreOffice Impress", "libreoffice"},
});

// Applications never captured, whatever the user sets: the Linux
// counterparts of the original always-blocked lists (password managers,
// keyrings, terminals, system settings, authentication prompts and screen
// lockers, system monitors and log viewers, file managers, calculators,
// remote desktops, software centres, disk tools, camera, calendar, contacts,
// maps, weather, the desktop shell itself). Added to every always-blocked
// list: the router's, the recognizer's and the discovered applications'
// permanently blocked mark.
inline constexpr auto kLinuxAlwaysBlocked = std::to_array<std::string_view>({
    // password managers (those not already caught by a fixed pattern)
    "KeePassXC",
    "KeePass2",
    "Bitwarden",
    "1Password",
    "enpass",
    "Enpass",
    "io.enpass.Enpass",
    "org.gnome.World.Secrets",
    "gnome-secrets",
    "com.nordpass.NordPass",
    "nordpass",
    "NordPass",
    "me.proton.Pass",
    "proton-pass",
    "Proton Pass",
    // keyrings
    "org.gnome.seahorse.Application",
    "seahorse",
    "Seahorse",
    "org.kde.kwalletmanager5",
    "kwalletmanager5",
    "org.kde.kwalletmanager",
    "kwalletmanager",
    // terminals
    "org.gnome.Terminal",
    "gnome-terminal",
    "Gnome-terminal",
    "gnome-terminal-server",
    "org.gnome.Console",
    "kgx",
    "org.gnome.Ptyxis",
    "ptyxis",
    "org.kde.konsole",
    "konsole",
    "xterm",
    "XTerm",
    "debian-xterm",
    "uxterm",
    "UXTerm",
    "debian-uxterm",
    "xfce4-terminal",
    "Xfce4-terminal",
    "org.xfce.terminal",
    "tilix",
    "Tilix",
    "com.gexperts.Tilix",
    "terminator",
    "Terminator",
    "kitty",
    "alacritty",
    "Alacritty",
    "foot",
    "org.wezfurlong.wezterm",
    "wezterm",
    "wezterm-gui",
    "lxterminal",
    "Lxterminal",
    "mate-terminal",
    "Mate-terminal",
    "x-terminal-emulator",
    "urxvt",
    "URxvt",
    // system settings
    "gnome-control-center",
    "Gnome-control-center",
    "org.gnome.Settings",
    "systemsettings",
    "systemsettings5",
    "org.kde.systemsettings",
    "xfce4-settings-manager",
    "org.xfce.settings.manager",
    // authentication prompts, screen lockers
    "polkit-gnome-authentication-agent-1",
    "polkit-kde-authentication-agent-1",
    "org.kde.polkit-kde-authentication-agent-1",
    "lxpolkit",
    "gcr-prompter",
    "Gcr-prompter",
    "pinentry-gnome3",
    "pinentry-gtk-2",
    "pinentry-qt",
    "xscreensaver",
    "gnome-screensaver",
    "xfce4-screensaver",
    "light-locker",
    // system monitors and log viewers
    "gnome-system-monitor",
    "Gnome-system-monitor",
    "org.gnome.SystemMonitor",
    "plasma-systemmonitor",
    "org.kde.plasma-systemmonitor",
    "ksysguard",
    "xfce4-taskmanager",
    "org.gnome.Logs",
    "gnome-logs",
    "org.kde.ksystemlog",
    "ksystemlog",
    // file managers
    "org.gnome.Nautilus",
    "nautilus",
    "Nautilus",
    "org.kde.dolphin",
    "dolphin",
    "thunar",
    "Thunar",
    "org.xfce.Thunar",
    "nemo",
    "Nemo",
    "pcmanfm",
    "Pcmanfm",
    "caja",
    "Caja",
    // calculators
    "org.gnome.Calculator",
    "gnome-calculator",
    "Gnome-calculator",
    "org.kde.kcalc",
    "kcalc",
    // remote desktops, software centres, disk tools
    "org.remmina.Remmina",
    "remmina",
    "org.gnome.Connections",
    "org.gnome.Software",
    "gnome-software",
    "org.kde.discover",
    "plasma-discover",
    "org.gnome.DiskUtility",
    "gnome-disks",
    "gparted",
    "GParted",
    // camera, calendar, contacts, maps, weather
    "org.gnome.Cheese",
    "org.gnome.Snapshot",
    "org.gnome.Calendar",
    "org.gnome.Contacts",
    "org.gnome.Maps",
    "org.gnome.Weather",
    // the desktop shell itself (dock, search, notification centre)
    "gnome-shell",
    "plasmashell",
});

[[nodiscard]] bool is_linux_browser(std::string_view id);
[[nodiscard]] bool is_linux_accessibility_app(std::string_view id);
[[nodiscard]] bool is_linux_web_runtime_app(std::string_view id);
[[nodiscard]] bool is_linux_slack(std::string_view id);
[[nodiscard]] bool is_linux_teams(std::string_view id);
[[nodiscard]] const DirectExtractionApp* linux_direct_extraction(std::string_view id);
[[nodiscard]] bool is_linux_always_blocked(std::string_view id);

// The one always-blocked check, for every program that decides what is
// never captured or shows what never can be (the router, the readers, the
// recognizer, the main program's Settings): the fixed exact names, the fixed
// wildcard patterns ("*" also crosses "/"), the fixed substrings and the
// Linux addendum above. Letter case never matters: an id is compared in any
// case, by its full lower case too ("Com.Apple.Terminal", "BITWARDEN" and a
// Kelvin sign for "K" are all blocked).
[[nodiscard]] bool is_always_blocked(std::string_view id);

// The fixed exact names of that check.
[[nodiscard]] std::span<const std::string_view> always_blocked_names();

}  // namespace app_ids

}  // namespace platform
