#include "kestrin/lib/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kestrin {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

std::unexpected<FileReadError> failure(FileReadError::Kind kind, std::string reason = {}) {
  return std::unexpected(FileReadError{kind, std::move(reason)});
}

std::unexpected<FileReadError> system_failure() {
  return failure(FileReadError::Kind::Unreadable, std::strerror(errno));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FileReadError> read_regular_file(const std::string& path,
                                                                          std::uint64_t limit) {
  if (path.find('\0') != std::string::npos) return failure(FileReadError::Kind::Unreadable, "path holds a NUL byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return failure(FileReadError::Kind::NotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return failure(FileReadError::Kind::TooLarge);
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return system_failure();
  if (::fstat(fd.get(), &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return failure(FileReadError::Kind::NotRegular);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return failure(FileReadError::Kind::TooLarge);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

}  // namespace kestrin
