// StoreError: the error of every local-store operation. Its display text is
// what the commands pass on to the user interface, so each wording is fixed.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "support/sqlite.hpp"

namespace store {

namespace store_errors {
// A failure of the SQLite access layer, passed through unchanged (constraint
// failures included).
struct Database {
  support::sqlite::Error error;
};
// A JSON document the store had to write could not be produced.
struct Serialization {
  std::string message;
};
// A lookup by key found no row: the entity's name, a blank and its key.
struct NotFound {
  std::string what;
};
struct InvalidOperation {
  std::string text;
};
struct ConstraintViolation {
  std::string text;
};
struct Pool {
  std::string text;
};
struct AttachmentTooLarge {
  std::uint64_t size = 0;
  std::uint64_t max = 0;
};
struct Io {
  std::error_code code;
};
}  // namespace store_errors

class StoreError {
 public:
  enum class Kind {
    Database,
    Serialization,
    NotFound,
    InvalidOperation,
    ConstraintViolation,
    Pool,
    AttachmentTooLarge,
    Io,
  };

  using Storage = std::variant<store_errors::Database, store_errors::Serialization, store_errors::NotFound,
                               store_errors::InvalidOperation, store_errors::ConstraintViolation, store_errors::Pool,
                               store_errors::AttachmentTooLarge, store_errors::Io>;

  static StoreError database(support::sqlite::Error error);
  static StoreError serialization(std::string message);
  static StoreError not_found(std::string what);
  static StoreError invalid_operation(std::string text);
  static StoreError constraint_violation(std::string text);
  static StoreError pool(std::string text);
  static StoreError attachment_too_large(std::uint64_t size, std::uint64_t max);
  static StoreError io(std::error_code code);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const Storage& storage() const noexcept { return v_; }

  // The carried text: the SQLite message, the reader's message, the missing
  // entity, ...; empty for AttachmentTooLarge.
  [[nodiscard]] std::string text() const;
  // "Database error: ...", "Not found: ...", and so on.
  [[nodiscard]] std::string display() const;
  // Names the variant: `NotFound("Turn ...")`, `AttachmentTooLarge { size: 5, max: 3 }`.
  [[nodiscard]] std::string debug() const;

 private:
  explicit StoreError(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Lifts a result of the shared SQLite layer into a store result.
template <class T>
StoreResult<T> from_sqlite(support::sqlite::Result<T> r) {
  if (!r) return std::unexpected(StoreError::database(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace store

template <>
struct fmt::formatter<store::StoreError> : fmt::formatter<std::string_view> {
  auto format(const store::StoreError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
