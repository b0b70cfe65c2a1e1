// The companion programs a program has started, kept in a file of its own,
// so that its next start can end the ones an earlier run left behind, and
// only those: never a process found by its name.
//
// A process is named by its pid, its start time (clock ticks after boot) and
// its executable, within one boot of the machine. A process that was given
// the same pid later differs in its start time and is never touched. Ending
// goes through a pidfd opened before the process is checked, so the signal
// reaches the process that was checked or nobody.
//
// File: the boot id on the first line, then one line per companion:
// "<pid> <start time> <executable>". Written whole and replaced in one step
// (mode 0600); lines that do not read are skipped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc.hpp"

namespace platform {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  std::filesystem::path exe;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of a running process; none when it is gone, waits to be
// reaped, or cannot be read (another user's process).
std::optional<ProcessIdentity> process_identity(pid_t pid, const ProcReader& proc = ProcReader());

// This boot of the machine (/proc/sys/kernel/random/boot_id); empty when unknown.
std::string current_boot_id();

enum class EndOutcome {
  gone,           // no such process any more
  other_process,  // the pid names another process now: left alone
  ended,          // it ended after SIGTERM
  killed,         // it outlived the grace and was killed
  failed,         // it could not be signalled (another user's, or no pidfd)
};

// Ends the process when it is still the one identified: SIGTERM, then
// SIGKILL when it still runs after `grace`. Waits until it has ended (up to
// `grace` more after the kill).
EndOutcome end_process(const ProcessIdentity& who, std::chrono::milliseconds grace,
                       const ProcReader& proc = ProcReader());

class CompanionRecord {
 public:
  static constexpr std::string_view state_name = "CompanionRecord";

  explicit CompanionRecord(std::filesystem::path file, ProcReader proc = ProcReader());

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  struct Ended {
    ProcessIdentity process;
    EndOutcome outcome;
  };
  // Ends each companion the file names that still runs as recorded in this
  // boot, then empties the record. A missing file names none.
  std::vector<Ended> end_leftovers(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // Records a started companion (the file is written at once); false when
  // the process cannot be identified or the file cannot be written.
  bool add(pid_t pid);
  // Forgets one that has ended or was stopped.
  void remove(pid_t pid);

  // What the record holds now.
  [[nodiscard]] std::vector<ProcessIdentity> companions() const;

 private:
  bool write_locked();

  const std::filesystem::path file_;
  const ProcReader proc_;
  const std::string boot_id_;
  mutable std::mutex mutex_;
  std::vector<ProcessIdentity> companions_;
};

}  // namespace platform
