#include "kestrin/runtime/app_error.hpp"

#include <fmt/format.h>

#include "kestrin/runtime/invoke.hpp"

namespace kestrin {

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Stream: return "Stream error: " + text_;
    case Kind::Storage: return "Storage error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::Cancelled: return "Operation cancelled";
  }
  return {};
}

std::string AppError::debug() const {
  switch (kind_) {
    case Kind::Stream: return "Stream(" + debug_quote(text_) + ")";
    case Kind::Storage: return "Storage(" + debug_quote(text_) + ")";
    case Kind::Serialization: return "Serialization(" + debug_quote(text_) + ")";
    case Kind::Cancelled: return "Cancelled";
  }
  return {};
}

std::string AppError::to_reply_json() const {
  return json_string(display());
}

}  // namespace kestrin
