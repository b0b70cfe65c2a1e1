#include "glyphon/ocr_engine.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "glyphon/log.hpp"

namespace glyphon {

namespace {

namespace log = support::log;

platform::TextRecognitionOptions options_of(const OCREngine::Config& config) {
  platform::TextRecognitionOptions options;
  options.languages = config.recognition_languages;
  options.accurate = config.recognition_level == OCREngine::RecognitionLevel::accurate;
  options.language_correction = config.uses_language_correction;
  options.minimum_text_height = config.minimum_text_height;
  options.custom_words = config.custom_words;
  return options;
}

// The pixels of `region` (normalised, origin lower left) in the image's own
// coordinates (origin top left), widened to whole pixels and cut to the
// image; nothing when no pixel is left.
std::optional<platform::Image> crop(const platform::Image& image, const Rect& region) {
  const double w = image.width;
  const double h = image.height;
  const double x0 = region.x * w;
  const double y0 = (1.0 - region.y - region.height) * h;
  const double x1 = x0 + region.width * w;
  const double y1 = y0 + region.height * h;
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return std::nullopt;
  const double left = std::clamp(std::floor(std::min(x0, x1)), 0.0, w);
  const double top = std::clamp(std::floor(std::min(y0, y1)), 0.0, h);
  const double right = std::clamp(std::ceil(std::max(x0, x1)), 0.0, w);
  const double bottom = std::clamp(std::ceil(std::max(y0, y1)), 0.0, h);
  if (right <= left || bottom <= top) return std::nullopt;
  platform::Image out;
  out.width = static_cast<std::uint32_t>(right - left);
  out.height = static_cast<std::uint32_t>(bottom - top);
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const auto first_column = static_cast<std::size_t>(left);
  for (std::uint32_t row = 0; row < out.height; ++row) {
    const std::size_t source_row = static_cast<std::size_t>(top) + row;
    const auto* from = image.rgba.data() + (source_row * image.width + first_column) * 4;
    std::copy(from, from + static_cast<std::size_t>(out.width) * 4,
              out.rgba.data() + static_cast<std::size_t>(row) * out.width * 4);
  }
  return out;
}

}  // namespace

std::string OCRError::error_description() const {
  switch (kind) {
    case Kind::recognition_failed: return "OCR recognition failed: " + detail;
    case Kind::image_processing_failed: return "Failed to process image for OCR";
    case Kind::no_text_found: return "No text found in image";
  }
  return {};
}

OCREngine::OCREngine() : OCREngine(Config(), platform::open_tesseract_recognizer) {}

OCREngine::OCREngine(Config config, RecognizerFactory factory)
    : config_(std::move(config)), factory_(std::move(factory)), worker_([this] { worker(); }) {}

OCREngine::~OCREngine() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  worker_.join();
}

OCREngine::Config OCREngine::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void OCREngine::update_config(Config config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

void OCREngine::worker() {
  std::unique_ptr<platform::TextRecognizer> recognizer;
  for (;;) {
    std::function<void(platform::TextRecognizer*)> work;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!recognizer && factory_) recognizer = factory_();
    work(recognizer.get());
  }
}

void OCREngine::run(std::function<void(platform::TextRecognizer*)> work) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back([&](platform::TextRecognizer* recognizer) {
      work(recognizer);
      done.set_value();
    });
  }
  queue_cv_.notify_one();
  finished.wait();
}

std::expected<OCRResult, RecognitionFailure> OCREngine::perform_ocr(platform::TextRecognizer* recognizer,
                                                                    const platform::Image& image,
                                                                    Clock::time_point start) {
  if (recognizer == nullptr) return std::unexpected(RecognitionFailure{"no text recogniser could be started"});
  auto lines = recognizer->recognize(image, options_of(config()));
  if (!lines) return std::unexpected(lines.error());
  OCRResult result;
  float sum = 0;
  for (auto& line : *lines) {
    if (!result.blocks.empty()) result.text += '\n';
    result.text += line.text;
    sum += line.confidence;
    result.blocks.push_back(TextBlock{std::move(line.text), line.confidence,
                                      Rect{line.box.x, line.box.y, line.box.width, line.box.height}});
  }
  result.confidence = result.blocks.empty() ? 0.0f : sum / static_cast<float>(result.blocks.size());
  result.processing_time = std::chrono::duration<double>(Clock::now() - start).count();
  result.image_size = Size{static_cast<double>(image.width), static_cast<double>(image.height)};
  log::debug(channel::ocr_engine, "OCR completed: {} blocks, {:.1f}% confidence, {:.2f}s", result.blocks.size(),
             static_cast<double>(result.confidence) * 100.0, result.processing_time);
  return result;
}

std::expected<OCRResult, RecognitionFailure> OCREngine::extract_text(const ImageRef& image) {
  const auto start = Clock::now();
  if (!image) return std::unexpected(RecognitionFailure{"there is no image"});
  std::expected<OCRResult, RecognitionFailure> out = std::unexpected(RecognitionFailure{});
  run([&](platform::TextRecognizer* recognizer) { out = perform_ocr(recognizer, *image, start); });
  return out;
}

std::expected<OCRResult, RecognitionFailure> OCREngine::extract_text(const CaptureResult& capture) {
  auto result = extract_text(capture.image);
  if (!result) return result;
  result->window_title = capture.window_title;
  result->application_name = capture.application_name;
  result->application_bundle_id = capture.application_bundle_id;
  result->display_id = capture.display_id;
  return result;
}

std::vector<OCRResult> OCREngine::extract_text_batch(const std::vector<CaptureResult>& captures) {
  // The requests queue on the one worker, so they finish in the order given.
  std::vector<OCRResult> out;
  for (const auto& capture : captures) {
    if (auto result = extract_text(capture)) out.push_back(std::move(*result));
  }
  return out;
}

std::expected<std::vector<Rect>, RecognitionFailure> OCREngine::detect_text_regions(const ImageRef& image) {
  if (!image) return std::unexpected(RecognitionFailure{"there is no image"});
  auto result = extract_text(image);
  if (!result) return std::unexpected(result.error());
  std::vector<Rect> regions;
  for (const auto& block : result->blocks) regions.push_back(block.bounding_box);
  return regions;
}

std::expected<std::vector<OCRResult>, RecognitionFailure> OCREngine::extract_text_from_regions(
    const ImageRef& image, const std::vector<Rect>& regions) {
  if (!image) return std::unexpected(RecognitionFailure{"there is no image"});
  std::vector<OCRResult> out;
  for (const auto& region : regions) {
    auto piece = crop(*image, region);
    if (!piece) continue;
    auto result = extract_text(std::make_shared<const platform::Image>(std::move(*piece)));
    if (!result) return std::unexpected(result.error());
    out.push_back(std::move(*result));
  }
  return out;
}

std::vector<std::string> OCREngine::supported_languages() {
  return platform::supported_recognition_languages();
}

}  // namespace glyphon
