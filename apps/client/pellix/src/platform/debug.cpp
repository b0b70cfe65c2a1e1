#include "debug.hpp"

#include <algorithm>
#include <array>

#include "../text.hpp"
#include "mod.hpp"
#include "pellix/log.hpp"
#include "support/log.hpp"

namespace pellix::ax {

namespace {
void out(std::string_view line) {
  support::log::write_line(support::log::Stream::out, line);
}
void progress(std::string_view message) {
  support::log::write(pellix::channel::pellix, message);
}
}  // namespace

void debug_print_tree(Context& ctx, const Element& element, int depth) {
  if (depth > 10) return;
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  const std::string role = string_attribute(ctx, element, "AXRole").value_or("?");
  const std::string title = string_attribute(ctx, element, "AXTitle").value_or("");
  std::string value_part;
  static constexpr std::array<std::string_view, 6> shown = {"AXStaticText", "AXTextArea", "AXTextField",
                                                            "AXLayoutArea", "AXWebArea",  "AXDocument"};
  if (std::find(shown.begin(), shown.end(), role) != shown.end()) {
    if (auto v = string_attribute(ctx, element, "AXValue"); v && !v->empty()) {
      std::string cut = v->size() > 50 ? std::string(text::prefix_bytes(*v, 50)) + "..." : *v;
      value_part = " [value: \"" + text::escape_newlines(cut) + "\"]";
    }
  }
  out(indent + role + " - " + title + value_part);
  if (auto kids = children(ctx, element)) {
    for (const auto& child : *kids) debug_print_tree(ctx, child, depth + 1);
  }
}

void find_elements_recursive(Context& ctx, const Element& element, std::string_view role, std::vector<Element>& found) {
  if (auto r = string_attribute(ctx, element, "AXRole"); r && *r == role) found.push_back(element);
  if (auto kids = children(ctx, element)) {
    for (const auto& child : *kids) find_elements_recursive(ctx, child, role, found);
  }
}

std::vector<Element> find_elements_by_role(Context& ctx, const Element& element, std::string_view role) {
  std::vector<Element> found;
  find_elements_recursive(ctx, element, role, found);
  return found;
}

std::vector<std::string> get_attribute_names(Context& ctx, const Element& element) {
  return ctx.desktop.attribute_names(element).value_or(std::vector<std::string>{});
}

void debug_print_attributes(Context& ctx, const Element& element) {
  const auto names = get_attribute_names(ctx, element);
  out(fmt::format("Attributes ({}):", names.size()));
  for (const auto& name : names) {
    auto value = ctx.desktop.attribute(element, name);
    std::string shown;
    if (!value) {
      out("  " + name + " = <error>");
      continue;
    }
    if (auto* s = std::get_if<std::string>(&*value)) {
      if (s->size() <= 200) {
        shown = "\"" + text::escape_newlines(*s) + "\"";
      } else {
        shown = fmt::format("\"{}...\" ({} chars)", text::escape_newlines(text::prefix_bytes(*s, 200)), s->size());
      }
    } else if (std::holds_alternative<Element>(*value)) {
      shown = "<AXUIElement>";
    } else {
      shown = "<Other>";
    }
    out("  " + name + " = " + shown);
  }
  if (auto params = ctx.desktop.parameterized_attribute_names(element); params && !params->empty()) {
    out("");
    out(fmt::format("Parameterized Attributes ({}):", params->size()));
    for (const auto& name : *params) out("  " + name);
  }
}

namespace {
std::optional<Element> lookup(Context& ctx, std::string_view bundle_id) {
  auto app = get_app_by_bundle_id(ctx, bundle_id, kLookupTimeout);
  if (!app) {
    progress(fmt::format("❌ Failed to get app: {}", app.error()));
    return std::nullopt;
  }
  ctx.desktop.begin_walk();
  return *app;
}
}  // namespace

int debug_tree(Context& ctx, std::string_view bundle_id) {
  progress(fmt::format("🔍 Getting accessibility tree for {}...", bundle_id));
  auto app = lookup(ctx, bundle_id);
  if (!app) return 1;
  progress("✅ Found app, printing tree (first 10 levels):");
  support::log::write_line(support::log::Stream::err, "");
  debug_print_tree(ctx, *app, 0);
  return 0;
}

int debug_role(Context& ctx, std::string_view bundle_id, std::string_view role) {
  progress(fmt::format("🔍 Finding {} elements in {}...", role, bundle_id));
  auto app = lookup(ctx, bundle_id);
  if (!app) return 1;
  const auto found = find_elements_by_role(ctx, *app, role);
  progress(fmt::format("✅ Found {} elements with role {}", found.size(), role));
  support::log::write_line(support::log::Stream::err, "");
  for (std::size_t i = 0; i < found.size() && i < 3; ++i) {
    out(fmt::format("=== Element {} ===", i + 1));
    debug_print_attributes(ctx, found[i]);
    out("");
  }
  return 0;
}

int search_text(Context& ctx, std::string_view bundle_id) {
  progress(fmt::format("🔍 Searching for text content in {}...", bundle_id));
  auto app = lookup(ctx, bundle_id);
  if (!app) return 1;
  static constexpr std::array<std::string_view, 8> roles = {"AXStaticText", "AXTextArea", "AXTextField",
                                                            "AXLayoutArea", "AXGroup",    "AXScrollArea",
                                                            "AXWebArea",    "AXDocument"};
  for (auto role : roles) {
    ctx.desktop.begin_walk();
    auto found = find_elements_by_role(ctx, *app, role);
    if (found.size() > 10) found.resize(10);
    for (const auto& element : found) {
      for (std::string_view name : {"AXValue", "AXDescription", "AXTitle", "AXHelp"}) {
        auto v = string_attribute(ctx, element, name);
        if (!v || v->size() <= 5) continue;
        std::string shown = v->size() > 100 ? std::string(text::prefix_bytes(*v, 100)) + "..." : *v;
        out(fmt::format("{}.{} = \"{}\"", role, name, text::escape_newlines(shown)));
      }
    }
  }
  return 0;
}

}  // namespace pellix::ax
