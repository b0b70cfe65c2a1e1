#include "kestrin/apps/discovery.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/log.hpp"
#include "platform/app_identity.hpp"
#include "platform/proc.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace kestrin {

namespace fs = std::filesystem;
namespace log = support::log;

namespace {

// Nested application folders ("applications/kde4/…") deeper than this are
// not installed by anyone; the bound keeps a link loop from running away.
constexpr std::string_view kEntryGroup = "Desktop Entry";
constexpr std::string_view kEntrySuffix = ".desktop";

// Theme icon sizes, largest first; the largest present is taken.
constexpr std::array<int, 14> kIconSizes = {1024, 512, 256, 192, 128, 96, 72, 64, 48, 36, 32, 24, 22, 16};
// The side a scalable theme icon is drawn at.
constexpr int kScalableIconSide = 256;

std::string path_text(const fs::path& path) {
  return support::utf8::lossy(path.native());
}

std::optional<std::vector<std::uint8_t>> read_png_file(const fs::path& path) {
  auto bytes = support::read_regular_file(path.string(), kMaxScannedIconBytes, support::Links::follow);
  if (!bytes) return std::nullopt;
  return checked_png(std::move(*bytes));
}

// A scalable theme icon drawn at a fixed size as a PNG; none when the file
// is not a regular file within the bound, or not an image the system's
// image loaders draw.
std::optional<std::vector<std::uint8_t>> read_svg_file(const fs::path& path) {
  auto bytes = support::read_regular_file(path.string(), kMaxScannedIconBytes, support::Links::follow);
  if (!bytes) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
  if (loader == nullptr) return std::nullopt;
  gdk_pixbuf_loader_set_size(loader, kScalableIconSide, kScalableIconSide);
  const bool loaded = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), nullptr) != FALSE &&
                      gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<std::vector<std::uint8_t>> png;
  gchar* buffer = nullptr;
  gsize size = 0;
  if (pixbuf != nullptr && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr) != FALSE) {
    png = std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer),
                                    reinterpret_cast<const std::uint8_t*>(buffer) + size);
    g_free(buffer);
  }
  g_object_unref(loader);
  if (!png) return std::nullopt;
  return checked_png(std::move(*png));
}

std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  return platform::key_file_value(text, kEntryGroup, key);
}

// A program's settings dialog has an entry of its own in some desktops'
// settings managers ("Text Editor Settings"); it is no application.
bool is_settings_dialog(std::string_view text) {
  const auto categories = entry_value(text, "Categories");
  if (!categories) return false;
  std::string_view rest = *categories;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view category = rest.substr(0, end);
    if (category.ends_with("SettingsDialog")) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// One desktop entry: an application, nothing (not an application, or one the
// desktop hides), or a failure (unreadable, or without its entry group's type).
enum class EntryOutcome { application, not_an_application, failed };

EntryOutcome read_entry(const fs::path& file, std::string id, const ScanFolders& folders, ScannedApp& out) {
  auto bytes = support::read_regular_file(file.string(), kMaxDesktopEntryBytes, support::Links::follow);
  if (!bytes) return EntryOutcome::failed;
  const std::string text =
      support::utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const auto type = entry_value(text, "Type");
  if (!type) return EntryOutcome::failed;
  if (*type != "Application") return EntryOutcome::not_an_application;
  // Entries the desktop hides from its menus (deleted ones, handlers that
  // exist only to open a kind of file) are not applications a user picks.
  if (entry_value(text, "Hidden") == "true" || entry_value(text, "NoDisplay") == "true" || is_settings_dialog(text))
    return EntryOutcome::not_an_application;
  out.bundle_id = std::move(id);
  const auto name = entry_value(text, "Name");
  const std::string file_name = path_text(file.filename());
  out.name = name ? *name : file_name.substr(0, file_name.size() - kEntrySuffix.size());
  out.path = path_text(file);
  out.icon_png.reset();
  if (auto icon = entry_value(text, "Icon"); icon && !icon->empty())
    out.icon_png = find_icon(*icon, folders.icon_data_dirs);
  return EntryOutcome::application;
}

void scan_folder(const fs::path& folder, const ScanFolders& folders, AppScanResult& result) {
  platform::for_each_desktop_entry(folder, [&](const std::string& entry_id, const fs::path& file) {
    ScannedApp app;
    switch (read_entry(file, support::utf8::lossy(entry_id), folders, app)) {
      case EntryOutcome::application: result.apps.push_back(std::move(app)); break;
      case EntryOutcome::failed: ++result.failed; break;
      case EntryOutcome::not_an_application: break;
    }
  });
}

}  // namespace

ScanFolders scan_folders_from_environment() {
  ScanFolders folders;
  folders.icon_data_dirs = platform::xdg_data_dirs();
  for (auto it = folders.icon_data_dirs.rbegin(); it != folders.icon_data_dirs.rend(); ++it)
    folders.application_dirs.push_back(*it / "applications");
  return folders;
}

