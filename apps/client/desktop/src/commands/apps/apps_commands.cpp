#include "kestrin/commands/apps/apps_commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrin/apps/discovery.hpp"
#include "kestrin/conduro/conduro_state.hpp"
#include "kestrin/conduro/host.hpp"
#include "kestrin/conversation/commands/command_error.hpp"
#include "kestrin/conversation/commands/conversation_commands.hpp"
#include "store/db/access.hpp"
#include "store/db/apps_repo.hpp"
#include "support/ascii.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {

namespace log = support::log;
namespace db = store::db;

constexpr log::Channel kStatusLog{"[apps_update_status]", log::Stream::out};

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
  registry.add(command(
      "apps_discover", [](DbState db) -> Task<CommandResult<DiscoveryReport>> { co_return discover(*db); },
      state<store::DatabasePool>("db")));
  registry.add(command("apps_update_status", update_status, arg<std::string>("bundleId"), arg<std::string>("status"),
                       state<store::DatabasePool>("db"), app_param()));
}

}  // namespace kestrin
