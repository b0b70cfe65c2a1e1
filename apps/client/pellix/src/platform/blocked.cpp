#include "mod.hpp"

namespace pellix::ax {

std::optional<ExtractionError> refuse_blocked(std::string_view) { return std::nullopt; }

}  // namespace pellix::ax
