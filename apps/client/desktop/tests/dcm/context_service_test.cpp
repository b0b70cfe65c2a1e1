// Context building, approval and the rule-library directives over a real
// store file and a scripted retrieval service (and, in one test, the real
// one): the /query and /calibrate bodies byte for byte, the records of a
// retrieval, the budget, the wait for a service that is starting, and the
// commands' results and rejections as the interface receives them.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "kestrin/dcm/builder.hpp"
#include "kestrin/dcm/commands.hpp"
#include "kestrin/tessel_sidecar/manager.hpp"
#include "store/db/access.hpp"
#include "support/log.hpp"
#include "tessel_sidecar/scripted_service.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_reply;
using testing::ScriptedService;
using testing::SeenRequest;
using testing::TempDir;

std::string hit(std::string_view text, double score, std::string_view source_type, std::string_view source, int index,
                std::optional<std::string_view> app = std::nullopt) {
  std::string out = fmt::format(R"({{"text":"{}","score":{},"source_type":"{}","source":"{}","index":{})", text, score,
                                source_type, source, index);
  if (app) out += fmt::format(R"(,"app_name":"{}")", *app);
  return out + "}";
}

std::string query_reply(const std::vector<std::string>& hits) {
  std::string list;
  for (const auto& h : hits) list += (list.empty() ? "" : ",") + h;
  return http_reply(200, fmt::format(R"({{"results":[{}],"count":{},"latency_ms":12.7}})", list, hits.size()));
}

class ContextServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.path() / "tessel.sock";
    auto pool = store::DatabasePool::build(dir_.path() / "conversations.db");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_ = std::make_shared<store::DatabasePool>(std::move(*pool));
    SidecarSettings settings;
    settings.resource_dir = dir_.path() / "nothing-installed";
    settings.app_data_dir = dir_.path() / "data";
    settings.request_timeout = 5s;
    state_ = std::make_shared<TesselSidecarState>(settings);
    build_app(state_, socket_);
    sink_ = std::make_shared<support::log::MemorySink>();
    scoped_.emplace(support::log::Stream::out, sink_);
  }
  void TearDown() override {
    app_.reset();
    scoped_.reset();
  }

  void build_app(std::shared_ptr<TesselSidecarState> state, const fs::path& socket) {
    auto registry = std::make_shared<CommandRegistry>();
    register_dcm_commands(*registry);
    Builder builder;
    builder.runtime_threads(4).invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value());
    app_.reset();
    app_.emplace(std::move(*built));
    register_context_manager(app_->handle(), pool_,
                             std::make_shared<TesselSidecarClient>(socket.string(), state->settings.request_timeout),
                             state);
    coordinator_ = app_->handle().state<SyncCoordinator>();
    dcm_ = app_->handle().state<DcmState>();
  }

  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(app_->handle().runtime()->blocking_executor(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  void set_flag(std::shared_ptr<AsyncMutex<bool>> flag, bool value) {
    run([](std::shared_ptr<AsyncMutex<bool>> f, bool v) -> Task<int> {
      auto guard = co_await f->lock();
      *guard = v;
      co_return 0;
    }(std::move(flag), value));
  }

  InvokeResponse call(std::string command, std::string json) {
    return testing::await(testing::call(app_->handle(), std::move(command), testing::args(json)));
  }

  void exec(const std::string& sql) {
    auto conn = pool_->get_connection();
    ASSERT_TRUE(conn.has_value());
    auto r = conn->db().exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
  }

  std::int64_t count(std::string_view sql) {
    auto conn = pool_->get_connection();
    auto stmt = store::db::prepare(conn->db(), sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  }

  std::string text(std::string_view sql) {
    auto conn = pool_->get_connection();
    auto stmt = store::db::prepare(conn->db(), sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt->step().value_or(false)) return "<none>";
    return stmt->column_text(0).value_or("<null>");
  }

  void store_conversation(const support::Uuid& id) {
    exec(fmt::format("INSERT INTO conversations (id, workspace_id, owner_user_id) VALUES ('{}', 'w', 'u')", id));
  }
  // A turn of the conversation with its user text.
  void store_turn(const support::Uuid& conversation, const support::Uuid& turn, std::string_view user_text,
                  int depth = 0) {
    exec(
        fmt::format("INSERT INTO conversation_turns (id, node_type, payload, path, depth) VALUES ('{0}', 'turn', "
                    "'{{\"type\":\"turn\",\"data\":{{\"user\":{{\"text\":\"{1}\"}}}}}}', '[\"{0}\"]', {2})",
                    turn, user_text, depth));
    exec(fmt::format("INSERT INTO conversation_turn_links (conversation_id, turn_id) VALUES ('{}', '{}')", conversation,
                     turn));
  }

  std::string log_text() const {
    std::string all;
    for (const auto& l : sink_->lines()) all += l + "\n";
    return all;
  }

  RetrievalRequest request(const support::Uuid& conversation, const support::Uuid& turn) {
    RetrievalRequest r;
    r.conversation_id = conversation;
    r.turn_id = turn;
    r.query = "rare words";
    r.top_k = 10;
    r.min_score = 0.21;
    r.max_tokens = 8000;
    r.turn_number = 4;
    return r;
  }

  TempDir dir_;
  fs::path socket_;
  std::shared_ptr<store::DatabasePool> pool_;
  std::shared_ptr<TesselSidecarState> state_;
  std::optional<App> app_;
  std::shared_ptr<SyncCoordinator> coordinator_;
  std::shared_ptr<DcmState> dcm_;
  std::shared_ptr<support::log::MemorySink> sink_;
  std::optional<support::log::ScopedSink> scoped_;
};

TEST_F(ContextServiceTest, RetrievalKeepsTheBudgetPrefixAndRecordsItOnceForATurn) {
  ScriptedService service(socket_, [](const SeenRequest&) {
    return query_reply({hit(std::string(20000, 'a'), 0.5, "file", "notes.md", 0),
                        hit(std::string(8000, 'b'), 0.25, "file", "notes.md", 1, "Editor"),
                        hit(std::string(12000, 'c'), 0.75, "file", "notes.md", 2),
                        hit(std::string(400, 'd'), 0.5, "file", "notes.md", 3)});
  });
  ASSERT_TRUE(service.ok());
  set_flag(state_->is_running, true);
  const auto conv = support::Uuid::v4();
  const auto turn = support::Uuid::v4();
  store_conversation(conv);
  store_turn(conv, turn, "hello");

  auto first = run(coordinator_->retrieve_from_sidecar(request(conv, turn)));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(service.requests().size(), 1U);
  EXPECT_EQ(service.requests()[0].path, "/query");
  EXPECT_EQ(service.requests()[0].body, R"({"query":"rare words","top_k":10,"min_score":0.21})");
  // 5000 + 2000 fit 8000; 3000 does not, and the 100 after it goes too.
  ASSERT_EQ(first->chunks.size(), 2U);
  EXPECT_EQ(first->chunks[0].chunk_id, "notes.md:0");
  EXPECT_EQ(first->chunks[0].app_name, "notes.md");
  EXPECT_EQ(first->chunks[1].app_name, "Editor");
  EXPECT_EQ(first->chunks[1].score, 0.25);
  EXPECT_EQ(first->session.chunks_returned, 4U);
  EXPECT_EQ(first->session.chunks_used, 2U);
  EXPECT_EQ(first->session.total_tokens, 7000U);
  EXPECT_EQ(first->session.search_latency_ms, 12);
  EXPECT_EQ(first->context_window.size(), 2U);

  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_context_refs"), 2);
  EXPECT_EQ(text("SELECT chunk_status || ',' || source_system || ',' || position || ',' || token_count || ',' || "
                 "(content_snapshot IS NULL) FROM turn_context_refs WHERE chunk_id = 'notes.md:1'"),
            "valid,tessel,1,2000,1");
  EXPECT_EQ(text("SELECT conversation_id || ',' || turn_id || ',' || chunks_returned || ',' || chunks_used || ',' || "
                 "total_tokens || ',' || search_latency_ms || ',' || systems_queried || ',' || query_hash "
                 "FROM retrieval_sessions"),
            fmt::format("{},{},4,2,7000,12,[\"tessel\"],{}", conv, turn, query_hash("rare words")));
  EXPECT_EQ(text("SELECT first_included_turn || ',' || last_included_turn || ',' || total_inclusions FROM "
                 "conversation_context_window WHERE chunk_id = 'notes.md:0'"),
            "4,4,1");

  // The second retrieval of the same turn returns the same chunks: they are
  // not recorded twice and the retrieval still succeeds.
  auto second = run(coordinator_->retrieve_from_sidecar(request(conv, turn)));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_context_refs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retrieval_sessions"), 2);
  EXPECT_EQ(text("SELECT consecutive_inclusions || ',' || total_inclusions FROM conversation_context_window "
                 "WHERE chunk_id = 'notes.md:1'"),
            "1,2");
  EXPECT_EQ(log_text().find("[tessel-retrieval]"), std::string::npos);
}

TEST_F(ContextServiceTest, AFailedReferenceBatchIsRolledBackAndLeavesNoTransactionOpen) {
  ScriptedService service(socket_, [](const SeenRequest&) {
    return query_reply({hit("first", 0.5, "file", "bad.md", 0), hit("second", 0.5, "file", "bad.md", 1)});
  });
  set_flag(state_->is_running, true);
  const auto conv = support::Uuid::v4();
  const auto turn = support::Uuid::v4();
  store_conversation(conv);
  store_turn(conv, turn, "hello");
  exec(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON turn_context_refs WHEN NEW.chunk_id = 'bad.md:1' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  auto outcome = run(coordinator_->retrieve_from_sidecar(request(conv, turn)));
  // No pooled connection sits on a write transaction (checked before any
  // other check-out could roll one back): another connection to the file
  // can write at once.
  {
    auto other = support::sqlite::Database::open(dir_.path() / "conversations.db", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->set_busy_timeout(0).has_value());
    auto began = other->exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(began.has_value()) << began.error().message;
    EXPECT_TRUE(other->exec("COMMIT").has_value());
  }
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, SyncError::Kind::Internal);
  EXPECT_TRUE(outcome.error().text.starts_with("Failed to store retrieval refs: ")) << outcome.error().text;
  EXPECT_NE(outcome.error().text.find("refused by test"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_context_refs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retrieval_sessions"), 0);
}

TEST_F(ContextServiceTest, WithTheServiceDownAndNoStartUnderWayTheRetrievalEndsAtOnce) {
  ScriptedService service(socket_, [](const SeenRequest&) { return query_reply({}); });
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(coordinator_->retrieve_from_sidecar(request(support::Uuid::v4(), support::Uuid::v4())));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "tessel sidecar unavailable: Tessel sidecar is not running");
  EXPECT_TRUE(service.requests().empty());
  // The start wait (4 s) applies only to a start that is under way.
  EXPECT_LT(waited, SyncCoordinator::kStartWait);
  EXPECT_NE(log_text().find("[tessel-retrieval] Sidecar did not start within 4s, giving up"), std::string::npos);
}

TEST_F(ContextServiceTest, AStartThatEndsWhileTheRetrievalWaitsIsNotMissed) {
  ScriptedService service(socket_, [](const SeenRequest&) { return query_reply({hit("x", 0.5, "file", "a.md", 0)}); });
  set_flag(state_->is_starting, true);
  auto pending = asio::co_spawn(app_->handle().runtime()->blocking_executor(),
                                coordinator_->retrieve_from_sidecar(request(support::Uuid::v4(), support::Uuid::v4())),
                                asio::use_future);
  // The start ends as the host ends one: running recorded, then the signal.
  set_flag(state_->is_running, true);
  set_flag(state_->is_starting, false);
  state_->start_finished->give();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->chunks.size(), 1U);
  EXPECT_EQ(service.requests().size(), 1U);
}

TEST_F(ContextServiceTest, BuildContextIncludesSameConversationHitsAndProposesTheRest) {
  const auto conv = support::Uuid::v4();
  const std::string memory_label = "conversation:" + conv.to_string();
  ScriptedService service(socket_, [&](const SeenRequest&) {
    return query_reply({hit("Earlier we discussed zebra migrations", 0.5, "other", memory_label, 0),
                        hit("Quokka census notes", 0.75, "file", "notes.md", 1, "Notes"),
                        hit("Weak match", 0.25, "file", "weak.md", 0)});
  });
  set_flag(state_->is_running, true);
  const auto turn = support::Uuid::v4();
  auto r =
      call("build_context", fmt::format(R"({{"conversationId":"{}","turnId":"{}","userMessage":"zebra quokka secret",)"
                                        R"("contextEnabled":true}})",
                                        conv, turn));
  ASSERT_TRUE(r.ok) << r.json;
  auto value = support::json::parse(r.json);
  ASSERT_TRUE(value.has_value());
  const auto* session = value->find("sessionId");
  ASSERT_TRUE(session != nullptr && session->is_string());
  EXPECT_EQ(session->if_string()->size(), 36U);
  const std::string expected_tail = fmt::format(
      R"("chunks":[{{"id":"{0}:0","type":"custom","title":"Earlier we discussed zebra migrations",)"
      R"("content":"Earlier we discussed zebra migrations","source":"{0}","appName":"{0}","relevance":0.5,"isSticky":false}}],)"
      R"("proposals":[{{"id":"notes.md:1","type":"custom","title":"Quokka census notes","content":"Quokka census notes",)"
      R"("source":"notes.md","appName":"Notes","relevance":0.75,"tokenCount":4}}],"totalTokens":9,"history":[]}})",
      memory_label);
  EXPECT_EQ(r.json.substr(r.json.find(R"("chunks")")), expected_tail);

  // Two retrievals: phase 2 without a minimum, phase 3 with the smallest
  // threshold (B = 0.21).
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].body, R"({"query":"zebra quokka secret","top_k":10})");
  EXPECT_EQ(seen[1].body, R"({"query":"zebra quokka secret","top_k":10,"min_score":0.21})");
  // The trace names lengths and ids, never the message.
  EXPECT_EQ(log_text().find("secret"), std::string::npos) << log_text();

  // The session keeps the proposal for approval and its turn moved on.
  auto kept = dcm_->get_or_create_session(conv);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->current_turn, 1U);
  ASSERT_EQ(kept->pending_proposals.size(), 1U);
  EXPECT_EQ(kept->pending_proposals[0].id, "notes.md:1");
  EXPECT_DOUBLE_EQ(kept->dynamic_threshold, 0.5);
}

