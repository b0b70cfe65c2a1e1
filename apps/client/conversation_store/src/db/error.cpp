#include "store/error.hpp"

#include <fmt/format.h>

#include "support/overload.hpp"

namespace store {

namespace se = store_errors;

StoreError StoreError::database(support::sqlite::Error error) {
  return StoreError(se::Database{std::move(error)});
}
StoreError StoreError::serialization(std::string message) {
  return StoreError(se::Serialization{std::move(message)});
}
StoreError StoreError::not_found(std::string what) {
  return StoreError(se::NotFound{std::move(what)});
}
StoreError StoreError::invalid_operation(std::string text) {
  return StoreError(se::InvalidOperation{std::move(text)});
}
StoreError StoreError::constraint_violation(std::string text) {
  return StoreError(se::ConstraintViolation{std::move(text)});
}
StoreError StoreError::pool(std::string text) {
  return StoreError(se::Pool{std::move(text)});
}
StoreError StoreError::attachment_too_large(std::uint64_t size, std::uint64_t max) {
  return StoreError(se::AttachmentTooLarge{size, max});
}
StoreError StoreError::io(std::error_code code) {
  return StoreError(se::Io{code});
}

std::string StoreError::text() const {
  return std::visit(support::Overload{
                        [](const se::Database& e) { return e.error.message; },
                        [](const se::Serialization& e) { return e.message; },
                        [](const se::NotFound& e) { return e.what; },
                        [](const se::InvalidOperation& e) { return e.text; },
                        [](const se::ConstraintViolation& e) { return e.text; },
                        [](const se::Pool& e) { return e.text; },
                        [](const se::AttachmentTooLarge&) { return std::string(); },
                        [](const se::Io& e) { return e.code.message(); },
                    },
                    v_);
}

std::string StoreError::display() const {
  return std::visit(
      support::Overload{
          [](const se::Database& e) { return fmt::format("Database error: {}", e.error.message); },
          [](const se::Serialization& e) { return fmt::format("Serialization error: {}", e.message); },
          [](const se::NotFound& e) { return fmt::format("Not found: {}", e.what); },
          [](const se::InvalidOperation& e) { return fmt::format("Invalid operation: {}", e.text); },
          [](const se::ConstraintViolation& e) { return fmt::format("Constraint violation: {}", e.text); },
          [](const se::Pool& e) { return fmt::format("Connection pool error: {}", e.text); },
          [](const se::AttachmentTooLarge& e) {
            return fmt::format("Attachment too large: {} bytes exceeds maximum of {} bytes", e.size, e.max);
          },
          [](const se::Io& e) { return fmt::format("IO error: {}", e.code.message()); },
      },
      v_);
}

std::string StoreError::debug() const {
  return std::visit(
      support::Overload{
          [](const se::Database& e) {
            return fmt::format("Database({{ code: {}, message: {:?} }})", e.error.code, e.error.message);
          },
          [](const se::Serialization& e) { return fmt::format("Serialization({:?})", e.message); },
          [](const se::NotFound& e) { return fmt::format("NotFound({:?})", e.what); },
          [](const se::InvalidOperation& e) { return fmt::format("InvalidOperation({:?})", e.text); },
          [](const se::ConstraintViolation& e) { return fmt::format("ConstraintViolation({:?})", e.text); },
          [](const se::Pool& e) { return fmt::format("Pool({:?})", e.text); },
          [](const se::AttachmentTooLarge& e) {
            return fmt::format("AttachmentTooLarge {{ size: {}, max: {} }}", e.size, e.max);
          },
          [](const se::Io& e) { return fmt::format("Io({:?})", e.code.message()); },
      },
      v_);
}

}  // namespace store
