#include "kestrin/apps/commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrin/apps/app_record.hpp"
#include "kestrin/apps/discovery.hpp"
#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/conduro/host.hpp"
#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/conversation_commands.hpp"
#include "store/db/access.hpp"
#include "store/db/apps_repo.hpp"
#include "store/db/pool.hpp"
#include "support/ascii.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

namespace log = support::log;
namespace db = store::db;

constexpr log::Channel kStatusLog{"[apps_update_status]", log::Stream::out};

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

struct DiscoveryReport {
  std::uint64_t total_discovered = 0;
  std::uint64_t new_apps = 0;
  std::uint64_t updated_apps = 0;
  std::uint64_t failed_to_parse = 0;
  std::vector<std::string> scanned_paths;

  static constexpr std::string_view json_name = "DiscoveryReport";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{
        field("totalDiscovered", &DiscoveryReport::total_discovered), field("newApps", &DiscoveryReport::new_apps),
        field("updatedApps", &DiscoveryReport::updated_apps), field("failedToParse", &DiscoveryReport::failed_to_parse),
        field("scannedPaths", &DiscoveryReport::scanned_paths)};
  }
};

struct RouterStatusLine {
  std::string bundle_id;
  std::string cmd;
  static constexpr std::string_view json_name = "RouterCommand";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("bundle_id", &RouterStatusLine::bundle_id), field("cmd", &RouterStatusLine::cmd)};
  }
};

CommandResult<DiscoveryReport> discover(const store::DatabasePool& pool) {
  std::lock_guard hold(discovery_lock());
  const AppScanResult scan = scan_applications();
  auto counts = write_scan(&pool, scan, OnStoreFailure::stop);
  if (!counts) return std::unexpected(store_failure(counts.error().lead, counts.error().error));
  return DiscoveryReport{counts->total, counts->created, counts->updated, counts->failed,
                         std::move(counts->scanned_paths)};
}

// "whitelisted"/"active" allow, "blacklisted"/"deleted"/"hidden" block, in any case.
std::optional<store::AppStatus> status_of(std::string_view text) {
  const std::string lower = support::ascii::lower(text);
  if (lower == "whitelisted" || lower == "active") return store::AppStatus::Whitelisted;
  if (lower == "blacklisted" || lower == "deleted" || lower == "hidden") return store::AppStatus::Blacklisted;
  return std::nullopt;
}

CommandResult<DiscoveredApplication> write_status(const store::DatabasePool& pool, const std::string& bundle_id,
                                                  store::AppStatus status) {
  constexpr std::string_view lead = "Failed to update application status";
  auto conn = pool.get_connection();
  if (!conn) return std::unexpected(store_failure(lead, conn.error()));
  auto found = store::get_application_by_bundle_id(conn->db(), bundle_id);
  if (!found) return std::unexpected(store_failure(lead, found.error()));
  if (!*found)
    return std::unexpected(
        store_failure(lead, store::StoreError::not_found(fmt::format("Application with bundle_id '{}'", bundle_id))));
  const support::Uuid id = (*found)->id;
  if (auto r = store::set_application_status(conn->db(), id, status); !r)
    return std::unexpected(store_failure(lead, r.error()));
  auto stmt = db::prepare(conn->db(), store::kApplicationByIdSql);
  if (!stmt) return std::unexpected(store_failure(lead, stmt.error()));
  auto row = store::query_application_row(*stmt, id.to_string());
  if (!row) {
    if (db::is_query_returned_no_rows(row.error()))
      return std::unexpected(store_failure(lead, store::StoreError::not_found(fmt::format("App {}", id.to_string()))));
    return std::unexpected(store_failure(lead, row.error()));
  }
  return std::move(*row);
}

// Tells a running router about the change. A router that runs but cannot take
// the line is restarted, so that it reads the block list afresh at its start;
// one that is not running reads it at its next start.
Task<void> tell_router(AppHandle app, std::string bundle_id, bool blocked) {
  auto conduro = app.state<ConduroState>();
  if (!conduro) {
    log::write(kStatusLog, "WARNING: ConduroState not found in app state!");
    co_return;
  }
  const std::string line = router_status_line(bundle_id, blocked);
  log::writef(kStatusLog, "Sending to router: {}", line);
  auto sent = co_await send_router_command(conduro, line);
  if (sent) {
    log::write(kStatusLog, "Command sent to router successfully");
    co_return;
  }
  log::writef(kStatusLog, "Could not send command to router: {}", sent.error());
  const bool alive = co_await router_alive(conduro);
  if (!alive) co_return;
  log::write(kStatusLog, "Restarting the router so that it reads the new block list");
  co_await stop_conduro(conduro);
  auto restarted = co_await start_conduro(app, conduro);
  if (!restarted) log::writef(kStatusLog, "Could not restart the router: {}", restarted.error());
}

Task<CommandResult<DiscoveredAppDto>> update_status(std::string bundle_id, std::string status_text, DbState pool,
                                                    AppHandle app) {
  log::writef(kStatusLog, "Called: bundle_id={}, status={}", bundle_id, status_text);
  const auto status = status_of(status_text);
  if (!status)
    co_return std::unexpected(command_error(
        CommandErrorCode::InvalidStatus,
        fmt::format("Invalid status '{}'. Valid values are: active, hidden, deleted, whitelisted, blacklisted",
                    status_text)));
  auto row = write_status(*pool, bundle_id, *status);
  if (!row) co_return std::unexpected(row.error());
  log::write(kStatusLog, "DB updated successfully, propagating to router...");
  co_await tell_router(app, bundle_id, *status == store::AppStatus::Blacklisted);
  co_return app_to_dto(*row);
}

}  // namespace

std::string router_status_line(std::string_view bundle_id, bool blocked) {
  return support::json::to_text(RouterStatusLine{std::string(bundle_id), blocked ? "block_app" : "unblock_app"});
}

void register_apps_commands(CommandRegistry& registry) {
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
  registry.add(command(
      "apps_discover", [](DbState db) -> Task<CommandResult<DiscoveryReport>> { co_return discover(*db); },
      state<store::DatabasePool>("db")));
  registry.add(command("apps_update_status", update_status, arg<std::string>("bundleId"), arg<std::string>("status"),
                       state<store::DatabasePool>("db"), app_param()));
}

}  // namespace kestrin
