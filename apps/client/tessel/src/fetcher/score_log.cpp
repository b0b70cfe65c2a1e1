#include "tessel/score_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/fd.hpp"
#include "support/secrets.hpp"
#include "support/utf8.hpp"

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

std::mutex fallback_mutex;
ScoreLogFolder fallback_folder;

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
  ScoreLogFolder folder;
  {
    std::lock_guard hold(fallback_mutex);
    folder = fallback_folder;
  }
  if (!folder) return std::nullopt;
  auto dir = folder();
  if (!dir) return std::nullopt;
  return *dir / kScoreLogName;
}

void set_score_log_fallback(ScoreLogFolder folder) {
  std::lock_guard hold(fallback_mutex);
  fallback_folder = std::move(folder);
}

std::string score_log_line(std::int64_t seconds, std::string_view message) {
  // Credentials matched on whole, valid text; control bytes then written as
  // "\xNN", so a line stays one line and a terminal showing the file is
  // never driven by it.
  const std::string clean = support::secrets::redact_credentials(support::utf8::lossy(message));
  std::string line = fmt::format("[{}] ", seconds);
  line.reserve(line.size() + clean.size() + 1);
  for (const char c : clean) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) line += fmt::format("\\x{:02x}", byte);
    else line += c;
  }
  // A line never outgrows the file: a larger one keeps its start.
  const std::string_view more = " [cut]";
  if (line.size() + 1 > kScoreLogLimit) {
    std::size_t keep = kScoreLogLimit - 1 - more.size();
    // Never inside a character or an escape.
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    const auto escape = line.rfind("\\x", keep);
    if (escape != std::string::npos && escape + 4 > keep) keep = escape;
    line.resize(keep);
    line += more;
  }
  line += '\n';
  return line;
}

void append_score_log(std::string_view message) {
  const auto path = score_log_path();
  if (!path) return;
  const std::string line = score_log_line(now_seconds(), message);
  // One writer at a time in this process, so a full file is moved aside
  // once and no line lands in a file being moved.
  static std::mutex writing;
  std::lock_guard hold(writing);
  auto open = [&] {
    // Never through a link; created private, appended to only.
    return support::UniqueFd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  support::UniqueFd fd = open();
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A file made readable to others (by an older version or by hand) is
  // made private again.
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
  if (static_cast<std::uint64_t>(st.st_size) + line.size() > kScoreLogLimit) {
    // Full: it becomes the one older file kept, and a new one starts.
    const fs::path older = path->string() + ".1";
    if (::rename(path->c_str(), older.c_str()) != 0) return;
    fd = open();
    if (!fd) return;
  }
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
