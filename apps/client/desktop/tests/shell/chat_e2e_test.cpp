// Chatting inside the real program: `kestrin` built against the cloud
// stand-in on localhost:8080, on a virtual display, driven through
// WebKitWebDriver, signed in by e-mail. The canvas page sends prompts, stops
// and starts chats; the answers stream through the program's own request to
// the stand-in, and what the program stored is read back from its database
// file: conversations, turns in order, and each turn's payload with the
// answer document. Files dropped on the window from the desktop, uploaded
// or sent inline as attachments, a token refreshed
// before the stream, the import of cloud conversations, and the retrieval
// service started by typing.

#include <optional>

#include "standin_webview.hpp"
#include "support/sqlite.hpp"
#include "xdnd_source.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = support::json;
using kestrin::testing::js_text;
using kestrin::testing::text;
using kestrin::testing::XdndSource;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 30s) {
  for (auto waited = 0ms; waited < limit; waited += 100ms) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// A string member of an object (or "" when absent or not a string).
std::string string_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    at = at->find(key);
    if (at == nullptr) return "";
  }
  return at->is_string() ? *at->if_string() : "";
}

// A member of an object as JSON text, or "<absent>".
std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? json::to_string(*m) : "<absent>";
}

// One answer-stream scenario of the stand-in: the events as lines, written
// `delay_ms` apart.
json::Value scenario(std::initializer_list<std::string_view> events, int delay_ms = 0) {
  json::Array chunks;
  for (auto event : events) chunks.emplace_back(std::string(event) + "\n");
  json::Object s{{"chunks", json::Value(std::move(chunks))}};
  if (delay_ms > 0) s.emplace("delayMs", json::Value(static_cast<double>(delay_ms)));
  return json::Value(std::move(s));
}

struct StoredTurn {
  std::int64_t depth = 0;
  std::string user;
  std::optional<std::string> answer;
  json::Value payload;
};
struct StoredChat {
  std::string id;
  std::string title;
  std::vector<StoredTurn> turns;
};

class ChatInTheRealProgram : public kestrin::testing::StandinWebView {
 protected:
  std::filesystem::path data() const { return home_->data() / "com.kestrin.desktop"; }

  // The conversations the program stored, oldest first, each with its
  // turns by depth, read from its database file.
  std::vector<StoredChat> stored_chats() const {
    std::vector<StoredChat> chats;
    auto db = support::sqlite::Database::open(data() / "conversations.db", support::sqlite::open_flags::read_only);
    if (!db) return chats;
    auto list = db->prepare("SELECT id, title FROM conversations ORDER BY created_at, rowid");
    if (!list) return chats;
    while (true) {
      auto row = list->step();
      if (!row || !*row) break;
      chats.push_back({list->column_text(0).value_or(""), list->column_text(1).value_or(""), {}});
    }
    for (auto& chat : chats) {
      auto turns = db->prepare(
          "SELECT t.depth, t.payload FROM conversation_turn_links l JOIN conversation_turns t ON t.id = l.turn_id "
          "WHERE l.conversation_id = ?1 ORDER BY t.depth");
      if (!turns || !turns->bind_text(1, chat.id)) continue;
      while (true) {
        auto row = turns->step();
        if (!row || !*row) break;
        StoredTurn turn;
        turn.depth = turns->column_int64(0).value_or(-1);
        turn.payload = parsed(turns->column_text(1).value_or(""));
        turn.user = string_at(turn.payload, {"data", "user", "text"});
        if (const json::Value* answer =
                turn.payload.find("data") ? turn.payload.find("data")->find("assistant") : nullptr)
          turn.answer = string_at(*answer, {"text"});
        chat.turns.push_back(std::move(turn));
      }
    }
    return chats;
  }

