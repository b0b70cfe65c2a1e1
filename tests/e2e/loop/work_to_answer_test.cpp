// The whole loop in the real program: `kestrin`, built against the cloud
// stand-in on localhost:8080, runs on a virtual display inside a private
// session bus with the accessibility bus, with its real companions beside it
// (the retrieval service, the capture router and both readers). The user
// signs in through the sign-in page; what they work on elsewhere (a window's
// text read through accessibility, an office document held open by its
// program, a page sent by the browser extension) is captured, queued, indexed
// and found again; a prompt about it gets it proposed as context, the user
// approves it (one of the proposals removed, so calibration feedback goes to
// the retrieval service), the stream request carries it as external context,
// and the answer is shown and stored. Quitting stops the router in order
// and leaves no process or socket behind, and a restart shows the
// conversation and the memory again.
//
// The same loop runs on headless mutter as a GNOME desktop on Wayland, with
// gedit holding the document.
//
// With CI=true nothing here skips: a build or machine that cannot run the
// loop fails it.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "documents/zip_writer.hpp"
#include "kestrin/tessel_sidecar/client.hpp"
#include "program/test_window.hpp"
#include "shell/standin_webview.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"

// After the session's headers: it brings Xlib in.
#include "shell/program_processes.hpp"
#include "support/unix_address.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kestrin::testing;
namespace fs = std::filesystem;
namespace json = support::json;

// How long any one step of the loop may take before the test reports it
// instead of hanging: generous, for a loaded machine.
constexpr auto kHangGuard = 120s;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kHangGuard) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return condition();
}

std::string string_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    at = at->find(key);
    if (at == nullptr) return "";
  }
  return at->is_string() ? *at->if_string() : "";
}

// A stream of the stand-in that answers with one text.
json::Value answering(const std::string& text) {
  json::Array chunks;
  chunks.emplace_back(
      json::to_string(json::Value(json::Object{{"type", json::Value("content")}, {"text", json::Value(text)}})) + "\n");
  chunks.emplace_back(std::string(R"({"type":"complete","stats":{"totalSections":1,"totalComponents":1}})") + "\n");
  return json::Value(json::Object{{"chunks", json::Value(std::move(chunks))}});
}

// A word-processor document holding one paragraph.
void write_docx(const fs::path& path, const std::string& paragraph) {
  const std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
      "<w:p><w:r><w:t>" +
      paragraph + "</w:t></w:r></w:p></w:body></w:document>";
  std::ofstream(path, std::ios::binary) << pellix::testing::make_zip({{"word/document.xml", xml}});
}

class WorkBecomesContext : public StandinWebView {
 protected:
  void SetUp() override {
    StandinWebView::SetUp();
    if (IsSkipped() && in_ci()) FAIL() << "with CI=true the whole loop must run, not skip";
  }
  // A new user: the first-run walkthrough is gone through on the page.
  bool first_run_done() const override { return false; }

  // The session bus with the accessibility bus, started once the display
  // exists: the program, its router and the readers all see it, so `pellix`
  // reads the test windows through it.
  void prepare_home() override {
    auto env = home_->env();
    env.emplace_back("DISPLAY", xvfb_->display());
    auto bus = platform::testing::DbusSession::start(env);
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
    auto accessibility = bus_->accessibility_bus(env);
    ASSERT_TRUE(accessibility.has_value()) << accessibility.error();
    accessibility_address_ = *accessibility;
  }

