#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "conduro/extractors/accessibility.hpp"
#include "conduro/extractors/ocr.hpp"
#include "conduro/extractors/program.hpp"

#include "temp_dir.hpp"

namespace conduro {
namespace {

namespace fs = std::filesystem;

class ProgramFolder : public testing::TempDirTest {
 protected:
  fs::path touch(const std::string& name) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n";
    return dir_ / name;
  }
};

TEST_F(ProgramFolder, LookupOrderAndAbsolutePathsOnly) {
  const auto given = touch("my-pellix");
  EXPECT_EQ(find_program("pellix", given.string(), dir_), given);
  // A variable naming nothing, or a relative path, is passed over.
  EXPECT_EQ(find_program("pellix", (dir_ / "absent").string(), std::nullopt), fs::path("pellix"));
  EXPECT_EQ(find_program("pellix", std::string("my-pellix"), std::nullopt), fs::path("pellix"));
  EXPECT_FALSE(program_available("pellix"));

  // Beside the executable: the suffixed name when the plain one is missing.
  const auto suffixed = touch("pellix-x86_64-apple-darwin");
  EXPECT_EQ(find_program("pellix", std::nullopt, dir_), suffixed);
  const auto plain = touch("pellix");
  EXPECT_EQ(find_program("pellix", std::nullopt, dir_), plain);
  // A folder counts as present.
  fs::create_directory(dir_ / "glyphon");
  EXPECT_EQ(find_program("glyphon", std::nullopt, dir_), dir_ / "glyphon");

  // The working folder is never searched, even when it holds the program.
  const auto previous = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EQ(find_program("pellix", std::nullopt, std::nullopt), fs::path("pellix"));
  EXPECT_FALSE(Pellix(fs::path("pellix")).is_available());
  fs::current_path(previous);
  EXPECT_TRUE(Pellix(plain).is_available());
  EXPECT_FALSE(Glyphon(dir_ / "none").is_available());
}

// Writes an 8-bit PNG of the given layout.
fs::path write_png(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                   const std::vector<std::uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr), 0) << image.message;
  return path;
}

TEST_F(ProgramFolder, LoadImageDecodesEveryLayoutToRgba) {
  auto rgb = Glyphon::load_image(write_png(dir_ / "rgb.png", 2, 1, PNG_FORMAT_RGB, {10, 20, 30, 40, 50, 60}));
  ASSERT_TRUE(rgb) << rgb.error().display();
  EXPECT_EQ(rgb->width, 2u);
  EXPECT_EQ(rgb->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));

  auto grey = Glyphon::load_image(write_png(dir_ / "grey.png", 1, 2, PNG_FORMAT_GRAY, {7, 9}));
  ASSERT_TRUE(grey) << grey.error().display();
  EXPECT_EQ(grey->rgba, (std::vector<std::uint8_t>{7, 7, 7, 255, 9, 9, 9, 255}));

  // Transparency is kept, not composed onto a background.
  auto rgba = Glyphon::load_image(write_png(dir_ / "rgba.png", 1, 1, PNG_FORMAT_RGBA, {200, 100, 50, 0}));
  ASSERT_TRUE(rgba) << rgba.error().display();
  EXPECT_EQ(rgba->rgba, (std::vector<std::uint8_t>{200, 100, 50, 0}));
}

TEST_F(ProgramFolder, LoadImageRefusals) {
  auto starts_with = [](const std::expected<Image, ExtractionError>& r, std::string_view prefix) {
    return !r && r.error().kind() == ExtractionError::Kind::ExtractionFailed && r.error().display().starts_with(prefix);
  };
  EXPECT_TRUE(starts_with(Glyphon::load_image(dir_ / "absent.png"), "Extraction failed: Failed to load image: "));
  std::ofstream(dir_ / "text.png") << "not a picture";
  EXPECT_TRUE(starts_with(Glyphon::load_image(dir_ / "text.png"), "Extraction failed: Failed to load image: "));
  EXPECT_TRUE(starts_with(Glyphon::load_image(dir_), "Extraction failed: Failed to load image: not a regular file"));

  // A link in the capture file's place is not followed.
  const auto real = write_png(dir_ / "real.png", 1, 1, PNG_FORMAT_GRAY, {1});
  fs::create_symlink(real, dir_ / "link.png");
  EXPECT_TRUE(starts_with(Glyphon::load_image(dir_ / "link.png"), "Extraction failed: Failed to load image: "));

  // Sizes past the limits are refused from the header, before any pixel is
  // decoded: one side too long, or too many pixels in all.
  write_png(dir_ / "wide.png", kMaxImageSide + 1, 1, PNG_FORMAT_GRAY, std::vector<std::uint8_t>(kMaxImageSide + 1));
  EXPECT_EQ(Glyphon::load_image(dir_ / "wide.png").error().display(),
            "Extraction failed: Failed to load image: the image is 16385 x 1 pixels, larger than 16384 x 16384 or "
            "33554432 pixels");
  const std::uint32_t w = 8192, h = 4097;
  write_png(dir_ / "many.png", w, h, PNG_FORMAT_GRAY, std::vector<std::uint8_t>(std::size_t{w} * h));
  EXPECT_TRUE(starts_with(Glyphon::load_image(dir_ / "many.png"),
                          "Extraction failed: Failed to load image: the image is 8192 x 4097 pixels"));
}

}  // namespace
}  // namespace conduro
