// A scripted window list for the router's tests: the test edits the scene,
// the tracker reads it through the `WindowSource` interface.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "conduro/window_tracker.hpp"

namespace conduro::testing {

struct Scene {
  std::vector<WindowInfo> windows;
  std::vector<DisplayEntry> displays;
  std::optional<std::uint64_t> frontmost;
};

class SceneSource final : public WindowSource {
 public:
  explicit SceneSource(std::shared_ptr<Scene> scene) : scene_(std::move(scene)) {}
  std::vector<WindowInfo> windows() override { return scene_->windows; }
  std::vector<DisplayEntry> displays() override { return scene_->displays; }
  std::optional<std::uint64_t> frontmost_window_id() override { return scene_->frontmost; }

 private:
  std::shared_ptr<Scene> scene_;
};

inline WindowInfo window(std::uint64_t id, std::string title, std::string bundle_id, std::uint32_t display = 1,
                         bool on_screen = true) {
  WindowInfo w;
  w.window_id = id;
  w.title = std::move(title);
  w.app_name = bundle_id + " app";
  w.bundle_id = std::move(bundle_id);
  w.bounds = {0, 0, 800, 600};
  w.display_id = display;
  w.pid = 100 + static_cast<std::int32_t>(id);
  w.on_screen = on_screen;
  return w;
}

}  // namespace conduro::testing