  platform::testing::Env extra_env() const override {
    auto env = StandinWebView::extra_env();
    if (bus_) {
      env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address());
      env.emplace_back("AT_SPI_BUS_ADDRESS", accessibility_address_);
    }
    return env;
  }

  void TearDown() override {
    end_session();
    windows_.clear();
    bus_.reset();
    StandinWebView::TearDown();
  }

  fs::path data() const { return home_->data() / "com.kestrin.desktop"; }
  fs::path service_socket() const { return home_->root() / "tessel.sock"; }
  fs::path browser_socket() const { return home_->root() / "chrome.sock"; }

  pid_t program() const {
    for (const auto& [pid, exe] : children_of(driver_->pid()))
      if (exe == fs::canonical(KESTRIN_EXECUTABLE)) return pid;
    return 0;
  }

  // Goes through the first-run walkthrough the program shows over its pages
  // and signs in through the sign-in page (a first run that never finishes
  // keeps the capture router from starting).
  void sign_in_as_a_new_user() {
    // The walkthrough overlays every page, the sign-in page among them. It
    // comes once the page has asked the program whether the first run is
    // done: before that there is nothing to go through, and a click on the
    // sign-in page would land on the walkthrough coming up over it.
    ASSERT_EQ(wait_for("return document.querySelector('[data-testid=walkthrough]') ? 'shown' : 'not yet';",
                       js_text("shown"), kHangGuard),
              js_text("shown"))
        << "the walkthrough never came: " << visible_text();
    go_through_the_walkthrough();
    ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
    sign_in_with_email();
    ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
    go_through_the_walkthrough();
    // Its end marked the first run finished in the program.
    ASSERT_EQ(invoke("is_setup_completed"), R"({"resolved":true})");
  }

  // Presses the walkthrough's Continue / Get Started until it is gone.
  void go_through_the_walkthrough() {
    const std::string finished = wait_for(
        "if (!document.querySelector('[data-testid=walkthrough]')) return 'finished';"
        // The marked element is the layer behind the walkthrough; its steps
        // and buttons are in the dialog box beside it.
        "const d = document.querySelector('[role=dialog]');"
        "if (!d) return 'no dialog yet';"
        "const b = [...d.querySelectorAll('button')].find(b => !b.disabled &&"
        " /^(continue|get started)$/i.test(b.textContent.trim()));"
        "if (b) b.click();"
        "return d.textContent.trim().slice(0, 80);",
        js_text("finished"), kHangGuard);
    ASSERT_EQ(finished, js_text("finished")) << "the walkthrough did not come to its end: " << visible_text();
  }

  // The capture router, started by the program once the gates are passed.
  void router_started() {
    ASSERT_TRUE(eventually([&] { return invoke("get_router_status").find(R"("running":true)") != std::string::npos; }))
        << "the capture router never started\n"
        << all_lines();
  }

  // A window of another application on the same desktop, given the focus.
  void show_window(const conduro::testing::TestWindow::Options& options) {
    auto w = conduro::testing::TestWindow::open(env(), options);
    ASSERT_TRUE(w != nullptr);
    w->focus();
    windows_.push_back(std::move(w));
  }

  // The browser extension's companion sends a page through the router's socket.
  void send_browser_record(const json::Value& record) {
    ASSERT_TRUE(eventually([&] { return fs::exists(browser_socket()); }))
        << "the router's browser socket never appeared";
    support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(static_cast<bool>(fd));
    const auto address = support::unix_address(browser_socket().native());
    ASSERT_TRUE(address.has_value());
    ASSERT_EQ(::connect(fd.get(), support::as_sockaddr(*address), sizeof *address), 0);
    const std::string line = "CONTENT_PAYLOAD:" + json::to_string(record) + "\n";
    ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }

  // The capture reached the program's queue, under its title.
  void queued(const std::string& title) {
    ASSERT_TRUE(eventually([&] { return lines_holding("📥 QUEUED: " + title) > 0; }))
        << "no capture of " << title << " was queued\n"
        << all_lines();
  }

  // The user comes back to the program: its main window takes the focus.
  virtual void back_to_the_program() { ASSERT_TRUE(focus_window_of(xvfb_->display(), program())); }

  // The retrieval service answers a query with a passage holding `phrase`.
  bool retrievable(const std::string& query, const std::string& phrase) const {
    if (!fs::exists(service_socket())) return false;
    const kestrin::TesselSidecarClient service(service_socket().string());
    auto answer = service.query({query, 10});
    if (!answer) return false;
    return std::any_of(answer->results.begin(), answer->results.end(),
                       [&](const auto& hit) { return hit.text.find(phrase) != std::string::npos; });
  }
  void becomes_retrievable(const std::string& query, const std::string& phrase) {
    ASSERT_TRUE(eventually([&] { return retrievable(query, phrase); }))
        << "\"" << phrase << "\" never became retrievable\n"
        << all_lines();
  }

  static constexpr const char* kPrompt = "//textarea[@aria-label='Prompt']";
  static std::string card_holding(const std::string& phrase) {
    return "//section[@aria-label='Context review']//*[@data-testid='context-card'][contains(normalize-space(.), " +
           xpath_literal(phrase) + ")]";
  }
  static std::string answer_node(const std::string& holding) {
    return "//*[@data-testid='answer-node'][contains(normalize-space(.), " + xpath_literal(holding) + ")]";
  }

  // Asks about it; the review shows a proposal holding `phrase`. Proposals
  // holding any of `rejected` are removed before the approval.
  void ask_and_review(const std::string& prompt, const std::string& phrase) {
    type_into(kPrompt, prompt);
    click(button("Send"));
    ASSERT_FALSE(element(card_holding(phrase), kHangGuard).empty())
        << "no proposal holding \"" << phrase << "\": " << visible_text() << "\n"
        << all_lines();
  }
  std::size_t cards() {
    auto n = script("return document.querySelectorAll('[data-testid=context-card]').length;");
    return n && n->as_f64() ? static_cast<std::size_t>(*n->as_f64()) : 0;
  }
  // Removes every proposal but those holding `kept` (the buttons found
  // first, then pressed, so no card is pressed twice); how many went, once
  // the review shows only the kept ones.
  std::size_t remove_all_but(const std::string& kept) {
    const std::string pressed =
        text(script("const buttons = [...document.querySelectorAll('[data-testid=context-card]')]"
                    ".filter(c => !c.textContent.includes(" +
                    js_text(kept) +
                    "))"
                    ".map(c => c.querySelector('button[aria-label^=\"Remove \"]'));"
                    "buttons.forEach(b => b.click()); return buttons.length;"));
    const std::string left = wait_for(
        "return [...document.querySelectorAll('[data-testid=context-card]')]"
        ".every(c => c.textContent.includes(" +
            js_text(kept) + "));",
        "true");
    EXPECT_EQ(left, "true") << "removed proposals stayed in the review";
    return static_cast<std::size_t>(std::strtoul(pressed.c_str(), nullptr, 10));
  }

  // The stream requests the program sent, their bodies in order.
  std::vector<json::Value> stream_bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : standin_->requests())
      if (string_at(r, {"path"}) == "/v1/canvas/stream" && r.find("body") != nullptr) out.push_back(*r.find("body"));
    return out;
  }

  // The answers the program stored, with the prompts they answer.
  std::vector<std::pair<std::string, std::string>> stored_exchanges() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = support::sqlite::Database::open(data() / "conversations.db", support::sqlite::open_flags::read_only);
    if (!db) return out;
    auto turns = db->prepare("SELECT payload FROM conversation_turns ORDER BY created_at, rowid");
    if (!turns) return out;
    while (true) {
      auto row = turns->step();
      if (!row || !*row) break;
      auto payload = json::parse(turns->column_text(0).value_or(""));
      if (!payload) continue;
      out.emplace_back(string_at(*payload, {"data", "user", "text"}),
                       string_at(*payload, {"data", "assistant", "text"}));
    }
    return out;
  }

  // Asks about what was captured, approves the proposal holding `phrase`
  // (and removes the others), and checks that it travelled as the request's
  // external context and that the answer is shown and stored.
  void ask_approve_and_answer(const std::string& prompt, const std::string& phrase, const std::string& answer) {
    standin_->script(json::Value(json::Object{{"streamScenarios", json::Value(json::Array{answering(answer)})}}));
    const std::size_t streams_before = stream_bodies().size();
    ask_and_review(prompt, phrase);
    if (HasFatalFailure()) return;
    remove_all_but(phrase);
    ASSERT_GE(cards(), 1u);
    click(button("Send"));
    ASSERT_FALSE(element(answer_node(answer), kHangGuard).empty()) << visible_text() << "\n" << all_lines();
    const auto bodies = stream_bodies();
    ASSERT_EQ(bodies.size(), streams_before + 1);
    EXPECT_EQ(string_at(bodies.back(), {"prompt"}), prompt);
    EXPECT_NE(string_at(bodies.back(), {"context", "external"}).find(phrase), std::string::npos)
        << json::to_string(bodies.back());
    EXPECT_TRUE(eventually([&] {
      const auto stored = stored_exchanges();
      return std::find(stored.begin(), stored.end(), std::pair{prompt, answer}) != stored.end();
    })) << "the answer was not stored";
  }

  std::string all_lines() const {
    std::string out;
    for (const auto& l : output()) out += l + "\n";
    return out;
  }

  std::unique_ptr<platform::testing::DbusSession> bus_;
  std::string accessibility_address_;
  std::vector<std::unique_ptr<conduro::testing::TestWindow>> windows_;
};

