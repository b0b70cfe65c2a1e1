// The "dialog" plugin through the shell's real entry, with a scripted
// backend: what each command asks the dialog to show, and how the user's
// answer comes back to the page.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dialog_fake.hpp"
#include "kestrin/plugins/dialog.hpp"
#include "test_support.hpp"

namespace kestrin {
namespace {

using testing::args;
using testing::await;
using testing::call;
using testing::chose;
using testing::rejected;
using testing::resolved;
using testing::RunningApp;
using testing::ScriptedDialogs;

App build_app(std::shared_ptr<DialogBackend> backend, std::size_t threads = 2) {
  auto app = Builder()
                 .runtime_threads(threads)
                 .plugin(make_dialog_plugin())
                 .manage(std::make_shared<DialogService>(std::move(backend)))
                 .build(testing::test_context());
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

TEST(DialogPlugin, OpenAndSaveAskForWhatThePageGaveAndAnswerTheChoice) {
  struct Case {
    std::string command;
    std::string body;
    ShellResult<DialogChoice> answer;
    InvokeResponse expected;
    FileDialogOptions asked;
  };
  const std::vector<DialogFilter> images{{"Images", {"png", "jpg"}}, {"All", {"*"}}};
  const std::vector<Case> cases{
      {"open", "{}", DialogChoice(), resolved("null"), {}},
      {"open",
       R"({"options":{"filters":[{"name":"Images","extensions":["png","jpg"]},{"name":"All","extensions":["*"]}],
           "title":"Pick one","defaultPath":"/home/u/Pictures","canCreateDirectories":true}})",
       chose({"/home/u/Pictures/a b.png"}),
       resolved(R"("/home/u/Pictures/a b.png")"),
       {"Pick one", "/home/u/Pictures", images, false, false}},
      {"open",
       R"({"options":{"multiple":true}})",
       chose({"/a/1.txt", "/a/2.txt"}),
       resolved(R"(["/a/1.txt","/a/2.txt"])"),
       {std::nullopt, std::nullopt, {}, true, false}},
      {"open",
       R"({"options":{"multiple":true}})",
       DialogChoice(),
       resolved("null"),
       {std::nullopt, std::nullopt, {}, true, false}},
      // One entry of a single choice, even if the dialog gave more.
      {"open", R"({"options":{"multiple":false}})", chose({"/a/1.txt", "/a/2.txt"}), resolved(R"("/a/1.txt")"), {}},
      {"open",
       R"({"options":{"directory":true}})",
       chose({"/a/folder"}),
       resolved(R"("/a/folder")"),
       {std::nullopt, std::nullopt, {}, false, true}},
      {"open",
       "{}",
       DialogChoice(std::vector{DialogFile::url("sftp://host/x.pdf")}),
       resolved(R"("sftp://host/x.pdf")"),
       {}},
      {"open",
       "{}",
       std::unexpected(ShellError{"no display available for dialogs"}),
       rejected("no display available for dialogs"),
       {}},
      // Saving knows no multiple choice or folders.
      {"save",
       R"({"options":{"defaultPath":"/tmp/out.csv","multiple":true,"directory":true}})",
       chose({"/tmp/out.csv"}),
       resolved(R"("/tmp/out.csv")"),
       {std::nullopt, "/tmp/out.csv", {}, false, false}},
      {"save", "{}", DialogChoice(), resolved("null"), {}},
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<ScriptedDialogs>();
    backend->answer_files(c.answer);
    RunningApp running(build_app(backend));
    EXPECT_EQ(await(call(running.handle(), "plugin:dialog|" + c.command, args(c.body))), c.expected) << c.body;
    const auto asked = backend->file_requests();
    ASSERT_EQ(asked.size(), 1u) << c.body;
    EXPECT_EQ(asked[0].save, c.command == "save");
    EXPECT_EQ(asked[0].options, c.asked) << c.body;
  }
}

TEST(DialogPlugin, MalformedOptionsAreRefusedBeforeAnyDialogShows) {
  auto backend = std::make_shared<ScriptedDialogs>();
  RunningApp running(build_app(backend));
  for (const char* body : {R"({"options":{"multiple":"yes"}})", R"({"options":{"filters":[{"extensions":["a"]}]}})",
                           R"({"options":{"title":5}})"}) {
    const auto answer = await(call(running.handle(), "plugin:dialog|open", args(body)));
    EXPECT_FALSE(answer.ok) << body;
    EXPECT_TRUE(answer.json.starts_with("\"invalid args `options` for command `open`")) << answer.json;
  }
  const auto kind = await(call(running.handle(), "plugin:dialog|ask", args(R"({"message":"m","kind":"fatal"})")));
  EXPECT_FALSE(kind.ok);
  EXPECT_TRUE(kind.json.starts_with("\"invalid args `kind` for command `ask`")) << kind.json;
  EXPECT_TRUE(backend->file_requests().empty());
  EXPECT_TRUE(backend->message_requests().empty());
}

TEST(DialogPlugin, MessageAskAndConfirmShowTheirButtonsAndAnswerTheChoice) {
  struct Case {
    std::string command;
    std::string body;
    ShellResult<bool> answer;
    InvokeResponse expected;
    MessageDialogOptions shown;
  };
  const std::vector<Case> cases{
      {"message",
       R"({"message":"Saved"})",
       true,
       resolved("null"),
       {"Saved", std::nullopt, DialogKind::Info, DialogButtons::Ok, std::nullopt, std::nullopt}},
      // A message closed any way is still answered with null.
      {"message",
       R"({"message":"Oops","title":"Kestrin","kind":"error","okButtonLabel":"Got_it"})",
       false,
       resolved("null"),
       {"Oops", "Kestrin", DialogKind::Error, DialogButtons::Ok, "Got_it", std::nullopt}},
      {"ask",
       R"({"message":"Delete?","kind":"warning"})",
       true,
       resolved("true"),
       {"Delete?", std::nullopt, DialogKind::Warning, DialogButtons::YesNo, std::nullopt, std::nullopt}},
      {"ask",
       R"({"message":"Delete?","okButtonLabel":"Delete","cancelButtonLabel":"Keep"})",
       false,
       resolved("false"),
       {"Delete?", std::nullopt, DialogKind::Info, DialogButtons::YesNo, "Delete", "Keep"}},
      {"confirm",
       R"({"message":"Sure?","title":"Check","kind":"info"})",
       true,
       resolved("true"),
       {"Sure?", "Check", DialogKind::Info, DialogButtons::OkCancel, std::nullopt, std::nullopt}},
      {"confirm",
       R"({"message":"Sure?"})",
       std::unexpected(ShellError{"the window system has stopped"}),
       rejected("the window system has stopped"),
       {"Sure?", std::nullopt, DialogKind::Info, DialogButtons::OkCancel, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<ScriptedDialogs>();
    backend->answer_message(c.answer);
    RunningApp running(build_app(backend));
    EXPECT_EQ(await(call(running.handle(), "plugin:dialog|" + c.command, args(c.body))), c.expected) << c.body;
    const auto shown = backend->message_requests();
    ASSERT_EQ(shown.size(), 1u) << c.body;
    EXPECT_EQ(shown[0], c.shown) << c.body;
  }
}

TEST(DialogPlugin, AnOpenDialogHoldsNoWorkerOfTheRuntime) {
  auto backend = std::make_shared<ScriptedDialogs>();
  backend->hold_next_files();
  backend->answer_message(true);
  // One worker: a dialog that kept it would stall every other command.
  RunningApp running(build_app(backend, 1));
  auto open = call(running.handle(), "plugin:dialog|open", args("{}"));
  for (int i = 0; i < 500 && backend->file_requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(backend->file_requests().size(), 1u);
  EXPECT_EQ(await(call(running.handle(), "plugin:dialog|confirm", args(R"({"message":"meanwhile"})"))),
            resolved("true"));
  EXPECT_EQ(open.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(backend->release_files(chose({"/x/y.txt"})));
  EXPECT_EQ(await(std::move(open)), resolved(R"("/x/y.txt")"));
}

TEST(DialogPlugin, WithoutADisplayEveryDialogFailsClearly) {
  RunningApp running(build_app(nullptr));
  for (const auto& [command, body] :
       std::vector<std::pair<std::string, std::string>>{{"open", "{}"},
                                                        {"save", "{}"},
                                                        {"message", R"({"message":"m"})"},
                                                        {"ask", R"({"message":"m"})"},
                                                        {"confirm", R"({"message":"m"})"}}) {
    EXPECT_EQ(await(call(running.handle(), "plugin:dialog|" + command, args(body))),
              rejected("no display available for dialogs"))
        << command;
  }
}

TEST(DialogPlugin, TheDialogServiceMustBeManaged) {
  auto app = Builder().runtime_threads(1).plugin(make_dialog_plugin()).build(testing::test_context());
  ASSERT_TRUE(app.has_value());
  RunningApp running(std::move(*app));
  EXPECT_EQ(await(call(running.handle(), "plugin:dialog|open", args("{}"))),
            rejected("invalid args `dialogs` for command `open`: state DialogService is not managed"));
}

TEST(FileUrl, OnlyLocalFileAddressesNameAPath) {
  struct Case {
    std::string_view url;
    std::optional<std::filesystem::path> path;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"file:///home/u/a%20b.pdf", "/home/u/a b.pdf"},
           {"FILE://localhost/tmp/x.txt", "/tmp/x.txt"},
           {"file:///tmp/r%C3%A9sum%C3%A9.md?x=1#top", "/tmp/r\xC3\xA9sum\xC3\xA9.md"},
           {"file://server/share/x.txt", std::nullopt},
           {"https://example.com/x.pdf", std::nullopt},
           {"file:///tmp/a%00.txt", std::nullopt},
           {"file:///tmp/a%2", std::nullopt},
           {"file://", std::nullopt},
       }) {
    EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;
  }
}

}  // namespace
}  // namespace kestrin