  // Each conversation's turns as (prompt, answer or "-").
  std::vector<std::vector<std::pair<std::string, std::string>>> exchanges() const {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& chat : stored_chats()) {
      auto& turns = out.emplace_back();
      for (const auto& t : chat.turns) turns.emplace_back(t.user, t.answer.value_or("-"));
    }
    return out;
  }

  // The JSON bodies of the answer streams the program requested, in order.
  std::vector<json::Value> stream_bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : standin_->requests())
      if (string_at(r, {"path"}) == "/v1/canvas/stream" && r.find("body") != nullptr) out.push_back(*r.find("body"));
    return out;
  }

  void signed_in() {
    ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
    sign_in_with_email();
    ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  }

  static constexpr const char* kPrompt = "//textarea[@aria-label='Prompt']";
  void send(const std::string& prompt) {
    type_into(kPrompt, prompt);
    click(button("Send"));
  }
  static std::string answer_node(const std::string& holding) {
    return "//*[@data-testid='answer-node'][contains(normalize-space(.), " + xpath_literal(holding) + ")]";
  }
  std::size_t count(const std::string& selector) {
    auto n = script("return document.querySelectorAll(" + js_text(selector) + ").length;");
    return n && n->as_f64() ? static_cast<std::size_t>(*n->as_f64()) : 0;
  }
  // Drags files onto the middle of the main window from a source of our own
  // on the display, as a file manager does, and drops them.
  void drop_files(std::initializer_list<std::filesystem::path> files) {
    auto r = kestrin::testing::request(port_, boost::beast::http::verb::get, session_ + "/window/rect");
    ASSERT_TRUE(r && r->status == 200 && kestrin::testing::value_of(*r) != nullptr) << "no window rect";
    const json::Value& rect = *kestrin::testing::value_of(*r);
    auto number = [&](std::string_view key) {
      const json::Value* v = rect.find(key);
      return v != nullptr && v->as_f64() ? static_cast<int>(*v->as_f64()) : 0;
    };
    std::string list;
    for (const auto& file : files) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      ASSERT_NE(uri, nullptr) << file;
      list += std::string(uri) + "\r\n";
      g_free(uri);
    }
    XdndSource source(xvfb_->display());
    ASSERT_TRUE(source.ready());
    const auto outcome = source.drop(number("x") + number("width") / 2, number("y") + number("height") / 2, list);
    EXPECT_TRUE(outcome.accepted && outcome.finished && outcome.succeeded) << outcome.error;
  }
  void stream(std::initializer_list<json::Value> scenarios) {
    standin_->script(json::Value(json::Object{{"streamScenarios", json::Value(json::Array(scenarios))}}));
  }
};

