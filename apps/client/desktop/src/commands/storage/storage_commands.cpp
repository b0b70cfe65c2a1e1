#include "kestrin/commands/storage/storage_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/storage/fs.hpp"

namespace kestrin {

using Documents = std::shared_ptr<DocumentStore>;

void register_storage_commands(CommandRegistry& registry) {
  registry.add(command(
      "storage_load",
      [](std::string id, Documents store) -> Task<std::expected<std::optional<Document>, AppError>> {
        auto loading = load_document(store, std::move(id));
        co_return co_await std::move(loading);
      },
      arg<std::string>("id"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_save",
      [](Document document, Documents store) -> Task<std::expected<void, AppError>> {
        auto saving = save_document(store, std::move(document));
        co_return co_await std::move(saving);
      },
      arg<Document>("document"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_delete",
      [](std::string id, Documents store) -> Task<std::expected<void, AppError>> {
        auto deleting = delete_document(store, std::move(id));
        co_return co_await std::move(deleting);
      },
      arg<std::string>("id"), state<DocumentStore>("state")));
  registry.add(command(
      "storage_list",
      [](Documents store) -> Task<std::expected<std::vector<std::string>, AppError>> {
        auto listing = list_documents(store);
        co_return co_await std::move(listing);
      },
      state<DocumentStore>("state")));
}

}  // namespace kestrin
