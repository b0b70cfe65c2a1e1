#pragma once
// Discovery of the installed applications: the desktop entries of the XDG
// application folders, each named by the same id the platform's identity
// function gives the program's windows (the desktop id), with its theme icon
// as a complete PNG file.
//
// Folders are scanned in the reverse of the XDG lookup order (the last data
// folder first, the user's own $XDG_DATA_HOME last), so when one id is
// installed twice the entry that wins on the desktop is the one written last.
// Each folder's "applications" subfolder is listed one level deep.
//
// One scan and its writes run at a time in the process: the start-up run and
// the `apps_discover` command take the same lock, so two scans never race
// each other's look-up and insert of one id.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/apps/app_record.hpp"
#include "store/db/pool.hpp"
#include "store/error.hpp"

namespace kestrin {

class AppHandle;

// The largest icon file read, and the largest icon decoded (pixels per side).
inline constexpr std::uint64_t kMaxScannedIconBytes = 4u * 1024u * 1024u;
inline constexpr std::uint32_t kMaxIconSide = 1024;
// The largest desktop entry read.
inline constexpr std::uint64_t kMaxDesktopEntryBytes = 256u * 1024u;

struct ScannedApp {
  std::string bundle_id;
  std::string name;
  std::string path;
  std::optional<std::vector<std::uint8_t>> icon_png;
  friend bool operator==(const ScannedApp&, const ScannedApp&) = default;
};

struct AppScanResult {
  std::vector<ScannedApp> apps;
  std::vector<std::string> scanned_paths;
  // Desktop entries that could not be read or have no usable entry group.
  std::uint64_t failed = 0;
};

struct ScanFolders {
  // The "applications" folders, in scan order.
  std::vector<std::filesystem::path> application_dirs;
  // The data folders searched for theme icons, in lookup order.
  std::vector<std::filesystem::path> icon_data_dirs;
};

// The folders the environment names ($XDG_DATA_HOME, $XDG_DATA_DIRS).
ScanFolders scan_folders_from_environment();

AppScanResult scan_applications();
AppScanResult scan_applications(const ScanFolders& folders);

// The bytes when they are one complete PNG image of at most
// `kMaxIconSide` pixels per side; none otherwise.
std::optional<std::vector<std::uint8_t>> checked_png(std::vector<std::uint8_t> bytes);

// The theme icon of an entry's Icon value: an absolute PNG path, or a name
// looked up in the hicolor theme (largest size first) and the pixmaps folder
// of each data folder. SVG and XPM icons are not rasterised: no icon.
std::optional<std::vector<std::uint8_t>> find_icon(std::string_view icon,
                                                   const std::vector<std::filesystem::path>& data_dirs);

struct DiscoveryCounts {
  std::uint64_t total = 0;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t failed = 0;
  // Applications whose look-up failed and that were left unwritten.
  std::uint64_t skipped = 0;
  std::vector<std::string> scanned_paths;
};

// Where a store failure of `write_scan` happened.
struct DiscoveryStoreFailure {
  std::string_view lead;  // "Failed to check existing app", "Failed to upsert application"
  store::StoreError error;
};

enum class OnStoreFailure {
  // The start-up run: a failed look-up skips the application (it is never
  // written under a second id), a failed write loses that update, the run goes on.
  keep_going,
  // The command: the first failure ends the run.
  stop,
};

// Writes one scan into the store: a known id keeps its row id and status,
// everything else is this scan's.
std::expected<DiscoveryCounts, DiscoveryStoreFailure> write_scan(const store::DatabasePool* pool,
                                                                 const AppScanResult& scan, OnStoreFailure mode);

// Held across a scan and its writes.
std::mutex& discovery_lock();

// The start-up run: scan, write, one log line, "apps_discovery_complete".
void run_apps_discovery(const AppHandle& app, const std::shared_ptr<store::DatabasePool>& pool,
                        const ScanFolders& folders);
void run_apps_discovery(const AppHandle& app, const std::shared_ptr<store::DatabasePool>& pool);

}  // namespace kestrin
