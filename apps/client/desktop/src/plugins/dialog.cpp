#include "kestrin/plugins/dialog.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "kestrin/plugins/plugin_error.hpp"
#include "kestrin/runtime/dispatch.hpp"
#include "kestrin/runtime/registry_plugin.hpp"
#include "support/ascii.hpp"

namespace kestrin {

namespace json = support::json;

namespace {

class NoDisplayDialogs final : public DialogBackend {
 public:
  void open_files(const FileDialogOptions&, FilesDone done) override { done(std::unexpected(error())); }
  void save_file(const FileDialogOptions&, FilesDone done) override { done(std::unexpected(error())); }
  void show_message(const MessageDialogOptions&, MessageDone done) override { done(std::unexpected(error())); }

 private:
  static ShellError error() { return ShellError{"no display available for dialogs"}; }
};

// Suspends the calling task until `start`'s callback delivers a value; the
// task resumes on its own executor, so no worker waits meanwhile.
template <class Handler, class T>
struct Resume {
  std::shared_ptr<Handler> handler;
  T value;
  void operator()() { (*handler)(std::move(value)); }
};

template <class Handler, class Executor, class T>
struct Deliver {
  std::shared_ptr<Handler> handler;
  Executor executor;
  void operator()(T value) const { asio::post(executor, Resume<Handler, T>{handler, std::move(value)}); }
};

template <class T, class Start>
struct Initiation {
  Start start;
  template <class Handler>
  void operator()(Handler handler) {
    // The answer may resume the task on another worker, ending it and this
    // initiation with it, before `start` returns: what runs here from now on
    // lives on this thread's stack.
    Start run = std::move(start);
    auto executor = asio::get_associated_executor(handler);
    auto held = std::make_shared<Handler>(std::move(handler));
    run(Deliver<Handler, decltype(executor), T>{std::move(held), std::move(executor)});
  }
};

template <class T, class Start>
Task<T> await_answer(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(Initiation<T, Start>{std::move(start)},
                                                                      asio::use_awaitable);
}

}  // namespace

std::shared_ptr<DialogBackend> no_display_dialogs() {
  return std::make_shared<NoDisplayDialogs>();
}

DialogService::DialogService(std::shared_ptr<DialogBackend> backend)
    : backend_(backend ? std::move(backend) : no_display_dialogs()) {}

namespace {

// What each dialog starts with. Plain functions build these: g++ 12 copies
// a coroutine's parameter into a lambda's init-capture without moving it,
// so both would free the same memory.
struct ShowFiles {
  std::shared_ptr<DialogBackend> backend;
  FileDialogOptions options;
  bool save = false;
  void operator()(DialogBackend::FilesDone done) const {
    if (save) backend->save_file(options, std::move(done));
    else backend->open_files(options, std::move(done));
  }
};

struct ShowMessage {
  std::shared_ptr<DialogBackend> backend;
  MessageDialogOptions options;
  void operator()(DialogBackend::MessageDone done) const { backend->show_message(options, std::move(done)); }
};

Task<ShellResult<std::optional<DialogFile>>> first_of(Task<ShellResult<DialogChoice>> dialog) {
  auto chosen = co_await std::move(dialog);
  if (!chosen) co_return std::unexpected(chosen.error());
  if (!*chosen || (*chosen)->empty()) co_return std::optional<DialogFile>();
  co_return std::optional<DialogFile>((*chosen)->front());
}

}  // namespace

Task<ShellResult<DialogChoice>> DialogService::open(FileDialogOptions options) const {
  return await_answer<ShellResult<DialogChoice>>(ShowFiles{backend_, std::move(options), false});
}

Task<ShellResult<std::optional<DialogFile>>> DialogService::save(FileDialogOptions options) const {
  return first_of(await_answer<ShellResult<DialogChoice>>(ShowFiles{backend_, std::move(options), true}));
}

Task<ShellResult<bool>> DialogService::message(MessageDialogOptions options) const {
  return await_answer<ShellResult<bool>>(ShowMessage{backend_, std::move(options)});
}

std::optional<std::filesystem::path> file_url_to_path(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (!support::ascii::istarts_with(url, scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
      return std::nullopt;
    const char hex[3] = {rest[i + 1], rest[i + 2], 0};
    const char c = static_cast<char>(std::strtol(hex, nullptr, 16));
    // A NUL would cut the path short where the file system reads it.
    if (c == '\0') return std::nullopt;
    path += c;
    i += 2;
  }
  return std::filesystem::path(path);
}

}  // namespace kestrin

// --- the plugin ------------------------------------------------------------------

namespace support::json {
template <>
struct EnumNames<kestrin::DialogKind> {
  static constexpr std::array<std::string_view, 3> names{"info", "warning", "error"};
};
}  // namespace support::json

namespace kestrin {

template <>
struct ArgType<DialogKind> {
  static std::string name() { return "dialog kind"; }
  static json::Result<DialogKind> read(const json::Value& v) { return json::read_from_value<DialogKind>(v); }
};

namespace {

// The options object of "open" and "save"; other keys are ignored.
struct FileOptionsArg {
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::vector<DialogFilter> filters;
  std::optional<std::string> title;
  std::optional<std::string> defaultPath;
  static constexpr std::string_view json_name = "DialogOptions";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("multiple", &FileOptionsArg::multiple), field("directory", &FileOptionsArg::directory),
                      field("filters", &FileOptionsArg::filters), field("title", &FileOptionsArg::title),
                      field("defaultPath", &FileOptionsArg::defaultPath)};
  }
};

FileDialogOptions file_options(const std::optional<FileOptionsArg>& arg, bool for_open) {
  FileDialogOptions o;
  if (!arg) return o;
  o.title = arg->title;
  if (arg->defaultPath) o.default_path = std::filesystem::path(*arg->defaultPath);
  o.filters = arg->filters;
  if (for_open) {
    o.multiple = arg->multiple.value_or(false);
    o.directory = arg->directory.value_or(false);
  }
  return o;
}

json::Value file_value(const DialogFile& f) {
  return json::Value(f.value);
}

using Dialogs = std::shared_ptr<DialogService>;

// The dialog service's failure, as the page's plugins report it.
PluginError dialog_error(const ShellError& error) {
  return PluginError{PluginError::Kind::Dialog, {}, error.display()};
}
using Label = std::optional<std::string>;

Task<std::expected<json::Value, PluginError>> open_body(std::optional<FileOptionsArg> options, Dialogs dialogs) {
  const FileDialogOptions o = file_options(options, true);
  auto chosen = co_await dialogs->open(o);
  if (!chosen) co_return std::unexpected(dialog_error(chosen.error()));
  if (!*chosen || (*chosen)->empty()) co_return json::Value();
  if (!o.multiple) co_return file_value((*chosen)->front());
  json::Array all;
  for (const auto& f : **chosen) all.push_back(file_value(f));
  co_return json::Value(std::move(all));
}

Task<std::expected<json::Value, PluginError>> save_body(std::optional<FileOptionsArg> options, Dialogs dialogs) {
  auto chosen = co_await dialogs->save(file_options(options, false));
  if (!chosen) co_return std::unexpected(dialog_error(chosen.error()));
  if (!*chosen) co_return json::Value();
  co_return file_value(**chosen);
}

Task<std::expected<void, PluginError>> message_body(std::string message, Label title, std::optional<DialogKind> kind,
                                                    Label ok, Dialogs dialogs) {
  MessageDialogOptions o{std::move(message), std::move(title), kind.value_or(DialogKind::Info),
                         DialogButtons::Ok,  std::move(ok),    std::nullopt};
  auto answer = co_await dialogs->message(std::move(o));
  if (!answer) co_return std::unexpected(dialog_error(answer.error()));
  co_return std::expected<void, PluginError>();
}

Task<std::expected<bool, PluginError>> question_body(DialogButtons buttons, std::string message, Label title,
                                                     std::optional<DialogKind> kind, Label ok, Label cancel,
                                                     Dialogs dialogs) {
  MessageDialogOptions o{std::move(message), std::move(title), kind.value_or(DialogKind::Info), buttons,
                         std::move(ok),      std::move(cancel)};
  auto answer = co_await dialogs->message(std::move(o));
  if (!answer) co_return std::unexpected(dialog_error(answer.error()));
  co_return *answer;
}

Task<std::expected<bool, PluginError>> ask_body(std::string message, Label title, std::optional<DialogKind> kind,
                                                Label ok, Label cancel, Dialogs dialogs) {
  return question_body(DialogButtons::YesNo, std::move(message), std::move(title), kind, std::move(ok),
                       std::move(cancel), std::move(dialogs));
}

Task<std::expected<bool, PluginError>> confirm_body(std::string message, Label title, std::optional<DialogKind> kind,
                                                    Label ok, Label cancel, Dialogs dialogs) {
  return question_body(DialogButtons::OkCancel, std::move(message), std::move(title), kind, std::move(ok),
                       std::move(cancel), std::move(dialogs));
}

class DialogPlugin final : public RegistryPlugin {
 public:
  DialogPlugin() {
    registry_.add(
        command("open", open_body, arg<std::optional<FileOptionsArg>>("options"), state<DialogService>("dialogs")));
    registry_.add(
        command("save", save_body, arg<std::optional<FileOptionsArg>>("options"), state<DialogService>("dialogs")));
    registry_.add(command("message", message_body, arg<std::string>("message"), arg<Label>("title"),
                          arg<std::optional<DialogKind>>("kind"), arg<Label>("okButtonLabel"),
                          state<DialogService>("dialogs")));
    registry_.add(command("ask", ask_body, arg<std::string>("message"), arg<Label>("title"),
                          arg<std::optional<DialogKind>>("kind"), arg<Label>("okButtonLabel"),
                          arg<Label>("cancelButtonLabel"), state<DialogService>("dialogs")));
    registry_.add(command("confirm", confirm_body, arg<std::string>("message"), arg<Label>("title"),
                          arg<std::optional<DialogKind>>("kind"), arg<Label>("okButtonLabel"),
                          arg<Label>("cancelButtonLabel"), state<DialogService>("dialogs")));
  }

  [[nodiscard]] std::string_view name() const override { return "dialog"; }
};

}  // namespace

std::shared_ptr<Plugin> make_dialog_plugin() {
  return std::make_shared<DialogPlugin>();
}

}  // namespace kestrin
