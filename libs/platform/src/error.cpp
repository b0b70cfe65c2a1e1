#include "platform/error.hpp"

namespace platform {

std::string_view message(PlatformError error) noexcept {
  switch (error) {
    case PlatformError::unavailable: return "not available on this system";
    case PlatformError::failed: return "could not be read";
  }
  return "unknown platform error";
}

}  // namespace platform