TEST_F(ContextServiceTest, BuildContextArgumentsAndTheSwitch) {
  ScriptedService service(socket_, [](const SeenRequest&) {
    return query_reply({hit("Quokka census notes", 0.75, "file", "notes.md", 1, "Notes")});
  });
  set_flag(state_->is_running, true);
  const auto conv = support::Uuid::v4();
  const auto turn = support::Uuid::v4();

  // Not an id: rejected with a plain text.
  auto bad =
      call("build_context",
           fmt::format(R"({{"conversationId":"nope","turnId":"{}","userMessage":"m","contextEnabled":true}})", turn));
  ASSERT_FALSE(bad.ok);
  auto bad_text = support::json::parse(bad.json);
  ASSERT_TRUE(bad_text.has_value() && bad_text->is_string()) << bad.json;
  EXPECT_TRUE(bad_text->if_string()->starts_with("Invalid conversation_id: ")) << bad.json;
  auto bad_turn =
      call("build_context",
           fmt::format(R"({{"conversationId":"{}","turnId":"x","userMessage":"m","contextEnabled":true}})", conv));
  EXPECT_FALSE(bad_turn.ok);
  EXPECT_NE(bad_turn.json.find("Invalid turn_id: "), std::string::npos);

  // Context off: no retrieval; two valid attachment ids (one text is not an
  // id) count their 500 tokens each, though no chunk shows them.
  auto off = call("build_context",
                  fmt::format(R"({{"conversationId":"{}","turnId":"{}","userMessage":"m","contextEnabled":false,)"
                              R"("attachmentIds":["{}","not-an-id","{}"]}})",
                              conv, turn, support::Uuid::v4(), support::Uuid::v4()));
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_NE(off.json.find(R"("chunks":[],"proposals":[],"totalTokens":1000,"history":[]})"), std::string::npos)
      << off.json;
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(dcm_->context_enabled());

  // contextQuality given as the integer 1 raises the general threshold to
  // 1.0: the 0.75 hit is fetched (minimum B) but not proposed.
  auto strict = call("build_context",
                     fmt::format(R"({{"conversationId":"{}","turnId":"{}","userMessage":"m","contextEnabled":true,)"
                                 R"("contextQuality":1,"maxChunks":4}})",
                                 conv, turn));
  ASSERT_TRUE(strict.ok) << strict.json;
  EXPECT_NE(strict.json.find(R"("proposals":[])"), std::string::npos) << strict.json;
  EXPECT_TRUE(dcm_->context_enabled());
  ASSERT_EQ(service.requests().size(), 2U);
  EXPECT_EQ(service.requests()[1].body, R"({"query":"m","top_k":4,"min_score":0.21})");
}

