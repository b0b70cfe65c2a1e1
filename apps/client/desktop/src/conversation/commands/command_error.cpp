#include "kestrin/conversation/commands/command_error.hpp"

#include <array>
#include <utility>

namespace kestrin {

namespace {
constexpr std::array<std::string_view, 14> kCodeTexts = {
    "DATABASE_ERROR",
    "INVALID_UUID",
    "NOT_FOUND",
    "VERSION_CONFLICT",
    "INVALID_STATE_TRANSITION",
    "INVALID_NODE_TYPE",
    "INVALID_PAYLOAD",
    "INVALID_L3_CONTENT",
    "INVALID_DATE",
    "INVALID_EXCLUSION_TYPE",
    "INVALID_STATUS",
    "CLEAR_ALL_FAILED",
    "SCHEMA_VERSION_FAILED",
    "VACUUM_FAILED",
};
}  // namespace

std::string_view code_text(CommandErrorCode code) noexcept {
  return kCodeTexts[static_cast<std::size_t>(code)];
}

std::string CommandError::display() const {
  return command_error_to_json(*this);
}

CommandError command_error(CommandErrorCode code, std::string message) {
  return CommandError{code, std::move(message), std::nullopt};
}

std::string command_error_to_json(const CommandError& error) {
  // Written by hand so the key order is fixed whatever the details hold.
  std::string out;
  support::json::Writer w(out);
  w.begin_object();
  w.key("code");
  w.string(code_text(error.code));
  w.key("message");
  w.string(error.message);
  if (error.details) {
    w.key("details");
    w.value(*error.details);
  }
  w.end_object();
  return out;
}

CommandError invalid_uuid(std::string_view word, const support::UuidError& error) {
  return command_error(CommandErrorCode::InvalidUuid, fmt::format("Invalid {}: {}", word, error.message()));
}

CommandResult<support::Uuid> parse_id(std::string_view text, std::string_view word) {
  auto id = support::Uuid::parse(text);
  if (!id) return std::unexpected(invalid_uuid(word, id.error()));
  return *id;
}

CommandError store_failure(std::string_view lead_in, const store::StoreError& error, CommandErrorCode code) {
  return command_error(code, fmt::format("{}: {}", lead_in, error.display()));
}

CommandError version_conflict(std::uint64_t expected_version, const store::StoreError& error) {
  // An object's members are kept ordered by key, which is the order wanted
  // here: expectedVersion, then message.
  support::json::Object details;
  details.emplace("expectedVersion", support::json::Value(static_cast<unsigned long long>(expected_version)));
  details.emplace("message", support::json::Value(error.display()));
  CommandError e =
      command_error(CommandErrorCode::VersionConflict, "Version conflict: turn was modified by another operation");
  e.details = support::json::Value(std::move(details));
  return e;
}

}  // namespace kestrin
