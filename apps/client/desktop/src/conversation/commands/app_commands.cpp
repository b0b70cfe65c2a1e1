// Installed applications: apps_upsert adds or refreshes one application by
// its bundle identifier, keeping the id and the capture status the user gave
// it; apps_list lists them all by display name.

#include "kestrin/conversation/commands/app_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrin/apps/app_record.hpp"
#include "kestrin/conversation/commands/command_error.hpp"
#include "store/db/apps_repo.hpp"
#include "store/db/pool.hpp"
#include "store_command.hpp"
#include "support/files.hpp"

namespace kestrin {

namespace {

using Icon = std::optional<std::vector<std::uint8_t>>;

CommandError not_a_regular_file(const std::string& path) {
  return command_error(CommandErrorCode::InvalidPayload, fmt::format("Icon file '{}' is not a regular file", path));
}

CommandError too_large(const std::string& path) {
  return command_error(CommandErrorCode::InvalidPayload,
                       fmt::format("Icon file '{}' is larger than the limit of {} bytes", path, kMaxIconBytes));
}

// The icon file's bytes as they are. A file that is missing or cannot be
// read gives no icon; a folder, a pipe, a device or a file above the limit
// is refused, so that a stray path can neither block the command nor fill
// memory and the store.
CommandResult<Icon> read_icon(const std::string& path) {
  auto bytes = support::read_regular_file(path, kMaxIconBytes);
  if (bytes) return Icon{std::move(*bytes)};
  switch (bytes.error().kind) {
    case support::FileReadError::Kind::NotRegular: return std::unexpected(not_a_regular_file(path));
    case support::FileReadError::Kind::TooLarge: return std::unexpected(too_large(path));
    case support::FileReadError::Kind::Unreadable: break;
  }
  return Icon{};
}

CommandResult<DiscoveredAppDto> upsert(std::string bundle_id, std::string name, std::string path,
                                       const std::optional<std::string>& icon_path, const store::DatabasePool& pool) {
  // The file is read before any connection is taken.
  Icon icon;
  if (icon_path) {
    auto read = read_icon(*icon_path);
    if (!read) return std::unexpected(read.error());
    icon = std::move(*read);
  }
  DiscoveredApplication app = new_app_record(std::move(bundle_id), std::move(name), std::move(path));
  app.icon_data = std::move(icon);
  {
    constexpr std::string_view lead = "Failed to check existing app";
    auto conn = pool.get_connection();
    if (!conn) return std::unexpected(store_failure(lead, conn.error()));
    auto existing = store::get_application_by_bundle_id(conn->db(), app.bundle_id);
    if (!existing) return std::unexpected(store_failure(lead, existing.error()));
    // A known application keeps its identity and the user's decision; its
    // name, path, icon and time are this call's.
    if (*existing) {
      app.id = (*existing)->id;
      app.status = (*existing)->status;
    }
  }
  constexpr std::string_view lead = "Failed to upsert application";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  if (auto r = store::upsert_discovered_application(conn->db(), app); !r)
    return std::unexpected(store_failure(lead, r.error()));
  return app_to_dto(app);
}

CommandResult<std::vector<DiscoveredAppDto>> list(const store::DatabasePool& pool) {
  constexpr std::string_view lead = "Failed to list applications";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto apps = store::list_applications(conn->db());
  if (!apps) return std::unexpected(store_failure(lead, apps.error()));
  std::vector<DiscoveredAppDto> out;
  out.reserve(apps->size());
  for (const auto& app : *apps) out.push_back(app_to_dto(app));
  return out;
}

}  // namespace

void register_app_commands(CommandRegistry& registry) {
  using OptText = std::optional<std::string>;
  registry.add(command(
      "apps_upsert",
      [](std::string bundle_id, std::string name, std::string path, OptText icon_path,
         DbState db) -> Task<CommandResult<DiscoveredAppDto>> {
        co_return upsert(std::move(bundle_id), std::move(name), std::move(path), icon_path, *db);
      },
      arg<std::string>("bundleId"), arg<std::string>("name"), arg<std::string>("path"), arg<OptText>("iconPath"),
      state<store::DatabasePool>("db")));
  registry.add(command(
      "apps_list", [](DbState db) -> Task<CommandResult<std::vector<DiscoveredAppDto>>> { co_return list(*db); },
      state<store::DatabasePool>("db")));
}

}  // namespace kestrin