TEST_F(ChatInTheRealProgram, PromptsStopAndNewChatAreStoredByTheProgram) {
  signed_in();
  ASSERT_FALSE(HasFatalFailure());

  // The first prompt creates the conversation; the answer is stored on its
  // turn with the answer document, and the title the service made is kept.
  stream({scenario(
      {R"({"type":"thought","text":"Reading"})",
       R"({"type":"content","text":"We launch on the 3rd.===Details follow"})",
       R"({"type":"section_complete","index":0,"components":[{"componentType":"smart_text","props":{},"content":"We launch on the 3rd."}]})",
       R"({"type":"section_complete","index":1,"components":[{"componentType":"step_list","props":{},"content":"1. Pack\n2. Go"}]})",
       R"({"type":"title_generated","title":"Launch date"})"})});
  send("When do we launch?");
  element(answer_node("We launch on the 3rd."));
  ASSERT_TRUE(eventually([&] {
    const auto chats = stored_chats();
    return chats.size() == 1 && chats[0].title == "Launch date" && chats[0].turns.size() == 1 &&
           chats[0].turns[0].answer.has_value();
  })) << exchanges().size();
  auto chats = stored_chats();
  EXPECT_EQ(json::to_string(chats[0].turns[0].payload), json::to_string(parsed(R"({"type":"turn","data":{
              "user":{"text":"When do we launch?"},
              "assistant":{"text":"We launch on the 3rd.===Details follow",
                           "l3_content":{"version":1,"nodes":[
                             {"id":"node-0","type":"smart_text","props":{},"content":"We launch on the 3rd."},
                             {"id":"node-1","type":"step_list","props":{},"content":"1. Pack\n2. Go"}]}}}})")));
  auto bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(string_at(bodies[0], {"prompt"}), "When do we launch?");
  EXPECT_EQ(string_at(bodies[0], {"chatId"}), chats[0].id);
  EXPECT_EQ(member_text(bodies[0], "isNewChat"), "true");

  // Stop keeps what arrived and stores no answer; a prompt sent at once
  // keeps streaming past the stopped run's end and is stored.
  stream({scenario({R"({"type":"content","text":"first "})", R"({"type":"content","text":"part "})",
                    R"({"type":"content","text":"never"})"},
                   1500),
          scenario({R"({"type":"content","text":"second "})", R"({"type":"content","text":"answer "})",
                    R"({"type":"content","text":"done"})"},
                   700)});
  send("one");
  element(answer_node("first"));
  click(button("Stop generating"));
  send("two");
  element(button("Stop generating"));
  element(answer_node("second answer done"));
  element(button("Send"));
  // The stopped answer keeps what came before the stop, and nothing after.
  const std::string shown =
      text(script("return [...document.querySelectorAll('[data-testid=answer-node]')].map(n => n.textContent);"));
  EXPECT_NE(shown.find(R"("first)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("never"), std::string::npos) << shown;
  ASSERT_TRUE(eventually([&] {
    const auto now = stored_chats();
    return now.size() == 1 && now[0].turns.size() == 3 && now[0].turns[2].answer.has_value();
  }));
  using Exchanges = std::vector<std::vector<std::pair<std::string, std::string>>>;
  EXPECT_EQ(exchanges(), (Exchanges{{{"When do we launch?", "We launch on the 3rd.===Details follow"},
                                     {"one", "-"},
                                     {"two", "second answer done"}}}));
  bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(string_at(bodies[i], {"chatId"}), chats[0].id);
    EXPECT_EQ(member_text(bodies[i], "isNewChat"), "false");
  }

  // A new chat during a stream: the answer still lands in the old
  // conversation, and the next prompt starts a new one.
  stream({scenario({R"({"type":"content","text":"old "})", R"({"type":"content","text":"answer "})",
                    R"({"type":"content","text":"in "})", R"({"type":"content","text":"full"})"},
                   1000),
          scenario({R"({"type":"content","text":"fresh"})"})});
  send("old prompt");
  element(answer_node("old"));
  click(button("New Chat"));
  EXPECT_TRUE(eventually([&] { return count("[data-testid=answer-node]") == 0; }));
  EXPECT_TRUE(eventually([&] {
    const auto now = stored_chats();
    return now.size() == 1 && now[0].turns.size() == 4 && now[0].turns[3].answer == "old answer in full";
  }));
  EXPECT_EQ(count("[data-testid=prompt-node]"), 0u);
  send("new prompt");
  element(answer_node("fresh"));
  ASSERT_TRUE(eventually([&] {
    const auto now = stored_chats();
    return now.size() == 2 && now[1].turns.size() == 1 && now[1].turns[0].answer.has_value();
  }));
  EXPECT_EQ(exchanges(), (Exchanges{{{"When do we launch?", "We launch on the 3rd.===Details follow"},
                                     {"one", "-"},
                                     {"two", "second answer done"},
                                     {"old prompt", "old answer in full"}},
                                    {{"new prompt", "fresh"}}}));
  bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(string_at(bodies[4], {"chatId"}), stored_chats()[1].id);
  EXPECT_EQ(member_text(bodies[4], "isNewChat"), "true");

  // The first conversation opens again from the store: its prompts, and the
  // answers with the component the stored document holds.
  script("window.dispatchEvent(new CustomEvent('canvas:load-session', {detail: {sessionId: " +
         js_text(stored_chats()[0].id) + "}})); return 0;");
  EXPECT_TRUE(eventually([&] { return count("[data-testid=prompt-node]") == 4; }));
  EXPECT_EQ(text(script("return [...document.querySelectorAll('[data-testid=answer-node]')].map(n => n.dataset.type + "
                        "':' + n.textContent);")),
            R"(["smart_text:We launch on the 3rd.","step_list:PackGo","smart_text:second answer done",)"
            R"("smart_text:old answer in full"])");
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