constexpr const char* kSentence =
    "The quokka archivist catalogued seventeen zeppelin blueprints beside the marmalade observatory.";
constexpr const char* kErrands =
    "Errands for Saturday: buy marmalade for the observatory picnic and return the library books.";

// The same loop on a GNOME desktop on Wayland: headless mutter, the program
// and its companions as its native clients (no DISPLAY), and gedit holding
// the document the question is about.
class WorkBecomesContextOnWayland : public WorkBecomesContext {
 protected:
  void start_display() override {
    auto desktop = platform::testing::WaylandDesktop::start(platform::testing::Compositor::mutter, "1600x1000");
    if (!desktop) GTEST_SKIP() << "no headless compositor here: " << desktop.error();
    desktop_ = std::move(*desktop);
    home_ = std::make_unique<platform::testing::TestHome>();
  }
  // The desktop's own session bus and accessibility bus serve the program.
  void prepare_home() override {}
  platform::testing::Env display_env() const override {
    platform::testing::Env out;
    for (const auto& [name, value] : desktop_->env())
      if (name == "WAYLAND_DISPLAY" || name == "XDG_SESSION_TYPE" || name == "DBUS_SESSION_BUS_ADDRESS" ||
          name == "AT_SPI_BUS_ADDRESS")
        out.emplace_back(name, value);
    out.emplace_back("GDK_BACKEND", "wayland");
    out.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
    return out;
  }
  std::vector<std::string> display_unset_env() const override { return platform::testing::WaylandDesktop::unset_env(); }
  void TearDown() override {
    WorkBecomesContext::TearDown();
    editors_.clear();
    desktop_.reset();
  }

