#include "kestrin/dcm/budget.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/log.hpp"

namespace kestrin {

namespace {

// The budget's trace, written only with debug lines on.
void debug(std::string_view line) {
  if (support::log::debug_enabled()) support::log::write_line(support::log::Stream::out, line);
}

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

std::uint32_t freed(std::int32_t tokens) {
  return tokens < 0 ? 0U : static_cast<std::uint32_t>(tokens);
}

// The lowest-scored item, the earliest of equal ones; an item whose score is
// not a number is lowest of all.
std::vector<ContextItem>::iterator lowest(std::vector<ContextItem>& items) {
  auto best = items.begin();
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (std::isnan(best->score)) break;
    if (std::isnan(it->score) || it->score < best->score) best = it;
  }
  return best;
}

}  // namespace

std::string_view to_string(ShedReason reason) {
  switch (reason) {
    case ShedReason::RecycledContextOldest: return "RecycledContextOldest";
    case ShedReason::Phase3LowestScore: return "Phase3LowestScore";
    case ShedReason::Phase2LowestScore: return "Phase2LowestScore";
    case ShedReason::AttachmentTruncated: return "AttachmentTruncated";
    case ShedReason::HistoryOldest: break;
  }
  return "HistoryOldest";
}

void cut_prompt(ContextBuilder& builder, std::string_view prompt, const DcmConfig& config) {
  if (static_cast<std::int64_t>(config.max_context_tokens) >= builder.running_tokens) return;
  const std::size_t limit = config.max_context_tokens > config.preamble_overhead
                                ? (config.max_context_tokens - config.preamble_overhead) * 4
                                : 0;
  std::size_t end = prompt.size();
  if (prompt.size() > limit) {
    end = limit;
    while (end > 0 && continuation(prompt[end])) --end;
  }
  const std::string_view cut = prompt.substr(0, end);
  builder.truncated_prompt = std::string(cut);
  builder.running_tokens = estimate_tokens(cut) + static_cast<std::int64_t>(config.preamble_overhead);
  debug(fmt::format("[DCM-DEBUG] WARNING: User prompt truncated from {} to {} tokens", estimate_tokens(prompt),
                    estimate_tokens(cut)));
}

void shed_to_budget(ContextBuilder& builder, const DcmConfig& config) {
  const auto max = static_cast<std::int64_t>(config.max_context_tokens);
  debug("--- TOKEN OVERFLOW CHECK ---");
  debug(fmt::format("[DCM-DEBUG] Current tokens: {} / Max: {}", builder.running_tokens, max));
  if (max < builder.running_tokens) debug("[DCM-DEBUG] OVERFLOW DETECTED - applying shedding hierarchy");
  auto& session = builder.session;
  const auto take = [&](std::vector<ContextItem>& items, std::vector<ContextItem>::iterator it, ShedReason reason) {
    builder.running_tokens -= it->token_count;
    builder.included_ids.erase(it->id);
    if (reason == ShedReason::RecycledContextOldest || reason == ShedReason::Phase2LowestScore)
      session.auto_included_ids.erase(it->id);
    if (reason == ShedReason::AttachmentTruncated) session.included_ids.erase(it->id);
    builder.shed.push_back(ShedItem{it->id, freed(it->token_count), reason});
    items.erase(it);
  };
  while (max < builder.running_tokens) {
    if (!builder.auto_items.empty() && !session.recycled_candidates.empty()) {
      auto it = std::find_if(builder.auto_items.begin(), builder.auto_items.end(),
                             [&](const ContextItem& i) { return session.recycled_candidates.contains(i.id); });
      if (it != builder.auto_items.end()) {
        take(builder.auto_items, it, ShedReason::RecycledContextOldest);
        continue;
      }
    }
    if (!builder.phase3_items.empty()) {
      take(builder.phase3_items, lowest(builder.phase3_items), ShedReason::Phase3LowestScore);
      continue;
    }
    if (!builder.auto_items.empty()) {
      take(builder.auto_items, lowest(builder.auto_items), ShedReason::Phase2LowestScore);
      continue;
    }
    auto attachment = std::find_if(builder.fixed_items.begin(), builder.fixed_items.end(),
                                   [](const ContextItem& i) { return i.kind == ContentSourceType::Attachment; });
    if (attachment != builder.fixed_items.end()) {
      take(builder.fixed_items, attachment, ShedReason::AttachmentTruncated);
      continue;
    }
    if (builder.history.size() > 2 * static_cast<std::size_t>(config.query_turns_y)) {
      const ChatMessage oldest = builder.history.front();
      builder.history.erase(builder.history.begin());
      const std::int32_t tokens = estimate_tokens(oldest.content);
      builder.running_tokens = std::max<std::int64_t>(0, builder.running_tokens - tokens);
      builder.shed.push_back(ShedItem{"history-" + oldest.role, freed(tokens), ShedReason::HistoryOldest});
      continue;
    }
    break;
  }
  if (!builder.shed.empty()) {
    debug("[DCM-DEBUG] Shed items:");
    for (const auto& s : builder.shed)
      debug(
          fmt::format("[DCM-DEBUG]   - {} (reason: {}, freed: {} tokens)", s.id, to_string(s.reason), s.freed_tokens));
  }
}

}  // namespace kestrin
