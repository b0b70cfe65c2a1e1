#pragma once
// The toolkit's dialogs: GTK file choosers and message dialogs, shown on the
// toolkit's thread and answered from their response.

#include <functional>
#include <memory>

#include "kestrin/plugins/dialog.hpp"

namespace kestrin {

// Runs a function on the toolkit's thread; false, with the function dropped,
// once the toolkit's loop has ended.
using ToolkitPost = std::function<bool(std::function<void()>)>;

std::shared_ptr<DialogBackend> gtk_dialogs(ToolkitPost post);

// Closes every dialog still open, on the toolkit's thread once its loop has
// ended: whoever waits on one hears that the window system has stopped.
void close_gtk_dialogs();

}  // namespace kestrin
