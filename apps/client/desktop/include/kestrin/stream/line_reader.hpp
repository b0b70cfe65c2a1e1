#pragma once
// Splits a reply that arrives in chunks of any size into its lines. Bytes are
// kept as they came, so a character split between chunks is decoded whole;
// the buffer holds only the unfinished tail. Every byte is looked at once
// for its line feed, however small the chunks, and no line may grow beyond
// a limit: a reply that never ends its line cannot fill memory.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

class LineReader {
 public:
  // The longest line taken by default: far above any event the service sends.
  static constexpr std::size_t kDefaultMaxLine = 16 * 1024 * 1024;

  explicit LineReader(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // Takes the next chunk. False, with nothing taken, when a line would grow
  // beyond the limit; the reader then takes nothing more.
  [[nodiscard]] bool feed(std::string_view chunk) {
    if (overflowed_) return false;
    std::size_t tail = tail_;
    std::size_t from = 0;
    for (;;) {
      const auto nl = chunk.find('\n', from);
      const std::size_t piece = (nl == std::string_view::npos ? chunk.size() : nl) - from;
      if (tail + piece > max_line_) {
        overflowed_ = true;
        return false;
      }
      if (nl == std::string_view::npos) {
        tail += piece;
        break;
      }
      tail = 0;
      from = nl + 1;
    }
    tail_ = tail;
    buffer_.append(chunk);
    return true;
  }

  // The next complete line without its line feed, or nothing until more
  // bytes arrive.
  std::optional<std::string> next_line() {
    const auto nl = buffer_.find('\n', std::max(start_, scanned_));
    if (nl == std::string::npos) {
      scanned_ = buffer_.size();
      compact();
      return std::nullopt;
    }
    std::string line = buffer_.substr(start_, nl - start_);
    start_ = nl + 1;
    scanned_ = start_;
    return line;
  }

  // What is left once the reply has ended (a last line without a line feed).
  std::string take_rest() {
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = scanned_ = tail_ = 0;
    return rest;
  }

  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  [[nodiscard]] std::size_t max_line() const { return max_line_; }

 private:
  void compact() {
    if (start_ == 0) return;
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes before this hold no line feed after `start_`
  std::size_t tail_ = 0;     // length of the unfinished last line
  std::size_t max_line_;
  bool overflowed_ = false;
};

// A line for the log: at most 100 bytes, cut before the character that
// starts before byte 100 when the line is longer.
std::string line_preview(std::string_view line);

}  // namespace kestrin
