// Reader programs for tests: small shell scripts that answer from files the
// test writes, and record how they were called.
//
// pellix: appends its arguments to `pellix.args`, prints `pellix.out`, writes
// `pellix.err` to standard error, sleeps `pellix.sleep` seconds when that
// file exists (and removes it: one run sleeps), exits with `pellix.code` (0 when missing).
// glyphon: the same with the prefix "glyphon."; with "--capture-only" it
// copies `picture.png` to the path after "--output" and prints
// `capture.out` (or {"captured": true} when missing).
#pragma once

#include <png.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace conduro::testing {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::filesystem::path write_reader_script(const std::filesystem::path& dir, const std::string& name) {
  const auto path = dir / name;
  const std::string d = dir.string();
  std::string script = "#!/bin/sh\nD='" + d + "'\nN=" + name + "\n" +
                       R"SH(printf '%s\n' "$*" >> "$D/$N.args"
if [ -f "$D/$N.sleep" ]; then t=$(cat "$D/$N.sleep"); rm -f "$D/$N.sleep"; sleep "$t"; fi
if [ "$N" = glyphon ] && [ "$3" = --capture-only ]; then
  cp "$D/picture.png" "$5" 2>/dev/null
  if [ -f "$D/capture.out" ]; then cat "$D/capture.out"; else printf '{"captured": true}\n'; fi
  exit 0
fi
if [ -f "$D/$N.err" ]; then cat "$D/$N.err" >&2; fi
if [ -f "$D/$N.out" ]; then cat "$D/$N.out"; fi
if [ -f "$D/$N.code" ]; then exit "$(cat "$D/$N.code")"; fi
exit 0
)SH";
  write_text(path, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A grey picture of the given brightness, or a left/right split picture.
inline void write_picture(const std::filesystem::path& path, std::uint8_t left, std::uint8_t right,
                          std::uint32_t width = 64, std::uint32_t height = 48) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) pixels[std::size_t{y} * width + x] = x < width / 2 ? left : right;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr);
}

}  // namespace conduro::testing