  // Focuses the window of this title, once it is shown.
  void focus(const std::string& title) {
    std::expected<void, std::string> focused = std::unexpected(std::string("not tried"));
    EXPECT_TRUE(eventually([&] { return (focused = desktop_->focus(title)).has_value(); }))
        << title << ": " << focused.error();
  }
  void back_to_the_program() override { focus("Kestrin"); }

  // gedit with a document of the desktop user's own, given the focus.
  void open_in_gedit(const std::string& name, const std::string& text) {
    const fs::path folder = desktop_->home().home() / "docs";
    fs::create_directories(folder);
    std::ofstream(folder / name) << text << "\n";
    auto editor = desktop_->launch("/usr/bin/gedit", {(folder / name).string()});
    ASSERT_TRUE(editor.has_value()) << editor.error();
    editors_.push_back(std::move(*editor));
    focus(name + " (~/docs) - gedit");
  }

  std::unique_ptr<platform::testing::WaylandDesktop> desktop_;
  std::vector<std::unique_ptr<platform::Child>> editors_;
};

TEST_F(WorkBecomesContextOnWayland, AGeditDocumentBecomesTheContextOfAnAnswer) {
  sign_in_as_a_new_user();
  ASSERT_FALSE(HasFatalFailure());
  router_started();
  ASSERT_FALSE(HasFatalFailure());

  open_in_gedit("field-notes.txt", kSentence);
  ASSERT_FALSE(HasFatalFailure());
  queued("field-notes.txt");
  ASSERT_FALSE(HasFatalFailure());
  back_to_the_program();
  ASSERT_FALSE(HasFatalFailure());
  becomes_retrievable("quokka archivist zeppelin blueprints", "quokka archivist");
  ASSERT_FALSE(HasFatalFailure());
  ask_approve_and_answer("What did the quokka archivist catalogue beside the marmalade observatory?",
                         "quokka archivist", "Seventeen zeppelin blueprints, from your gedit notes.");
  ASSERT_FALSE(HasFatalFailure());
  // The document is among the memories, under its name.
  EXPECT_TRUE(eventually([&] { return invoke("list_memories").find("field-notes.txt") != std::string::npos; }))
      << invoke("list_memories");
}

