// Command dispatch through the shell's real entry (AppHandle::invoke): exact
// names, argument reading with its rejection texts, asynchronous and
// synchronous bodies, managed state, answers.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "kestrin/runtime/app_error.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using support::json::Value;
using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;

struct Counter {
  static constexpr std::string_view state_name = "Counter";
  std::atomic<int> value{0};
};
struct Unregistered {
  static constexpr std::string_view state_name = "Unregistered";
};

struct Summary {
  std::string id;
  std::optional<std::string> title;
  std::uint32_t turn_count = 0;
  static constexpr std::string_view json_name = "Summary";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("id", &Summary::id), field("title", &Summary::title),
                      field("turnCount", &Summary::turn_count)};
  }
};

// An application whose dispatcher knows a handful of commands shaped like
// the program's, each recording what its body received.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<CommandRegistry>();
    registry->add(command(
        "turn_get",
        [this](std::string id) -> Task<std::expected<Value, std::string>> {
          body_runs++;
          co_return Value(support::json::Object{{"id", Value(id)}});
        },
        arg<std::string>("id")));
    registry->add(command(
        "turn_set_important",
        [this](std::string id, bool important) -> Task<std::expected<void, std::string>> {
          body_runs++;
          seen = id + (important ? ":true" : ":false");
          co_return std::expected<void, std::string>{};
        },
        arg<std::string>("id"), arg<bool>("important")));
    registry->add(command(
        "conv_update_title",
        [this](std::string id, std::optional<std::string> title) -> Task<std::expected<Summary, std::string>> {
          body_runs++;
          co_return Summary{id, title, 2};
        },
        arg<std::string>("id"), arg<std::optional<std::string>>("title")));
    registry->add(command(
        "conv_list",
        [this](std::string, std::int64_t limit, std::int64_t offset) -> Task<std::expected<Value, std::string>> {
          body_runs++;
          co_return Value(support::json::Array{Value(limit), Value(offset)});
        },
        arg<std::string>("workspaceId"), arg<std::int64_t>("limit"), arg<std::int64_t>("offset")));
    registry->add(command(
        "build_context",
        [this](std::optional<std::uint32_t> max_chunks, std::optional<double> quality,
               std::optional<std::vector<std::string>> ids) -> Task<std::expected<Value, std::string>> {
          body_runs++;
          seen = fmt::format("{}|{}|{}", max_chunks ? std::to_string(*max_chunks) : "none",
                             quality ? support::json::format_f64(*quality) : "none",
                             ids ? std::to_string(ids->size()) : "none");
          co_return Value(nullptr);
        },
        arg<std::optional<std::uint32_t>>("maxChunks"), arg<std::optional<double>>("contextQuality"),
        arg<std::optional<std::vector<std::string>>>("attachmentIds")));
    registry->add(command(
        "storage_load",
        [](std::string id) -> Task<std::expected<Value, AppError>> {
          co_return std::unexpected(AppError::storage("Failed to read document " + id + ": no access"));
        },
        arg<std::string>("id")));
    registry->add(command("get_platform_info", [this]() -> std::expected<Value, std::string> {
      body_runs++;
      body_thread = std::this_thread::get_id();
      return Value(support::json::Object{{"platform", Value("linux")}});
    }));
    registry->add(command(
        "get_locale",
        [this](bool fail) -> std::expected<std::string, std::string> {
          body_runs++;
          if (fail) throw std::runtime_error("no locale data");
          return std::string("en");
        },
        arg<bool>("fail")));
    registry->add(command(
        "is_router_running",
        [this](std::shared_ptr<Counter> c) -> Task<std::expected<int, std::string>> {
          body_thread = std::this_thread::get_id();
          co_return c->value.fetch_add(1) + 1;
        },
        state<Counter>("state")));
    registry->add(command(
        "stop_router",
        [](std::shared_ptr<Unregistered>) -> Task<std::expected<void, std::string>> {
          co_return std::expected<void, std::string>{};
        },
        state<Unregistered>("state")));
    registry->add(command(
        "preferences_set",
        [this](std::string key, Value value) -> Task<std::expected<void, std::string>> {
          seen = key + "=" + support::json::to_string(value);
          co_return std::expected<void, std::string>{};
        },
        arg<std::string>("key"), arg<Value>("value")));
    registry->add(command(
        "storage_save",
        [this](support::json::Object document) -> Task<std::expected<void, std::string>> {
          seen = std::to_string(document.size());
          co_return std::expected<void, std::string>{};
        },
        arg<support::json::Object>("document")));

    Builder builder;
    builder.manage(counter).runtime_threads(2).invoke_handler(Dispatcher(registry));
    auto built = builder.build(testing::test_context());
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
  }

  // The bodies above reach into this fixture: stop the runtime first.
  void TearDown() override { app.reset(); }

  AppHandle handle() const { return app->handle(); }

  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::optional<App> app;
  std::atomic<int> body_runs{0};
  std::string seen;
  std::thread::id body_thread;
};

