// StoreError: the display texts the commands pass on, and the debug form.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/error.hpp"

namespace {

using store::StoreError;

TEST(StoreErrorTest, DisplayTexts) {
  struct Case {
    StoreError error;
    StoreError::Kind kind;
    const char* display;
    const char* debug_starts;
  };
  const Case cases[] = {
      {StoreError::database({19, "UNIQUE constraint failed: conversations.id"}), StoreError::Kind::Database,
       "Database error: UNIQUE constraint failed: conversations.id", "Database("},
      {StoreError::serialization("key must be a string"), StoreError::Kind::Serialization,
       "Serialization error: key must be a string", "Serialization("},
      {StoreError::not_found("Conversation 6f1c2d1e-8a4b-4c3d-9e2f-0a1b2c3d4e5f"), StoreError::Kind::NotFound,
       "Not found: Conversation 6f1c2d1e-8a4b-4c3d-9e2f-0a1b2c3d4e5f", "NotFound("},
      {StoreError::invalid_operation("Invalid chat status: gone"), StoreError::Kind::InvalidOperation,
       "Invalid operation: Invalid chat status: gone", "InvalidOperation("},
      {StoreError::constraint_violation("x"), StoreError::Kind::ConstraintViolation, "Constraint violation: x",
       "ConstraintViolation("},
      {StoreError::pool("timed out waiting for connection"), StoreError::Kind::Pool,
       "Connection pool error: timed out waiting for connection", "Pool("},
      {StoreError::attachment_too_large(104857601, 104857600), StoreError::Kind::AttachmentTooLarge,
       "Attachment too large: 104857601 bytes exceeds maximum of 104857600 bytes",
       "AttachmentTooLarge { size: 104857601, max: 104857600 }"},
      {StoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)), StoreError::Kind::Io,
       "IO error: No such file or directory", "Io("},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_TRUE(c.error.debug().starts_with(c.debug_starts)) << c.error.debug();
  }
}

}  // namespace
