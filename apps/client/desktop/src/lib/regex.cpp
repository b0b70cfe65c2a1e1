#include "kestrin/lib/regex.hpp"

#include <oniguruma.h>

#include <mutex>

#include "kestrin/lib/url.hpp"

namespace kestrin {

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
}  // namespace

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re != nullptr) onig_free(re);
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  initialise_once();
  auto impl = std::make_unique<Impl>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&impl->re, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_PERL, &info);
  if (rc != ONIG_NORMAL) {
    impl->re = nullptr;
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    return std::unexpected(std::string(reinterpret_cast<const char*>(message)));
  }
  return Regex(std::move(impl));
}

bool Regex::matches_whole(std::string_view text) const {
  if (!is_valid_utf8(text)) return false;
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  // Anchored at the start; the match must also reach the end, so "$" before
  // a final line feed cannot let a partial match through.
  const int rc = onig_match(impl_->re, begin, end, begin, region.get(), ONIG_OPTION_NONE);
  return rc >= 0 && static_cast<std::size_t>(rc) == text.size();
}

}  // namespace kestrin
