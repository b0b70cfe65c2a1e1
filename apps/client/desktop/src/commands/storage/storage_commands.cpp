#include "kestrin/commands/storage/storage_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/storage/fs.hpp"

namespace kestrin {

using Documents = std::shared_ptr<DocumentStore>;

// The bodies run on the runtime's blocking pool, so they do their file work
// in place.
void register_storage_commands(CommandRegistry& registry) {
  registry.add(command(
      "storage_load",
      [](std::string id, Documents store) -> Task<std::expected<std::optional<Document>, AppError>> {
        co_return store->load(id);
      },
      arg<std::string>("id"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_save",
      [](Document document, Documents store) -> Task<std::expected<void, AppError>> {
        co_return store->save(document);
      },
      arg<Document>("document"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_delete",
      [](std::string id, Documents store) -> Task<std::expected<void, AppError>> { co_return store->remove(id); },
      arg<std::string>("id"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_list",
      [](Documents store) -> Task<std::expected<std::vector<std::string>, AppError>> { co_return store->list(); },
      state<DocumentStore>("state")));
}

}  // namespace kestrin