TEST_F(ChatInTheRealProgram, AttachmentsAreUploadedOrSentInlineByWhatTheProviderTakes) {
  signed_in();
  ASSERT_FALSE(HasFatalFailure());
  const auto notes = home_->home() / "notes.md";
  const auto plan = home_->home() / "plan.docx";
  std::filesystem::create_directories(home_->home());
  std::ofstream(notes) << "# Notes";
  std::ofstream(plan) << "PK-not-really-a-document";
  // Both files are dragged in from the desktop and dropped on the window; the
  // drop comes twice, as a toolkit can deliver it: each file is added once.
  // The page takes the paths and stays where it is.
  const auto page_before = script("return location.href;");
  drop_files({notes, plan});
  drop_files({plan, notes});
  element("//ul[@aria-label='Draft attachments']/li[@title='notes.md']//*[@data-size][normalize-space()='7 B']");
  element("//ul[@aria-label='Draft attachments']/li[@title='plan.docx']//*[@data-size][normalize-space()='24 B']");
  EXPECT_EQ(count("ul[aria-label='Draft attachments'] li"), 2u);
  EXPECT_EQ(text(script("return location.href;")), text(page_before));
  screenshot("dropped-files.png");
  stream({scenario({R"({"type":"content","text":"read them"})"})});
  send("summarise");
  element(answer_node("read them"));

  // The Markdown file went to the service's upload once; the Word file
  // travels inside the request.
  std::vector<json::Value> uploads;
  for (const auto& r : standin_->requests())
    if (string_at(r, {"path"}) == "/v1/canvas/upload") uploads.push_back(r);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(string_at(uploads[0], {"upload", "filename"}), "notes.md");
  EXPECT_EQ(string_at(uploads[0], {"upload", "type"}), "text/markdown");
  EXPECT_EQ(string_at(uploads[0], {"upload", "content"}), "# Notes");
  EXPECT_EQ(string_at(uploads[0], {"upload", "provider"}), "gemini");
  const auto bodies = stream_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json::Value* sent = bodies[0].find("attachments");
  ASSERT_TRUE(sent != nullptr && sent->is_array() && sent->if_array()->size() == 2) << json::to_string(bodies[0]);
  const auto& first = sent->if_array()->at(0);
  const auto& second = sent->if_array()->at(1);
  EXPECT_EQ(string_at(first, {"filename"}), "notes.md");
  EXPECT_EQ(string_at(first, {"providerRef"}), "files/notes.md");
  EXPECT_EQ(string_at(first, {"data"}), "");
  EXPECT_EQ(string_at(second, {"filename"}), "plan.docx");
  EXPECT_EQ(string_at(second, {"providerRef"}), "");
  const auto inline_data = support::base64_decode(string_at(second, {"data"})).value_or(support::ByteBuffer{});
  EXPECT_EQ(std::string(inline_data.begin(), inline_data.end()), "PK-not-really-a-document");

  // Both files are the prompt's turn's, and the drafts are gone.
  ASSERT_TRUE(eventually([&] {
    const auto now = stored_chats();
    return now.size() == 1 && now[0].turns.size() == 1 && now[0].turns[0].answer == "read them";
  }));
  {
    auto db = support::sqlite::Database::open(data() / "conversations.db", support::sqlite::open_flags::read_only);
    ASSERT_TRUE(db.has_value());
    auto owners = db->prepare(
        "SELECT count(*) FROM file_attachments a JOIN conversation_turn_links l ON l.turn_id = a.owner_id "
        "WHERE a.owner_type = 'turn' AND l.conversation_id = ?1");
    ASSERT_TRUE(owners.has_value());
    ASSERT_TRUE(owners->bind_text(1, stored_chats()[0].id).has_value());
    auto row = owners->step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(owners->column_int64(0).value_or(-1), 2);
  }
  EXPECT_EQ(count("ul[aria-label='Draft attachments'] li"), 0u);
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

TEST_F(ChatInTheRealProgram, AnExpiredTokenIsRefreshedBeforeTheStream) {
  // Tokens of this sign-in live eight seconds; the stand-in refuses them after.
  standin_->script(parsed(R"({"tokenLifetimeSeconds": 8, "expiresIn": 8})"));
  signed_in();
  ASSERT_FALSE(HasFatalFailure());
  standin_->script(parsed(R"({"tokenLifetimeSeconds": 3600, "expiresIn": 3600})"));
  const std::string expiry = stored("kestrin-auth-expiry");
  ASSERT_FALSE(expiry.empty());
  EXPECT_EQ(wait_for("return Date.now() > Number(localStorage.getItem('kestrin-auth-expiry')) + 1000;", "true", 30s),
            "true");

  stream({scenario({R"({"type":"content","text":"fresh token"})"})});
  send("hi");
  element(answer_node("fresh token"));
  std::vector<std::string> seen;
  for (const auto& line : answered("/v1/"))
    if (line.find("refresh") != std::string::npos || line.find("stream") != std::string::npos) seen.push_back(line);
  // Answered once, with the refreshed token, after the refresh.
  const auto refresh = std::find(seen.begin(), seen.end(), "POST /v1/auth/refresh 200");
  const auto stream_ok = std::find(seen.begin(), seen.end(), "POST /v1/canvas/stream 200");
  ASSERT_NE(refresh, seen.end()) << ::testing::PrintToString(seen);
  ASSERT_NE(stream_ok, seen.end()) << ::testing::PrintToString(seen);
  EXPECT_LT(refresh - seen.begin(), stream_ok - seen.begin());
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& l) { return l.find("stream") != std::string::npos; }),
            1);
  EXPECT_NE(stored("kestrin-auth-expiry"), expiry);
}