TEST_F(DispatchTest, NamesMatchExactlyAndWhole) {
  for (const char* name : {"turn_gett", "turn_ge", "Turn_get", "TURN_GET", "turn_get ", " turn_get", "", "turn"}) {
    EXPECT_EQ(await(call(handle(), name, args(R"({"id":"x"})"))), rejected(fmt::format("Command {} not found", name)))
        << name;
  }
  EXPECT_EQ(body_runs, 0);
  EXPECT_EQ(await(call(handle(), "turn_get", args(R"({"id":"x"})"))), resolved(R"({"id":"x"})"));
}

TEST_F(DispatchTest, RejectsBadArgumentsWithTheirTextsAndRunsNoBody) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {"turn_get", "{}", "invalid args `id` for command `turn_get`: command turn_get missing required key id"},
      {"turn_get", R"({"id":null})", "invalid args `id` for command `turn_get`: invalid type: null, expected a string"},
      {"turn_set_important", R"({"id":"t","important":"true"})",
       R"(invalid args `important` for command `turn_set_important`: invalid type: string "true", expected a boolean)"},
      // The first failing parameter decides, in declared order.
      {"turn_set_important", R"({"important":1})",
       "invalid args `id` for command `turn_set_important`: command turn_set_important missing required key id"},
      {"conv_list", R"({"workspaceId":"w","offset":0})",
       "invalid args `limit` for command `conv_list`: command conv_list missing required key limit"},
      {"conv_list", R"({"workspaceId":"w","limit":1.5,"offset":0})",
       "invalid args `limit` for command `conv_list`: invalid type: floating point `1.5`, expected i64"},
      {"build_context", R"({"maxChunks":-1})",
       "invalid args `maxChunks` for command `build_context`: invalid value: integer `-1`, expected u32"},
      {"build_context", R"({"attachmentIds":["a",2]})",
       "invalid args `attachmentIds` for command `build_context`: invalid type: integer `2`, expected a string"},
      {"storage_save", R"({"document":[1]})",
       "invalid args `document` for command `storage_save`: invalid type: sequence, expected a map"},
      {"preferences_set", R"({"key":"theme"})",
       "invalid args `value` for command `preferences_set`: command preferences_set missing required key value"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(await(call(handle(), c.command, args(c.arguments))), rejected(c.text)) << c.command << " " << c.arguments;
  EXPECT_EQ(body_runs, 0);
  EXPECT_TRUE(seen.empty());
}

TEST_F(DispatchTest, BytesPayloadIsRejectedAtTheFirstArgument) {
  Invocation inv;
  std::promise<InvokeResponse> answer;
  inv.command = "turn_get";
  inv.args = std::vector<std::uint8_t>{1, 2, 3};
  inv.reply = Reply([&](InvokeResponse r) { answer.set_value(std::move(r)); });
  handle().invoke(std::move(inv));
  EXPECT_EQ(await(answer.get_future()),
            rejected("invalid args `id` for command `turn_get`: command turn_get expected a value for key id but the "
                     "IPC call used a bytes payload"));
}

