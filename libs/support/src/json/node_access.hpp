#pragma once
// Uniform access to the two trees for the code that serves both: what a node
// holds, whether it is a parsed value or a buffered one.

#include <string>
#include <type_traits>
#include <variant>

#include "support/json/value.hpp"

namespace support::json::detail {

template <class F>
decltype(auto) visit_node(F&& f, const Value& v) {
  return v.visit(std::forward<F>(f));
}

template <class F>
decltype(auto) visit_node(F&& f, const Buffered& b) {
  return std::visit(std::forward<F>(f), b.storage());
}

// The node's content when it holds a T (one of the kinds `visit_node`
// passes), otherwise nullptr; for std::nullptr_t, any non-null pointer.
template <class T>
const T* node_if(const Buffered& b) {
  return std::get_if<T>(&b.storage());
}

template <class T>
const T* node_if(const Value& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    static constexpr std::nullptr_t kNull = nullptr;
    return v.is_null() ? &kNull : nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.if_bool();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return v.if_u64();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return v.if_i64();
  } else if constexpr (std::is_same_v<T, double>) {
    return v.if_f64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.if_string();
  } else if constexpr (std::is_same_v<T, Array>) {
    return v.if_array();
  } else {
    static_assert(std::is_same_v<T, Object>);
    return v.if_object();
  }
}

}  // namespace support::json::detail
