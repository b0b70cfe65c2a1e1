// Turn state transitions through the dispatcher: which states each command
// accepts, what it writes, how a refused change is classified, and that
// concurrent appends are never lost.

#include <thread>

#include "store_command_fixture.hpp"

namespace kestrin {
namespace {

using support::json::Value;

constexpr std::string_view kMissing = "44444444-4444-4444-8444-444444444444";

class TurnStateCommands : public testing::StoreCommandTest {
 protected:
  void SetUp() override {
    StoreCommandTest::SetUp();
    conv_ = new_conversation();
    turn_ = new_turn(conv_);
  }
  std::string column(std::string_view col) {
    return scalar(fmt::format("SELECT {} FROM conversation_turns WHERE id = '{}'", col, turn_));
  }
  InvokeResponse on_turn(std::string_view command, std::string_view extra = "", std::string_view turn = {}) {
    return run(command, fmt::format(R"({{"turnId":"{}"{}}})", turn.empty() ? turn_ : turn, extra));
  }
  InvokeResponse append(std::string_view text, std::uint64_t expected) {
    return on_turn("turn_append_text", fmt::format(R"(,"text":"{}","expectedVersion":{})", text, expected));
  }
  testing::Failure failure(std::string_view command, std::string_view extra = "", std::string_view turn = {}) {
    return fail(command, fmt::format(R"({{"turnId":"{}"{}}})", turn.empty() ? turn_ : turn, extra));
  }
  Value turn() { return ok_value("turn_get", fmt::format(R"({{"id":"{}"}})", turn_)); }

