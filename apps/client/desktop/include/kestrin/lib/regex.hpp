#pragma once
// Regular expressions (Oniguruma, UTF-8, Perl syntax) behind an RAII handle.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrin {

class Regex {
 public:
  // The compiler's message when `pattern` is not a valid expression.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Whether the expression matches the whole of `text` (not just a part, and
  // not just one line of it). Text that is not valid UTF-8 never matches.
  [[nodiscard]] bool matches_whole(std::string_view text) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin
