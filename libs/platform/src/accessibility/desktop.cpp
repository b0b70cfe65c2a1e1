#include <cstdlib>

#include "platform/accessibility.hpp"

namespace platform::ax {

std::string_view describe(Code code) noexcept {
  switch (code) {
    case Code::api_disabled: return "Accessibility permission denied";
    case Code::action_unsupported: return "Action not supported";
    case Code::illegal_argument: return "Attribute not settable";
    case Code::attribute_unsupported: return "Attribute not supported";
    case Code::invalid_element: return "Invalid UI element";
    case Code::cannot_complete: return "Cannot complete action";
    case Code::not_implemented: return "Not implemented";
    default: return "Unknown error";
  }
}

TypeId type_of(const Value& value) noexcept {
  switch (value.index()) {
    case 1: return TypeId::string;
    case 2: return TypeId::number;
    case 3: return TypeId::boolean;
    case 4: return TypeId::element;
    case 5: return TypeId::array;
    default: return TypeId::other;
  }
}

std::expected<Value, Code> Desktop::attribute(const Element& element, std::string_view name) {
  auto value = read_attribute(element, name);
  if (!value || name != "AXChildren") return value;
  auto* children = std::get_if<std::vector<Element>>(&*value);
  if (children == nullptr) return value;
  std::size_t keep = std::min(children->size(), limits_.max_children);
  const std::size_t left = limits_.node_budget - std::min(handed_out_, limits_.node_budget);
  if (keep > left) {
    keep = left;
    exhausted_ = true;
  }
  children->resize(keep);
  handed_out_ += keep;
  return value;
}

std::expected<std::unique_ptr<Desktop>, std::string> open_desktop() {
  if (const char* path = std::getenv(kDesktopFixtureVariable); path != nullptr && *path != '\0') {
    return load_json_desktop_file(path);
  }
  return open_atspi_desktop();
}

}  // namespace platform::ax
