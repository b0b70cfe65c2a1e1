// The stream's error: what the page and the log read is made from its fields,
// and the store's own error is kept whole for a caller to look at.
#include <gtest/gtest.h>

#include "kestrin/stream/stream_error.hpp"

namespace kestrin {
namespace {

TEST(StreamError, DisplayJoinsTheLeadAndItsCause) {
  using Kind = StreamError::Kind;
  const std::pair<StreamError, std::string> cases[] = {
      {StreamError::invalid_id("Invalid attachment ID x", "invalid length"), "Invalid attachment ID x: invalid length"},
      {StreamError::file("Failed to read file", "not a regular file"), "Failed to read file: not a regular file"},
      {StreamError::refused("Cannot delete attachment that is linked to a turn"),
       "Cannot delete attachment that is linked to a turn"},
      {StreamError{Kind::Upload, "Upload failed with HTTP 0", "", std::nullopt}, "Upload failed with HTTP 0: "},
      {StreamError::service("HTTP 500 Internal Server Error: boom"),
       "Stream error: HTTP 500 Internal Server Error: boom"},
      {StreamError::of_store(store::StoreError::not_found("Attachment a"), "Failed to fetch attachment a"),
       "Failed to fetch attachment a: " + store::StoreError::not_found("Attachment a").display()},
      {StreamError::of_store(store::StoreError::not_found("Attachment a")),
       store::StoreError::not_found("Attachment a").display()},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(StreamError, AStoreFailureKeepsTheStoresErrorAsAField) {
  const auto error = StreamError::of_store(store::StoreError::attachment_too_large(11, 10));
  EXPECT_EQ(error.kind, StreamError::Kind::Store);
  ASSERT_TRUE(error.store.has_value());
  EXPECT_EQ(error.store->kind(), store::StoreError::attachment_too_large(11, 10).kind());
}

}  // namespace
}  // namespace kestrin
