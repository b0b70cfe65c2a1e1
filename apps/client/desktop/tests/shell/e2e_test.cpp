// The real program on a virtual display, driven through WebKitWebDriver: the
// main window shows the embedded interface, calls and events cross the
// bridge, navigation away is refused, a second launch hands its links to the
// running program, and a screenshot of the window is kept with the test
// output.

#include "webdriver_session.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = support::json;
namespace http = boost::beast::http;
using kestrin::testing::kOutsideSession;
using kestrin::testing::save_screen;
using kestrin::testing::text;

class DesktopShell : public kestrin::testing::WebDriverSession {};

TEST_F(DesktopShell, MainWindowShowsTheInterfaceAndBridgesCallsAndEvents) {
  // The embedded interface itself, not a stand-in page: signed out, it
  // settles on its sign-in page (the canvas may show first, until the
  // interface has read the stored session).
  EXPECT_EQ(wait_for("return [document.title, !!document.getElementById('root')];", R"(["Login",true])"),
            R"(["Login",true])");
  EXPECT_EQ(text(script("return window.__KESTRIN_INTERNALS__.metadata.currentWindow.label;")), R"("main")");

  // A command answered through the shell's dispatcher, and a refusal.
  EXPECT_EQ(text(async_script(R"(
    window.__KESTRIN_INTERNALS__.invoke('plugin:deep-link|get_current', {})
      .then(v => done({resolved: v}), e => done({rejected: e}));)")),
            R"({"resolved":null})");
  EXPECT_EQ(text(async_script(R"(
    window.__KESTRIN_INTERNALS__.invoke('no_such_command', {x: 1})
      .then(v => done({resolved: v}), e => done({rejected: e}));)")),
            R"({"rejected":"Command no_such_command not found"})");

  // The window plugin acts on the real window.
  EXPECT_EQ(text(async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    Promise.all([k.invoke('plugin:window|is_maximized', {label: 'main'}),
                 k.invoke('plugin:window|start_dragging', {label: 'main'})])
      .then(v => done({resolved: v}), e => done({rejected: e}));)")),
            R"({"resolved":[false,null]})");

  // The page runs up to the window's top edge: no title bar lies between the
  // frame's corner and the page, and the window keeps its minimum size.
  const auto geometry = async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    Promise.all(['outer_position', 'inner_position', 'outer_size', 'inner_size', 'scale_factor']
                  .map(c => k.invoke('plugin:window|' + c, {label: 'main'})))
      .then(v => done(v), e => done({rejected: e}));)");
  ASSERT_TRUE(geometry && geometry->is_array()) << text(geometry);
  const auto& g = *geometry->if_array();
  ASSERT_EQ(g.size(), 5u) << text(geometry);
  const auto number = [](const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v != nullptr ? v->as_f64().value_or(-1) : -1;
  };
  EXPECT_EQ(text(g[4]), "1");
  EXPECT_GE(number(g[3], "width"), 1200);
  EXPECT_GE(number(g[3], "height"), 500);
  EXPECT_GE(number(g[1], "x"), number(g[0], "x"));
  EXPECT_GE(number(g[1], "y"), number(g[0], "y"));
  EXPECT_LT(number(g[1], "y") - number(g[0], "y"), 12) << text(geometry);
  EXPECT_GE(number(g[2], "width"), number(g[3], "width"));
  EXPECT_EQ(text(async_script(R"(
    window.__KESTRIN_INTERNALS__.invoke('plugin:window|set_position', {label: 'main', value: {type: 'Logical', x: 40, y: 30}})
      .then(v => done({resolved: v}), e => done({rejected: e}));)")),
            R"({"resolved":null})");
  // The window moves once the X server has answered the toolkit: as soon as
  // that on a quiet machine, later on a loaded one.
  EXPECT_EQ(wait_for_async(R"(
    window.__KESTRIN_INTERNALS__.invoke('plugin:window|outer_position', {label: 'main'})
      .then(v => done(v), e => done({rejected: e}));)",
                           R"({"x":40,"y":30})"),
            R"({"x":40,"y":30})");

  // An event the page emits comes back to the page's own subscription, with
  // the id the subscription answered.
  auto heard = async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    let eventId = null;
    const callback = k.transformCallback(m => done({message: m, eventId}));
    k.invoke('plugin:event|listen', {event: 'e2e-ping', target: {kind: 'Any'}, handler: callback})
      .then(id => { eventId = id; return k.invoke('plugin:event|emit', {event: 'e2e-ping', payload: {n: 1, s: "\u2028</script>"}}); })
      .catch(e => done({error: String(e)}));)");
  ASSERT_TRUE(heard.has_value());
  const json::Value* message = heard->find("message");
  ASSERT_NE(message, nullptr) << text(heard);
  EXPECT_EQ(text(*message->find("event")), R"("e2e-ping")");
  EXPECT_EQ(text(*message->find("payload")), "{\"n\":1,\"s\":\"\xE2\x80\xA8</script>\"}");
  EXPECT_EQ(text(*message->find("id")), text(*heard->find("eventId")));

  // Navigation away from the embedded assets and new windows are refused.
  EXPECT_EQ(text(script("return window.open('https://example.com/') === null;")), "true");
  script("location.href = 'https://example.com/'; return 0;");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(text(script("return location.href;")), R"("kestrin-app://localhost/index.html")");

  // The window as the user sees it.
  screenshot("desktop-main-window.png");

  // And the whole screen, with the window's frame and buttons.
  const std::string display = xvfb_->display();
  const auto screen = std::filesystem::path(KESTRIN_E2E_OUTPUT_DIR) / "desktop-screen.png";
  EXPECT_TRUE(save_screen(display, screen));
}

TEST_F(DesktopShell, SecondLaunchHandsItsLinksToTheRunningProgramAndEnds) {
  ASSERT_EQ(text(async_script(R"(
    const k = window.__KESTRIN_INTERNALS__;
    window.__e2eLinks = [];
    const callback = k.transformCallback(m => window.__e2eLinks.push(m.payload));
    k.invoke('plugin:event|listen', {event: 'deep-link://new-url', target: {kind: 'Any'}, handler: callback})
      .then(() => done('listening'), e => done(String(e)));)")),
            R"("listening")");

  platform::ChildOptions second;
  second.program = KESTRIN_EXECUTABLE;
  second.args = {"kestrin://first", "--other", "kestrin://second?x=1"};
  second.env = env();
  second.unset_env = kOutsideSession;
  auto run = platform::run_child(second, platform::RunOptions{.time_limit = 30s});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_FALSE(run->timed_out) << "the second launch did not end";
  EXPECT_EQ(run->status.code, 0) << run->status.describe() << "\n" << run->err;

  // The running program hands the links to the page in their order, and is
  // brought forward: the main window takes the focus (as soon as the X server
  // has given it, which a loaded machine may delay).
  EXPECT_EQ(wait_for("return window.__e2eLinks;", R"([["kestrin://first"],["kestrin://second?x=1"]])"),
            R"([["kestrin://first"],["kestrin://second?x=1"]])");
  EXPECT_EQ(wait_for("return document.hasFocus();", "true"), "true");
}

}  // namespace
