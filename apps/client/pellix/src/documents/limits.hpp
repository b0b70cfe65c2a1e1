// Bounds on the work one document may cost. Documents come from whatever the
// user (or anyone who sent them a file) opened, and the capture router waits
// for the reader, so every size, count, depth and the time spent is capped,
// and the error says which cap was hit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix::documents {

struct Limits {
  // The document file itself (the copy that is parsed).
  std::uint64_t max_document_bytes = std::uint64_t{1} << 30;
  // One archive entry once decompressed (a large sheet is some tens of MB).
  std::uint64_t max_entry_bytes = std::uint64_t{128} << 20;
  // All entries read from one archive together.
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
  // Entries listed by one archive.
  std::size_t max_entries = 100'000;
  // Element nesting of one XML part.
  std::size_t max_xml_depth = 256;
  // Cells holding a value in one sheet (each is kept as text until the
  // sheet's rows are written).
  std::size_t max_cells = 2'000'000;
  // The text of one document, as handed back (printed as JSON, so it is
  // held several times over while it is written).
  std::uint64_t max_content_bytes = std::uint64_t{16} << 20;
  // Wall time of one document's extraction.
  std::chrono::milliseconds time_limit{30'000};
};

// The moment a document's extraction must give up.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : limit_(limit), end_(std::chrono::steady_clock::now() + limit) {}
  [[nodiscard]] bool expired() const { return std::chrono::steady_clock::now() >= end_; }
  [[nodiscard]] std::chrono::milliseconds limit() const { return limit_; }
  // "time limit of 30 s exceeded" (milliseconds when below a second).
  [[nodiscard]] std::string message() const;

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace pellix::documents
