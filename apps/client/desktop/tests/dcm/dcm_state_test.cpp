// The context manager's state: token estimate, dynamic threshold, sessions,
// duplicate-free additions and the context switch through the dispatcher.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrin/dcm/commands.hpp"
#include "kestrin/dcm/dcm_state.hpp"
#include "test_support.hpp"

namespace kestrin::testing {
namespace {

TEST(DcmTokens, EstimateIsAQuarterOfTheByteLengthAndAtLeastOne) {
  struct Case {
    std::string text;
    std::int32_t tokens;
  };
  const Case cases[] = {
      {"", 1},
      {"abc", 1},
      {"abcd", 1},
      {"abcdefgh", 2},
      {"abcdefghi", 2},
      // Three four-byte characters: bytes count, not characters.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text.size();
}

TEST(DcmThreshold, MeanOfTheHistoryOrTheDefault) {
  DcmSession s;
  EXPECT_DOUBLE_EQ(compute_dynamic_threshold(s), 0.3);
  s.score_history = {0.5, 0.7};
  EXPECT_DOUBLE_EQ(compute_dynamic_threshold(s), 0.6);
  s.score_history = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  EXPECT_DOUBLE_EQ(compute_dynamic_threshold(s), 0.3);
  s.score_history = {std::numeric_limits<double>::quiet_NaN()};
  EXPECT_DOUBLE_EQ(compute_dynamic_threshold(s), 0.3);
}

TEST(DcmThreshold, HistoryKeepsTheNewestXScores) {
  DcmSession s;
  for (int i = 1; i <= 4; ++i) record_score(s, i * 0.1, 3);
  ASSERT_EQ(s.score_history.size(), 3U);
  EXPECT_DOUBLE_EQ(s.score_history.front(), 0.2);
  EXPECT_DOUBLE_EQ(s.dynamic_threshold, (0.2 + 0.30000000000000004 + 0.4) / 3);
}

TEST(DcmBuilder, AdditionsSkipIdsAlreadyTakenInTheBuild) {
  DcmSession session;
  ContextBuilder b(session);
  auto attachment = new_reference_item("attachment-1", 1.0);
  attachment.token_count = 500;
  EXPECT_TRUE(b.push_unique_item(attachment));
  EXPECT_FALSE(b.push_unique_item(attachment));
  EXPECT_EQ(b.running_tokens, 500);
  EXPECT_EQ(b.fixed_items.size(), 1U);

  auto chunk = new_context_item("doc:0", "twelve bytes", 0.5);
  EXPECT_EQ(chunk.token_count, 3);
  EXPECT_TRUE(b.push_auto_included(chunk));
  EXPECT_FALSE(b.push_auto_included(chunk));
  EXPECT_FALSE(b.push_proposal(ContextProposal{"doc:0", "x", {}, {}, 0.5, 1, GeneralContextOrigin{}}));
  EXPECT_TRUE(b.push_proposal(ContextProposal{"doc:1", "x", {}, {}, 0.5, 1, GeneralContextOrigin{}}));
  // Proposals count nothing.
  EXPECT_EQ(b.running_tokens, 503);
  EXPECT_TRUE(session.included_ids.contains("attachment-1"));
  EXPECT_TRUE(session.auto_included_ids.contains("doc:0"));
  EXPECT_FALSE(session.included_ids.contains("doc:1"));
}

TEST(DcmSessions, CreatedOnFirstUseAndReplacedByAStore) {
  DcmConfig config;
  config.context_threshold_a = 0.25;
  DcmState state(nullptr, config);
  const auto id = support::Uuid::v4();
  auto s = state.get_or_create_session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->current_turn, 0U);
  EXPECT_DOUBLE_EQ(s->dynamic_threshold, 0.25);
  s->current_turn = 7;
  ASSERT_TRUE(state.store_session(id, *s));
  EXPECT_EQ(state.get_or_create_session(id)->current_turn, 7U);
  EXPECT_EQ(state.get_or_create_session(support::Uuid::v4())->current_turn, 0U);

  state.poison();
  auto failed = state.get_or_create_session(id);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("Internal error: Failed to acquire read lock: "))
      << failed.error().display();
  auto store_failed = state.store_session(id, *s);
  ASSERT_FALSE(store_failed);
  EXPECT_TRUE(store_failed.error().display().starts_with("Internal error: Failed to acquire write lock: "));
}

TEST(DcmRecords, SourceTypesAndDebugForms) {
  for (auto kind : {ContentSourceType::File, ContentSourceType::Directive, ContentSourceType::Url,
                    ContentSourceType::Clipboard, ContentSourceType::Conversation, ContentSourceType::Attachment})
    EXPECT_EQ(parse_content_source_type(to_string(kind)), kind);
  EXPECT_EQ(parse_content_source_type("File").error(), "Invalid source type: File");
  EXPECT_EQ(debug_string(ContextSource{GeneralContext{0.5}}), "GeneralContext { score: 0.5 }");
  EXPECT_EQ(debug_string(ProposalOrigin{RulesetOrigin{}}),
            "Ruleset { ruleset_id: 00000000-0000-0000-0000-000000000000 }");
  EXPECT_EQ((DcmError{DcmError::Kind::RetrievalFailed, "x"}.display()), "Retrieval failed: x");
}

TEST(DcmCommands, SetContextEnabledStoresTheSwitch) {
  auto registry = std::make_shared<CommandRegistry>();
  register_dcm_commands(*registry);
  auto dcm = std::make_shared<DcmState>(nullptr);
  Builder builder;
  builder.manage(dcm).invoke_handler(Dispatcher(registry));
  auto app = builder.build(test_context());
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(await(call(app->handle(), "set_context_enabled", args(R"({"enabled":false})"))), resolved("null"));
  EXPECT_FALSE(dcm->context_enabled());
  EXPECT_EQ(await(call(app->handle(), "set_context_enabled", args(R"({"enabled":true})"))), resolved("null"));
  EXPECT_TRUE(dcm->context_enabled());
  auto wrong = await(call(app->handle(), "set_context_enabled", args(R"({"enabled":"yes"})")));
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(dcm->context_enabled());
}

}  // namespace
}  // namespace kestrin::testing
