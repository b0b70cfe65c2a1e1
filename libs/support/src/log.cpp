#include "support/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/ascii.hpp"
#include "support/fd.hpp"
#include "support/unix_address.hpp"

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

// --- the system log ------------------------------------------------------------------

constexpr int kFacilityUser = 1;
// A record longer than this is cut (at a character boundary): a datagram
// socket refuses what does not fit its buffer.
constexpr std::size_t kMaxSystemMessage = 4096;

int severity(Level level) {
  switch (level) {
    case Level::trace:
    case Level::debug: return 7;
    case Level::info: return 6;
    case Level::warn: return 4;
    case Level::error: return 3;
  }
  return 6;
}

class SystemLogConnection {
 public:
  void send(const SystemLog& log, const std::string& datagram) {
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_ && !connect(log)) return;
      if (::send(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
      // The log daemon restarted (the socket was made anew): connect again
      // once. A full queue drops the record.
      if (errno != ECONNREFUSED && errno != ENOTCONN && errno != EPIPE) return;
      fd_.reset();
    }
  }

 private:
  bool connect(const SystemLog& log) {
    const char* configured = log.socket_variable != nullptr ? std::getenv(log.socket_variable) : nullptr;
    const std::string path = configured != nullptr && *configured != '\0' ? configured : std::string("/dev/log");
    const auto address = unix_address(path);
    if (!address) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), as_sockaddr(*address), sizeof(*address)) != 0) return false;
    fd_ = std::move(fd);
    return true;
  }

  std::mutex mutex_;
  UniqueFd fd_;
};

SystemLogConnection& system_log_connection() {
  static auto* c = new SystemLogConnection();  // lives until the process ends; used from any thread
  return *c;
}

std::string_view cut(std::string_view text) {
  if (text.size() <= kMaxSystemMessage) return text;
  std::size_t end = kMaxSystemMessage;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// One datagram in the BSD syslog format: "<pri>Mmm dd hh:mm:ss tag[pid]: {prefix} {message}".
void send_to_system_log(const SystemLog& log, std::string_view prefix, Level level, std::string_view message) {
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> stamp{};
  // The BSD format's time: "Mmm dd hh:mm:ss", the day padded with a blank.
  const std::size_t n = ::strftime(stamp.data(), stamp.size(), "%b %e %H:%M:%S", &local);
  std::string line = fmt::format("<{}>{} {}[{}]: {} ", kFacilityUser * 8 + severity(level),
                                 std::string_view(stamp.data(), n), log.tag, ::getpid(), prefix);
  // One record is one line.
  for (const char c : cut(message)) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  system_log_connection().send(log, line);
}

// --- stamped records -------------------------------------------------------------------

std::atomic<int> record_threshold{static_cast<int>(Level::info)};
std::atomic<int> record_stream{static_cast<int>(Stream::out)};

}  // namespace

void write(Stream stream, std::string_view prefix, std::string_view message) {
  if (stream == Stream::system) return;  // a system-log line needs its channel
  std::string line;
  line.reserve(prefix.size() + message.size() + 2);
  line.append(prefix).append(" ").append(message).append("\n");
  emit(stream, line);
}

bool debug_enabled() noexcept {
  const int forced = debug_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool from_environment = level_from_environment() <= Level::debug;
  return from_environment;
}

ScopedDebugLines::ScopedDebugLines(bool on) : previous_(debug_override.exchange(on ? 1 : 0)) {}
ScopedDebugLines::~ScopedDebugLines() {
  debug_override.store(previous_);
}

void write(const Channel& channel, std::string_view message) {
  write(channel, Level::info, message);
}

bool enabled(const Channel& channel, Level level) noexcept {
  if (channel.debug || level == Level::trace || level == Level::debug) return debug_enabled();
  return true;
}

void write(const Channel& channel, Level level, std::string_view message) {
  if (!enabled(channel, level)) return;
  if (channel.stream == Stream::system) {
    if (channel.system != nullptr) send_to_system_log(*channel.system, channel.prefix, level, message);
    return;
  }
  write(channel.stream, channel.prefix, message);
}

void write_line(Stream stream, std::string_view text) {
  if (stream == Stream::system) return;  // a system-log line needs its channel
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

std::optional<Level> parse_level(std::string_view text) noexcept {
  const std::string lower = ascii::lower(text);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  return std::nullopt;
}

Level level_from_environment() noexcept {
  const char* text = std::getenv(kLevelVariable);
  if (text == nullptr) return Level::error;
  return parse_level(text).value_or(Level::error);
}

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string format_time_stamp(UtcTime t) {
  // The store's formatter gives the date and the seconds (second 60 during a
  // leap second); the fraction is always six digits here.
  std::string text = format_rfc3339_z(UtcTime::from_unix(t.unix_seconds()));
  if (t.is_leap_second()) {
    auto whole = format_rfc3339_z(t);
    text = whole.substr(0, whole.find_first_of(".Z"));
  } else {
    text.pop_back();  // the "Z"
  }
  const auto micros = (t.nanos() % UtcTime::nanos_per_second) / 1000;
  return fmt::format("{}.{:06}Z", text, micros);
}

std::string format_record(UtcTime t, Level level, std::string_view message) {
  return fmt::format("{} {} {}", format_time_stamp(t), level_text(level), message);
}

void configure(Stream to, Level from) noexcept {
  record_stream.store(static_cast<int>(to));
  record_threshold.store(static_cast<int>(from));
}

bool enabled(Level level) noexcept {
  return static_cast<int>(level) >= record_threshold.load(std::memory_order_relaxed);
}

void record(Level level, std::string_view message) {
  if (!enabled(level)) return;
  write_line(static_cast<Stream>(record_stream.load(std::memory_order_relaxed)),
             format_record(now_utc(), level, message));
}

}  // namespace support::log
