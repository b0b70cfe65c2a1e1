// Window titles as the name of what the window shows, from the titles the
// browsers and the Linux editors and office programs really set.
#include <gtest/gtest.h>

#include "platform/window_title.hpp"

namespace {

TEST(WindowTitle, ProgramPartsComeOffAndTheDocumentNameStays) {
  const std::pair<const char*, const char*> cases[] = {
      // the browsers, each suffix in turn; a second one is taken off too
      {"Release notes - Google Chrome", "Release notes"},
      {"Inbox - Safari", "Inbox"},
      {"Docs - Microsoft Edge", "Docs"},
      {"Plans \u2014 Mozilla Firefox", "Plans"},
      {"Plans - Firefox", "Plans"},
      {"Plans - Brave", "Plans"},
      {"Plans - Opera", "Plans"},
      {"Plans - Opera - Firefox", "Plans"},  // table order: Firefox, then Opera
      {"Plans - Firefox - Opera", "Plans - Firefox"},
      {"A/B testing - Chromium", "A/B testing"},
      {"Page \u2013 Chromium", "Page"},
      {"Page - Mozilla Firefox", "Page"},
      // a browser page's parentheses and asterisks are the page's
      {"*Draft* (shared) - Chromium", "*Draft* (shared)"},
      {"Docs (~/x) - Google Chrome", "Docs (~/x)"},
      // gedit: the folder in parentheses, home as "~", unsaved changes as "*"
      {"notes.txt (~/docs) - gedit", "notes.txt"},
      {"trial.txt (/tmp/trial/docs) - gedit", "trial.txt"},
      {"*notes.txt (~/docs) - gedit", "notes.txt"},
      {"Untitled Document 1 - gedit", "Untitled Document 1"},
      {"Budget (draft) - gedit", "Budget (draft)"},
      // mousepad
      {"notes.txt - Mousepad", "notes.txt"},
      {"*notes.txt - Mousepad", "notes.txt"},
      {"/tmp/run/documents/notes.txt - Mousepad", "notes.txt"},
      {"*~/docs/notes.txt - Mousepad", "notes.txt"},
      // LibreOffice
      {"report.odt - LibreOffice Writer", "report.odt"},
      {"calc.xlsx - LibreOffice Calc", "calc.xlsx"},
      {"deck.pptx - LibreOffice Impress", "deck.pptx"},
      {"Untitled 1 - LibreOffice", "Untitled 1"},
      // nothing known: only trimmed; a title that is all program is empty
      {"  Shopping list ", "Shopping list"},
      {"report - draft", "report - draft"},
      {"Mousepad", "Mousepad"},
      {" - gedit", ""},
      {"", ""},
  };
  for (const auto& [title, cleaned] : cases)
    EXPECT_EQ(platform::clean_window_title(title), cleaned) << '"' << title << '"';
}

}  // namespace
