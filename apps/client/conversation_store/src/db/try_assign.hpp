// Early return for the store's results inside row mappers.
#pragma once

#include <expected>
#include <utility>

// Evaluates `expr` (a StoreResult); on failure returns its error from the
// enclosing function, else moves the value into `target`.
#define KESTRIN_TRY_ASSIGN(target, expr)                                    \
  do {                                                                      \
    auto try_value_ = (expr);                                               \
    if (!try_value_) return std::unexpected(std::move(try_value_.error())); \
    (target) = std::move(*try_value_);                                      \
  } while (false)