TEST_F(ChatInTheRealProgram, SigningInImportsCloudConversationsPairedAndOnce) {
  standin_->control("/script", R"({"chats": {"ada@example.com": [{"id": "cloud-a", "title": "Garden", "messages": [
      {"role": "user", "content": "Roses?"}, {"role": "assistant", "content": "In spring."},
      {"role": "user", "content": "Tulips?"}, {"role": "assistant", "content": "In autumn."}]}]}})");
  signed_in();
  ASSERT_FALSE(HasFatalFailure());
  using Exchanges = std::vector<std::vector<std::pair<std::string, std::string>>>;
  const Exchanges garden{{{"Roses?", "In spring."}, {"Tulips?", "In autumn."}}};
  ASSERT_TRUE(logged("[ChatSync] Sync complete. Added 1 new chats. Total backend: 1"));
  EXPECT_EQ(exchanges(), garden);
  ASSERT_EQ(stored_chats().size(), 1u);
  EXPECT_EQ(stored_chats()[0].title, "Garden");

  // Signed out and in again: the same conversation is not imported twice.
  click(button("Account"));
  ASSERT_EQ(heading_becomes("Account"), js_text("Account"));
  click("//button[.//*[normalize-space()='Sign Out']]");
  ASSERT_EQ(heading_becomes("Sign in"), js_text("Sign in"));
  sign_in_with_email();
  ASSERT_EQ(heading_becomes("Canvas"), js_text("Canvas"));
  ASSERT_TRUE(logged("[ChatSync] Sync complete. Added 0 new chats. Total backend: 1"));
  EXPECT_EQ(exchanges(), garden);
  EXPECT_EQ(console_errors(), std::vector<std::string>{});
}

TEST_F(ChatInTheRealProgram, TypingStartsTheRetrievalServiceOnceAndAgainAfterItStopped) {
  signed_in();
  ASSERT_FALSE(HasFatalFailure());
  const auto running = [&] {
    return text(execute("async", kestrin::testing::invoke_source("tessel_sidecar_status"))).find(R"("running":true)") !=
           std::string::npos;
  };
  const auto starts = [&] {
    std::size_t n = 0;
    for (const auto& line : output()) n += line.starts_with("[tessel-sidecar] Starting Tessel sidecar...") ? 1 : 0;
    return n;
  };
  ASSERT_FALSE(running());

  // Ten keys while the service is stopped start it once.
  type_into(kPrompt, "0123456789");
  ASSERT_TRUE(eventually(running, 120s)) << "the retrieval service did not start";
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(lines_holding("[tessel-sidecar] User typing, starting sidecar..."), 1u);

  // The program stops it as its idle monitor would and says so; the next key
  // starts it again.
  EXPECT_EQ(invoke("stop_tessel_sidecar"), R"({"resolved":null})");
  ASSERT_FALSE(running());
  EXPECT_EQ(invoke("plugin:event|emit", R"({event: 'tessel_sidecar_stopped', payload: {reason: 'idle_timeout'}})"),
            R"({"resolved":null})");
  // The event reaches the page on its own way: a key typed before it is
  // only activity, so keys are typed until one starts the service.
  const auto typing_starts = [&] { return lines_holding("[tessel-sidecar] User typing, starting sidecar..."); };
  bool restarted = false;
  for (int i = 0; i < 30 && !restarted; ++i) {
    type_into(kPrompt, "b");
    restarted = eventually([&] { return typing_starts() >= 2; }, 1s);
  }
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(eventually(running, 120s));
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(typing_starts(), 2u);
}

}  // namespace
