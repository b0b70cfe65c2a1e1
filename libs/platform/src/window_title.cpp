#include "platform/window_title.hpp"
#include "support/ascii.hpp"

#include <array>

namespace platform {
namespace {

struct Suffix {
  std::string_view text;
  bool document_program;  // names a document, perhaps with its folder
};

// The browsers' seven first, in their order; then the Linux browsers and the
// Linux document programs as their windows are titled.
constexpr auto kSuffixes = std::to_array<Suffix>({
    {" - Google Chrome", false},
    {" - Safari", false},
    {" - Microsoft Edge", false},
    {" \u2014 Mozilla Firefox", false},
    {" - Firefox", false},
    {" - Brave", false},
    {" - Opera", false},
    {" - Chromium", false},
    {" \u2013 Chromium", false},
    {" - Mozilla Firefox", false},
    {" - Mousepad", true},
    {" - gedit", true},
    {" - LibreOffice Writer", true},
    {" - LibreOffice Calc", true},
    {" - LibreOffice Impress", true},
    {" - LibreOffice Draw", true},
    {" - LibreOffice Math", true},
    {" - LibreOffice Base", true},
    {" - LibreOffice", true},
});

// "notes.txt (~/docs)" -> "notes.txt"; a parenthesis that is not a folder
// ("Budget (draft)") is part of the name.
void drop_folder(std::string& title) {
  if (!title.ends_with(')')) return;
  const auto open = title.rfind(" (");
  if (open == std::string::npos || open + 2 >= title.size()) return;
  const char first = title[open + 2];
  if (first != '/' && first != '~') return;
  title.erase(open);
}

}  // namespace

std::string clean_window_title(std::string_view title) {
  std::string out(title);
  bool document_program = false;
  for (const auto& suffix : kSuffixes) {
    if (!out.ends_with(suffix.text)) continue;
    out.erase(out.size() - suffix.text.size());
    document_program = document_program || suffix.document_program;
  }
  if (document_program) {
    drop_folder(out);
    if (out.starts_with('*')) out.erase(0, 1);
    // Mousepad set to show the path: "/home/ada/notes.txt - Mousepad".
    if (out.starts_with('/') || out.starts_with("~/")) out.erase(0, out.rfind('/') + 1);
  }
  return std::string(support::ascii::trim(out));
}

}  // namespace platform
