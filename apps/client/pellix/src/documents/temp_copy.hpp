// The private copy a reader parses instead of the user's file: made in a
// fresh 0700 folder inside the program's private runtime folder, as a 0600
// file named "pellix_extract_" + the document's file name, and removed with
// its folder when the copy goes out of scope. The source is opened without
// following a final link and without blocking, must be a regular file and is
// bounded in size, so a FIFO or a device named like a document cannot hang
// or flood the reader.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "documents/limits.hpp"
#include "pellix/types.hpp"

namespace pellix::documents {

class TempCopy {
 public:
  TempCopy(std::filesystem::path folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  TempCopy(TempCopy&& other) noexcept;
  TempCopy& operator=(TempCopy&&) = delete;
  TempCopy(const TempCopy&) = delete;
  ~TempCopy();
  [[nodiscard]] const std::filesystem::path& path() const { return file_; }
  // Removes the copy and its folder now; the error of a failed removal.
  std::error_code remove();

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// Fails with PlatformError "Failed to copy file to temp: {}".
std::expected<TempCopy, ExtractionError> copy_to_temp(const std::filesystem::path& path, const Limits& limits,
                                                      const Deadline& deadline);

}  // namespace pellix::documents
