#pragma once
// CommandError: the one error object of the store-backed commands. It is sent
// to the user interface as the JSON text {"code","message"[,"details"]}, in
// that key order, inside a JSON string (see `display`).
//
// Helpers build the message forms every command shares:
//   invalid_uuid("turn id", e)             "Invalid turn id: <parser's text>"
//   store_failure("Failed to get turn", e) "Failed to get turn: <StoreError display>"
//   parse_id(text, "conv_id")              the UUID, or the INVALID_UUID error

#include <cstdint>
#include <expected>
#include <mutex>  // kestrin/runtime/state.hpp uses std::unique_lock
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/runtime/state.hpp"
#include "store/db/pool.hpp"
#include "store/error.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"

namespace kestrin {

// The pool is handed to command bodies as the managed state `db`.
template <>
struct StateName<store::DatabasePool> {
  static constexpr std::string_view value = "DatabasePool";
};

enum class CommandErrorCode {
  DatabaseError,
  InvalidUuid,
  NotFound,
  VersionConflict,
  InvalidStateTransition,
  InvalidNodeType,
  InvalidPayload,
  InvalidL3Content,
  InvalidDate,
  InvalidExclusionType,
  InvalidStatus,
  ClearAllFailed,
  SchemaVersionFailed,
  VacuumFailed,
};

// "DATABASE_ERROR", "INVALID_UUID", ...
std::string_view code_text(CommandErrorCode code) noexcept;

struct CommandError {
  CommandErrorCode code = CommandErrorCode::DatabaseError;
  std::string message;
  // Only a version conflict carries details.
  std::optional<support::json::Value> details;

  // The JSON text sent to the user interface (`command_error_to_json`).
  [[nodiscard]] std::string display() const;
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

CommandError command_error(CommandErrorCode code, std::string message);

// {"code":..,"message":..[,"details":..]}, compact.
std::string command_error_to_json(const CommandError& error);

// "Invalid " + word + ": " + the parser's description.
CommandError invalid_uuid(std::string_view word, const support::UuidError& error);

// Parses an identifier argument (any standard UUID text form); `word` names
// the argument in the INVALID_UUID message.
CommandResult<support::Uuid> parse_id(std::string_view text, std::string_view word);

// lead_in + ": " + the store error's display text, under `code`
// (DATABASE_ERROR unless a command has its own failure code).
CommandError store_failure(std::string_view lead_in, const store::StoreError& error,
                           CommandErrorCode code = CommandErrorCode::DatabaseError);

// "Version conflict: turn was modified by another operation", with details
// {"expectedVersion": expected, "message": the store error's display text}.
CommandError version_conflict(std::uint64_t expected_version, const store::StoreError& error);

}  // namespace kestrin
