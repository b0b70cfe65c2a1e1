// The screen text recognizer `glyphon`: where its program is, whether it is
// there, and the decoding of the pictures its capture mode writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "conduro/image.hpp"
#include "conduro/types.hpp"

namespace conduro {

// Limits on a picture the router decodes: no side longer than this, and no
// more pixels in all (an 8K display fits), so a stray file cannot make the
// router allocate without bound.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 25;
inline constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{256} << 20;

class Glyphon {
 public:
  // Found through GLYPHON_PATH or beside the router's executable.
  Glyphon();
  explicit Glyphon(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool is_available() const;

  // Decodes a PNG file into RGBA pixels. Failures are ExtractionFailed with
  // "Failed to load image: " and the reason.
  static std::expected<Image, ExtractionError> load_image(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

}  // namespace conduro
