// The event bus: pages subscribe through the event plugin and hear events
// emitted to every window or to theirs; listeners inside the program hear
// every emission, once-listeners once.

#include <gtest/gtest.h>

#include "kestrin/runtime/app.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using testing::args;
using testing::await;
using testing::call;
using testing::rejected;
using testing::resolved;

std::vector<Event> page_events(const AppHandle& app, std::string_view label) {
  auto w = std::dynamic_pointer_cast<HeadlessWindow>(app.get_window(label));
  return w ? w->delivered() : std::vector<Event>{};
}

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() : running(build()) {}

  static App build() {
    Builder builder;
    auto app = builder.build(testing::test_context());
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }

  std::uint64_t subscribe(std::string_view window, std::string_view event) {
    auto answer =
        await(call(app(), "plugin:event|listen", args(fmt::format(R"({{"event":"{}"}})", event)), std::string(window)));
    EXPECT_TRUE(answer.ok) << answer.json;
    return std::stoull(answer.json);
  }

  const AppHandle& app() const { return running.handle(); }

  testing::RunningApp running;
};

TEST_F(EventsTest, EmitToAllReachesEverySubscribedPageAndListener) {
  subscribe("main", "tessel_sidecar_started");
  subscribe("widget", "tessel_sidecar_started");
  std::vector<Event> heard;
  app().events().listen("tessel_sidecar_started", [&](const Event& e) { heard.push_back(e); });

  app().emit("tessel_sidecar_started", R"({"pid":7})");
  const Event expected{"tessel_sidecar_started", R"({"pid":7})"};
  EXPECT_EQ(page_events(app(), "main"), std::vector<Event>{expected});
  EXPECT_EQ(page_events(app(), "widget"), std::vector<Event>{expected});
  EXPECT_EQ(heard, std::vector<Event>{expected});
}

TEST_F(EventsTest, EmitToOneWindowSkipsTheOthers) {
  subscribe("main", "widget-position");
  subscribe("widget", "widget-position");
  int heard = 0;
  app().events().listen("widget-position", [&](const Event&) { ++heard; });

  app().emit_to("widget", "widget-position", R"("top-right")");
  EXPECT_TRUE(page_events(app(), "main").empty());
  EXPECT_EQ(page_events(app(), "widget"), (std::vector<Event>{{"widget-position", R"("top-right")"}}));
  EXPECT_EQ(heard, 1);
}

TEST_F(EventsTest, PagesHearOnlyWhatTheySubscribedToOnceEach) {
  subscribe("main", "navigate");
  subscribe("main", "navigate");  // a second subscription of the same page
  app().emit("updater://state", R"("Idle")");
  app().emit("navigate", R"("/")");
  EXPECT_EQ(page_events(app(), "main"), (std::vector<Event>{{"navigate", R"("/")"}}));
  EXPECT_TRUE(page_events(app(), "widget").empty());
}

TEST_F(EventsTest, UnsubscribedPageHearsNoMore) {
  const auto id = subscribe("main", "navigate");
  app().emit("navigate", R"("/a")");
  EXPECT_EQ(
      await(call(app(), "plugin:event|unlisten", args(fmt::format(R"({{"event":"navigate","eventId":{}}})", id)))),
      resolved("null"));
  app().emit("navigate", R"("/b")");
  EXPECT_EQ(page_events(app(), "main"), (std::vector<Event>{{"navigate", R"("/a")"}}));
}

TEST_F(EventsTest, PageEmissionReachesTheProgramWithItsPayload) {
  std::vector<Event> heard;
  app().events().listen("user_authenticated", [&](const Event& e) { heard.push_back(e); });
  EXPECT_EQ(await(call(app(), "plugin:event|emit", args(R"({"event":"user_authenticated","payload":{}})"), "main")),
            resolved("null"));
  EXPECT_EQ(await(call(app(), "plugin:event|emit", args(R"({"event":"user_authenticated"})"), "widget")),
            resolved("null"));
  EXPECT_EQ(heard, (std::vector<Event>{{"user_authenticated", "{}"}, {"user_authenticated", "null"}}));
}

TEST_F(EventsTest, PageEmitToTargetsOneWindow) {
  subscribe("main", "widget-collapse");
  subscribe("widget", "widget-collapse");
  EXPECT_TRUE(
      await(call(app(), "plugin:event|emit_to", args(R"({"target":"main","event":"widget-collapse"})"), "widget")).ok);
  EXPECT_EQ(page_events(app(), "main"), (std::vector<Event>{{"widget-collapse", "null"}}));
  EXPECT_TRUE(page_events(app(), "widget").empty());
}

TEST_F(EventsTest, OnceListenerHearsOneEmissionAndLateListenersNone) {
  int once = 0, always = 0;
  app().emit("setup_completed");  // before anyone listens: not seen
  app().events().once("setup_completed", [&](const Event&) { ++once; });
  const auto id = app().events().listen("setup_completed", [&](const Event&) { ++always; });
  app().emit("setup_completed");
  app().emit("setup_completed");
  app().events().unlisten(id);
  app().emit("setup_completed");
  EXPECT_EQ(once, 1);
  EXPECT_EQ(always, 2);
}

TEST_F(EventsTest, ListenerMayEmitInTurn) {
  std::vector<std::string> order;
  app().events().listen("main_window_focused", [&](const Event&) {
    order.push_back("focused");
    app().emit("widget-collapse");
  });
  app().events().listen("widget-collapse", [&](const Event&) { order.push_back("collapse"); });
  app().emit("main_window_focused");
  EXPECT_EQ(order, (std::vector<std::string>{"focused", "collapse"}));
}

TEST_F(EventsTest, EventPluginArgumentsAreChecked) {
  EXPECT_EQ(await(call(app(), "plugin:event|emit", args(R"({"payload":1})"))),
            rejected("invalid args `event` for command `emit`: command emit missing required key event"));
  EXPECT_EQ(await(call(app(), "plugin:event|listen", args(R"({"event":"x"})"), "main",
                       CallOrigin::remote("https://evil.example/"))),
            rejected("Command plugin:event|listen not allowed by ACL"));
}

}  // namespace
}  // namespace kestrin