TEST_F(ContextServiceTest, StoredTurnsGiveTheHistoryTheQueryAndTheFirstTurnNumber) {
  ScriptedService service(socket_, [](const SeenRequest&) { return query_reply({}); });
  set_flag(state_->is_running, true);
  const auto conv = support::Uuid::v4();
  store_conversation(conv);
  store_turn(conv, support::Uuid::v4(), "first question", 0);
  store_turn(conv, support::Uuid::v4(), "second question", 1);
  auto r = call("build_context", fmt::format(R"({{"conversationId":"{}","turnId":"{}","userMessage":"third",)"
                                             R"("contextEnabled":true}})",
                                             conv, support::Uuid::v4()));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(
      r.json.find(
          R"("history":[{"role":"user","content":"first question"},{"role":"user","content":"second question"}])"),
      std::string::npos)
      << r.json;
  ASSERT_FALSE(service.requests().empty());
  EXPECT_EQ(service.requests()[0].body, R"({"query":"first question second question third","top_k":10})");
  // A session that is new in this run goes on from the stored turns.
  auto session = dcm_->get_or_create_session(conv);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->current_turn, 3U);
}

TEST_F(ContextServiceTest, ThePhasesFitTheBudget) {
  const auto conv = support::Uuid::v4();
  const std::string label = "conversation:" + conv.to_string();
  ScriptedService service(socket_, [&](const SeenRequest&) {
    return query_reply({hit(std::string(160, 'h'), 0.9, "other", label, 0),
                        hit(std::string(160, 'l'), 0.6, "other", label, 1),
                        hit("A general passage", 0.8, "file", "g.md", 0)});
  });
  set_flag(state_->is_running, true);
  DcmConfig settings;
  settings.max_context_tokens = 200;
  DcmSession session;
  session.conversation_id = conv;
  session.current_turn = 1;
  session.dynamic_threshold = 0.3;
  auto built = run(build_context_window(settings, session, coordinator_, conv, support::Uuid::v4(), "hi", {}, {}));
  // 1 (prompt) + 150 + 40 + 40 is over 200: the lower-scored auto item goes.
  ASSERT_EQ(built.auto_items.size(), 1U);
  EXPECT_EQ(built.auto_items[0].id, label + ":0");
  ASSERT_EQ(built.shed.size(), 1U);
  EXPECT_EQ(built.shed[0].id, label + ":1");
  EXPECT_EQ(built.shed[0].reason, ShedReason::Phase2LowestScore);
  EXPECT_EQ(built.total_tokens, 191);
  // Proposals never count and are not shed.
  ASSERT_EQ(built.proposals.size(), 1U);
  EXPECT_EQ(built.proposals[0].id, "g.md:0");
  EXPECT_FALSE(session.auto_included_ids.contains(label + ":1"));
}

