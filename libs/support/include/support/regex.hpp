// Regular expressions: Oniguruma over UTF-8 text, Perl syntax with named
// groups, behind an RAII handle. Offsets are byte offsets into the searched
// text. Text that is not valid UTF-8 never matches.
//
// By default the classes \d, \s, \w and the POSIX brackets are Unicode ones
// (Arabic-Indic digits are \d); `ascii_classes` narrows them to ASCII.
// A compiled expression may be searched from several threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct RegexOptions {
  bool ascii_classes = false;  // \d \s \w and [[:alpha:]]... match ASCII only
  bool ignore_case = false;
};

// One match: the whole match is group 0; a group that took no part in the
// match has no span.
class RegexMatch {
 public:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  [[nodiscard]] std::size_t begin() const { return groups_[0]->begin; }
  [[nodiscard]] std::size_t end() const { return groups_[0]->end; }
  [[nodiscard]] std::size_t group_count() const { return groups_.size() - 1; }
  [[nodiscard]] std::optional<Span> span(std::size_t group) const {
    return group < groups_.size() ? groups_[group] : std::nullopt;
  }
  // The text of a group, nothing when it took no part (or does not exist).
  [[nodiscard]] std::optional<std::string_view> group(std::size_t index) const;
  [[nodiscard]] std::string_view text() const { return *group(0); }

 private:
  friend class Regex;
  RegexMatch(std::string_view subject, std::vector<std::optional<Span>> groups)
      : subject_(subject), groups_(std::move(groups)) {}
  std::string_view subject_;
  std::vector<std::optional<Span>> groups_;
};

// Text checked once to be valid UTF-8, for many searches over it: a search
// of a plain string_view checks the whole text again each time, so walking a
// long text match by match that way costs the square of its length.
class CheckedText {
 public:
  // Nothing when `text` is not valid UTF-8.
  static std::optional<CheckedText> of(std::string_view text);
  [[nodiscard]] std::string_view view() const { return text_; }

 private:
  explicit CheckedText(std::string_view text) : text_(text) {}
  std::string_view text_;
};

class Regex {
 public:
  // The compiler's message when `pattern` is not a valid expression.
  static std::expected<Regex, std::string> compile(std::string_view pattern, RegexOptions options = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Whether the expression matches the whole of `text` (not just a part, and
  // not just one line of it).
  [[nodiscard]] bool matches_whole(std::string_view text) const;

  // The first match that starts at or after byte `from`.
  [[nodiscard]] std::optional<RegexMatch> search(std::string_view text, std::size_t from = 0) const;
  // The same over text already checked; `from` must start a character.
  [[nodiscard]] std::optional<RegexMatch> search(CheckedText text, std::size_t from = 0) const;

  // Every match from left to right, not overlapping; an empty match moves the
  // search on by one character.
  [[nodiscard]] std::vector<RegexMatch> find_all(std::string_view text) const;

  // `text` with every match replaced by `replacement`, taken literally.
  [[nodiscard]] std::string replace_all(std::string_view text, std::string_view replacement) const;
  // `text` with every match replaced by what `make` answers for it.
  [[nodiscard]] std::string replace_all(std::string_view text,
                                        const std::function<std::string(const RegexMatch&)>& make) const;

  // The number of capture groups in the expression.
  [[nodiscard]] std::size_t group_count() const;
  // The number of the named group, nothing when the expression has none of that name.
  [[nodiscard]] std::optional<std::size_t> group_number(std::string_view name) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
