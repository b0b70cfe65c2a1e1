#pragma once
// Fitting one request into the token budget: the cut of an over-long prompt
// and the shedding of items, one per pass, in a fixed order of reasons.

#include <string_view>

#include "kestrin/dcm/dcm_state.hpp"

namespace kestrin {

// Run once the builder's count holds the prompt and the preamble: when they
// exceed the budget the prompt is cut at a character boundary, kept as the
// builder's truncated prompt, and the count recomputed from the cut.
void cut_prompt(ContextBuilder& builder, std::string_view prompt, const DcmConfig& config);

// Sheds entries while the count exceeds the budget and something sheddable
// is left; the newest 2 x Y history messages, rule-library and sticky items
// stay.
void shed_to_budget(ContextBuilder& builder, const DcmConfig& config);

}  // namespace kestrin