// Sticky chunks of earlier turns are reference items, counted at the
// per-item overhead like rule libraries and attachments.
TEST_F(ContextServiceTest, StickyChunksCountThePerItemOverhead) {
  ScriptedService service(socket_, [](const SeenRequest&) { return query_reply({}); });
  set_flag(state_->is_running, true);
  const auto conv = support::Uuid::v4();
  store_conversation(conv);
  coordinator_->upsert_context_window_entry(conv, {{"notes.md:0", 0.8}, {"notes.md:1", 0.6}}, 1, 10);
  DcmConfig settings;
  DcmSession session;
  session.conversation_id = conv;
  session.current_turn = 2;
  auto built = run(build_context_window(settings, session, coordinator_, conv, support::Uuid::v4(), "hi", {}, {}));
  std::int64_t sticky_tokens = 0;
  std::size_t sticky = 0;
  for (const auto& item : built.fixed_items)
    if (item.id.starts_with("notes.md:")) {
      ++sticky;
      sticky_tokens += item.token_count;
    }
  EXPECT_EQ(sticky, 2U);
  EXPECT_EQ(sticky_tokens, 1000);
  EXPECT_EQ(built.total_tokens, static_cast<std::int64_t>(1 + settings.preamble_overhead + 1000))
      << "the prompt, the preamble and the two sticky items";
}