TEST_F(DispatchTest, OptionalArgumentsTakeNullAndAbsenceAsNone) {
  EXPECT_EQ(await(call(handle(), "conv_update_title", args(R"({"id":"c","title":null})"))),
            resolved(R"({"id":"c","turnCount":2})"));
  EXPECT_EQ(await(call(handle(), "conv_update_title", args(R"({"id":"c"})"))), resolved(R"({"id":"c","turnCount":2})"));
  EXPECT_EQ(await(call(handle(), "conv_update_title", args(R"({"id":"c","title":"T"})"))),
            resolved(R"({"id":"c","title":"T","turnCount":2})"));

  EXPECT_EQ(await(call(handle(), "build_context", args(R"({"maxChunks":null,"contextQuality":null})"))).ok, true);
  EXPECT_EQ(seen, "none|none|none");
  // An integer given for a number is the same value with a zero fraction.
  EXPECT_EQ(await(call(handle(), "build_context", args(R"({"maxChunks":4,"contextQuality":1,"attachmentIds":[]})"))).ok,
            true);
  EXPECT_EQ(seen, "4|1.0|0");
}

TEST_F(DispatchTest, UndeclaredArgumentsAreIgnored) {
  EXPECT_EQ(await(call(handle(), "turn_get", args(R"({"id":"x","extra":[1,2],"db":"not a state"})"))),
            resolved(R"({"id":"x"})"));
  EXPECT_EQ(await(call(handle(), "get_platform_info", args(R"({"anything":{"at":"all"}})"))),
            resolved(R"({"platform":"linux"})"));
  // Any JSON value is taken unchanged, null included.
  EXPECT_TRUE(await(call(handle(), "preferences_set", args(R"({"key":"fontSize","value":null})"))).ok);
  EXPECT_EQ(seen, "fontSize=null");
  EXPECT_TRUE(await(call(handle(), "storage_save", args(R"({"document":{"id":"d","nodes":[]}})"))).ok);
  EXPECT_EQ(seen, "2");
}

TEST_F(DispatchTest, SynchronousBodyAnswersInsideTheCallOnTheCallingThread) {
  auto future = call(handle(), "get_platform_info", args("{}"));
  // Already answered when invoke returned.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get(), resolved(R"({"platform":"linux"})"));
  EXPECT_EQ(body_thread, std::this_thread::get_id());
}

// A synchronous body runs on the shell's main loop: one that throws rejects
// its call, and the program goes on answering.
TEST_F(DispatchTest, SynchronousBodyThatThrowsRejectsItsCall) {
  EXPECT_EQ(await(call(handle(), "get_locale", args(R"({"fail":true})"))),
            rejected("command get_locale failed: no locale data"));
  EXPECT_EQ(await(call(handle(), "get_locale", args(R"({"fail":false})"))), resolved(R"("en")"));
  EXPECT_EQ(body_runs, 2);
}

TEST_F(DispatchTest, AsynchronousBodyRunsOnTheRuntimeWithItsState) {
  EXPECT_EQ(await(call(handle(), "is_router_running", args("{}"))), resolved("1"));
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_EQ(await(call(handle(), "is_router_running", args("{}"))), resolved("2"));
  EXPECT_EQ(counter->value, 2);
}

TEST_F(DispatchTest, UnregisteredStateRejectsNamingKeyAndCommand) {
  EXPECT_EQ(await(call(handle(), "stop_router", args("{}"))),
            rejected("invalid args `state` for command `stop_router`: state Unregistered is not managed"));
}

TEST_F(DispatchTest, BodyErrorsReachThePageAsJsonStrings) {
  EXPECT_EQ(await(call(handle(), "storage_load", args(R"({"id":"doc-1"})"))),
            rejected("Storage error: Failed to read document doc-1: no access"));
}

TEST_F(DispatchTest, ProgramCommandsAnswerOnlyLocalPages) {
  EXPECT_EQ(
      await(call(handle(), "turn_get", args(R"({"id":"x"})"), "main", CallOrigin::remote("https://evil.example/"))),
      rejected("Command turn_get not allowed by ACL"));
  EXPECT_EQ(body_runs, 0);
  // Both windows reach them.
  EXPECT_TRUE(await(call(handle(), "turn_get", args(R"({"id":"x"})"), "widget")).ok);
}

