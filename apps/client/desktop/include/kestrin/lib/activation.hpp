#pragma once
// The activation watcher: when the program becomes the active application
// while its main window is hidden or minimised, the main window comes back
// (shown, restored, focused). The program counts as active when any of its
// windows holds the desktop's focus (the toolkit's active window state); the
// watcher samples that every 250 ms and acts on a change from inactive to
// active only, so a program already active when it starts needs an inactive
// sample first, and an activation shorter than one sample is not seen.
//
// A click on the floating widget gives the widget the focus and so makes the
// program active: with the main window hidden or minimised, that click
// brings the main window back.

#include <atomic>
#include <chrono>

#include "kestrin/runtime/app.hpp"

namespace kestrin {

// Whether any window of the program has the focus.
bool application_active(const AppHandle& app);

class ActivationWatcher {
 public:
  explicit ActivationWatcher(AppHandle app) : app_(std::move(app)) {}

  // One sample: on a rising edge, brings a hidden or minimised main window
  // back. True when it asked the main window for anything.
  bool cycle();

  // Samples every `interval`, for the rest of the process.
  [[noreturn]] void run(std::chrono::milliseconds interval = std::chrono::milliseconds(250));

 private:
  AppHandle app_;
  // The last samples; both start as active.
  std::atomic<bool> application_{true};
  std::atomic<bool> running_application_{true};
};

// The setup hook's step: the watcher on a thread of its own.
void start_activation_watcher(const AppHandle& app);

}  // namespace kestrin
