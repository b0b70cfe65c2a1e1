#include "kestrin/shell/dialog_gtk.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrin {

namespace {

ShellError stopped() {
  return ShellError{"the window system has stopped"};
}

// The answer of one dialog: sent once; a request dropped before it was
// answered (the toolkit's loop ended, the dialog was destroyed unanswered)
// answers that the window system has stopped, so no caller waits forever.
template <class T>
class Pending {
 public:
  explicit Pending(std::function<void(ShellResult<T>)> done) : done_(std::move(done)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { answer(std::unexpected(stopped())); }

  void answer(ShellResult<T> result) {
    std::function<void(ShellResult<T>)> done;
    {
      std::lock_guard lock(mutex_);
      done = std::exchange(done_, nullptr);
    }
    if (done) done(std::move(result));
  }

 private:
  std::mutex mutex_;
  std::function<void(ShellResult<T>)> done_;
};

template <class T>
using PendingPtr = std::shared_ptr<Pending<T>>;

// Connects `handler` to the dialog's "response" with `pending` as its data,
// released when the dialog goes.
constexpr const char* kOurDialog = "kestrin-dialog";

template <class T>
void on_response(GtkWidget* dialog, GCallback handler, PendingPtr<T> pending) {
  g_object_set_data(G_OBJECT(dialog), kOurDialog, dialog);
  g_signal_connect_data(
      dialog, "response", handler, new PendingPtr<T>(std::move(pending)),
      [](gpointer data, GClosure*) { delete static_cast<PendingPtr<T>*>(data); }, static_cast<GConnectFlags>(0));
}

// The window the dialog belongs to: the one that has the focus, if any.
GtkWindow* active_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

// "pdf" -> "*.[pP][dD][fF]": the toolkit's patterns match case-sensitively.
std::string extension_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// A caller's button text, shown as given (the toolkit reads "_" as a mnemonic).
std::string literal_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

void show_file_chooser(const FileDialogOptions& o, bool save, PendingPtr<DialogChoice> pending) {
  const GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = save ? "_Save" : o.directory ? "_Select" : "_Open";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(o.title ? o.title->c_str() : nullptr, active_window(), action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_select_multiple(chooser, !save && o.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the reference
  }
  if (o.default_path && !o.default_path->empty()) {
    const std::filesystem::path& p = *o.default_path;
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else if (std::filesystem::exists(p, ec)) gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  on_response(dialog, G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto& answer = *static_cast<PendingPtr<DialogChoice>*>(data);
                if (response != GTK_RESPONSE_ACCEPT) {
                  answer->answer(DialogChoice());
                } else {
                  std::vector<DialogFile> files;
                  GSList* chosen = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                  for (GSList* l = chosen; l != nullptr; l = l->next) {
                    GFile* file = G_FILE(l->data);
                    if (gchar* path = g_file_get_path(file)) {
                      files.push_back(DialogFile::path(path));
                      g_free(path);
                    } else if (gchar* uri = g_file_get_uri(file)) {
                      files.push_back(DialogFile::url(uri));
                      g_free(uri);
                    }
                  }
                  g_slist_free_full(chosen, g_object_unref);
                  answer->answer(files.empty() ? DialogChoice() : DialogChoice(std::move(files)));
                }
                gtk_widget_destroy(GTK_WIDGET(d));
              }),
              std::move(pending));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

void show_message_dialog(const MessageDialogOptions& o, PendingPtr<bool> pending) {
  const GtkMessageType type = o.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                              : o.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
  GtkWidget* dialog =
      gtk_message_dialog_new(active_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", o.message.c_str());
  if (o.title) gtk_window_set_title(GTK_WINDOW(dialog), o.title->c_str());
  const auto label = [](const std::optional<std::string>& given, const char* fallback) {
    return given ? literal_label(*given) : std::string(fallback);
  };
  GtkDialog* d = GTK_DIALOG(dialog);
  switch (o.buttons) {
    case DialogButtons::Ok: break;
    case DialogButtons::OkCancel:
      gtk_dialog_add_button(d, label(o.cancel_label, "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
      break;
    case DialogButtons::YesNo:
      gtk_dialog_add_button(d, label(o.cancel_label, "_No").c_str(), GTK_RESPONSE_CANCEL);
      break;
  }
  gtk_dialog_add_button(d, label(o.ok_label, o.buttons == DialogButtons::YesNo ? "_Yes" : "_OK").c_str(),
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
  on_response(dialog, G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                (*static_cast<PendingPtr<bool>*>(data))->answer(response == GTK_RESPONSE_OK);
                gtk_widget_destroy(GTK_WIDGET(self));
              }),
              std::move(pending));
  gtk_window_present(GTK_WINDOW(dialog));
}

class GtkDialogs final : public DialogBackend {
 public:
  explicit GtkDialogs(ToolkitPost post) : post_(std::move(post)) {}

  void open_files(const FileDialogOptions& options, FilesDone done) override {
    auto pending = std::make_shared<Pending<DialogChoice>>(std::move(done));
    post_([options, pending]() mutable { show_file_chooser(options, false, std::move(pending)); });
  }
  void save_file(const FileDialogOptions& options, FilesDone done) override {
    auto pending = std::make_shared<Pending<DialogChoice>>(std::move(done));
    post_([options, pending]() mutable { show_file_chooser(options, true, std::move(pending)); });
  }
  void show_message(const MessageDialogOptions& options, MessageDone done) override {
    auto pending = std::make_shared<Pending<bool>>(std::move(done));
    post_([options, pending]() mutable { show_message_dialog(options, std::move(pending)); });
  }

 private:
  ToolkitPost post_;
};

}  // namespace

std::shared_ptr<DialogBackend> gtk_dialogs(ToolkitPost post) {
  return std::make_shared<GtkDialogs>(std::move(post));
}

void close_gtk_dialogs() {
  GList* all = gtk_window_list_toplevels();
  std::vector<GtkWidget*> ours;
  for (GList* l = all; l != nullptr; l = l->next)
    if (g_object_get_data(G_OBJECT(l->data), kOurDialog) != nullptr) ours.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  // Destroying one releases its pending answer unanswered.
  for (GtkWidget* d : ours) gtk_widget_destroy(d);
}

}  // namespace kestrin
