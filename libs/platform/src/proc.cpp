#include "platform/proc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <system_error>

#include "support/ascii.hpp"
#include "support/files.hpp"

namespace platform {

namespace {

// Bounds of what is read of one process. A command line or an environment
// above these is treated as unreadable, not cut, so that no half value is
// mistaken for a whole one.
constexpr std::uint64_t kSmallFileLimit = 64 * 1024;
constexpr std::uint64_t kEnvironmentLimit = 4 * 1024 * 1024;

std::optional<std::string> read_text(const std::filesystem::path& path, std::uint64_t limit) {
  // /proc files report a size of 0; the reader bounds them while reading.
  auto bytes = support::read_regular_file(path.string(), limit, support::Links::refuse);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto end = text.find('\0');
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

std::optional<long> parse_number(std::string_view text) {
  long value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::vector<pid_t> ProcReader::pids() const {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto number = parse_number(it->path().filename().string());
    if (number && *number > 0) out.push_back(static_cast<pid_t>(*number));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<ProcessInfo> ProcReader::process(pid_t pid) const {
  const auto base = dir(pid);
  const auto status = read_text(base / "status", kSmallFileLimit);
  if (!status) return std::nullopt;

  ProcessInfo info;
  info.pid = pid;
  std::string_view rest = *status;
  bool have_uid = false;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("Name:")) {
      info.comm = std::string(support::ascii::trim(line.substr(5)));
    } else if (line.starts_with("Uid:")) {
      auto fields = support::ascii::trim(line.substr(4));
      const auto real = parse_number(fields.substr(0, fields.find_first_of(" \t")));
      if (real) {
        info.uid = static_cast<uid_t>(*real);
        have_uid = true;
      }
    }
  }
  if (!have_uid) return std::nullopt;
  // The status file escapes a newline in the name; the comm file holds it raw.
  if (auto comm = read_text(base / "comm", 64)) {
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    info.comm = std::move(*comm);
  }

  if (auto cmdline = read_text(base / "cmdline", kSmallFileLimit)) info.argv = split_nul(*cmdline);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(base / "exe", ec);
  if (!ec) info.exe = exe;

  if (!info.argv.empty() && !info.argv.front().empty()) {
    info.name = file_name(info.argv.front());
  }
  if (info.name.empty() && !info.exe.empty()) {
    std::string exe_text = info.exe.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe_text.ends_with(kDeleted)) exe_text.resize(exe_text.size() - kDeleted.size());
    info.name = file_name(exe_text);
  }
  if (info.name.empty()) info.name = info.comm;
  return info;
}

std::optional<std::vector<std::pair<std::string, std::string>>> ProcReader::environment(pid_t pid) const {
  const auto text = read_text(dir(pid) / "environ", kEnvironmentLimit);
  if (!text) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& entry : split_nul(*text)) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> ProcReader::environment_value(pid_t pid, std::string_view name) const {
  auto env = environment(pid);
  if (!env) return std::nullopt;
  // getenv in the process itself finds the first definition; so does this.
  for (auto& [key, value] : *env)
    if (key == name) return std::move(value);
  return std::nullopt;
}

std::vector<std::filesystem::path> ProcReader::open_regular_files(pid_t pid) const {
  const auto fd_dir = dir(pid) / "fd";
  std::vector<std::pair<long, std::filesystem::path>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto number = parse_number(it->path().filename().string());
    if (!number || *number < 0) continue;
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (link_ec || !target.is_absolute()) continue;  // pipes, sockets, anon inodes: "pipe:[...]"
    // stat through the /proc entry reaches the open file itself, also when
    // its name has changed or it lives in another mount namespace.
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string text = target.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted) && st.st_nlink == 0) continue;
    found.emplace_back(*number, std::move(target));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> out;
  std::set<std::filesystem::path> seen;
  for (auto& [fd, path] : found)
    if (seen.insert(path).second) out.push_back(std::move(path));
  return out;
}

std::optional<std::uint64_t> ProcReader::start_time(pid_t pid) const {
  const auto stat = read_text(dir(pid) / "stat", kSmallFileLimit);
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 3 (the state) is the first after the name; the start time is 22.
  for (int field = 3; field <= 22; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (field == 3 && (value == "Z" || value == "X")) return std::nullopt;
    if (field == 22) {
      std::uint64_t ticks = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (ec != std::errc{} || ptr != value.data() + value.size()) return std::nullopt;
      return ticks;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::string> ProcReader::flatpak_app_id(pid_t pid) const {
  const auto text = read_text(dir(pid) / "root" / ".flatpak-info", kSmallFileLimit);
  if (!text) return std::nullopt;
  auto name = key_file_value(*text, "Application", "name");
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> key_file_value(std::string_view text, std::string_view group, std::string_view key) {
  bool in_group = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = support::ascii::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == group;
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (support::ascii::trim(line.substr(0, eq)) == key) return std::string(support::ascii::trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace platform
