#include "platform/ioreg.hpp"

namespace platform {

std::expected<std::string, PlatformError> LinuxIoregCommand::run(const std::vector<std::string>&) {
  return std::unexpected(PlatformError::unavailable);
}

}  // namespace platform
