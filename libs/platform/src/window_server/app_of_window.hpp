// The application a window belongs to, from what the window says of itself
// and its owning process.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct WindowFacts {
  std::int32_t pid = 0;
  std::string wm_instance;          // WM_CLASS, first part
  std::string wm_class;             // WM_CLASS, second part
  std::string gtk_application_id;   // _GTK_APPLICATION_ID
};

struct WindowApplication {
  std::string id;
  std::string name;  // the window class, else the full process name
};

WindowApplication application_of_window(const WindowFacts& facts);

}  // namespace platform
