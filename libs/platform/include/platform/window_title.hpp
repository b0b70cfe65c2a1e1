// A window's title as the name of what it shows: the program's part of the
// title taken off. Browsers end their titles with the browser's name; the
// Linux editors and office programs name the document, then (for some) its
// folder in parentheses, then the program: "notes.txt (~/docs) - gedit",
// "notes.txt - Mousepad" (or "/home/ada/notes.txt - Mousepad"),
// "report.odt - LibreOffice Writer".
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Takes off, in table order, every known program suffix the title ends
// with; after a document program's suffix also the folder in parentheses
// (one starting with "/" or "~"), the leading "*" of unsaved changes and
// the folders of a document named by its whole path.
// The result is trimmed, and may be empty.
std::string clean_window_title(std::string_view title);

}  // namespace platform
