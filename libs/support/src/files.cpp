#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "support/fd.hpp"

namespace support {

namespace {

std::unexpected<FileReadError> failure(FileReadError::Kind kind, std::string reason = {}) {
  return std::unexpected(FileReadError{kind, std::move(reason)});
}

// The system's error of the call that just failed.
std::unexpected<FileReadError> system_failure(bool opened = false) {
  const std::error_code code(errno, std::generic_category());
  return std::unexpected(FileReadError{FileReadError::Kind::Unreadable, code.message(), opened, code});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FileReadError> read_regular_file(const std::string& path, std::uint64_t limit,
                                                                          Links links) {
  if (path.find('\0') != std::string::npos) return failure(FileReadError::Kind::Unreadable, "path holds a NUL byte");
  struct stat st {};
  const int looked = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return failure(FileReadError::Kind::NotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return failure(FileReadError::Kind::TooLarge);
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  const UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // A link put in place after the first check.
    if (errno == ELOOP && links == Links::refuse) return failure(FileReadError::Kind::NotRegular);
    return system_failure();
  }
  if (::fstat(fd.get(), &st) != 0) return system_failure(true);
  if (!S_ISREG(st.st_mode)) return failure(FileReadError::Kind::NotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return failure(FileReadError::Kind::TooLarge);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(true);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return failure(FileReadError::Kind::TooLarge);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

std::expected<std::string, FileReadError> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return system_failure();
  std::string bytes;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(true);
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, unsigned mode) {
  const auto system_error = [](int err) { return std::unexpected(std::error_code(err, std::generic_category())); };
  if (path.filename().empty()) return system_error(EISDIR);
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return system_error(errno);
  const auto fail = [&](int err) {
    ::unlink(name.c_str());
    return system_error(err);
  };
  // mkostemp makes the file 0600; a wider mode is asked for explicitly.
  if ((mode & 07777) != 0600 && ::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename makes it the file, so a crash leaves either the
  // old file or the whole new one.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(errno);
  if (::rename(name.c_str(), path.c_str()) != 0) return fail(errno);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return system_error(errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return system_error(errno);
  return {};
}

}  // namespace support
