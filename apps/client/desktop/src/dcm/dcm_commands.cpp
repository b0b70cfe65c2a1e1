#include "kestrin/dcm/dcm_commands.hpp"

#include <fmt/format.h>

#include "support/log.hpp"

namespace kestrin {

void set_context_enabled(DcmState& state, bool enabled) {
  support::log::write_line(support::log::Stream::out, fmt::format("[DCM] set_context_enabled called: {}", enabled));
  state.swap_context_enabled(enabled);
}

void register_dcm_commands(CommandRegistry& registry) {
  registry.add(command(
      "set_context_enabled",
      [](bool enabled, std::shared_ptr<DcmState> dcm) -> Task<std::expected<void, std::string>> {
        set_context_enabled(*dcm, enabled);
        co_return std::expected<void, std::string>{};
      },
      arg<bool>("enabled"), state<DcmState>("dcm")));
}

}  // namespace kestrin
