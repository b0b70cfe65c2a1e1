#pragma once
// A plugin whose commands are typed command entries, decoded and started like
// the program's own named commands.

#include <string_view>

#include "kestrin/runtime/app.hpp"
#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

class RegistryPlugin : public Plugin {
 public:
  bool invoke(const AppHandle& app, std::string_view cmd, Invocation& invocation, const acl::Grant&) override {
    const CommandEntry* entry = registry_.find(cmd);
    if (entry == nullptr) return false;
    entry->start(app, std::move(invocation));
    return true;
  }

 protected:
  CommandRegistry registry_;
};

}  // namespace kestrin
