#pragma once
// The node a new turn is stored as.

#include <cstddef>
#include <string>

#include "store/model/cnode.hpp"
#include "support/time.hpp"

namespace kestrin {

// A node's path keeps at most this many ids, its own last.
inline constexpr std::size_t kMaxPathIds = 10;

// A new turn awaiting its answer, under `parent` (none for a root): a fresh
// id, the parent's path with the new id appended and cut to its last 10 ids,
// the root remembered in root_id once the path no longer begins at it, depth
// one below the parent, the parent's policy snapshot copied, and a payload
// holding `user_text` as the user's text.
store::CNode new_turn_node(const store::CNode* parent, std::string user_text, support::UtcTime now);

}  // namespace kestrin
