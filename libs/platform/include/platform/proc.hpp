// Processes as the kernel lists them under /proc. The root folder is a
// parameter, so tests read fixture trees built the same way.
//
// Every file read here is bounded and opened without following a final link
// and without blocking, and must be a regular file: a process can plant odd
// files in its own root (the flatpak info file), and /proc entries of a
// process that exits mid-read simply vanish.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct ProcessInfo {
  pid_t pid = 0;
  uid_t uid = 0;                  // real user id (first field of "Uid:" in status)
  std::string name;               // full name: argv[0] without folders, else the exe link's
                                  // file name, else comm
  std::string comm;               // the kernel's short name, cut to 15 bytes
  std::vector<std::string> argv;  // cmdline split at its NUL bytes
  std::filesystem::path exe;      // target of the exe link; empty when it cannot be read
};

class ProcReader {
 public:
  explicit ProcReader(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // The ids of the processes listed now, ascending.
  [[nodiscard]] std::vector<pid_t> pids() const;
  // What is known of one process; none when it does not exist (any more).
  [[nodiscard]] std::optional<ProcessInfo> process(pid_t pid) const;
  // The process's environment as it started, NAME=value pairs in order; none
  // when it cannot be read (another user's process, a kernel thread).
  [[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> environment(pid_t pid) const;
  [[nodiscard]] std::optional<std::string> environment_value(pid_t pid, std::string_view name) const;
  // The regular files the process holds open, in descriptor order, each path
  // once; files deleted since they were opened are left out.
  [[nodiscard]] std::vector<std::filesystem::path> open_regular_files(pid_t pid) const;
  // When the process started, in clock ticks after boot (field 22 of its
  // stat file); none when it does not exist (any more) or has ended and
  // waits to be reaped. Together with the pid it names one process of a boot.
  [[nodiscard]] std::optional<std::uint64_t> start_time(pid_t pid) const;
  // The flatpak application id of a sandboxed process ("name" in the
  // [Application] group of /.flatpak-info inside its root); none otherwise.
  [[nodiscard]] std::optional<std::string> flatpak_app_id(pid_t pid) const;

 private:
  [[nodiscard]] std::filesystem::path dir(pid_t pid) const { return root_ / std::to_string(pid); }
  std::filesystem::path root_;
};

// The value of `key` in `group` of a desktop-entry style key file ("[Group]",
// "Key=Value" lines; "#" comments); none when absent.
std::optional<std::string> key_file_value(std::string_view text, std::string_view group, std::string_view key);

}  // namespace platform