AppScanResult scan_applications() {
  return scan_applications(scan_folders_from_environment());
}

AppScanResult scan_applications(const ScanFolders& folders) {
  AppScanResult result;
  for (const auto& dir : folders.application_dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    result.scanned_paths.push_back(path_text(dir));
    scan_folder(dir, folders, result);
  }
  return result;
}

std::optional<std::vector<std::uint8_t>> checked_png(std::vector<std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide || image.height > kMaxIconSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Decoded whole, so that a cut or corrupt file is never stored as an icon.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!ok) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> find_icon(std::string_view icon, const std::vector<fs::path>& data_dirs) {
  if (icon.front() == '/') {
    if (!icon.ends_with(".png")) return std::nullopt;
    return read_png_file(fs::path(std::string(icon)));
  }
  // A theme name; a name with a folder in it is no theme name.
  if (icon.find('/') != std::string_view::npos || icon == "." || icon == "..") return std::nullopt;
  std::string name(icon);
  for (std::string_view ext : {".png", ".svg", ".xpm"})
    if (name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
  const std::string file = name + ".png";
  for (const int size : kIconSizes) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    for (const auto& dir : data_dirs)
      if (auto png = read_png_file(dir / "icons" / "hicolor" / folder / "apps" / file)) return png;
  }
  // Many programs install only a scalable icon.
  for (const auto& dir : data_dirs)
    if (auto png = read_svg_file(dir / "icons" / "hicolor" / "scalable" / "apps" / (name + ".svg"))) return png;
  for (const auto& dir : data_dirs)
    if (auto png = read_png_file(dir / "pixmaps" / file)) return png;
  return std::nullopt;
}

std::expected<DiscoveryCounts, DiscoveryStoreFailure> write_scan(const store::DatabasePool* pool,
                                                                 const AppScanResult& scan, OnStoreFailure mode) {
  DiscoveryCounts counts;
  counts.total = scan.apps.size();
  counts.failed = scan.failed;
  counts.scanned_paths = scan.scanned_paths;
  constexpr std::string_view kLookupLead = "Failed to check existing app";
  constexpr std::string_view kWriteLead = "Failed to upsert application";
  for (const auto& found : scan.apps) {
    if (pool == nullptr) {
      // No store at all: every application is new and nothing is written.
      ++counts.created;
      continue;
    }
    std::optional<DiscoveredApplication> existing;
    {
      auto conn = pool->get_connection();
      auto looked = conn ? store::get_application_by_bundle_id(conn->db(), found.bundle_id)
                         : store::StoreResult<std::optional<DiscoveredApplication>>(std::unexpected(conn.error()));
      if (!looked) {
        if (mode == OnStoreFailure::stop) return std::unexpected(DiscoveryStoreFailure{kLookupLead, looked.error()});
        // Writing it now would add a second row for an application that may
        // already have one (with the user's decision on it).
        ++counts.skipped;
        continue;
      }
      existing = std::move(*looked);
    }
    DiscoveredApplication app = new_app_record(found.bundle_id, found.name, found.path);
    app.icon_data = found.icon_png;
    if (existing) {
      app.id = existing->id;
      app.status = existing->status;
      ++counts.updated;
    } else {
      ++counts.created;
    }
    auto conn = pool->get_connection();
    auto written = conn ? store::upsert_discovered_application(conn->db(), app)
                        : store::StoreResult<void>(std::unexpected(conn.error()));
    if (!written && mode == OnStoreFailure::stop)
      return std::unexpected(DiscoveryStoreFailure{kWriteLead, written.error()});
  }
  return counts;
}

std::mutex& discovery_lock() {
  static std::mutex lock;
  return lock;
}

void run_apps_discovery(const AppHandle& app, const std::shared_ptr<store::DatabasePool>& pool,
                        const ScanFolders& folders) {
  DiscoveryCounts counts;
  {
    std::lock_guard hold(discovery_lock());
    const AppScanResult scan = scan_applications(folders);
    // Nothing stops this run; its only failures are per application.
    counts = *write_scan(pool.get(), scan, OnStoreFailure::keep_going);
  }
  if (counts.skipped > 0)
    log::writef(kestrin::channel::apps_discovery, "{} apps left unchanged: the store could not be read",
                counts.skipped);
  log::writef(kestrin::channel::apps_discovery, "Discovered {} apps ({} new, {} updated, {} failed)", counts.total,
              counts.created, counts.updated, counts.failed);
  app.emit("apps_discovery_complete", std::to_string(counts.total));
}

void run_apps_discovery(const AppHandle& app, const std::shared_ptr<store::DatabasePool>& pool) {
  run_apps_discovery(app, pool, scan_folders_from_environment());
}

}  // namespace kestrin
