// The one log of every program: channels, levels and where lines go.
//
// A channel is a fixed bracketed prefix and the stream it belongs to; each
// program (or library) declares its own channels in its `log.hpp`
// (`kestrin::channel`, `store::channel`, `tessel::channel`,
// `conduro::channel`, `pellix::channel`, `glyphon::channel`), and a caller
// names the channel, so the stream follows:
//
//   "{prefix} {message}"        on standard output or standard error, or
//   "<14>Dec 16 10:57:00 glyphon[4242]: {prefix} {message}"
//                                as a datagram on the system log socket.
//
// Records of a level (`trace` … `error`) on a channel keep the channel's
// line; trace and debug records, and the lines of a debug channel, are
// written only when KESTRIN_LOG asks for debug or trace. A program without
// channels of its own (the capture router, the reader) writes stamped
// records instead (`info("…")` without a channel):
//
//   2026-01-31T09:05:07.123456Z  INFO message
//
// a UTC time stamp with six fractional digits, the level right-aligned in
// five characters, the message; records below the configured threshold are
// never formatted.
//
// A line is built whole and handed to its stream in one write under a
// process-wide lock, so lines from different threads never interleave.
// Tests swap a stream's sink to capture what is written. A write that fails
// (a closed stream, a reader that went away, no log socket) is dropped:
// logging never ends the program. A program whose output may lose its
// reader should ignore SIGPIPE, so that such a write fails instead of
// killing it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/time.hpp"

namespace support::log {

enum class Stream { out, err, system };

// Where a program's system-log records go: the tag before the process id,
// and the variable that may name the log socket instead of /dev/log.
struct SystemLog {
  std::string_view tag;
  const char* socket_variable = nullptr;
};

struct Channel {
  std::string_view prefix;
  Stream stream;
  // Written only while debug lines are on (`debug_enabled`).
  bool debug = false;
  // For `Stream::system`: the program's system log.
  const SystemLog* system = nullptr;
};

enum class Level { trace, debug, info, warn, error };

inline constexpr const char* kLevelVariable = "KESTRIN_LOG";

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level) noexcept;
// A level's name in any case ("warning" too), or nothing.
std::optional<Level> parse_level(std::string_view text) noexcept;
// The level KESTRIN_LOG names, else error.
Level level_from_environment() noexcept;

// Whether debug lines are written: KESTRIN_LOG names debug or trace (read
// once, at the first call), unless `ScopedDebugLines` says otherwise.
bool debug_enabled() noexcept;

// Turns debug lines on or off for the lifetime of this object (tests).
class ScopedDebugLines {
 public:
  explicit ScopedDebugLines(bool on);
  ~ScopedDebugLines();
  ScopedDebugLines(const ScopedDebugLines&) = delete;
  ScopedDebugLines& operator=(const ScopedDebugLines&) = delete;

 private:
  int previous_;
};

// One line "{prefix} {message}" on the channel's stream, unless the channel
// is a debug channel and debug lines are off. `message` has no line feed of
// its own (on the system log a line break becomes a blank).
void write(const Channel& channel, std::string_view message);
// The same as a record of `level`: trace and debug records only while debug
// lines are on; on the system log the level gives the record's severity.
void write(const Channel& channel, Level level, std::string_view message);
// The same on an explicitly named stream, for prefixes outside the tables.
void write(Stream stream, std::string_view prefix, std::string_view message);
// A line with no prefix at all.
void write_line(Stream stream, std::string_view text);

template <typename... Args>
void writef(const Channel& channel, fmt::format_string<Args...> format, Args&&... args) {
  if (channel.debug && !debug_enabled()) return;
  write(channel, fmt::format(format, std::forward<Args>(args)...));
}

// Whether a record of `level` on `channel` is written.
bool enabled(const Channel& channel, Level level) noexcept;

// --- stamped records, for a program without channels -------------------------

// The time stamp of a record: "YYYY-MM-DDTHH:MM:SS.ffffffZ" (microseconds,
// cut toward zero).
std::string format_time_stamp(UtcTime t);
// One whole record line, without its line feed.
std::string format_record(UtcTime t, Level level, std::string_view message);

// Where stamped records go and from which level on (by default standard
// output from info on; a program whose level the user chooses passes
// `level_from_environment()` at start).
void configure(Stream stream, Level threshold) noexcept;
// Whether stamped records of `level` are written.
bool enabled(Level level) noexcept;
// Writes one stamped record with the system clock, when its level passes.
void record(Level level, std::string_view message);

template <typename... Args>
void recordf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  record(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void recordf(const Channel& channel, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(channel, level)) return;
  write(channel, level, fmt::format(format, std::forward<Args>(args)...));
}

// trace/debug/info/warn/error: a stamped record, or with a channel first, a
// record on that channel.
template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::trace, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(const Channel& channel, fmt::format_string<Args...> format, Args&&... args) {
  recordf(channel, Level::trace, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(const Channel& channel, fmt::format_string<Args...> format, Args&&... args) {
  recordf(channel, Level::debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(const Channel& channel, fmt::format_string<Args...> format, Args&&... args) {
  recordf(channel, Level::info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(const Channel& channel, fmt::format_string<Args...> format, Args&&... args) {
  recordf(channel, Level::warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  recordf(Level::error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(const Channel& channel, fmt::format_string<Args...> format, Args&&... args) {
  recordf(channel, Level::error, format, std::forward<Args>(args)...);
}

// Where a stream's lines go. `write_line` receives one whole line, line feed
// included; calls are already serialised across all streams.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Writes each line to a file descriptor (not owned) with as few write calls
// as the kernel allows, retrying after interruptions; drops the rest of a
// line on any other error.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  void write_line(std::string_view line) override;

 private:
  int fd_;
};

// Keeps lines in memory, for tests.
class MemorySink final : public Sink {
 public:
  void write_line(std::string_view line) override;
  // The lines so far, each without its line feed.
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sends a stream's lines to `sink` (null: back to the real stream) and
// returns the sink it replaces (null when that was the real stream).
std::shared_ptr<Sink> replace_sink(Stream stream, std::shared_ptr<Sink> sink);

// Replaces a stream's sink for the lifetime of this object.
class ScopedSink {
 public:
  ScopedSink(Stream stream, std::shared_ptr<Sink> sink)
      : stream_(stream), previous_(replace_sink(stream, std::move(sink))) {}
  ~ScopedSink() { replace_sink(stream_, std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Stream stream_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace support::log
