#pragma once
// Reading a whole file that a user named: only a regular file, and only up
// to a limit, so that a stray path (a folder, a pipe, a device, a huge file)
// can neither block the caller nor fill memory.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestrin {

struct FileReadError {
  enum class Kind {
    Unreadable,  // missing, no access, or a read error
    NotRegular,  // a folder, pipe, device or socket
    TooLarge,    // above the limit, also when it grew while being read
  };
  Kind kind = Kind::Unreadable;
  std::string reason;  // for Unreadable: the system's text
};

// The bytes of the regular file at `path` (followed through links), at most
// `limit` bytes. Opened without blocking, so a path replaced by a pipe after
// the first check is refused, not waited on.
std::expected<std::vector<std::uint8_t>, FileReadError> read_regular_file(const std::string& path,
                                                                          std::uint64_t limit);

}  // namespace kestrin
