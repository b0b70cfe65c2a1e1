// Image files: decoding through Leptonica (every format it was built with),
// encoding as PNG through libpng.
#include <allheaders.h>
#include <png.h>

#include <memory>
#include <mutex>

#include "platform/text_recognition.hpp"

namespace platform {

namespace {

struct PixDeleter {
  void operator()(Pix* pix) const {
    if (pix != nullptr) pixDestroy(&pix);
  }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

void silence_leptonica() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler([](const char*) {});
  });
}

}  // namespace

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  silence_leptonica();
  if (bytes.empty()) return std::unexpected(std::string("the file is empty"));
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (pixReadHeaderMem(bytes.data(), bytes.size(), &format, &width, &height, &bps, &spp, &colormap) != 0)
    return std::unexpected(std::string("not an image in a known format"));
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxDecodedPixels)
    return std::unexpected(std::string("the image is too large"));
  PixPtr pix(pixReadMem(bytes.data(), bytes.size()));
  if (!pix) return std::unexpected(std::string("the image could not be decoded"));
  // The header and the decoded picture must agree: a file whose frames
  // state another size is not trusted further.
  if (pixGetWidth(pix.get()) != width || pixGetHeight(pix.get()) != height)
    return std::unexpected(std::string("the image could not be decoded"));
  const bool alpha = pixGetSpp(pix.get()) == 4;
  PixPtr rgb(pixConvertTo32(pix.get()));
  if (!rgb) return std::unexpected(std::string("the image could not be decoded"));
  Image out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const l_uint32* data = pixGetData(rgb.get());
  const l_int32 wpl = pixGetWpl(rgb.get());
  std::uint8_t* p = out.rgba.data();
  for (l_int32 y = 0; y < height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (l_int32 x = 0; x < width; ++x, p += 4) {
      const l_uint32 v = line[x];
      p[0] = static_cast<std::uint8_t>((v >> L_RED_SHIFT) & 0xff);
      p[1] = static_cast<std::uint8_t>((v >> L_GREEN_SHIFT) & 0xff);
      p[2] = static_cast<std::uint8_t>((v >> L_BLUE_SHIFT) & 0xff);
      p[3] = alpha ? static_cast<std::uint8_t>((v >> L_ALPHA_SHIFT) & 0xff) : 0xff;
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(std::string("the image has no pixels"));
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr) == 0) {
    std::string reason = png.message;
    png_image_free(&png);
    return std::unexpected(reason);
  }
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr) == 0) {
    std::string reason = png.message;
    png_image_free(&png);
    return std::unexpected(reason);
  }
  out.resize(size);
  return out;
}

FakeTextRecognizer::FakeTextRecognizer(std::vector<RecognizedLine> lines)
    : script_([lines = std::move(lines)](const Image&, const TextRecognitionOptions&)
                  -> std::expected<std::vector<RecognizedLine>, TextRecognitionError> { return lines; }) {}

std::expected<std::vector<RecognizedLine>, TextRecognitionError> FakeTextRecognizer::recognize(
    const Image& image, const TextRecognitionOptions& options) {
  {
    std::lock_guard lock(mutex_);
    ++calls_;
  }
  if (!script_) return std::vector<RecognizedLine>{};
  return script_(image, options);
}

std::size_t FakeTextRecognizer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform
