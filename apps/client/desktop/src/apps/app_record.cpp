#include "kestrin/apps/app_record.hpp"

#include <utility>

#include "platform/app_identity.hpp"
#include "support/crypto.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kestrin {

DiscoveredApplication new_app_record(std::string bundle_id, std::string display_name, std::string app_path) {
  DiscoveredApplication app;
  app.id = support::Uuid::v4();
  app.bundle_id = std::move(bundle_id);
  app.display_name = std::move(display_name);
  app.app_path = std::move(app_path);
  app.icon_data.reset();
  app.status = AppStatus::Whitelisted;
  app.last_seen_at = support::now_utc();
  return app;
}

// The same check that keeps the router and the readers from capturing an
// application, so Settings marks exactly those as permanently blocked.
bool permanently_blocked(std::string_view bundle_id) {
  return platform::app_ids::is_always_blocked(bundle_id);
}

DiscoveredAppDto app_to_dto(const DiscoveredApplication& app) {
  DiscoveredAppDto dto;
  dto.id = app.id.to_string();
  dto.bundle_id = app.bundle_id;
  dto.name = app.display_name;
  dto.path = app.app_path;
  if (app.icon_data) dto.icon_data = support::base64_encode(support::ByteView(*app.icon_data));
  dto.status = std::string(store::app_status_text(app.status));
  dto.last_seen_at = support::format_rfc3339(app.last_seen_at);
  dto.permanently_blocked = permanently_blocked(app.bundle_id);
  return dto;
}

std::string serialize_app_dto(const DiscoveredAppDto& dto) {
  return support::json::to_text(dto);
}

}  // namespace kestrin