  std::string conv_;
  std::string turn_;
};

TEST_F(TurnStateCommands, StreamingRoadFromAwaitingToComplete) {
  EXPECT_EQ(on_turn("turn_start_streaming"), testing::resolved("null"));
  EXPECT_EQ(column("status"), "streaming");
  EXPECT_EQ(column("version"), "1");
  EXPECT_EQ(column("payload"), R"({"type":"turn","data":{"user":{"text":"hi"},"assistant":{}}})");

  EXPECT_EQ(append("Hel", 1), testing::resolved("2"));
  EXPECT_EQ(append("lo", 2), testing::resolved("3"));
  EXPECT_EQ(append("", 3), testing::resolved("4"));  // an empty append still counts
  EXPECT_EQ(text(turn(), "assistantText"), "Hello");

  EXPECT_EQ(on_turn("turn_finalize"), testing::resolved("null"));
  EXPECT_EQ(column("status"), "complete");
  EXPECT_EQ(column("version"), "5");
  // A complete turn with text is in the search index.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_turns_fts WHERE conversation_turns_fts MATCH 'hello'"), "1");
}

TEST_F(TurnStateCommands, StartStreamingKeepsExistingAssistantContent) {
  ok_value(
      "turn_update_payload",
      fmt::format(
          R"({{"id":"{}","payload":"{{\"type\":\"turn\",\"data\":{{\"user\":{{\"text\":\"q\"}},\"assistant\":{{\"text\":\"draft\"}}}}}}"}})",
          turn_));
  const auto payload = column("payload");
  on_turn("turn_start_streaming");
  EXPECT_EQ(column("payload"), payload);
  EXPECT_EQ(column("version"), "1");
}

TEST_F(TurnStateCommands, RefusedTransitions) {
  set_status(turn_, "streaming");
  auto f = failure("turn_start_streaming");
  EXPECT_EQ(f.code, "INVALID_STATE_TRANSITION");
  EXPECT_EQ(f.message, fmt::format("Cannot start streaming: Invalid operation: invalid state transition for {}: "
                                   "Streaming -> Streaming",
                                   turn_));
  for (std::string_view status : {"complete", "incomplete", "failed"}) {
    set_status(turn_, status);
    f = failure("turn_finalize");
    EXPECT_EQ(f.code, "INVALID_STATE_TRANSITION") << status;
    EXPECT_EQ(f.message, "Cannot finalize: turn is not in an active status");
    f = failure("turn_start_streaming");
    EXPECT_EQ(f.code, "INVALID_STATE_TRANSITION") << status;
    f = fail("turn_append_text", fmt::format(R"({{"turnId":"{}","text":"x","expectedVersion":0}})", turn_));
    EXPECT_EQ(f.code, "INVALID_STATE_TRANSITION") << status;
    EXPECT_EQ(f.message, "Cannot append text: turn is not in streaming status");
  }
  EXPECT_EQ(column("version"), "0");  // nothing refused was written
  EXPECT_EQ(column("payload"), R"({"type":"turn","data":{"user":{"text":"hi"}}})");
}

TEST_F(TurnStateCommands, FinalizeFromAwaitingCreatesNoAssistantContent) {
  EXPECT_EQ(on_turn("turn_finalize"), testing::resolved("null"));
  EXPECT_EQ(column("status"), "complete");
  EXPECT_EQ(column("version"), "1");
  EXPECT_EQ(column("payload"), R"({"type":"turn","data":{"user":{"text":"hi"}}})");
}

TEST_F(TurnStateCommands, AppendChecksTheVersionFirst) {
  // Stale version on a turn that is not even streaming: the conflict wins.
  auto f = fail("turn_append_text", fmt::format(R"({{"turnId":"{}","text":"x","expectedVersion":7}})", turn_));
  EXPECT_EQ(f.code, "VERSION_CONFLICT");
  EXPECT_EQ(f.json,
            R"({"code":"VERSION_CONFLICT","message":"Version conflict: turn was modified by another operation",)"
            R"("details":{"expectedVersion":7,)"
            R"("message":"Invalid operation: VERSION_CONFLICT: expected version 7, got 0"}})");

  // A streaming turn without assistant content gets one holding the text.
  set_status(turn_, "streaming");
  EXPECT_EQ(append("first", 0), testing::resolved("1"));
  EXPECT_EQ(column("payload"), R"({"type":"turn","data":{"user":{"text":"hi"},"assistant":{"text":"first"}}})");
  // Repeating the same call is now stale.
  EXPECT_EQ(
      fail("turn_append_text", fmt::format(R"({{"turnId":"{}","text":"first","expectedVersion":0}})", turn_)).code,
      "VERSION_CONFLICT");
  EXPECT_EQ(text(turn(), "assistantText"), "first");
}

TEST_F(TurnStateCommands, AppendOnASystemNodeIsADatabaseError) {
  ok_value("turn_update_payload",
           fmt::format(R"({{"id":"{}","payload":"{{\"type\":\"system\",\"data\":{{\"text\":\"s\"}}}}"}})", turn_));
  set_status(turn_, "streaming");
  const auto f = fail("turn_append_text", fmt::format(R"({{"turnId":"{}","text":"x","expectedVersion":0}})", turn_));
  EXPECT_EQ(f.code, "DATABASE_ERROR");
  EXPECT_EQ(f.message, "Failed to append text: Invalid operation: invalid content: cannot append to non-turn payload");

  const auto l3 = failure("turn_set_l3_content", R"(,"l3Content":"{\"version\":1,\"nodes\":[]}")");
  EXPECT_EQ(l3.code, "INVALID_NODE_TYPE");
  EXPECT_EQ(l3.message, "Cannot set L3 content on a non-turn node (e.g., system node)");
}

TEST_F(TurnStateCommands, SetL3ContentInAnyStateKeepsTheState) {
  set_status(turn_, "failed");
  EXPECT_EQ(on_turn("turn_set_l3_content", R"(,"l3Content":" {\"nodes\":[],\"version\":1} ")"),
            testing::resolved("null"));
  EXPECT_EQ(column("status"), "failed");
  EXPECT_EQ(column("version"), "1");
  EXPECT_EQ(text(turn(), "l3Content"), R"({"version":1,"nodes":[]})");
  EXPECT_EQ(*turn().find("assistantText"), Value(nullptr));

  // Unreadable documents are refused before the store is read, even for a
  // turn that does not exist.
  for (std::string_view doc :
       {R"(not json)", R"({\"version\":1})", R"({\"nodes\":[]})", R"({\"version\":1,\"nodes\":[]} {})"}) {
    const auto f = failure("turn_set_l3_content", fmt::format(R"(,"l3Content":"{}")", doc), kMissing);
    EXPECT_EQ(f.code, "INVALID_L3_CONTENT") << doc;
    EXPECT_TRUE(f.message.starts_with("Invalid L3Document JSON: ")) << f.message;
  }
  EXPECT_EQ(column("version"), "1");
  // A document given as an object is the shell's decoding error.
  EXPECT_FALSE(on_turn("turn_set_l3_content", R"(,"l3Content":{"version":1,"nodes":[]})").ok);
}

TEST_F(TurnStateCommands, UpdateStatusSetsAnyStateWithoutTheVersion) {
  for (std::string_view bad : {"Complete", " complete", "done"}) {
    const auto f = fail("turn_update_status", fmt::format(R"({{"id":"{}","status":"{}"}})", turn_, bad));
    EXPECT_EQ(f.code, "INVALID_STATUS");
    EXPECT_EQ(f.message, fmt::format("Invalid status '{}'. Valid values are: complete, awaiting_response, streaming, "
                                     "incomplete, failed",
                                     bad));
  }
  for (std::string_view status : {"complete", "complete", "incomplete", "awaiting_response"}) {
    const auto v = ok_value("turn_update_status", fmt::format(R"({{"id":"{}","status":"{}"}})", turn_, status));
    EXPECT_EQ(text(v, "status"), status);
    EXPECT_EQ(*v.find("version"), Value(0));
  }
  auto f = fail("turn_update_status", fmt::format(R"({{"id":"{}","status":"failed"}})", kMissing));
  EXPECT_EQ(f.code, "DATABASE_ERROR");
  EXPECT_EQ(f.message, fmt::format("Failed to update turn status: Not found: Turn {}", kMissing));
  f = fail("turn_update_status", R"({"id":"abc","status":"failed"})");
  EXPECT_EQ(f.message, "Invalid turn id: invalid length: expected length 32 for simple format, found 3");
}

TEST_F(TurnStateCommands, MissingTurnsAndBadIds) {
  for (std::string_view command : {"turn_start_streaming", "turn_finalize"}) {
    auto f = failure(command, "", kMissing);
    EXPECT_EQ(f.code, "NOT_FOUND");
    EXPECT_EQ(f.message, fmt::format("Turn not found: {}", kMissing));
    f = failure(command, "", "abc");
    EXPECT_EQ(f.code, "INVALID_UUID");
    EXPECT_EQ(f.message, "Invalid turn_id: invalid length: expected length 32 for simple format, found 3");
  }
  // Any accepted form names the turn; the message shows it in one form.
  auto f = failure("turn_append_text", R"(,"text":"x","expectedVersion":0)", "{44444444-4444-4444-8444-444444444444}");
  EXPECT_EQ(f.message, fmt::format("Turn not found: {}", kMissing));
  f = failure("turn_set_l3_content", R"(,"l3Content":"{\"version\":1,\"nodes\":[]}")", kMissing);
  EXPECT_EQ(f.code, "NOT_FOUND");
  EXPECT_FALSE(on_turn("turn_append_text", R"(,"text":"x","expectedVersion":-1)").ok);  // the shell refuses it
}

TEST_F(TurnStateCommands, ConcurrentAppendsAreNeverLost) {
  on_turn("turn_start_streaming");
  constexpr int kWriters = 4;
  constexpr int kAppendsEach = 15;
  std::atomic<int> conflicts{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAppendsEach;) {
        // Each writer reads the version it appends against, as a caller does.
        auto current = support::json::parse(run("turn_get", fmt::format(R"({{"id":"{}"}})", turn_)).json);
        const auto version = *current->find("version")->if_u64();
        const auto r = append(std::string(1, static_cast<char>('a' + w)), version);
        if (r.ok) ++i;
        else ++conflicts;
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto v = turn();
  EXPECT_EQ(*v.find("version"), Value(1 + kWriters * kAppendsEach));
  const auto assistant = text(v, "assistantText");
  ASSERT_EQ(assistant.size(), static_cast<std::size_t>(kWriters * kAppendsEach));
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(std::count(assistant.begin(), assistant.end(), static_cast<char>('a' + w)), kAppendsEach);
}

// Writes that leave the version as it is (a payload replaced, a turn
// starred) race every command that reads a turn and writes it back: neither
// side's change may be lost. Each round starts the command together with
// three payload replacements on a fresh turn; afterwards the payload holds
// one of the replacements' user texts, and the command's own change is there.
TEST_F(TurnStateCommands, WritesRacingAPayloadReplacementLoseNothing) {
  struct Case {
    std::string_view command;
    std::string_view extra;
    bool streaming_first;
    std::string_view column;  // the command's own change
    std::string_view want;
  };
  const Case cases[] = {
      {"turn_set_important", R"(,"important":true)", false, "is_important", "1"},
      {"turn_start_streaming", "", false, "status", "streaming"},
      {"turn_append_text", R"(,"text":"more","expectedVersion":1)", true, "version", "2"},
      {"turn_set_l3_content", R"(,"l3Content":"{\"version\":1,\"nodes\":[]}")", false, "version", "1"},
      {"turn_finalize", "", false, "status", "complete"},
  };
  constexpr int kRounds = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    for (int round = 0; round < kRounds; ++round) {
      const std::string id = new_turn(conv_);
      if (c.streaming_first) {
        ASSERT_TRUE(on_turn("turn_start_streaming", "", id).ok);
      }
      std::vector<std::pair<std::string, std::string>> calls;
      const std::string id_key = c.command == "turn_set_important" ? "id" : "turnId";
      calls.emplace_back(std::string(c.command), fmt::format(R"({{"{}":"{}"{}}})", id_key, id, c.extra));
      for (int k = 0; k < 3; ++k)
        calls.emplace_back(
            "turn_update_payload",
            fmt::format(
                R"({{"id":"{}","payload":"{{\"type\":\"turn\",\"data\":{{\"user\":{{\"text\":\"edited {}\"}}}}}}"}})",
                id, k));
      const auto answers = run_together(calls);
      for (const auto& a : answers) ASSERT_TRUE(a.ok) << a.json;
      const auto row = ok_value("turn_get", fmt::format(R"({{"id":"{}"}})", id));
      const std::string user = text(row, "userText");
      const std::string own = scalar(fmt::format("SELECT {} FROM conversation_turns WHERE id = '{}'", c.column, id));
      EXPECT_TRUE(user.starts_with("edited ")) << "round " << round << ": a replacement was lost, user text " << user;
      EXPECT_EQ(own, c.want) << "round " << round;
      if (!user.starts_with("edited ") || own != c.want) break;  // one report per command
    }
  }
}

// Two starts of one answer at once: one moves the turn to streaming, the
// other finds it streaming already.
TEST_F(TurnStateCommands, ConcurrentStartsStartOnce) {
  for (int round = 0; round < 30; ++round) {
    const std::string id = new_turn(conv_);
    const std::string call = fmt::format(R"({{"turnId":"{}"}})", id);
    const auto answers = run_together({{"turn_start_streaming", call}, {"turn_start_streaming", call}});
    const int started = static_cast<int>(answers[0].ok) + static_cast<int>(answers[1].ok);
    ASSERT_EQ(started, 1) << "round " << round << ": " << answers[0].json << " / " << answers[1].json;
    for (const auto& a : answers) {
      if (!a.ok) {
        EXPECT_NE(a.json.find("INVALID_STATE_TRANSITION"), std::string::npos) << a.json;
      }
    }
    EXPECT_EQ(scalar(fmt::format("SELECT version FROM conversation_turns WHERE id = '{}'", id)), "1");
  }
}

// One connection, already lent out: every command gives up after the
// pool's wait with its own lead-in.
class TurnStateCommandsWithoutConnections : public TurnStateCommands {
 protected:
  std::size_t pool_size() const override { return 1; }
  int pool_timeout_ms() const override { return 300; }
};

TEST_F(TurnStateCommandsWithoutConnections, PoolTimeoutIsADatabaseError) {
  auto held = pool_->get_connection();
  ASSERT_TRUE(held.has_value());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"turn_start_streaming", "Failed to start streaming: Connection pool error: "},
      {"turn_finalize", "Failed to finalize turn: Connection pool error: "},
  };
  for (const auto& [command, lead] : cases) {
    const auto f = failure(command);
    EXPECT_EQ(f.code, "DATABASE_ERROR");
    EXPECT_TRUE(f.message.starts_with(lead)) << f.message;
  }
}

}  // namespace
}  // namespace kestrin
