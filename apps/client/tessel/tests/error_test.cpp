#include "tessel/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace tessel;
using namespace tessel::errors;

TEST(EngineError, DisplayTextsOfEveryKindInOrder) {
  struct Case {
    EngineError error;
    EngineErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {DatabaseError{5, "database is locked"}, EngineErrorKind::DatabaseError,
       "Database operation failed: database is locked"},
      {VectorFileError{"bad"}, EngineErrorKind::VectorFileError, "Vector file error: bad"},
      {MemoryMappingError{0, "gone"}, EngineErrorKind::MemoryMappingError, "Memory mapping failed: gone"},
      // Only the message is shown; id and counts travel for the caller.
      {IncompleteSequenceError{"3 of 4", "abc", 3, 4}, EngineErrorKind::IncompleteSequenceError,
       "Incomplete sequence error: 3 of 4"},
      {ConfigError{"c"}, EngineErrorKind::ConfigError, "Configuration error: c"},
      {ModelError{"m"}, EngineErrorKind::ModelError, "Model error: m"},
      {TokenizerError{"t"}, EngineErrorKind::TokenizerError, "Tokenizer error: t"},
      {OnnxError{"o"}, EngineErrorKind::OnnxError, "ONNX Runtime error: o"},
      {TensorError{"shape"}, EngineErrorKind::TensorError, "OpenBLAS error: shape"},
      {InvalidDimension{12}, EngineErrorKind::InvalidDimension, "Invalid dimension 12: must be divisible by 8"},
      {DimensionMismatch{8192, 100}, EngineErrorKind::DimensionMismatch, "Dimension mismatch: expected 8192, got 100"},
      {InvalidFileSize{1500, 1024}, EngineErrorKind::InvalidFileSize,
       "Invalid file size 1500: not a multiple of packed dimension 1024"},
      {EmptyIndex{}, EngineErrorKind::EmptyIndex, "Index is empty: no vectors stored"},
      {DirectiveNotFound{"x"}, EngineErrorKind::DirectiveNotFound, "Directive not found: x"},
      {CacheError{"y"}, EngineErrorKind::CacheError, "Cache error: y"},
      {InvalidCacheConfig{"max_size", "9", "10", "1000"}, EngineErrorKind::InvalidCacheConfig,
       "Invalid cache config: max_size value 9 must be between 10 and 1000"},
      {ValidationError{"v"}, EngineErrorKind::ValidationError, "Validation error: v"},
      {JsonError{"j"}, EngineErrorKind::JsonError, "JSON error: j"},
      {InvalidFormat{"f"}, EngineErrorKind::InvalidFormat, "Invalid format: f"},
      {ZipError{"z"}, EngineErrorKind::ZipError, "ZIP error: z"},
  };
  ASSERT_EQ(std::size(cases), 20u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
    EXPECT_EQ(fmt_engine_error(cases[i].error), cases[i].text);
  }
}

TEST(EngineError, ConvertsOperatingSystemErrorsToMemoryMappingError) {
  const EngineError e = from_os_error(ENOENT);
  ASSERT_TRUE(e.is<MemoryMappingError>());
  EXPECT_EQ(e.get<MemoryMappingError>()->os_error, ENOENT);
  EXPECT_EQ(e.display(), "Memory mapping failed: No such file or directory");
}

TEST(IndexKind, TextAndDiagnosticForms) {
  EXPECT_EQ(index_kind_text(IndexKind::Episodic), "episodic");
  EXPECT_EQ(index_kind_text(IndexKind::Directive), "directives");
  EXPECT_EQ(index_kind_name(IndexKind::Episodic), "Episodic");
  EXPECT_EQ(index_kind_name(IndexKind::Directive), "Directive");
  EXPECT_EQ(static_cast<int>(IndexKind::Directive), 1);
  EXPECT_EQ(sizeof(IndexKind), 1u);
}

}  // namespace
