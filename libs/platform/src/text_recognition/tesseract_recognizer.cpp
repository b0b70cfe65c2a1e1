// Text recognition through Tesseract 5. The image goes in as 8-bit grey
// (transparent pixels over white), doubled first when it is a screen image
// at one pixel per point; each text line Tesseract finds is one result line
// with its confidence (Tesseract's 0..100 divided by 100) and its box turned
// into normalised coordinates with the origin at the lower left.
//
// Tesseract and Leptonica write their messages to standard error; both are
// pointed elsewhere before the engine does anything.
#include <allheaders.h>
#include <fcntl.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/runtime_dir.hpp"
#include "platform/text_recognition.hpp"

namespace platform {

namespace {

void silence_leptonica() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler([](const char*) {});
  });
}

struct PixDeleter {
  void operator()(Pix* pix) const {
    if (pix != nullptr) pixDestroy(&pix);
  }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Grey levels of the image, transparent pixels composed over white.
PixPtr grey_pix(const Image& image) {
  PixPtr pix(pixCreate(static_cast<l_int32>(image.width), static_cast<l_int32>(image.height), 8));
  if (!pix) return nullptr;
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  const std::uint8_t* p = image.rgba.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
      const std::uint32_t luma = (54u * p[0] + 183u * p[1] + 19u * p[2]) >> 8;
      const std::uint32_t alpha = p[3];
      const std::uint32_t grey = (luma * alpha + 255u * (255u - alpha)) / 255u;
      SET_DATA_BYTE(line, x, grey);
    }
  }
  return pix;
}

// The words file Tesseract reads custom words from, in the user's private
// runtime folder; removed with the object.
class WordsFile {
 public:
  static std::optional<WordsFile> write(const std::vector<std::string>& words) {
    auto folder = private_runtime_dir("kestrin-text-recognition");
    if (!folder) return std::nullopt;
    std::string name = (*folder / "words-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    for (const auto& w : words) {
      if (w.find('\n') != std::string::npos || w.empty()) continue;
      text += w;
      text += '\n';
    }
    bool ok = true;
    for (std::size_t done = 0; done < text.size() && ok;) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else ok = n < 0 && errno == EINTR;
    }
    ::close(fd);
    if (!ok) {
      ::unlink(name.c_str());
      return std::nullopt;
    }
    return WordsFile(std::move(name));
  }
  WordsFile(WordsFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WordsFile& operator=(WordsFile&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  WordsFile(const WordsFile&) = delete;
  WordsFile& operator=(const WordsFile&) = delete;
  ~WordsFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit WordsFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// What the engine was started with; another set of options starts it again.
struct InitKey {
  std::string languages;
  bool correction = true;
  std::vector<std::string> words;
  friend bool operator==(const InitKey&, const InitKey&) = default;
};

class TesseractRecognizer final : public TextRecognizer {
 public:
  TesseractRecognizer() { silence_leptonica(); }
  ~TesseractRecognizer() override {
    if (initialised_) api_.End();
  }

  std::expected<std::vector<RecognizedLine>, TextRecognitionError> recognize(
      const Image& image, const TextRecognitionOptions& options) override {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
      return std::unexpected(TextRecognitionError{"the image has no pixels"});
    // Tesseract's parallel sections ask for a fixed number of OpenMP threads
    // and spin-wait for them: on a busy machine one small image took over a
    // minute that way, against under a second on one thread. With dynamic
    // threads the runtime gives a section only the cores the load leaves
    // free. Both settings belong to the calling thread, so they are made on
    // every call.
    omp_set_num_threads(1);
    omp_set_dynamic(1);
    if (auto ready = start(options); !ready) return std::unexpected(ready.error());

    PixPtr pix = grey_pix(image);
    if (!pix) return std::unexpected(TextRecognitionError{"the image could not be prepared for recognition"});
    const bool doubled = upscaled_for_recognition(image.width, image.height);
    if (doubled) {
      pix.reset(pixScaleGrayLI(pix.get(), 2.0f, 2.0f));
      if (!pix) return std::unexpected(TextRecognitionError{"the image could not be prepared for recognition"});
    }
    const double width = pixGetWidth(pix.get());
    const double height = pixGetHeight(pix.get());
    api_.SetImage(pix.get());
    // Screens show about 96 pixels per inch; doubled, twice that.
    api_.SetSourceResolution(doubled ? 192 : 96);
    if (api_.Recognize(nullptr) != 0) {
      api_.Clear();
      return std::unexpected(TextRecognitionError{"Tesseract could not recognise the image"});
    }
    std::vector<RecognizedLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
        std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!raw) continue;
        std::string text(raw.get());
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
        if (text.empty()) continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
        const double line_height = static_cast<double>(bottom - top) / height;
        if (line_height < static_cast<double>(options.minimum_text_height)) continue;
        const float confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
        lines.push_back(
            RecognizedLine{std::move(text), confidence,
                           NormalizedRect{left / width, 1.0 - bottom / height, (right - left) / width, line_height}});
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api_.Clear();
    return lines;
  }

 private:
  std::expected<void, TextRecognitionError> start(const TextRecognitionOptions& options) {
    InitKey key;
    for (const auto& code : options.languages) {
      if (!key.languages.empty()) key.languages += '+';
      key.languages += tesseract_language(code);
    }
    if (key.languages.empty()) key.languages = "eng";
    key.correction = options.language_correction;
    key.words = options.custom_words;
    if (initialised_ && key == key_) return {};
    if (initialised_) {
      api_.End();
      initialised_ = false;
    }
    words_.reset();
    if (!key.words.empty()) words_ = WordsFile::write(key.words);

    // Messages go to the null device from the start: Init reports a missing
    // language file through the same channel.
    api_.SetVariable("debug_file", "/dev/null");
    std::vector<std::string> names{"debug_file"};
    std::vector<std::string> values{"/dev/null"};
    if (!key.correction) {
      names.insert(names.end(), {"load_system_dawg", "load_freq_dawg"});
      values.insert(values.end(), {"0", "0"});
    }
    if (words_) {
      names.emplace_back("user_words_file");
      values.push_back(words_->path());
    }
    std::vector<std::string> names_copy = names;  // Init takes non-const vectors
    std::vector<std::string> values_copy = values;
    if (api_.Init(nullptr, key.languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names_copy, &values_copy,
                  false) != 0)
      return std::unexpected(
          TextRecognitionError{"the text-recognition data for '" + key.languages + "' could not be loaded"});
    api_.SetPageSegMode(tesseract::PSM_AUTO);
    initialised_ = true;
    key_ = std::move(key);
    return {};
  }

  tesseract::TessBaseAPI api_;
  bool initialised_ = false;
  InitKey key_;
  std::optional<WordsFile> words_;
};

}  // namespace

std::string tesseract_language(std::string_view code) {
  if (code == "en-US" || code == "en" || code == "en-GB" || code == "en_US") return "eng";
  return std::string(code);
}

std::vector<std::string> supported_recognition_languages() {
  std::vector<std::filesystem::path> folders;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
    folders.emplace_back(prefix);
  } else {
    folders.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
  }
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (path.extension() != ".traineddata") continue;
      const std::string name = path.stem().string();
      if (name == "osd") continue;
      out.push_back(name == "eng" ? "en-US" : name);
    }
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) out.emplace_back("en-US");
  return out;
}

bool upscaled_for_recognition(std::uint32_t width, std::uint32_t height) {
  return std::max(width, height) <= 2560 && std::min(width, height) <= 1600;
}

std::unique_ptr<TextRecognizer> open_tesseract_recognizer() {
  return std::make_unique<TesseractRecognizer>();
}

}  // namespace platform
