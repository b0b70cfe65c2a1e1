#pragma once
// storage_list, storage_save, storage_load, storage_delete: the interface's
// stored canvas documents.

#include "kestrin/runtime/dispatch.hpp"

namespace kestrin {

void register_storage_commands(CommandRegistry& registry);

}  // namespace kestrin
