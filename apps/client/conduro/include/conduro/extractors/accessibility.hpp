// The accessibility text reader `pellix`: where its program is and whether
// it is there.
#pragma once

#include <filesystem>

namespace conduro {

class Pellix {
 public:
  // Found through PELLIX_PATH or beside the router's executable.
  Pellix();
  explicit Pellix(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Asked anew at every use; a missing program is recorded at debug level.
  [[nodiscard]] bool is_available() const;

 private:
  std::filesystem::path path_;
};

}  // namespace conduro
