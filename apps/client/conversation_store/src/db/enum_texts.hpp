// The stored texts of an enumeration: one table per enumeration, in the order
// of its values, read both ways.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "store/error.hpp"

namespace store::db {

template <class E, std::size_t N>
struct EnumTexts {
  std::array<std::string_view, N> texts;
  // Names the value in the parse error "Invalid {noun}: {text}".
  std::string_view noun;

  constexpr std::string_view text(E value) const noexcept { return texts[static_cast<std::size_t>(value)]; }

  // The value whose text is `text` exactly; any other text is an invalid
  // operation.
  StoreResult<E> parse(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == text) return static_cast<E>(i);
    }
    return std::unexpected(StoreError::invalid_operation(fmt::format("Invalid {}: {}", noun, text)));
  }
};

// enum_texts<AppStatus>("app status", "whitelisted", "blacklisted")
template <class E, class... Text>
constexpr EnumTexts<E, sizeof...(Text)> enum_texts(std::string_view noun, Text... texts) {
  return {{std::string_view(texts)...}, noun};
}

}  // namespace store::db
