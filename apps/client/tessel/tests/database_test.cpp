#include "tessel/database.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tessel;

TEST(RetryPolicy, RetryableErrorsAreBusyLockedAndTransientIo) {
  struct Case {
    EngineError error;
    bool retryable;
  };
  const Case cases[] = {
      {errors::DatabaseError{5, "database is locked"}, true},
      {errors::DatabaseError{5, "Database Is Busy"}, true},
      {errors::DatabaseError{10, "disk I/O error"}, true},
      {errors::DatabaseError{0, "got SQLITE_BUSY"}, true},
      {errors::DatabaseError{0, "sqlite_locked here"}, true},
      {errors::DatabaseError{0, "connection timeout"}, true},
      {errors::DatabaseError{1, "no such table: chunks"}, false},
      {errors::DatabaseError{13, "database or disk is full"}, false},
      {errors::MemoryMappingError{0, "Disk I/O error on read"}, true},
      {errors::MemoryMappingError{5, "Input/output error"}, false},
      {errors::ValidationError{"database is locked"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_error(c.error), c.retryable) << c.error.display();
}

}  // namespace
