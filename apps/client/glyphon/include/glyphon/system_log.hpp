// The recognizer's log: records go to the system log only, never to a
// standard stream. Each is one datagram in the BSD syslog format on the
// local log socket (/dev/log, or the path in GLYPHON_SYSLOG_SOCKET), tagged
// with the subsystem "com.kestrin.ocr" and the component's category:
//
//   <14>Dec 16 10:57:00 glyphon[4242]: [com.kestrin.ocr:Main] Glyphon starting...
//
// Debug records are kept only when KESTRIN_LOG asks for debug (or trace);
// info and error records always go. A log that cannot be reached drops the
// record: logging never blocks and never fails the caller.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace glyphon::syslog {

enum class Level { debug, info, error };

inline constexpr std::string_view kSubsystem = "com.kestrin.ocr";
inline constexpr const char* kSocketVariable = "GLYPHON_SYSLOG_SOCKET";
inline constexpr std::string_view kDefaultSocket = "/dev/log";

bool enabled(Level level) noexcept;
void write(std::string_view category, Level level, std::string_view message);

// One component's handle.
class Logger {
 public:
  explicit constexpr Logger(std::string_view category) : category_(category) {}

  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(Level::debug)) write(category_, Level::debug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(Level::info)) write(category_, Level::info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(Level::error)) write(category_, Level::error, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::string_view category_;
};

}  // namespace glyphon::syslog
