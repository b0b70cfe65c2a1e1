#include "platform/device_identity.hpp"

#include <fstream>
#include <iterator>

namespace platform {

namespace {

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::expected<std::string, PlatformError> MachineIdIdentity::device_id() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::unexpected(PlatformError::unavailable);
  // The file is one short line; anything much longer is not a machine id.
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::unexpected(PlatformError::failed);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() != 32) return std::unexpected(PlatformError::failed);
  for (char c : text) {
    if (!is_lower_hex(c)) return std::unexpected(PlatformError::failed);
  }
  return text;
}

}  // namespace platform
