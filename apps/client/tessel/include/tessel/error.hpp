// The retrieval engine's error value and its index selector.
//
// Every fallible engine operation returns std::expected<T, EngineError>; a
// lower-level failure (operating system, SQLite, JSON) is converted into its
// variant on the way up, and `display()` gives the one-line text that reaches
// the log and the service's error bodies.
#pragma once

#include <filesystem>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace support::sqlite {
struct Error;
}

namespace tessel {

namespace errors {

// A failure of the SQLite library: its result code and its own message.
struct DatabaseError {
  int code = 0;
  std::string message;
};
struct VectorFileError {
  std::string message;
};
// An operating-system I/O failure (errno 0 when the text was made by us).
struct MemoryMappingError {
  int os_error = 0;
  std::string message;
};
struct IncompleteSequenceError {
  std::string message;
  std::optional<std::string> directive_id;
  std::size_t found_chunks = 0;
  std::size_t expected_chunks = 0;
};
struct ConfigError {
  std::string message;
};
struct ModelError {
  std::string message;
};
struct TokenizerError {
  std::string message;
};
struct OnnxError {
  std::string message;
};
struct TensorError {
  std::string message;
};
struct InvalidDimension {
  std::size_t dim = 0;
};
struct DimensionMismatch {
  std::size_t expected = 0;
  std::size_t actual = 0;
};
struct InvalidFileSize {
  std::size_t size = 0;
  std::size_t packed_dim = 0;
};
struct EmptyIndex {};
struct DirectiveNotFound {
  std::string message;
};
struct CacheError {
  std::string message;
};
struct InvalidCacheConfig {
  std::string param;
  std::string value;
  std::string min;
  std::string max;
};
struct ValidationError {
  std::string message;
};
struct JsonError {
  std::string message;
};
struct InvalidFormat {
  std::string message;
};
struct ZipError {
  std::string message;
};

}  // namespace errors

// The twenty kinds, in their fixed order (the variant index equals the value).
enum class EngineErrorKind : std::uint8_t {
  DatabaseError,
  VectorFileError,
  MemoryMappingError,
  IncompleteSequenceError,
  ConfigError,
  ModelError,
  TokenizerError,
  OnnxError,
  TensorError,
  InvalidDimension,
  DimensionMismatch,
  InvalidFileSize,
  EmptyIndex,
  DirectiveNotFound,
  CacheError,
  InvalidCacheConfig,
  ValidationError,
  JsonError,
  InvalidFormat,
  ZipError,
};

class EngineError {
 public:
  using Payload = std::variant<errors::DatabaseError, errors::VectorFileError, errors::MemoryMappingError,
                               errors::IncompleteSequenceError, errors::ConfigError, errors::ModelError,
                               errors::TokenizerError, errors::OnnxError, errors::TensorError, errors::InvalidDimension,
                               errors::DimensionMismatch, errors::InvalidFileSize, errors::EmptyIndex,
                               errors::DirectiveNotFound, errors::CacheError, errors::InvalidCacheConfig,
                               errors::ValidationError, errors::JsonError, errors::InvalidFormat, errors::ZipError>;

  template <typename T>
  requires std::is_constructible_v<Payload, T&&> EngineError(T&& payload)
      : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  EngineErrorKind kind() const noexcept { return static_cast<EngineErrorKind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }

  template <typename T>
  bool is() const noexcept {
    return std::holds_alternative<T>(payload_);
  }
  template <typename T>
  const T* get() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // The one-line display text ("Memory mapping failed: ...", ...).
  std::string display() const;

  // Shorthands for the variants the storage layer makes itself.
  static EngineError validation(std::string message) { return errors::ValidationError{std::move(message)}; }
  static EngineError json(std::string message) { return errors::JsonError{std::move(message)}; }
  static EngineError empty_index() { return errors::EmptyIndex{}; }

 private:
  Payload payload_;
};

template <typename T>
using Result = std::expected<T, EngineError>;

// The display text of an error (same as error.display()).
std::string fmt_engine_error(const EngineError& error);

// Conversions of lower-level failures.
EngineError from_os_error(int error_number);  // the OS message for errno
EngineError io_error(std::string message);    // an I/O failure described by us
EngineError from_sqlite(const support::sqlite::Error& error);
// The same for a failure met while opening the database at `path`: when the
// file is no database or a damaged one, the text names the file, says it was
// kept as it is and what the user can do.
EngineError from_sqlite_at(const support::sqlite::Error& error, const std::filesystem::path& path);

// The selector of the engine's two indices.
enum class IndexKind : std::uint8_t { Episodic = 0, Directive = 1 };

// "episodic" / "directives": the folder names and the words requests use.
std::string_view index_kind_text(IndexKind kind) noexcept;
// "Episodic" / "Directive": the diagnostic form.
std::string_view index_kind_name(IndexKind kind) noexcept;

}  // namespace tessel
