#include "platform/companion_record.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "support/fd.hpp"
#include "support/files.hpp"

namespace platform {

namespace {

constexpr std::uint64_t kRecordLimit = 64 * 1024;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Whether the process behind `pidfd` ends within `limit`.
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// An executable that was replaced on disk is shown with this suffix.
bool same_executable(const std::filesystem::path& now, const std::filesystem::path& recorded) {
  return now == recorded || now.string() == recorded.string() + " (deleted)";
}

std::optional<ProcessIdentity> parse_line(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second + 1 >= line.size()) return std::nullopt;
  ProcessIdentity id;
  const std::string_view pid = line.substr(0, first);
  const std::string_view start = line.substr(first + 1, second - first - 1);
  if (auto [p, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), id.pid);
      ec != std::errc{} || p != pid.data() + pid.size() || id.pid <= 1)
    return std::nullopt;
  if (auto [p, ec] = std::from_chars(start.data(), start.data() + start.size(), id.start_time);
      ec != std::errc{} || p != start.data() + start.size())
    return std::nullopt;
  id.exe = std::string(line.substr(second + 1));
  if (!id.exe.is_absolute()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(pid_t pid, const ProcReader& proc) {
  const auto start = proc.start_time(pid);
  if (!start) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc.root() / std::to_string(pid) / "exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // Read again: the pid must still name the process whose link was read.
  if (proc.start_time(pid) != start) return std::nullopt;
  return ProcessIdentity{pid, *start, std::move(exe)};
}

std::string current_boot_id() {
  auto bytes = support::read_regular_file("/proc/sys/kernel/random/boot_id", 256);
  if (!bytes) return {};
  std::string id(bytes->begin(), bytes->end());
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

EndOutcome end_process(const ProcessIdentity& who, std::chrono::milliseconds grace, const ProcReader& proc) {
  // The pidfd first: from here on it names one process, whatever the pid
  // comes to mean.
  support::UniqueFd pidfd(pidfd_open(who.pid));
  if (!pidfd) return errno == ESRCH ? EndOutcome::gone : EndOutcome::failed;
  const auto now = process_identity(who.pid, proc);
  if (!now) return EndOutcome::gone;
  if (now->start_time != who.start_time || !same_executable(now->exe, who.exe)) return EndOutcome::other_process;
  if (pidfd_send_signal(pidfd.get(), SIGTERM) != 0) return errno == ESRCH ? EndOutcome::gone : EndOutcome::failed;
  if (ends_within(pidfd.get(), grace)) return EndOutcome::ended;
  if (pidfd_send_signal(pidfd.get(), SIGKILL) != 0 && errno != ESRCH) return EndOutcome::failed;
  (void)ends_within(pidfd.get(), grace);
  return EndOutcome::killed;
}

CompanionRecord::CompanionRecord(std::filesystem::path file, ProcReader proc)
    : file_(std::move(file)), proc_(std::move(proc)), boot_id_(current_boot_id()) {}

std::vector<CompanionRecord::Ended> CompanionRecord::end_leftovers(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  std::vector<Ended> out;
  auto bytes = support::read_regular_file(file_.string(), kRecordLimit, support::Links::refuse);
  if (bytes) {
    std::istringstream in(std::string(bytes->begin(), bytes->end()));
    std::string boot;
    std::getline(in, boot);
    // Processes of another boot are long gone; their pids mean nothing now.
    if (!boot_id_.empty() && boot == boot_id_) {
      for (std::string line; std::getline(in, line);) {
        auto recorded = parse_line(line);
        if (!recorded) continue;
        out.push_back(Ended{*recorded, end_process(*recorded, grace, proc_)});
      }
    }
  }
  companions_.clear();
  std::error_code ec;
  if (std::filesystem::exists(file_, ec)) (void)write_locked();
  return out;
}

bool CompanionRecord::add(pid_t pid) {
  auto id = process_identity(pid, proc_);
  if (!id) return false;
  // A path with a line feed cannot stand in a line.
  if (id->exe.string().find('\n') != std::string::npos) return false;
  std::lock_guard lock(mutex_);
  companions_.push_back(std::move(*id));
  return write_locked();
}

void CompanionRecord::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  const auto before = companions_.size();
  std::erase_if(companions_, [pid](const ProcessIdentity& p) { return p.pid == pid; });
  if (companions_.size() != before) (void)write_locked();
}

std::vector<ProcessIdentity> CompanionRecord::companions() const {
  std::lock_guard lock(mutex_);
  return companions_;
}

bool CompanionRecord::write_locked() {
  std::string text = boot_id_ + "\n";
  for (const auto& c : companions_)
    text += std::to_string(c.pid) + " " + std::to_string(c.start_time) + " " + c.exe.string() + "\n";
  return support::replace_file(file_, text).has_value();
}

}  // namespace platform
