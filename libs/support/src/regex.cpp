#include "support/regex.hpp"

#include <oniguruma.h>

#include <mutex>

#include "support/utf8.hpp"

namespace support {

namespace {

void initialise_once() {
  static std::once_flag flag;
  std::call_once(flag, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};
using Region = std::unique_ptr<OnigRegion, RegionDeleter>;

const OnigUChar* bytes_of(std::string_view text) {
  return reinterpret_cast<const OnigUChar*>(text.data());
}

// The length of the character that starts at `at` (1 past the end or on a
// stray byte, which valid text never has).
std::size_t char_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 1;
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(len, text.size() - at);
}

}  // namespace

std::optional<std::string_view> RegexMatch::group(std::size_t index) const {
  const auto s = span(index);
  if (!s) return std::nullopt;
  return subject_.substr(s->begin, s->end - s->begin);
}

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re != nullptr) onig_free(re);
  }

  // The match that starts at or after `from`, searched in valid `text`.
  std::optional<RegexMatch> search(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    Region region(onig_region_new());
    const auto* begin = bytes_of(text);
    const auto* end = begin + text.size();
    const int rc = onig_search(re, begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
    if (rc < 0) return std::nullopt;
    std::vector<std::optional<RegexMatch::Span>> groups(static_cast<std::size_t>(region->num_regs));
    for (int i = 0; i < region->num_regs; ++i) {
      if (region->beg[i] < 0) continue;
      groups[static_cast<std::size_t>(i)] =
          RegexMatch::Span{static_cast<std::size_t>(region->beg[i]), static_cast<std::size_t>(region->end[i])};
    }
    return RegexMatch(text, std::move(groups));
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
  initialise_once();
  if (!utf8::is_valid(pattern)) return std::unexpected(std::string("invalid code point value"));
  auto impl = std::make_unique<Impl>();
  OnigOptionType flags = ONIG_OPTION_CAPTURE_GROUP;
  if (options.ascii_classes)
    flags |= ONIG_OPTION_DIGIT_IS_ASCII | ONIG_OPTION_SPACE_IS_ASCII | ONIG_OPTION_WORD_IS_ASCII |
             ONIG_OPTION_POSIX_IS_ASCII;
  if (options.ignore_case) flags |= ONIG_OPTION_IGNORECASE;
  OnigErrorInfo info{};
  const auto* begin = bytes_of(pattern);
  const int rc =
      onig_new(&impl->re, begin, begin + pattern.size(), flags, ONIG_ENCODING_UTF8, ONIG_SYNTAX_PERL_NG, &info);
  if (rc != ONIG_NORMAL) {
    impl->re = nullptr;
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    return std::unexpected(std::string(reinterpret_cast<const char*>(message)));
  }
  return Regex(std::move(impl));
}

bool Regex::matches_whole(std::string_view text) const {
  if (!utf8::is_valid(text)) return false;
  Region region(onig_region_new());
  const auto* begin = bytes_of(text);
  const auto* end = begin + text.size();
  // Anchored at the start; the match must also reach the end, so "$" before
  // a final line feed cannot let a partial match through.
  const int rc = onig_match(impl_->re, begin, end, begin, region.get(), ONIG_OPTION_NONE);
  return rc >= 0 && static_cast<std::size_t>(rc) == text.size();
}

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t from) const {
  if (!utf8::is_valid(text)) return std::nullopt;
  return impl_->search(text, from);
}

std::optional<CheckedText> CheckedText::of(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  return CheckedText(text);
}

std::optional<RegexMatch> Regex::search(CheckedText text, std::size_t from) const {
  return impl_->search(text.view(), from);
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  if (!utf8::is_valid(text)) return out;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto m = impl_->search(text, from);
    if (!m) break;
    from = m->end() > m->begin() ? m->end() : m->end() + char_length(text, m->end());
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [&](const RegexMatch&) { return std::string(replacement); });
}

std::string Regex::replace_all(std::string_view text, const std::function<std::string(const RegexMatch&)>& make) const {
  std::string out;
  std::size_t copied = 0;
  for (const auto& m : find_all(text)) {
    out.append(text.substr(copied, m.begin() - copied));
    out.append(make(m));
    copied = m.end();
  }
  out.append(text.substr(copied));
  return out;
}

std::size_t Regex::group_count() const {
  return static_cast<std::size_t>(onig_number_of_captures(impl_->re));
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
  const auto* begin = bytes_of(name);
  const int n = onig_name_to_backref_number(impl_->re, begin, begin + name.size(), nullptr);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

}  // namespace support
