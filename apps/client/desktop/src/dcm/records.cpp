#include "kestrin/dcm/records.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "support/overload.hpp"
#include "support/unicode.hpp"

namespace kestrin {

namespace {

constexpr std::string_view kDirectiveMarker = "## DIRECTIVE:";

std::string_view first_line(std::string_view content) {
  return content.substr(0, content.find('\n'));
}

std::string shorten(std::string_view line) {
  if (line.size() <= 50) return std::string(line);
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(line.size());
  // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's decoder macro advances its index in its own condition.
  for (int chars = 0; chars < 47 && i < n; ++chars) U8_FWD_1(line.data(), i, n);
  return std::string(line.substr(0, static_cast<std::size_t>(i))) + "...";
}

}  // namespace

std::string chunk_title(std::string_view content) {
  return shorten(first_line(content));
}

std::string proposal_title(std::string_view content) {
  const std::string_view line = first_line(content);
  std::string_view rest = line;
  while (rest.starts_with(kDirectiveMarker)) rest.remove_prefix(kDirectiveMarker.size());
  rest = support::unicode::trim(rest);
  return shorten(rest.empty() ? line : rest);
}

std::optional<ChunkRecord> to_chunk_record(ContextItem item) {
  if (support::unicode::is_blank(item.content)) return std::nullopt;
  ChunkRecord r;
  r.title = chunk_title(item.content);
  r.id = std::move(item.id);
  r.type = "custom";
  r.content = std::move(item.content);
  r.source = std::move(item.source);
  r.appName = std::move(item.app_name);
  r.relevance = item.score;
  r.isSticky = item.is_sticky;
  return r;
}

std::optional<ProposalRecord> to_proposal_record(ContextProposal proposal) {
  if (support::unicode::is_blank(proposal.content)) return std::nullopt;
  ProposalRecord r;
  r.title = proposal_title(proposal.content);
  std::visit(support::Overload{
                 [&](const GeneralContextOrigin&) {
                   r.type = "custom";
                   r.source = std::move(proposal.source);
                 },
                 [&](const ExternalChatOrigin& o) {
                   r.type = "memory";
                   r.source = fmt::format("Chat: {}", o.chat_id);
                 },
                 [&](const RulesetOrigin& o) {
                   r.type = "ruleset";
                   r.source = fmt::format("Ruleset: {}", o.ruleset_id);
                 },
             },
             proposal.origin);
  r.id = std::move(proposal.id);
  r.content = std::move(proposal.content);
  r.appName = std::move(proposal.app_name);
  r.relevance = proposal.score;
  r.tokenCount = proposal.token_count;
  return r;
}

void write_json(support::json::Writer& w, const ChunkRecord& r) {
  support::json::Codec<ChunkRecord>::write(w, r);
}

void write_json(support::json::Writer& w, const ProposalRecord& r) {
  support::json::Codec<ProposalRecord>::write(w, r);
}

}  // namespace kestrin
