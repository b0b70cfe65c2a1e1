// The error object of the store-backed commands: its JSON text and key order,
// the code texts, the UUID argument errors and the store-error lead-ins.

#include <gtest/gtest.h>

#include "kestrin/conversation/commands/command_error.hpp"

namespace kestrin {
namespace {

TEST(CommandError, JsonTextHasCodeThenMessageAndNoDetailsUnlessGiven) {
  const auto e = command_error(CommandErrorCode::NotFound, "Turn not found: x");
  EXPECT_EQ(command_error_to_json(e), R"({"code":"NOT_FOUND","message":"Turn not found: x"})");
  EXPECT_EQ(e.display(), command_error_to_json(e));
  // Quotes and control characters in a message are escaped, not copied.
  EXPECT_EQ(command_error_to_json(command_error(CommandErrorCode::DatabaseError, "a \"b\"\n")),
            R"({"code":"DATABASE_ERROR","message":"a \"b\"\n"})");
}

TEST(CommandError, EveryCodeHasItsText) {
  const std::pair<CommandErrorCode, std::string_view> cases[] = {
      {CommandErrorCode::DatabaseError, "DATABASE_ERROR"},
      {CommandErrorCode::InvalidUuid, "INVALID_UUID"},
      {CommandErrorCode::NotFound, "NOT_FOUND"},
      {CommandErrorCode::VersionConflict, "VERSION_CONFLICT"},
      {CommandErrorCode::InvalidStateTransition, "INVALID_STATE_TRANSITION"},
      {CommandErrorCode::InvalidNodeType, "INVALID_NODE_TYPE"},
      {CommandErrorCode::InvalidPayload, "INVALID_PAYLOAD"},
      {CommandErrorCode::InvalidL3Content, "INVALID_L3_CONTENT"},
      {CommandErrorCode::InvalidDate, "INVALID_DATE"},
      {CommandErrorCode::InvalidExclusionType, "INVALID_EXCLUSION_TYPE"},
      {CommandErrorCode::InvalidStatus, "INVALID_STATUS"},
      {CommandErrorCode::ClearAllFailed, "CLEAR_ALL_FAILED"},
      {CommandErrorCode::SchemaVersionFailed, "SCHEMA_VERSION_FAILED"},
      {CommandErrorCode::VacuumFailed, "VACUUM_FAILED"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(code_text(code), text);
}

TEST(CommandError, UuidArgumentsNameTheArgumentAndTheParsersReason) {
  struct Case {
    std::string_view text;
    std::string_view word;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "user id", "Invalid user id: invalid length: expected length 32 for simple format, found 0"},
      {"abc", "turn id", "Invalid turn id: invalid length: expected length 32 for simple format, found 3"},
      {"0123456789abcdef0123456789abcdeg", "conv_id",
       "Invalid conv_id: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `g` at 32"},
      {"01234567-89ab-cdef-0123", "turn_id", "Invalid turn_id: invalid group count: expected 5, found 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_id(c.text, c.word);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code, CommandErrorCode::InvalidUuid);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Every standard text form names the same id, written back in one form.
  for (std::string_view form :
       {"0123ABCD-89ab-cdef-0123-456789abcdef", "0123abcd89abcdef0123456789ABCDEF",
        "{0123abcd-89ab-cdef-0123-456789abcdef}", "urn:uuid:0123abcd-89ab-cdef-0123-456789abcdef"}) {
    auto r = parse_id(form, "id");
    ASSERT_TRUE(r.has_value()) << form;
    EXPECT_EQ(r->to_string(), "0123abcd-89ab-cdef-0123-456789abcdef");
  }
}

TEST(CommandError, StoreFailuresCarryTheLeadInAndTheStoreText) {
  const auto e = store_failure("Failed to get lineage", store::StoreError::not_found("Conversation abc"));
  EXPECT_EQ(e.code, CommandErrorCode::DatabaseError);
  EXPECT_EQ(e.message, "Failed to get lineage: Not found: Conversation abc");
  const auto c = store_failure("Failed to clear conversations", store::StoreError::pool("timed out"),
                               CommandErrorCode::ClearAllFailed);
  EXPECT_EQ(
      command_error_to_json(c),
      R"({"code":"CLEAR_ALL_FAILED","message":"Failed to clear conversations: Connection pool error: timed out"})");
}

TEST(CommandError, VersionConflictCarriesExpectedVersionAndStoreText) {
  const auto e = version_conflict(
      18446744073709551615ull,
      store::StoreError::invalid_operation("VERSION_CONFLICT: expected version 18446744073709551615, got 3"));
  EXPECT_EQ(command_error_to_json(e),
            R"({"code":"VERSION_CONFLICT","message":"Version conflict: turn was modified by another operation",)"
            R"("details":{"expectedVersion":18446744073709551615,)"
            R"("message":"Invalid operation: VERSION_CONFLICT: expected version 18446744073709551615, got 3"}})");
}

}  // namespace
}  // namespace kestrin
