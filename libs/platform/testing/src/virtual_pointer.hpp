// A pointer device of a wlroots compositor's, driven by the test: a client
// connection of its own that makes a virtual pointer on the compositor's
// seat and moves it to absolute points of the output.
#pragma once

#include <expected>
#include <memory>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;

namespace platform::testing {

class VirtualPointer {
 public:
  // `socket`: the compositor's socket, as an absolute path.
  static std::expected<std::unique_ptr<VirtualPointer>, std::string> connect(const std::string& socket);
  ~VirtualPointer();
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;

  // Moves the pointer to (x, y) of an output `width` by `height` that the
  // compositor's layout holds alone; answers once the compositor has it.
  std::expected<void, std::string> move(int x, int y, int width, int height);

  // Filled by the registry's listener.
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;

 private:
  VirtualPointer() = default;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
};

}  // namespace platform::testing