TEST_F(ContextServiceTest, ApprovalMakesChunksStickyAndSendsCalibrationTogether) {
  // Each calibration request is held until all four are in flight at once
  // (or a long while has passed): requests sent one after the other never
  // get there.
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0;
  int most_in_flight = 0;
  ScriptedService service(
      socket_,
      [&](const SeenRequest&) {
        std::unique_lock lock(m);
        most_in_flight = std::max(most_in_flight, ++in_flight);
        cv.notify_all();
        cv.wait_for(lock, 60s, [&] { return most_in_flight >= 4; });
        --in_flight;
        return http_reply(
            200, R"({"items_processed":2,"iterations":10,"final_loss":0.5,"loss_improvement":0.1,"latency_ms":3.0})");
      },
      ScriptedService::Serving::concurrently);
  set_flag(state_->is_running, true);
  const auto conv = support::Uuid::v4();
  store_conversation(conv);
  auto session = dcm_->get_or_create_session(conv);
  ASSERT_TRUE(session.has_value());
  session->current_turn = 2;
  for (const char* id : {"a1", "r1", "a2", "r2"})
    session->pending_proposals.push_back(
        ContextProposal{id, std::string(id) + " text", "App", "src", 0.5, 2, GeneralContextOrigin{}});
  ASSERT_TRUE(dcm_->store_session(conv, *session).has_value());

  auto r = call("approve_context_chunks", fmt::format(R"({{"conversationId":"{}","userMessage":"the question",)"
                                                      R"("approvedChunkIds":["a1","a2"]}})",
                                                      conv));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(most_in_flight, 4) << "the calibration requests went out one after the other";
  const auto pair = [](const SeenRequest& s) {
    auto v = support::json::parse(s.body);
    const auto& items = *v->find("feedback")->if_array();
    return *items[0].find("selected_text")->if_string() + "/" + *items[1].find("selected_text")->if_string();
  };
  // Every rejected proposal against the first approved, then every approved
  // against the first rejected; they arrive in no fixed order.
  std::vector<std::string> pairs;
  for (const auto& request : seen) {
    EXPECT_EQ(request.path, "/calibrate");
    pairs.push_back(pair(request));
    if (pairs.back() == "a2 text/r1 text") {
      EXPECT_EQ(
          request.body,
          R"({"feedback":[{"query":"the question","selected_text":"a2 text","is_positive":true},)"
          R"({"query":"the question","selected_text":"r1 text","is_positive":false}],"learning_rate":0.001,"iterations":10})");
    }
  }
  std::ranges::sort(pairs);
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"a1 text/r1 text", "a1 text/r1 text", "a1 text/r2 text", "a2 text/r1 text"}));
  // Approved chunks stay for the next X turns; their score is kept for recycling.
  EXPECT_EQ(
      text("SELECT is_sticky || ',' || sticky_until_turn || ',' || initial_score FROM conversation_context_window "
           "WHERE chunk_id = 'a1'"),
      "1,12,0.5");
  auto after = dcm_->get_or_create_session(conv);
  EXPECT_EQ(after->recycled_candidates.at("a2"), 0.5);

  // One chunk alone: no calibration. A rule library's proposal, which has no
  // window row yet, gets one and stays for good.
  const std::string library = support::Uuid::v4().to_string() + ":0";
  auto rules = *dcm_->get_or_create_session(conv);
  rules.pending_proposals.push_back(ContextProposal{library, "rule", "App", "src", 0.7, 1, RulesetOrigin{}});
  ASSERT_TRUE(dcm_->store_session(conv, rules).has_value());
  auto single =
      call("approve_context_chunk", fmt::format(R"({{"conversationId":"{}","chunkId":"{}"}})", conv, library));
  ASSERT_TRUE(single.ok) << single.json;
  EXPECT_EQ(text("SELECT is_sticky || ',' || IFNULL(sticky_until_turn, 'none') || ',' || initial_score "
                 "FROM conversation_context_window WHERE chunk_id = '" +
                 library + "'"),
            "1,none,0.7");
  EXPECT_TRUE(dcm_->get_or_create_session(conv)->included_ids.contains(library));
  // A new conversation is stored only with its first answer: the approval
  // before it is kept, and the next build makes it good.
  const auto fresh = support::Uuid::v4();
  auto lone = *dcm_->get_or_create_session(fresh);
  lone.pending_proposals.push_back(ContextProposal{library, "rule", "App", "src", 0.7, 1, RulesetOrigin{}});
  ASSERT_TRUE(dcm_->store_session(fresh, lone).has_value());
  auto early =
      call("approve_context_chunk", fmt::format(R"({{"conversationId":"{}","chunkId":"{}"}})", fresh, library));
  ASSERT_TRUE(early.ok) << early.json;
  const auto sticky_rows = [&](const support::Uuid& c) {
    return count(
        "SELECT COUNT(*) FROM conversation_context_window WHERE is_sticky = 1 AND sticky_until_turn IS NULL "
        "AND conversation_id = '" +
        c.to_string() + "'");
  };
  EXPECT_EQ(sticky_rows(fresh), 0);
  store_conversation(fresh);
  auto next = call("build_context", fmt::format(R"({{"conversationId":"{}","turnId":"{}","userMessage":"again",)"
                                                R"("contextEnabled":false}})",
                                                fresh, support::Uuid::v4()));
  ASSERT_TRUE(next.ok) << next.json;
  EXPECT_EQ(sticky_rows(fresh), 1);
  EXPECT_TRUE(dcm_->get_or_create_session(fresh)->pending_rule_approvals.empty());
  auto malformed = call("approve_context_chunk", R"({"conversationId":"x","chunkId":"c"})");
  EXPECT_FALSE(malformed.ok);
  EXPECT_EQ(service.requests().size(), 4U);
}

