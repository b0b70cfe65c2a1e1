// The toolkit's own dialogs on a virtual display: a file chooser and a
// message dialog are shown, found among the program's windows and answered
// the way a user would, and the answers reach the caller.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/shell/gtk_shell.hpp"
#include "platform/testing/desktop_session.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;

template <class T>
GtkWidget* find_toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, T::type()) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}
struct Chooser {
  static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};
struct Message {
  static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};

std::string button_label(GtkWidget* dialog, gint response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return b != nullptr && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : "<none>";
}

// Plays the user, one step per tick of the toolkit's loop.
struct User {
  std::shared_ptr<DialogBackend> dialogs;
  std::shared_ptr<GtkShell> shell;
  std::filesystem::path pick;
  int step = 0;
  int ticks = 0;
  // What the user saw.
  std::string chooser_title;
  std::vector<std::string> filter_names;
  bool first_filter_takes_upper_case = false;
  std::string message_text;
  std::string message_title;
  std::vector<std::string> message_buttons;
  std::promise<ShellResult<DialogChoice>> chosen;
  std::promise<ShellResult<bool>> confirmed;
  std::promise<ShellResult<bool>> abandoned;

  bool tick() {
    if (++ticks > 600) {  // 30 s: give up, the checks below report what is missing
      shell->quit();
      return false;
    }
    if (step == 0) {
      GtkWidget* d = find_toplevel<Chooser>();
      if (d == nullptr) return true;
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      chooser_title = gtk_window_get_title(GTK_WINDOW(d)) != nullptr ? gtk_window_get_title(GTK_WINDOW(d)) : "";
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      for (GSList* l = filters; l != nullptr; l = l->next)
        filter_names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
      if (filters != nullptr) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = "NOTES.MD";
        first_filter_takes_upper_case = gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info);
      }
      g_slist_free(filters);
      gtk_file_chooser_select_filename(chooser, pick.c_str());
      step = 1;
      return true;
    }
    if (step == 1) {
      // The chooser loads its folder in the background; accept once the file
      // is selected.
      GtkWidget* d = find_toplevel<Chooser>();
      if (d == nullptr) return true;
      gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      const bool ready = selected != nullptr && pick == selected;
      g_free(selected);
      if (!ready) {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), pick.c_str());
        return true;
      }
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      MessageDialogOptions o{"Remove the draft?",     "Attachments", DialogKind::Warning,
                             DialogButtons::OkCancel, "Re_move",     std::nullopt};
      dialogs->show_message(o, [this](ShellResult<bool> r) { confirmed.set_value(std::move(r)); });
      step = 2;
      return true;
    }
    if (step == 2) {
      GtkWidget* d = find_toplevel<Message>();
      if (d == nullptr) return true;
      gchar* text = nullptr;
      g_object_get(d, "text", &text, nullptr);
      message_text = text != nullptr ? text : "";
      g_free(text);
      message_title = gtk_window_get_title(GTK_WINDOW(d)) != nullptr ? gtk_window_get_title(GTK_WINDOW(d)) : "";
      message_buttons = {button_label(d, GTK_RESPONSE_CANCEL), button_label(d, GTK_RESPONSE_OK)};
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      // One more the user leaves open while the program ends.
      dialogs->show_message(MessageDialogOptions{"Still there?"},
                            [this](ShellResult<bool> r) { abandoned.set_value(std::move(r)); });
      step = 3;
      return true;
    }
    if (find_toplevel<Message>() == nullptr) return true;
    shell->quit();
    return false;
  }
};

TEST(GtkDialogs, AFileChooserAndAMessageDialogAreShownAndAnswered) {
  auto display = platform::testing::Xvfb::start({}, "1280x800x24");
  ASSERT_TRUE(display.has_value()) << display.error();
  setenv("DISPLAY", (*display)->display().c_str(), 1);
  // The chooser remembers its settings; nothing of it reaches the user's.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  platform::testing::TestHome home;
  home.apply();
  const std::filesystem::path dir = home.home();
  std::ofstream(dir / "notes.md") << "# notes\n";
  std::ofstream(dir / "other.bin") << "x";

  int argc = 1;
  char name[] = "kestrin";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto shell = GtkShell::open(argc, argv, {});
  ASSERT_TRUE(shell.has_value()) << shell.error().display();

  User user;
  user.shell = *shell;
  user.dialogs = (*shell)->dialogs();
  user.pick = dir / "notes.md";
  FileDialogOptions options;
  options.title = "Choose a file";
  options.filters = {{"Text Files", {"txt", "md"}}, {"Other", {"bin"}}};
  options.default_path = dir;
  user.dialogs->open_files(options, [&user](ShellResult<DialogChoice> r) { user.chosen.set_value(std::move(r)); });
  g_timeout_add(
      50, [](gpointer u) -> gboolean { return static_cast<User*>(u)->tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      &user);
  (*shell)->run();

  EXPECT_EQ(user.chooser_title, "Choose a file");
  EXPECT_EQ(user.filter_names, (std::vector<std::string>{"Text Files", "Other"}));
  EXPECT_TRUE(user.first_filter_takes_upper_case);
  auto chosen = user.chosen.get_future();
  ASSERT_EQ(chosen.wait_for(0s), std::future_status::ready) << "the file chooser did not answer";
  auto files = chosen.get();
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(*files, DialogChoice(std::vector{DialogFile::path(user.pick.string())}));

  EXPECT_EQ(user.message_text, "Remove the draft?");
  EXPECT_EQ(user.message_title, "Attachments");
  EXPECT_EQ(user.message_buttons, (std::vector<std::string>{"_Cancel", "Re__move"}));
  auto confirmed = user.confirmed.get_future();
  ASSERT_EQ(confirmed.wait_for(0s), std::future_status::ready) << "the message dialog did not answer";
  EXPECT_EQ(confirmed.get(), ShellResult<bool>(true));

  // A dialog open when the loop ends, and one asked for after it, are
  // answered instead of left waiting.
  const ShellResult<bool> stopped = std::unexpected(ShellError{"the window system has stopped"});
  auto abandoned = user.abandoned.get_future();
  ASSERT_EQ(abandoned.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(abandoned.get(), stopped);
  std::promise<ShellResult<bool>> late;
  user.dialogs->show_message(MessageDialogOptions{"late"},
                             [&late](ShellResult<bool> r) { late.set_value(std::move(r)); });
  auto late_answer = late.get_future();
  ASSERT_EQ(late_answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late_answer.get(), ShellResult<bool>(std::unexpected(ShellError{"the window system has stopped"})));
}

}  // namespace
}  // namespace kestrin