// Two calls of one command run concurrently: the first waits until the
// second's answer has reached the page.
TEST(DispatchConcurrency, LaterCallMayAnswerFirst) {
  auto second_answered = std::make_shared<std::atomic<bool>>(false);
  auto registry = std::make_shared<CommandRegistry>();
  registry->add(command(
      "wait_or_finish",
      [second_answered](bool wait) -> Task<std::expected<std::string, std::string>> {
        if (!wait) co_return std::string("second");
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!second_answered->load()) {
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::string("first");
      },
      arg<bool>("wait")));
  Builder builder;
  builder.runtime_threads(1).invoke_handler(Dispatcher(registry));
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());

  std::vector<std::string> order;
  std::mutex m;
  std::promise<void> both;
  int answered = 0;
  auto record = [&](const char* label) {
    return Reply([&, label](InvokeResponse r) {
      std::lock_guard lock(m);
      order.push_back(std::string(label) + "=" + r.json);
      if (std::string_view(label) == "b") second_answered->store(true);
      if (++answered == 2) both.set_value();
    });
  };
  for (auto [label, wait] : {std::pair{"a", true}, std::pair{"b", false}}) {
    Invocation inv;
    inv.command = "wait_or_finish";
    inv.args = args(wait ? R"({"wait":true})" : R"({"wait":false})");
    inv.reply = record(label);
    app->handle().invoke(std::move(inv));
  }
  ASSERT_EQ(both.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{R"(b="second")", R"(a="first")"}));
}

// A body stuck in a blocking call (a stalled peer, a slow disk) holds one
// thread of the blocking pool, never a runtime worker, and closing the
// application does not wait for it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
  // Bounded, so that a gate never opened fails the test instead of hanging it.
  void pass() {
    ++entered;
    (void)opened.wait_for(std::chrono::seconds(30));
  }
};

std::shared_ptr<CommandRegistry> gated_registry(const std::shared_ptr<Gate>& gate) {
  auto registry = std::make_shared<CommandRegistry>();
  registry->add(command("wait_for_gate", [gate]() -> Task<std::expected<std::string, std::string>> {
    gate->pass();
    co_return std::string("through");
  }));
  registry->add(
      command("ping", []() -> Task<std::expected<std::string, std::string>> { co_return std::string("pong"); }));
  return registry;
}

bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(BlockingWork, CommandsAnswerWhileBodiesBlock) {
  auto gate = std::make_shared<Gate>();
  Builder builder;
  builder.runtime_threads(1).invoke_handler(Dispatcher(gated_registry(gate)));
  auto app = builder.build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  std::vector<std::future<InvokeResponse>> blocked;
  for (int i = 0; i < 3; ++i) blocked.push_back(call(app->handle(), "wait_for_gate", args("{}")));
  ASSERT_TRUE(wait_until([&] { return gate->entered.load() >= 1; }));
  auto ping = call(app->handle(), "ping", args("{}"));
  const bool answered = ping.wait_for(10s) == std::future_status::ready;
  gate->open.set_value();
  ASSERT_TRUE(answered) << "a command waited behind bodies stuck in blocking calls";
  EXPECT_EQ(ping.get(), resolved(R"("pong")"));
  for (auto& f : blocked) EXPECT_EQ(await(std::move(f)), resolved(R"("through")"));
}

TEST(BlockingWork, ClosingDoesNotWaitForABodyStuckInABlockingCall) {
  auto gate = std::make_shared<Gate>();
  Builder builder;
  builder.runtime_threads(1).invoke_handler(Dispatcher(gated_registry(gate)));
  auto app = std::make_shared<std::optional<App>>(builder.build(testing::test_context()).value());
  auto stuck = call((*app)->handle(), "wait_for_gate", args("{}"));
  ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 1; }));
  auto closing = std::async(std::launch::async, [app] { app->reset(); });
  const bool closed = closing.wait_for(10s) == std::future_status::ready;
  gate->open.set_value();
  closing.wait();
  EXPECT_TRUE(closed) << "closing waited for a body stuck in a blocking call";
  // Left to end by itself: it may still answer once it is through.
  (void)stuck.wait_for(10s);
}

TEST(CommandRegistryTest, FirstEntryOfANameStays) {
  CommandRegistry registry;
  auto body = []() -> std::expected<int, std::string> { return 1; };
  EXPECT_TRUE(registry.add(command("get_update_state", body)));
  EXPECT_FALSE(registry.add(command("get_update_state", body)));
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_NE(registry.find("get_update_state"), nullptr);
  EXPECT_EQ(registry.find("get_update_stat"), nullptr);
}

}  // namespace
}  // namespace kestrin
