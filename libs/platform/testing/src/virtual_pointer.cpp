#include "virtual_pointer.hpp"

#include <fmt/format.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace platform::testing {

namespace {

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* self = static_cast<VirtualPointer*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat == nullptr)
    self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 && self->manager == nullptr)
    self->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}

void global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {global, global_remove};

}  // namespace

std::expected<std::unique_ptr<VirtualPointer>, std::string> VirtualPointer::connect(const std::string& socket) {
  auto self = std::unique_ptr<VirtualPointer>(new VirtualPointer());
  self->display_ = wl_display_connect(socket.c_str());
  if (self->display_ == nullptr) return std::unexpected(fmt::format("cannot connect to the compositor at {}", socket));
  self->registry_ = wl_display_get_registry(self->display_);
  wl_registry_add_listener(self->registry_, &kRegistryListener, self.get());
  if (wl_display_roundtrip(self->display_) < 0) return std::unexpected("the compositor ended the connection");
  if (self->manager == nullptr) return std::unexpected("the compositor offers no virtual pointers");
  self->pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(self->manager, self->seat);
  if (wl_display_roundtrip(self->display_) < 0) return std::unexpected("the compositor refused a virtual pointer");
  return self;
}

VirtualPointer::~VirtualPointer() {
  if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
  if (manager != nullptr) zwlr_virtual_pointer_manager_v1_destroy(manager);
  if (seat != nullptr) wl_seat_destroy(seat);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  if (display_ != nullptr) wl_display_disconnect(display_);
}

std::expected<void, std::string> VirtualPointer::move(int x, int y, int width, int height) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  zwlr_virtual_pointer_v1_motion_absolute(pointer_, static_cast<std::uint32_t>(now.count()),
                                          static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                          static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  zwlr_virtual_pointer_v1_frame(pointer_);
  if (wl_display_roundtrip(display_) < 0)
    return std::unexpected("the compositor ended the virtual pointer's connection");
  return {};
}

}  // namespace platform::testing
