#include "kestrin/runtime/invoke.hpp"

namespace kestrin {

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  support::json::append_escaped(out, text);
  out += '"';
  return out;
}

void Reply::reject_text(std::string_view text) {
  reject(json_string(text));
}

}  // namespace kestrin
