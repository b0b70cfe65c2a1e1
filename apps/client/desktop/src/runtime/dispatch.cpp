#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

bool CommandRegistry::add(CommandEntry entry) {
  auto owned = std::make_unique<CommandEntry>(std::move(entry));
  const std::string_view key = owned->signature.name;  // points into the owned entry
  return by_name_.try_emplace(key, std::move(owned)).second;
}

const CommandEntry* CommandRegistry::find(std::string_view name) const noexcept {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second.get();
}

std::vector<const CommandSignature*> CommandRegistry::signatures() const {
  std::vector<const CommandSignature*> out;
  out.reserve(by_name_.size());
  for (const auto& [name, entry] : by_name_) out.push_back(&entry->signature);
  return out;
}

bool Dispatcher::operator()(const AppHandle& app, Invocation& invocation) const {
  const CommandEntry* entry = registry_ ? registry_->find(invocation.command) : nullptr;
  if (entry == nullptr) return false;
  entry->start(app, std::move(invocation));
  return true;
}

namespace detail {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

void reject_not_started(Reply& reply, std::string_view command) {
  reply.reject_text(fmt::format("command {} was not started: the application is shutting down", command));
}

}  // namespace detail

}  // namespace kestrin
