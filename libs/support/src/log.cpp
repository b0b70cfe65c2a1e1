#include "support/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "support/leveled_log.hpp"
#include "support/secrets.hpp"

namespace support::log {
namespace {

// The real standard streams. Anything the program printed through stdio is
// flushed first so that lines keep their order.
class StandardSink final : public Sink {
 public:
  StandardSink(std::FILE* file, int fd) noexcept : file_(file), fd_(fd) {}
  void write_line(std::string_view line) override {
    std::fflush(file_);
    FdSink(fd_).write_line(line);
  }

 private:
  std::FILE* file_;
  int fd_;
};

struct State {
  // One lock for both streams: they are often the same pipe or terminal.
  std::mutex mutex;
  std::shared_ptr<Sink> out;
  std::shared_ptr<Sink> err;
  StandardSink standard_out{stdout, STDOUT_FILENO};
  StandardSink standard_err{stderr, STDERR_FILENO};
};

// Never destroyed: threads may still log while static objects are torn down.
State& state() {
  static State* const instance = new State;
  return *instance;
}

constexpr std::array<const Channel*, 24> app_channels = {
    &app::startup,
    &app::shutdown,
    &app::ingestion,
    &app::tessel_sidecar,
    &app::tessel_sidecar_out,
    &app::tessel_sidecar_err,
    &app::conduro,
    &app::router,
    &app::tessel_retrieval,
    &app::streamer,
    &app::streamer_attachments,
    &app::streamer_upload,
    &app::dcm,
    &app::dcm_debug,
    &app::widget_collapse,
    &app::hotkey,
    &app::apps_discovery,
    &app::focus,
    &app::updater,
    &app::single_instance,
    &app::list_memories,
    &app::database_pool,
    &app::sqlite_connection_customizer,
    &app::encryption,
};

// -1: as KESTRIN_LOG says; 0 or 1: set by a ScopedDebugLines.
std::atomic<int> debug_override{-1};

void emit(Stream stream, std::string_view whole) {
  // Addresses in a line (a capture's, a request's) keep their tokens out of
  // every log.
  const std::string line = secrets::mask_url_tokens(whole);
  State& s = state();
  std::lock_guard lock(s.mutex);
  Sink* sink = stream == Stream::out ? s.out.get() : s.err.get();
  if (sink == nullptr) {
    sink = stream == Stream::out ? static_cast<Sink*>(&s.standard_out) : &s.standard_err;
  }
  sink->write_line(line);
}

}  // namespace

std::optional<Channel> app_channel(std::string_view prefix) {
  for (const Channel* channel : app_channels) {
    if (channel->prefix == prefix) return *channel;
  }
  return std::nullopt;
}

void write(Stream stream, std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 2);
  line.append(prefix).append(" ").append(message).append("\n");
  emit(stream, line);
}

bool debug_enabled() noexcept {
  const int forced = debug_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool from_environment = leveled::level_from_environment() <= leveled::Level::debug;
  return from_environment;
}

ScopedDebugLines::ScopedDebugLines(bool on) : previous_(debug_override.exchange(on ? 1 : 0)) {}
ScopedDebugLines::~ScopedDebugLines() {
  debug_override.store(previous_);
}

void write(const Channel& channel, std::string_view message) {
  if (channel.debug && !debug_enabled()) return;
  write(channel.stream, channel.prefix, message);
}

void write_line(Stream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).append("\n");
  emit(stream, line);
}

void FdSink::write_line(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // closed or broken stream: the line is dropped
    }
  }
}

void MemorySink::write_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::shared_ptr<Sink> replace_sink(Stream stream, std::shared_ptr<Sink> sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::shared_ptr<Sink>& slot = stream == Stream::out ? s.out : s.err;
  slot.swap(sink);
  return sink;
}

}  // namespace support::log