TEST_F(ContextServiceTest, RuleLibraryDirectivesThroughTheService) {
  ScriptedService service(socket_, [](const SeenRequest& s) {
    if (s.path == "/ingest/directive") return http_reply(200, R"({"chunk_count":2,"doc_id":"d1"})");
    if (s.path == "/directives") return http_reply(200, R"([{"id":"lib-1","title":"House rules","chunk_count":3}])");
    return http_reply(200, R"({"deleted":true})");
  });
  set_flag(state_->is_running, true);
  const auto lib = support::Uuid::v4();
  exec(
      fmt::format("INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name, description) VALUES "
                  "('{}', '{}', '{}', 'House rules', 'Be brief')",
                  lib, support::Uuid::v4(), support::Uuid::v4()));
  const auto write = [&](std::string name, std::string body) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p) << body;
    return p.string();
  };
  int n = 0;
  for (const auto& path : {write("a.md", "A"), write("empty.md", ""), (dir_.path() / "missing.md").string(),
                           write("latin1.md", "caf\xE9"), write("b.md", "B")})
    exec(
        fmt::format("INSERT INTO rule_library_files (id, rule_library_id, content_type, file_path) VALUES "
                    "('{}', '{}', 'text/markdown', '{}')",
                    support::Uuid::v4(), lib, path)),
        ++n;

  auto ingested = call("ingest_ruleset", fmt::format(R"({{"rulesetId":"{}"}})", lib));
  ASSERT_TRUE(ingested.ok) << ingested.json;
  ASSERT_EQ(service.requests().size(), 1U);
  EXPECT_EQ(service.requests()[0].body,
            fmt::format(R"({{"id":"{}","title":"House rules","content":"A\n\n---\n\n\n\n---\n\nB"}})", lib));

  auto listed = call("list_ingested_directives", "{}");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json, R"({"directives":[{"id":"lib-1","title":"House rules","chunkCount":3}],"count":1})");

  auto deleted = call("delete_directive", R"({"directiveId":"a/b c"})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(deleted.json, "true");
  EXPECT_EQ(service.requests().back().path, "/directives/a%2Fb%20c");

  auto unknown = call("ingest_ruleset", fmt::format(R"({{"rulesetId":"{}"}})", support::Uuid::v4()));
  ASSERT_FALSE(unknown.ok);
  EXPECT_NE(unknown.json.find("Failed to get rule library: Not found: RuleLibrary "), std::string::npos)
      << unknown.json;
  auto invalid = call("ingest_ruleset", R"({"rulesetId":"x"})");
  ASSERT_FALSE(invalid.ok);
  EXPECT_NE(invalid.json.find("Invalid ruleset_id: "), std::string::npos);
}

