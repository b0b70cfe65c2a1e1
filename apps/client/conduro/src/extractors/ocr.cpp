#include "conduro/extractors/ocr.hpp"

#include <png.h>

#include <fmt/format.h>

#include "conduro/extractors/program.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace conduro {

Glyphon::Glyphon() : path_(find_program_from_environment("glyphon", "GLYPHON_PATH")) {}

bool Glyphon::is_available() const {
  if (program_available(path_)) return true;
  support::log::debug("Glyphon binary not found at: {}", path_.string());
  return false;
}

namespace {

ExtractionError load_failure(std::string_view reason) {
  return ExtractionError::extraction_failed(fmt::format("Failed to load image: {}", reason));
}

std::string file_error_text(const support::FileReadError& error) {
  switch (error.kind) {
    case support::FileReadError::Kind::Unreadable: return error.reason;
    case support::FileReadError::Kind::NotRegular: return "not a regular file";
    case support::FileReadError::Kind::TooLarge:
      return fmt::format("the file is larger than {} bytes", kMaxImageFileBytes);
  }
  return error.reason;
}

// Frees the decoder's state on every way out.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

std::expected<Image, ExtractionError> Glyphon::load_image(const std::filesystem::path& path) {
  // The recognizer writes the file into the router's private folder; a link
  // there is not something it made.
  auto bytes = support::read_regular_file(path.string(), kMaxImageFileBytes, support::Links::refuse);
  if (!bytes) return std::unexpected(load_failure(file_error_text(bytes.error())));

  PngImage png;
  if (png_image_begin_read_from_memory(&png.image, bytes->data(), bytes->size()) == 0)
    return std::unexpected(load_failure(png.image.message));
  const std::uint32_t width = png.image.width;
  const std::uint32_t height = png.image.height;
  if (width > kMaxImageSide || height > kMaxImageSide || std::uint64_t{width} * height > kMaxImagePixels)
    return std::unexpected(load_failure(fmt::format("the image is {} x {} pixels, larger than {} x {} or {} pixels",
                                                    width, height, kMaxImageSide, kMaxImageSide, kMaxImagePixels)));
  // Alpha is kept as it is (not composed onto a background): the hash
  // ignores transparency.
  png.image.format = PNG_FORMAT_RGBA;
  Image out{width, height, {}};
  out.rgba.resize(PNG_IMAGE_SIZE(png.image));
  if (png_image_finish_read(&png.image, nullptr, out.rgba.data(), 0, nullptr) == 0)
    return std::unexpected(load_failure(png.image.message));
  return out;
}

}  // namespace conduro
