#include "mod.hpp"
#include "platform/app_identity.hpp"

namespace pellix::ax {

// The always-blocked applications (password managers, keyrings, terminals,
// system settings, ...) are never read, whoever asks. Letter case does not
// let an id slip past the list.
std::optional<ExtractionError> refuse_blocked(std::string_view bundle_id) {
  if (!platform::app_ids::is_always_blocked(bundle_id)) return std::nullopt;
  return ExtractionError{ExtractionError::Kind::PermissionDenied,
                         std::string(bundle_id) + " is never read: it is always blocked from capture"};
}

}  // namespace pellix::ax
