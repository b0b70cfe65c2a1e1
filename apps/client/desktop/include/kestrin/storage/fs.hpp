#pragma once
// Documents of the interface's canvas: one pretty JSON file per document,
// <documents folder>/<id>.json. The store checks the five fields' types and
// keeps the nodes as they came; it sets no field itself. Nothing is cached.
//
// An id names a file, so ids that could reach outside the folder ("", ".",
// "..", anything with "/" or a NUL) are refused before any file is touched.
// Each save writes a temporary file that is renamed into place (0600), so a
// file always holds one whole document, whichever of two saves came last.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrin/runtime/app_error.hpp"
#include "support/json.hpp"

namespace kestrin {

struct Document {
  std::string id;
  std::string title;
  std::vector<support::json::Value> nodes;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  static constexpr std::string_view json_name = "Document";
  static constexpr auto json_fields() {
    using support::json::field;
    namespace flags = support::json::flags;
    return std::tuple{field("id", &Document::id), field("title", &Document::title),
                      field("nodes", &Document::nodes, flags::required), field("createdAt", &Document::created_at),
                      field("updatedAt", &Document::updated_at)};
  }
  friend bool operator==(const Document&, const Document&) = default;
};

class DocumentStore {
 public:
  static constexpr std::string_view state_name = "DocumentStore";

  explicit DocumentStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // <folder>/<id>.json
  [[nodiscard]] std::filesystem::path document_file_path(std::string_view id) const;

  // Each call does its file work on the calling thread: command bodies run
  // on the runtime's blocking pool.
  [[nodiscard]] std::expected<std::vector<std::string>, AppError> list() const;
  [[nodiscard]] std::expected<void, AppError> save(const Document& document) const;
  [[nodiscard]] std::expected<std::optional<Document>, AppError> load(const std::string& id) const;
  [[nodiscard]] std::expected<void, AppError> remove(const std::string& id) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace kestrin
