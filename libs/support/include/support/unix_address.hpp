// The address of a unix socket by its path, for bind() and connect().
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string_view>

namespace support {

// The address of the socket at `path`. A path that does not fit the address
// with its terminating zero is refused (ENAMETOOLONG), never cut to another
// path; so is one holding a zero byte (ENAMETOOLONG) and the empty path
// (ENOENT). The error is an errno value.
[[nodiscard]] inline std::expected<sockaddr_un, int> unix_address(std::string_view path) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.size() >= sizeof address.sun_path || path.find('\0') != std::string_view::npos)
    return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// The address as bind() and connect() take it.
[[nodiscard]] inline const sockaddr* as_sockaddr(const sockaddr_un& address) noexcept {
  return reinterpret_cast<const sockaddr*>(&address);
}

}  // namespace support
