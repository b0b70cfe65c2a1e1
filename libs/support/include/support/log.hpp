// Plain log lines: "{prefix} {message}" on standard output or standard error.
//
// Each program's components have fixed bracketed prefixes, and each prefix
// belongs to one stream; the `Channel` constants below carry both, so a caller
// names the channel and the stream follows. A line is built whole and handed
// to its stream in one write under a process-wide lock, so lines from
// different threads never interleave. Tests swap a stream's sink to capture
// what is written.
//
// Debug channels ("[DCM-DEBUG]", "[TESSEL-DEBUG]") write
// only when KESTRIN_LOG asks for debug or trace; their lines are dropped
// otherwise, so a terminal shows no trace by default.
//
// A write that fails (a closed stream, a reader that went away) is dropped:
// logging never ends the program. A program whose output may lose its reader
// should ignore SIGPIPE, so that such a write fails instead of killing it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::log {

enum class Stream { out, err };

struct Channel {
  std::string_view prefix;
  Stream stream;
  // Written only while debug lines are on (`debug_enabled`).
  bool debug = false;
};

// The main program.
namespace app {
inline constexpr Channel startup{"[startup]", Stream::out};
inline constexpr Channel shutdown{"[shutdown]", Stream::out};
inline constexpr Channel ingestion{"[ingestion]", Stream::out};
inline constexpr Channel tessel_sidecar{"[tessel-sidecar]", Stream::out};
inline constexpr Channel tessel_sidecar_out{"[tessel-sidecar-out]", Stream::out};
inline constexpr Channel tessel_sidecar_err{"[tessel-sidecar-err]", Stream::out};
inline constexpr Channel conduro{"[conduro]", Stream::out};
inline constexpr Channel router{"[router]", Stream::out};
inline constexpr Channel tessel_retrieval{"[tessel-retrieval]", Stream::out};
inline constexpr Channel streamer{"[streamer]", Stream::out};
inline constexpr Channel streamer_attachments{"[streamer:attachments]", Stream::out};
inline constexpr Channel streamer_upload{"[streamer:upload]", Stream::out};
inline constexpr Channel dcm{"[DCM]", Stream::out};
inline constexpr Channel dcm_debug{"[DCM-DEBUG]", Stream::out, true};
inline constexpr Channel widget_collapse{"[widget-collapse]", Stream::out};
inline constexpr Channel hotkey{"[hotkey]", Stream::out};
inline constexpr Channel apps_discovery{"[apps-discovery]", Stream::out};
inline constexpr Channel focus{"[focus]", Stream::out};
inline constexpr Channel updater{"[updater]", Stream::out};
inline constexpr Channel single_instance{"[single-instance]", Stream::out};
inline constexpr Channel list_memories{"[list_memories]", Stream::out};
inline constexpr Channel database_pool{"[DatabasePool]", Stream::err};
inline constexpr Channel sqlite_connection_customizer{"[SqliteConnectionCustomizer]", Stream::err};
inline constexpr Channel encryption{"[encryption]", Stream::err};
}  // namespace app

// The retrieval service: one prefix on both streams (reports on standard
// output, start-up progress and diagnostics on standard error).
namespace sidecar {
inline constexpr Channel out{"[tessel-sidecar]", Stream::out};
inline constexpr Channel err{"[tessel-sidecar]", Stream::err};
inline constexpr Channel ingest{"[tessel-ingest]", Stream::err};
inline constexpr Channel debug{"[TESSEL-DEBUG]", Stream::out, true};
}  // namespace sidecar

// The capture router.
namespace conduro {
inline constexpr Channel router{"[router]", Stream::err};
}  // namespace conduro

// The accessibility and document text reader.
namespace pellix {
inline constexpr Channel pellix{"[PELLIX]", Stream::err};
}  // namespace pellix

// The main program's channel for a prefix given as text ("[startup]"), or
// none when the main program has no such prefix.
std::optional<Channel> app_channel(std::string_view prefix);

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
// its own.
void write(const Channel& channel, std::string_view message);
// The same on an explicitly named stream, for prefixes outside the tables.
void write(Stream stream, std::string_view prefix, std::string_view message);
// A line with no prefix at all.
void write_line(Stream stream, std::string_view text);

template <typename... Args>
void writef(const Channel& channel, fmt::format_string<Args...> format, Args&&... args) {
  if (channel.debug && !debug_enabled()) return;
  write(channel, fmt::format(format, std::forward<Args>(args)...));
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
