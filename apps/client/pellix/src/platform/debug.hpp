// The diagnostic dumps of an application's tree, for people looking into an
// application by hand. Dumps go to standard output, progress to standard
// error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "element.hpp"

namespace pellix::ax {

void debug_print_tree(Context& ctx, const Element& element, int depth);
std::vector<Element> find_elements_by_role(Context& ctx, const Element& element, std::string_view role);
void find_elements_recursive(Context& ctx, const Element& element, std::string_view role, std::vector<Element>& found);
std::vector<std::string> get_attribute_names(Context& ctx, const Element& element);
void debug_print_attributes(Context& ctx, const Element& element);

// The three commands; each answers the exit status.
int debug_tree(Context& ctx, std::string_view bundle_id);
int debug_role(Context& ctx, std::string_view bundle_id, std::string_view role);
int search_text(Context& ctx, std::string_view bundle_id);

}  // namespace pellix::ax
