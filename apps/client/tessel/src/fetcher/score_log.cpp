#include "tessel/score_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/runtime_dir.hpp"
#include "support/fd.hpp"

namespace tessel {

namespace fs = std::filesystem;

namespace {

// The folder holding a path's last component, found on the text alone: a
// trailing separator is ignored, "." stands for a path without a parent
// (a bare root or an empty value), "" for a single relative component.
std::string lexical_parent(std::string_view value) {
  std::string_view s = value;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || s == "/") return ".";
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

std::int64_t now_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? secs : 0;
}

}  // namespace

std::optional<fs::path> score_log_path() {
  if (const char* index = std::getenv("TESSEL_INDEX_PATH"); index != nullptr) {
    const std::string parent = lexical_parent(index);
    return parent.empty() ? fs::path(kScoreLogName) : fs::path(parent) / kScoreLogName;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home) / kScoreLogName;
  // No shared folder of /tmp: the user's own 0700 folder, so no other user
  // can plant a link or read the scores.
  auto dir = platform::private_runtime_dir("tessel");
  if (!dir) return std::nullopt;
  return *dir / kScoreLogName;
}

void append_score_log(std::string_view message) {
  const auto path = score_log_path();
  if (!path) return;
  // Never through a link; created private, appended to only.
  support::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::string line = fmt::format("[{}] {}\n", now_seconds(), message);
  // One write per line, so concurrent lines never mix within a line.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tessel
