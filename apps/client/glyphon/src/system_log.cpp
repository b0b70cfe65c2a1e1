#include "glyphon/system_log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/fd.hpp"
#include "support/leveled_log.hpp"
#include "support/unix_address.hpp"

namespace glyphon::syslog {

namespace {

constexpr int kFacilityUser = 1;
// A record longer than this is cut (at a character boundary): a datagram
// socket refuses what does not fit its buffer.
constexpr std::size_t kMaxMessage = 4096;

int severity(Level level) {
  switch (level) {
    case Level::debug: return 7;
    case Level::info: return 6;
    case Level::error: return 3;
  }
  return 6;
}

bool debug_wanted() {
  static const bool wanted = [] {
    const char* value = std::getenv(support::leveled::kLevelVariable);
    if (value == nullptr) return false;
    const auto level = support::leveled::parse_level(value);
    return level && (*level == support::leveled::Level::debug || *level == support::leveled::Level::trace);
  }();
  return wanted;
}

class Connection {
 public:
  void send(const std::string& datagram) {
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_ && !connect()) return;
      if (::send(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
      // The log daemon restarted (the socket was made anew): connect again
      // once. A full queue drops the record.
      if (errno != ECONNREFUSED && errno != ENOTCONN && errno != EPIPE) return;
      fd_.reset();
    }
  }

 private:
  bool connect() {
    const char* configured = std::getenv(kSocketVariable);
    const std::string path = configured != nullptr && *configured != '\0' ? configured : std::string(kDefaultSocket);
    const auto address = support::unix_address(path);
    if (!address) return false;
    support::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), support::as_sockaddr(*address), sizeof(*address)) != 0) return false;
    fd_ = std::move(fd);
    return true;
  }

  std::mutex mutex_;
  support::UniqueFd fd_;
};

Connection& connection() {
  static Connection* c = new Connection();  // lives until the process ends; used from any thread
  return *c;
}

std::string_view cut(std::string_view text) {
  if (text.size() <= kMaxMessage) return text;
  std::size_t end = kMaxMessage;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

bool enabled(Level level) noexcept {
  return level != Level::debug || debug_wanted();
}

void write(std::string_view category, Level level, std::string_view message) {
  if (!enabled(level)) return;
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> stamp{};
  // The BSD format's time: "Mmm dd hh:mm:ss", the day padded with a blank.
  const std::size_t n = ::strftime(stamp.data(), stamp.size(), "%b %e %H:%M:%S", &local);
  std::string line = fmt::format("<{}>{} glyphon[{}]: [{}:{}] ", kFacilityUser * 8 + severity(level),
                                 std::string_view(stamp.data(), n), ::getpid(), kSubsystem, category);
  // One record is one line.
  for (const char c : cut(message)) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  connection().send(line);
}

}  // namespace glyphon::syslog
