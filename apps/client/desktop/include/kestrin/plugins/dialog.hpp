#pragma once
// File and message dialogs: what a command asks of the desktop's dialogs, the
// backend that shows them (the toolkit's, or a scripted one in tests), the
// managed state through which commands reach it, and the "dialog" plugin:
//   open    {options?: {multiple?, directory?, filters?: [{name, extensions}], title?, defaultPath?}}
//           -> the chosen path, a list of paths (multiple), or null when cancelled
//   save    {options?: {filters?, title?, defaultPath?}} -> the path, or null
//   message {message, title?, kind?, okButtonLabel?} -> null
//   ask, confirm {message, title?, kind?, okButtonLabel?, cancelButtonLabel?}
//           -> true when the user accepted
// A dialog answers once the user has chosen; the command waits for it
// without holding a worker of the runtime.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/asio.hpp"
#include "kestrin/runtime/window.hpp"
#include "support/json.hpp"

namespace kestrin {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "pdf", "md"
  static constexpr std::string_view json_name = "DialogFilter";
  static constexpr auto json_fields() {
    using support::json::field;
    return std::tuple{field("name", &DialogFilter::name), field("extensions", &DialogFilter::extensions)};
  }
  friend bool operator==(const DialogFilter&, const DialogFilter&) = default;
};

struct FileDialogOptions {
  std::optional<std::string> title;
  // A folder to start in, or a file (its folder, and for saving its name).
  std::optional<std::filesystem::path> default_path;
  std::vector<DialogFilter> filters;
  bool multiple = false;   // open only
  bool directory = false;  // open only: folders instead of files
  friend bool operator==(const FileDialogOptions&, const FileDialogOptions&) = default;
};

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::string message;
  std::optional<std::string> title;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  friend bool operator==(const MessageDialogOptions&, const MessageDialogOptions&) = default;
};

// One chosen entry: a local path, or the address of a file that is not on a
// local file system.
struct DialogFile {
  enum class Kind { Path, Url };
  Kind kind = Kind::Path;
  std::string value;
  static DialogFile path(std::string p) { return {Kind::Path, std::move(p)}; }
  static DialogFile url(std::string u) { return {Kind::Url, std::move(u)}; }
  friend bool operator==(const DialogFile&, const DialogFile&) = default;
};

// What the user chose; none when the dialog was cancelled.
using DialogChoice = std::optional<std::vector<DialogFile>>;

// Shows dialogs. Every call answers exactly once through `done`, from any
// thread, when the user has closed the dialog (or at once with the reason
// the dialog cannot be shown).
class DialogBackend {
 public:
  using FilesDone = std::function<void(ShellResult<DialogChoice>)>;
  using MessageDone = std::function<void(ShellResult<bool>)>;

  virtual ~DialogBackend() = default;
  virtual void open_files(const FileDialogOptions& options, FilesDone done) = 0;
  virtual void save_file(const FileDialogOptions& options, FilesDone done) = 0;
  // true when the user took the accepting button.
  virtual void show_message(const MessageDialogOptions& options, MessageDone done) = 0;
};

// The backend of a program without a display: every dialog fails.
std::shared_ptr<DialogBackend> no_display_dialogs();

// The managed state through which commands show dialogs.
class DialogService {
 public:
  static constexpr std::string_view state_name = "DialogService";

  // Without a backend, dialogs fail as without a display.
  explicit DialogService(std::shared_ptr<DialogBackend> backend);

  Task<ShellResult<DialogChoice>> open(FileDialogOptions options) const;
  Task<ShellResult<std::optional<DialogFile>>> save(FileDialogOptions options) const;
  Task<ShellResult<bool>> message(MessageDialogOptions options) const;

 private:
  std::shared_ptr<DialogBackend> backend_;
};

// The "dialog" plugin; it shows its dialogs through the managed DialogService.
std::shared_ptr<Plugin> make_dialog_plugin();

// The local path a "file:" address names ("file:///a%20b" -> "/a b"); none
// for any other address or a host other than empty or "localhost".
std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

}  // namespace kestrin
