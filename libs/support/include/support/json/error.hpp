#pragma once
// The error of every JSON read: one message and, for reads from JSON text,
// the line and column where reading stopped (line from 1; column = bytes of
// that line consumed so far).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace support::json {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class JsonReadError {
 public:
  JsonReadError() = default;
  explicit JsonReadError(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::optional<Position>& position() const { return position_; }
  // The message, followed by " at line L column C" when it carries a position.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using Result = std::expected<T, JsonReadError>;

}  // namespace support::json
