#include "tessel/error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "support/overload.hpp"
#include "support/sqlite.hpp"

namespace tessel {

std::string EngineError::display() const {
  using namespace errors;
  return std::visit(
      support::Overload{
          [](const DatabaseError& e) { return fmt::format("Database operation failed: {}", e.message); },
          [](const VectorFileError& e) { return fmt::format("Vector file error: {}", e.message); },
          [](const MemoryMappingError& e) { return fmt::format("Memory mapping failed: {}", e.message); },
          [](const IncompleteSequenceError& e) { return fmt::format("Incomplete sequence error: {}", e.message); },
          [](const ConfigError& e) { return fmt::format("Configuration error: {}", e.message); },
          [](const ModelError& e) { return fmt::format("Model error: {}", e.message); },
          [](const TokenizerError& e) { return fmt::format("Tokenizer error: {}", e.message); },
          [](const OnnxError& e) { return fmt::format("ONNX Runtime error: {}", e.message); },
          // The tensor maths of this engine run on OpenBLAS.
          [](const TensorError& e) { return fmt::format("OpenBLAS error: {}", e.message); },
          [](const InvalidDimension& e) { return fmt::format("Invalid dimension {}: must be divisible by 8", e.dim); },
          [](const DimensionMismatch& e) {
            return fmt::format("Dimension mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const InvalidFileSize& e) {
            return fmt::format("Invalid file size {}: not a multiple of packed dimension {}", e.size, e.packed_dim);
          },
          [](const EmptyIndex&) { return std::string("Index is empty: no vectors stored"); },
          [](const DirectiveNotFound& e) { return fmt::format("Directive not found: {}", e.message); },
          [](const CacheError& e) { return fmt::format("Cache error: {}", e.message); },
          [](const InvalidCacheConfig& e) {
            return fmt::format("Invalid cache config: {} value {} must be between {} and {}", e.param, e.value, e.min,
                               e.max);
          },
          [](const ValidationError& e) { return fmt::format("Validation error: {}", e.message); },
          [](const JsonError& e) { return fmt::format("JSON error: {}", e.message); },
          [](const InvalidFormat& e) { return fmt::format("Invalid format: {}", e.message); },
          [](const ZipError& e) { return fmt::format("ZIP error: {}", e.message); },
      },
      payload_);
}

std::string fmt_engine_error(const EngineError& error) {
  return error.display();
}

EngineError from_os_error(int error_number) {
  return errors::MemoryMappingError{error_number, std::error_code(error_number, std::generic_category()).message()};
}

EngineError io_error(std::string message) {
  return errors::MemoryMappingError{0, std::move(message)};
}

EngineError from_sqlite(const support::sqlite::Error& error) {
  return errors::DatabaseError{error.code, error.message};
}

EngineError from_sqlite_at(const support::sqlite::Error& error, const std::filesystem::path& path) {
  constexpr int kCorrupt = 11;       // SQLITE_CORRUPT
  constexpr int kNotADatabase = 26;  // SQLITE_NOTADB
  const int primary = error.code & 0xff;
  if (primary != kCorrupt && primary != kNotADatabase) return from_sqlite(error);
  return errors::DatabaseError{
      error.code, fmt::format("{}: {} is damaged and was kept as it is; move it aside to start with an empty one, or "
                              "put back a copy from a backup (see \"When a store is damaged\" in the README)",
                              error.message, path.string())};
}

std::string_view index_kind_text(IndexKind kind) noexcept {
  return kind == IndexKind::Episodic ? "episodic" : "directives";
}

std::string_view index_kind_name(IndexKind kind) noexcept {
  return kind == IndexKind::Episodic ? "Episodic" : "Directive";
}

}  // namespace tessel
