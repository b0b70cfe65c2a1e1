// Text recognition on images: the lines of text a picture holds, each with
// the recogniser's confidence and where it stands. One interface; Tesseract is
// the backend of the programs and a scripted recogniser serves tests.
//
// A recogniser is not shared between threads: each worker that recognises
// opens its own (Tesseract's engine keeps per-image state).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_server.hpp"

namespace platform {

// A rectangle in normalised image coordinates: 0..1 of the image's width and
// height, with the origin at the lower-left corner.
struct NormalizedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const NormalizedRect&, const NormalizedRect&) = default;
};

// One recognised line of text.
struct RecognizedLine {
  std::string text;      // the line's text, without its line break
  float confidence = 0;  // 0..1
  NormalizedRect box;
  friend bool operator==(const RecognizedLine&, const RecognizedLine&) = default;
};

struct TextRecognitionOptions {
  // Language codes as the caller names them ("en-US"); the backend maps them
  // to its own.
  std::vector<std::string> languages{"en-US"};
  bool accurate = true;                   // the thorough engine; false: the fast one where there is one
  bool language_correction = true;        // words checked against the language's dictionary
  float minimum_text_height = 0;          // lines lower than this share of the image height are left out
  std::vector<std::string> custom_words;  // words added to the dictionary
};

struct TextRecognitionError {
  std::string message;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // The lines of text in `image`, top to bottom. An image without text gives
  // an empty list, not an error.
  [[nodiscard]] virtual std::expected<std::vector<RecognizedLine>, TextRecognitionError> recognize(
      const Image& image, const TextRecognitionOptions& options) = 0;
};

// Tesseract's language name for a language code: "en-US" and "en" give
// "eng"; a code it does not know is passed on unchanged (so a Tesseract name
// may be given directly).
std::string tesseract_language(std::string_view code);

// The language codes whose data files are installed, in the callers' form
// ("en-US" for English); "en-US" alone when none can be listed.
std::vector<std::string> supported_recognition_languages();

// Whether a screen image is doubled before recognition: screen text at one
// pixel per point is 11 to 14 pixels high, below the line height Tesseract's
// models are trained on, so images up to the size of a 1x display (2560 x
// 1600 pixels) are scaled up twice; larger ones already carry text at 2x.
bool upscaled_for_recognition(std::uint32_t width, std::uint32_t height);

// A Tesseract engine. Its messages never reach standard error. Opening
// checks nothing yet: the language data is loaded on the first recognition,
// and a missing language file is that recognition's error.
std::unique_ptr<TextRecognizer> open_tesseract_recognizer();

// Tests: answers what the test scripted, the same for every image, and
// counts the calls.
class FakeTextRecognizer final : public TextRecognizer {
 public:
  using Script = std::function<std::expected<std::vector<RecognizedLine>, TextRecognitionError>(
      const Image&, const TextRecognitionOptions&)>;
  FakeTextRecognizer() = default;
  explicit FakeTextRecognizer(std::vector<RecognizedLine> lines);
  explicit FakeTextRecognizer(Script script) : script_(std::move(script)) {}

  std::expected<std::vector<RecognizedLine>, TextRecognitionError> recognize(
      const Image& image, const TextRecognitionOptions& options) override;
  [[nodiscard]] std::size_t calls() const;

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::size_t calls_ = 0;
};

// Image files. Decoding takes PNG, JPEG, TIFF, BMP, GIF, WebP and the
// netpbm formats, checking the size the header states before any pixels are
// made; alpha is kept. Encoding writes an 8-bit RGBA PNG.
inline constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{1} << 28;
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& image);

}  // namespace platform
