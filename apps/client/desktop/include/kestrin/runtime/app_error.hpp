#pragma once
// The error of the storage, preferences, widget, shortcut, service-API and
// stream commands. It reaches the page as one JSON string: its display text.

#include <concepts>
#include <string>
#include <string_view>

#include "support/debug_quote.hpp"
#include "support/json/error.hpp"

namespace kestrin {

class AppError {
 public:
  // Variants, in this order.
  enum class Kind { Stream, Storage, Serialization, Cancelled };

  static AppError stream(std::string text) { return AppError(Kind::Stream, std::move(text)); }
  static AppError storage(std::string text) { return AppError(Kind::Storage, std::move(text)); }
  static AppError serialization(std::string text) { return AppError(Kind::Serialization, std::move(text)); }
  static AppError cancelled() { return AppError(Kind::Cancelled, {}); }

  // A JSON reading or writing error becomes Serialization with its display text.
  static AppError from_json_error(const support::json::JsonReadError& e) { return serialization(e.display()); }
  // An HTTP-client error becomes Stream with its display text.
  template <class E>
  requires requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string_view>;
  }
  static AppError from_http_error(const E& e) { return stream(std::string(std::string_view(e.display()))); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload text; empty for Cancelled.
  [[nodiscard]] const std::string& text() const { return text_; }

  // "Stream error: {text}", "Storage error: {text}", "Serialization error: {text}", "Operation cancelled".
  [[nodiscard]] std::string display() const;
  // The variant's name, and for the three with text the text as a quoted
  // literal in parentheses: Storage("a\"b"). Used in fatal start-up messages.
  [[nodiscard]] std::string debug() const;
  // What the page receives: the display text as a JSON string.
  [[nodiscard]] std::string to_reply_json() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

using support::debug_quote;

}  // namespace kestrin