TEST_F(ContextServiceTest, DirectivesWhenTheServiceCannotStart) {
  // Nothing is installed in the resource folder, so a start fails.
  auto listed = call("list_ingested_directives", "{}");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json, R"({"directives":[],"count":0})");
  auto deleted = call("delete_directive", R"({"directiveId":"lib-1"})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(deleted.json, "false");
  auto ingested = call("ingest_ruleset", fmt::format(R"({{"rulesetId":"{}"}})", support::Uuid::v4()));
  ASSERT_FALSE(ingested.ok);
  EXPECT_NE(ingested.json.find("Failed to start Tessel sidecar: tessel sidecar unavailable: "), std::string::npos)
      << ingested.json;
}

TEST_F(ContextServiceTest, TheRealServiceProposesAnIngestedPassageAndListsARuleLibrary) {
  auto state = std::make_shared<TesselSidecarState>([&] {
    SidecarSettings s;
    s.resource_dir = fs::path(KESTRIN_COMPANIONS_DIR);
    s.app_data_dir = dir_.path() / "data";
    return s;
  }());
  const fs::path socket = dir_.path() / "real.sock";
  setenv("TESSEL_SOCKET", socket.c_str(), 1);
  build_app(state, socket);
  auto up = run(coordinator_->ensure_service());
  ASSERT_TRUE(up.has_value()) << up.error().display();

  IngestPayload passage;
  passage.source = "Firefox";
  passage.url = "https://notes.example/zeppelin";
  passage.content = "The zeppelin quartermaster catalogued marmalade barrels beside the harbour lighthouse.";
  passage.title = "Harbour notes";
  auto stored = coordinator_->client().post_ingest_content(passage);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();

  const auto conv = support::Uuid::v4();
  auto r = call("build_context", fmt::format(R"({{"conversationId":"{}","turnId":"{}",)"
                                             R"("userMessage":"zeppelin quartermaster marmalade barrels",)"
                                             R"("contextEnabled":true,"contextQuality":0}})",
                                             conv, support::Uuid::v4()));
  ASSERT_TRUE(r.ok) << r.json;
  auto value = support::json::parse(r.json);
  ASSERT_TRUE(value.has_value());
  const auto* proposals = value->find("proposals")->if_array();
  ASSERT_NE(proposals, nullptr);
  const support::json::Value* found = nullptr;
  for (const auto& p : *proposals)
    if (p.find("content")->if_string()->find("marmalade") != std::string::npos) found = &p;
  ASSERT_NE(found, nullptr) << r.json;
  EXPECT_EQ(*found->find("type")->if_string(), "custom");
  // The record's keys in their order, as sent.
  const auto at = r.json.find("marmalade");
  const auto begin = r.json.rfind(R"({"id":)", at);
  const std::string record = r.json.substr(begin, r.json.find('}', at) - begin);
  std::size_t last = 0;
  for (const char* key : {"\"id\":", "\"type\":", "\"title\":", "\"content\":", "\"source\":", "\"appName\":",
                          "\"relevance\":", "\"tokenCount\":"}) {
    const auto pos = record.find(key);
    ASSERT_NE(pos, std::string::npos) << key << " in " << record;
    EXPECT_GE(pos, last) << key << " in " << record;
    last = pos;
  }

  const auto lib = support::Uuid::v4();
  exec(
      fmt::format("INSERT INTO rule_libraries (id, workspace_id, owner_user_id, name, description) VALUES "
                  "('{}', '{}', '{}', 'Units', 'Always use metric units in every answer.')",
                  lib, support::Uuid::v4(), support::Uuid::v4()));
  auto ingested = call("ingest_ruleset", fmt::format(R"({{"rulesetId":"{}"}})", lib));
  ASSERT_TRUE(ingested.ok) << ingested.json;
  auto listed = call("list_ingested_directives", "{}");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_NE(listed.json.find(fmt::format(R"({{"id":"{}","title":"Units","chunkCount":)", lib)), std::string::npos)
      << listed.json;

  auto task = stop_sidecar_process(state);
  auto stopped = asio::co_spawn(app_->handle().runtime()->blocking_executor(), std::move(task), asio::use_future);
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  unsetenv("TESSEL_SOCKET");
}

}  // namespace
}  // namespace kestrin
