#include "kestrin/lib/companions.hpp"

#include "kestrin/runtime/log.hpp"
#include "platform/companion_record.hpp"
#include "support/log.hpp"

namespace kestrin {

namespace {
namespace log = support::log;
}  // namespace

void end_leftover_companions(const AppHandle& app) {
  if (auto dir = app.app_data_dir(); dir) {
    auto record = std::make_shared<platform::CompanionRecord>(*dir / "companions");
    for (const auto& leftover : record->end_leftovers()) {
      const auto& p = leftover.process;
      switch (leftover.outcome) {
        case platform::EndOutcome::ended:
        case platform::EndOutcome::killed:
          log::writef(kestrin::channel::startup, "Ended leftover companion {} (pid {})", p.exe.string(), p.pid);
          break;
        case platform::EndOutcome::failed:
          log::writef(kestrin::channel::startup, "Could not end leftover companion {} (pid {})", p.exe.string(), p.pid);
          break;
        case platform::EndOutcome::gone:
        case platform::EndOutcome::other_process: break;
      }
    }
    app.manage(record);
  }
  log::write(kestrin::channel::startup, "Orphan sidecar cleanup complete");
}

}  // namespace kestrin
