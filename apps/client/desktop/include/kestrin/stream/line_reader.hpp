#pragma once
// Splits a reply that arrives in chunks of any size into its lines. Bytes are
// kept as they came, so a character split between chunks is decoded whole;
// the buffer holds only the unfinished tail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

class LineReader {
 public:
  void feed(std::string_view chunk) { buffer_.append(chunk); }

  // The next complete line without its line feed, or nothing until more
  // bytes arrive.
  std::optional<std::string> next_line() {
    const auto nl = buffer_.find('\n', start_);
    if (nl == std::string::npos) {
      compact();
      return std::nullopt;
    }
    std::string line = buffer_.substr(start_, nl - start_);
    start_ = nl + 1;
    return line;
  }

  // What is left once the reply has ended (a last line without a line feed).
  std::string take_rest() {
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = 0;
    return rest;
  }

  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  void compact() {
    if (start_ == 0) return;
    buffer_.erase(0, start_);
    start_ = 0;
  }
  std::string buffer_;
  std::size_t start_ = 0;
};

// A line for the log: at most 100 bytes, cut before the character that
// starts before byte 100 when the line is longer.
std::string line_preview(std::string_view line);

}  // namespace kestrin