TEST_F(WorkBecomesContext, AWindowsTextBecomesTheContextOfAnAnswerAndOutlivesARestart) {
  sign_in_as_a_new_user();
  ASSERT_FALSE(HasFatalFailure());
  router_started();
  ASSERT_FALSE(HasFatalFailure());

  // Two windows of a text editor, read through the accessibility bus: the
  // one the question is about, and another that shares some of its words.
  show_window({.title = "Errands", .text = kErrands, .app_id = "org.gnome.TextEditor"});
  ASSERT_FALSE(HasFatalFailure());
  queued("Errands");
  ASSERT_FALSE(HasFatalFailure());
  show_window({.title = "Field notes", .text = kSentence, .app_id = "org.gnome.TextEditor"});
  ASSERT_FALSE(HasFatalFailure());
  queued("Field notes");
  ASSERT_FALSE(HasFatalFailure());
  // The captured text is kept only encrypted in the program's queue and
  // never reaches a log.
  EXPECT_EQ(all_lines().find("quokka"), std::string::npos);

  // Back in the program, both become retrievable from the retrieval service.
  back_to_the_program();
  ASSERT_FALSE(HasFatalFailure());
  becomes_retrievable("quokka archivist zeppelin blueprints", "quokka archivist");
  ASSERT_FALSE(HasFatalFailure());
  becomes_retrievable("errands library books", "library books");
  ASSERT_FALSE(HasFatalFailure());

  // The question: both are proposed; the errands are removed and the notes
  // approved, which sends calibration feedback to the retrieval service.
  const std::string prompt = "What did the quokka archivist catalogue beside the marmalade observatory?";
  standin_->script(json::Value(json::Object{
      {"streamScenarios", json::Value(json::Array{answering("Seventeen zeppelin blueprints, by your notes.")})}}));
  ask_and_review(prompt, "quokka archivist");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(element(card_holding("library books")).empty()) << visible_text();
  EXPECT_EQ(remove_all_but("quokka archivist"), 1u);
  click(button("Send"));
  ASSERT_FALSE(element(answer_node("Seventeen zeppelin blueprints"), kHangGuard).empty()) << visible_text();
  EXPECT_TRUE(eventually([&] { return lines_holding("POST /calibrate - ") > 0; }))
      << "no calibration feedback reached the retrieval service\n"
      << all_lines();

  // The stand-in saw the notes inside the stream request's external context,
  // and not the removed errands.
  const auto bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(string_at(bodies[0], {"prompt"}), prompt);
  const std::string external = string_at(bodies[0], {"context", "external"});
  EXPECT_NE(external.find(kSentence), std::string::npos) << json::to_string(bodies[0]);
  EXPECT_EQ(external.find("library books"), std::string::npos) << external;
  ASSERT_TRUE(eventually([&] {
    const auto stored = stored_exchanges();
    return stored.size() == 1 &&
           stored[0] == std::pair<std::string, std::string>{prompt, "Seventeen zeppelin blueprints, by your notes."};
  })) << "the answer was not stored";

  // Quit: the program, its companions and its web processes all end.
  const pid_t kestrin = program();
  ASSERT_GT(kestrin, 0);
  const auto family = descendants_of(kestrin);
  const auto has = [&](const char* name) {
    return std::any_of(family.begin(), family.end(), [&](const auto& p) { return p.second.filename() == name; });
  };
  EXPECT_TRUE(has("tessel_sidecar") || has("tessel-sidecar")) << "the retrieval service is not the program's";
  EXPECT_TRUE(has("conduro")) << "the capture router is not the program's";
  (void)run_script(port_, session_, "async", invoke_source("quit_application"));
  EXPECT_TRUE(eventually([&] { return !alive(kestrin); })) << all_lines();
  for (const auto& [pid, exe] : family)
    EXPECT_TRUE(eventually([&, pid = pid] { return !alive(pid); })) << exe << " outlived the program";
  EXPECT_FALSE(fs::exists(service_socket()));
  // The router was stopped in order: it ended by itself and took its
  // browser socket with it.
  EXPECT_FALSE(fs::exists(browser_socket()));
  EXPECT_GE(lines_holding("[conduro] Process terminated: code=0, signal=none"), 1u) << all_lines();
  EXPECT_EQ(lines_holding("of SIGTERM, killing it"), 0u) << all_lines();
  end_session();

  // A restart shows the conversation, and the memory is still there.
  start_session();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  click(button("Toggle chat history"));
  const std::string entry = element(
      "(//*[@role='dialog' and @aria-label='Chat history' and not(@aria-hidden='true')]//*[@data-row-open])[1]");
  ASSERT_FALSE(entry.empty()) << visible_text();
  bool clicked = false;
  for (auto waited = 0ms; !clicked && waited < 30s; waited += 200ms) {
    auto r = request(port_, boost::beast::http::verb::post, session_ + "/element/" + entry + "/click", "{}");
    clicked = r && r->status == 200;
    if (!clicked) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(clicked) << "the conversation in the drawer took no click";
  EXPECT_FALSE(element(answer_node("Seventeen zeppelin blueprints")).empty()) << visible_text();
  const std::string memories = invoke("list_memories");
  EXPECT_NE(memories.find("Field notes"), std::string::npos) << memories;
  EXPECT_EQ(invoke("start_tessel_sidecar"), R"({"resolved":null})");
  EXPECT_TRUE(retrievable("quokka archivist zeppelin blueprints", "quokka archivist"));
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

TEST_F(WorkBecomesContext, AnOfficeDocumentAndABrowserPageBecomeTheContextOfAnswers) {
  sign_in_as_a_new_user();
  ASSERT_FALSE(HasFatalFailure());
  router_started();
  ASSERT_FALSE(HasFatalFailure());

  // Each source of the user's work, through the same loop.
  struct Source {
    std::string name;
    std::function<void()> shows;
    std::string title;  // under which the capture is queued
    std::string query, phrase, prompt, answer;
  };
  const fs::path minutes = home_->home() / "heron-minutes.docx";
  fs::create_directories(minutes.parent_path());
  write_docx(minutes, "Minutes of the heron committee: the vermilion gazebo will host the walrus recital.");
  const std::vector<Source> sources{
      {"an office document its program holds open",
       [&] {
         show_window({.title = "heron-minutes.docx - Writer",
                      .text = "the window's own text is not read",
                      .wm_class = "libreoffice-writer",
                      .hold = minutes.string()});
       },
       "heron-minutes", "heron committee vermilion gazebo", "vermilion gazebo",
       "Where will the heron committee hold the walrus recital?", "At the vermilion gazebo."},
      {"a page from the browser extension",
       [&] {
         send_browser_record(json::Value(json::Object{
             {"source", json::Value("Chromium")},
             {"url", json::Value("https://wiki.example/ptarmigan")},
             {"title", json::Value("Ptarmigan migration")},
             {"content", json::Value("Ptarmigan flocks cross the Cairngorm plateau each November toward the fjords.")},
             {"app_name", json::Value("Chromium")},
             {"bundle_id", json::Value("chromium")}}));
       },
       "Ptarmigan migration", "ptarmigan flocks cairngorm plateau", "Cairngorm plateau",
       "When do the ptarmigan flocks cross the Cairngorm plateau?", "Each November, toward the fjords."},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    source.shows();
    if (HasFatalFailure()) return;
    queued(source.title);
    if (HasFatalFailure()) return;
    back_to_the_program();
    becomes_retrievable(source.query, source.phrase);
    if (HasFatalFailure()) return;
    ask_approve_and_answer(source.prompt, source.phrase, source.answer);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// Two unrelated documents written in real editors (mousepad and gedit, read
// through the accessibility bus): a question about one proposes that one,
// and the other, which shares no word of the question but the commonest, is
// not offered at all.
TEST_F(WorkBecomesContext, AQuestionAboutOneOfTwoDocumentsProposesThatOneOnly) {
  sign_in_as_a_new_user();
  ASSERT_FALSE(HasFatalFailure());
  router_started();
  ASSERT_FALSE(HasFatalFailure());

  struct Editor {
    std::string program;
    std::string file;
    std::string text;
    std::string query;   // what finds it in the retrieval service once indexed
    std::string phrase;  // a phrase only it holds
  };
  const std::vector<Editor> editors{
      {"/usr/bin/mousepad", "sourdough.txt",
       "Sourdough starter: feed the starter with rye flour and warm water every morning, keep the jar on the shelf "
       "above the oven, and bake the loaf once the starter has doubled.\n",
       "sourdough starter rye flour", "rye flour"},
      {"/usr/bin/gedit", "commute.txt",
       "Cycling commute: take the canal towpath to the office, lock the bicycle at the station rack, and pack a "
       "waterproof jacket on rainy days.\n",
       "cycling commute canal towpath", "canal towpath"},
  };
  const fs::path documents = home_->home() / "documents";
  fs::create_directories(documents);
  std::vector<std::unique_ptr<platform::Child>> programs;
  for (const auto& editor : editors) {
    SCOPED_TRACE(editor.program);
    const fs::path file = documents / editor.file;
    std::ofstream(file) << editor.text;
    platform::ChildOptions options;
    options.program = editor.program;
    options.args = {file.string()};
    options.env = env();
    options.env.emplace_back("GDK_BACKEND", "x11");
    options.unset_env = {"NO_AT_BRIDGE", "GTK_MODULES", "PYTHONPATH", "PYTHONHOME"};
    options.stdout_mode = platform::StreamMode::null;
    options.stderr_mode = platform::StreamMode::null;
    options.die_with_parent = true;
    auto child = platform::Child::start(options);
    ASSERT_TRUE(child) << child.error().message();
    const pid_t pid = (*child)->pid();
    programs.push_back(std::move(*child));
    // The user works in the editor: its window has the focus until what it
    // shows is captured and indexed.
    ASSERT_TRUE(eventually([&] { return focus_window_of(xvfb_->display(), pid); }))
        << editor.program << " showed no window";
    becomes_retrievable(editor.query, editor.phrase);
    ASSERT_FALSE(HasFatalFailure());
  }

  back_to_the_program();
  ASSERT_FALSE(HasFatalFailure());
  ask_and_review("How often should I feed the sourdough starter with rye flour?", "rye flour");
  ASSERT_FALSE(HasFatalFailure());
  // The review came whole: every card it shows is the sourdough notes, and
  // none is the commute.
  EXPECT_EQ(wait_for("return [...document.querySelectorAll('[data-testid=context-card]')]"
                     ".every(c => c.textContent.includes('rye flour'));",
                     "true"),
            "true")
      << visible_text();
  EXPECT_EQ(wait_for("return [...document.querySelectorAll('[data-testid=context-card]')]"
                     ".some(c => c.textContent.includes('canal towpath'));",
                     "false"),
            "false")
      << "the unrelated document was proposed: " << visible_text();
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

// A rule library made on its page, as a new user would: a prompt that
// matches it gets it proposed under the library's own id, and approving it
// keeps it in the conversation without an error.
TEST_F(WorkBecomesContext, ARuleLibraryMadeOnItsPageIsProposedAndApproved) {
  sign_in_as_a_new_user();
  ASSERT_FALSE(HasFatalFailure());
  const std::string rules =
      "Harbour pilot rules: every tugboat manifest lists the ballast tonnage, the pilot's licence number and the "
      "tide window before the vessel leaves the inner harbour.";
  click("//a[@href='/rulesets']");
  ASSERT_EQ(heading_becomes("Rulesets"), js_text("Rulesets"));
  click(button("New"));
  type_into("//form//input[@placeholder='e.g., Code Style Guidelines']", "Harbour pilot rules");
  type_into("//form//textarea[@placeholder='Enter instructions...']", rules);
  click("//form//button[@type='submit' and normalize-space()='Create']");
  // Created active, it goes to the retrieval service as a directive.
  std::string library;
  ASSERT_TRUE(eventually([&] {
    const auto listed = json::parse(invoke("list_ingested_directives"));
    const json::Value* items =
        listed && listed->find("resolved") ? listed->find("resolved")->find("directives") : nullptr;
    if (items == nullptr || !items->is_array() || items->if_array()->empty()) return false;
    library = string_at(items->if_array()->front(), {"id"});
    return !library.empty();
  })) << visible_text()
      << "\n"
      << all_lines();

  click(button("Go back"));
  ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  standin_->script(
      json::Value(json::Object{{"streamScenarios", json::Value(json::Array{answering("Noted the tide window")})}}));
  const std::string prompt = "What must a tugboat manifest list before leaving the inner harbour?";
  // The review shows the library among its rule libraries.
  type_into(kPrompt, prompt);
  click(button("Send"));
  ASSERT_FALSE(element("//section[@aria-label='Context review']//*[@data-testid='ruleset-chip']"
                       "[contains(normalize-space(.), 'Harbour pilot rules')]",
                       kHangGuard)
                   .empty())
      << visible_text() << "\n"
      << all_lines();
  click(button("Send"));
  ASSERT_FALSE(element(answer_node("Noted the tide window"), kHangGuard).empty()) << visible_text() << "\n"
                                                                                  << all_lines();
  EXPECT_TRUE(logged("[DCM] approve_context_chunks: conversation=")) << all_lines();
  {
    const auto bodies = stream_bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_NE(string_at(bodies.back(), {"context", "external"}).find("ballast tonnage"), std::string::npos)
        << json::to_string(bodies.back());
    // The request names the library by its own id, never the nil one.
    EXPECT_EQ(json::to_string(bodies.back()).find("00000000-0000-0000-0000-000000000000"), std::string::npos)
        << json::to_string(bodies.back());
  }
  EXPECT_EQ(lines_holding("failed to approve chunk"), 0u) << all_lines();
  // The conversation is stored only with its first answer: the approval is
  // kept until it is, not refused.
  EXPECT_TRUE(logged(library + ":0 stays approved until it is")) << all_lines();
}

}  // namespace
