// The command catalogue: every registered command must be one of the
// program's 126, with exactly the argument keys and types, managed state and
// mode listed here, and none may be missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kestrin/lib/catalogue.hpp"

namespace kestrin {
namespace {

struct Row {
  std::string_view name;
  std::string_view args;    // "key:type;key:type", in order
  std::string_view states;  // "key:State;key:State"
  CommandMode mode;
};

// clang-format off
const Row kCatalogue[] = {
    {"conv_create", "workspaceId:text;ownerId:text;title:optional text", "db:DatabasePool", CommandMode::Async},
    {"conv_list", "workspaceId:text;limit:integer;offset:integer", "db:DatabasePool", CommandMode::Async},
    {"conv_get", "id:text", "db:DatabasePool", CommandMode::Async},
    {"conv_update_title", "id:text;title:optional text", "db:DatabasePool", CommandMode::Async},
    {"conv_update_status", "id:text;status:text", "db:DatabasePool", CommandMode::Async},
    {"conv_delete", "id:text", "db:DatabasePool", CommandMode::Async},
    {"conv_clear_all", "", "db:DatabasePool", CommandMode::Async},
    {"conv_branch", "sourceConvId:text;branchAtTurnId:text;title:optional text", "db:DatabasePool", CommandMode::Async},
    {"conv_list_branches", "id:text", "db:DatabasePool", CommandMode::Async},
    {"conv_get_lineage", "id:text", "db:DatabasePool", CommandMode::Async},
    {"turn_create", "convId:text;parentTurnId:optional text;userText:text", "db:DatabasePool", CommandMode::Async},
    {"turn_get", "id:text", "db:DatabasePool", CommandMode::Async},
    {"turn_get_for_conversation", "convId:text", "db:DatabasePool", CommandMode::Async},
    {"turn_get_thread", "id:text", "db:DatabasePool", CommandMode::Async},
    {"turn_update_payload", "id:text;payload:text", "db:DatabasePool", CommandMode::Async},
    {"turn_set_important", "id:text;important:boolean", "db:DatabasePool", CommandMode::Async},
    {"turn_delete", "id:text", "db:DatabasePool", CommandMode::Async},
    {"turn_update_status", "id:text;status:text", "db:DatabasePool", CommandMode::Async},
    {"turn_start_streaming", "turnId:text", "db:DatabasePool", CommandMode::Async},
    {"turn_append_text", "turnId:text;text:text;expectedVersion:integer", "db:DatabasePool", CommandMode::Async},
    {"turn_set_l3_content", "turnId:text;l3Content:text", "db:DatabasePool", CommandMode::Async},
    {"turn_finalize", "turnId:text", "db:DatabasePool", CommandMode::Async},
    {"turn_link_add", "convId:text;turnId:text", "db:DatabasePool", CommandMode::Async},
    {"turn_link_remove", "convId:text;turnId:text", "db:DatabasePool", CommandMode::Async},
    {"turn_link_copy", "sourceConvId:text;targetConvId:text;upToTurnId:text", "db:DatabasePool", CommandMode::Async},
    {"turn_link_is_linked", "convId:text;turnId:text", "db:DatabasePool", CommandMode::Async},
    {"search_turns", "query:text;limit:optional integer", "db:DatabasePool", CommandMode::Async},
    {"search_turns_in_conversation", "convId:text;query:text;limit:optional integer", "db:DatabasePool", CommandMode::Async},
    {"search_rule_libraries", "query:text;workspaceId:optional text;limit:optional integer", "db:DatabasePool", CommandMode::Async},
    {"search_rebuild_index", "", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_create", "workspaceId:text;ownerId:text;name:text;description:optional text", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_get", "id:text", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_list", "workspaceId:text;includeArchived:optional boolean", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_update", "id:text;name:text;description:optional text", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_update_status", "id:text;status:text", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_archive", "id:text", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_add_file", "libraryId:text;filePath:text;contentType:text", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_get_files", "libraryId:text", "db:DatabasePool", CommandMode::Async},
    {"rule_lib_delete_files", "libraryId:text;filePaths:list of texts", "db:DatabasePool", CommandMode::Async},
    {"settings_get", "key:text", "db:DatabasePool", CommandMode::Async},
    {"settings_set", "key:text;value:text", "db:DatabasePool", CommandMode::Async},
    {"settings_delete", "key:text", "db:DatabasePool", CommandMode::Async},
    {"settings_list", "prefix:optional text", "db:DatabasePool", CommandMode::Async},
    {"mark_setup_completed", "", "db:DatabasePool", CommandMode::Async},
    {"is_setup_completed", "", "db:DatabasePool", CommandMode::Async},
    {"file_cache_upsert", "provider:text;localPath:text;remoteId:text;expiresAt:optional text", "db:DatabasePool", CommandMode::Async},
    {"file_cache_get", "provider:text;localPath:text", "db:DatabasePool", CommandMode::Async},
    {"file_cache_cleanup", "", "db:DatabasePool", CommandMode::Async},
    {"apps_upsert", "bundleId:text;name:text;path:text;iconPath:optional text", "db:DatabasePool", CommandMode::Async},
    {"apps_list", "", "db:DatabasePool", CommandMode::Async},
    {"apps_add_exclusion", "pattern:text;exclusionType:optional text", "db:DatabasePool", CommandMode::Async},
    {"apps_list_exclusions", "exclusionType:optional text", "db:DatabasePool", CommandMode::Async},
    {"apps_remove_exclusion", "id:text", "db:DatabasePool", CommandMode::Async},
    {"identity_upsert_workspace", "id:text;name:text;ownerId:text", "db:DatabasePool", CommandMode::Async},
    {"identity_get_workspace", "id:text", "db:DatabasePool", CommandMode::Async},
    {"identity_list_workspaces", "", "db:DatabasePool", CommandMode::Async},
    {"identity_upsert_user", "id:text;email:text;displayName:optional text;avatarUrl:optional text", "db:DatabasePool", CommandMode::Async},
    {"identity_get_user", "id:text", "db:DatabasePool", CommandMode::Async},
    {"db_vacuum", "", "db:DatabasePool", CommandMode::Async},
    {"db_schema_version", "", "db:DatabasePool", CommandMode::Async},
    {"stream_prompt", "request:object;quorvelUrl:text;attachmentIds:optional list of texts;provider:optional text;authToken:optional text;preUploadedRefs:optional object", "state:StreamState;db:DatabasePool", CommandMode::Async},
    {"cancel_stream", "", "state:StreamState", CommandMode::Async},
    {"aws_hello", "", "state:AwsState", CommandMode::Async},
    {"aws_health_check", "", "state:AwsState", CommandMode::Async},
    {"select_attachment", "", "db:DatabasePool", CommandMode::Async},
    {"add_attachment_from_path", "filePath:text", "db:DatabasePool", CommandMode::Async},
    {"link_attachment_to_message", "attachmentId:text;messageId:text", "db:DatabasePool", CommandMode::Sync},
    {"get_attachments_for_message", "messageId:text", "db:DatabasePool", CommandMode::Sync},
    {"get_attachments_for_messages", "messageIds:list of texts", "db:DatabasePool", CommandMode::Async},
    {"get_attachment_content", "attachmentId:text", "db:DatabasePool", CommandMode::Async},
    {"delete_draft_attachment", "attachmentId:text", "db:DatabasePool", CommandMode::Async},
    {"cleanup_orphan_attachments", "", "db:DatabasePool", CommandMode::Async},
    {"get_attachment_upload_info", "attachmentIds:list of texts;provider:text", "db:DatabasePool", CommandMode::Async},
    {"cache_provider_ref", "attachmentId:text;provider:text;providerRef:text;expiresAt:optional text", "db:DatabasePool", CommandMode::Async},
    {"start_tessel_sidecar", "", "state:TesselSidecarState", CommandMode::Async},
    {"stop_tessel_sidecar", "", "state:TesselSidecarState", CommandMode::Async},
    {"tessel_sidecar_status", "", "state:TesselSidecarState", CommandMode::Async},
    {"on_tessel_activity", "", "state:TesselSidecarState", CommandMode::Async},
    {"is_tessel_sidecar_running", "", "state:TesselSidecarState", CommandMode::Async},
    {"ingest_content", "payload:object", "state:TesselSidecarState", CommandMode::Async},
    {"delete_content", "tesselDocId:text", "state:TesselSidecarState", CommandMode::Async},
    {"reset_context_adapter", "", "state:TesselSidecarState", CommandMode::Async},
    {"list_memories", "", "db:DatabasePool", CommandMode::Async},
    {"delete_memory", "memoryId:text", "state:TesselSidecarState;db:DatabasePool", CommandMode::Async},
    {"wipe_memories", "", "state:TesselSidecarState;db:DatabasePool", CommandMode::Async},
    {"start_router", "", "state:ConduroState", CommandMode::Async},
    {"stop_router", "", "state:ConduroState", CommandMode::Async},
    {"is_router_running", "", "state:ConduroState", CommandMode::Async},
    {"get_router_status", "", "state:ConduroState", CommandMode::Async},
    {"toggle_router_pause", "", "state:ConduroState", CommandMode::Async},
    {"get_ingestion_stats", "", "db:DatabasePool", CommandMode::Sync},
    {"process_pending", "", "db:DatabasePool;tesselState:TesselSidecarState", CommandMode::Async},
    {"clear_pending_content", "", "db:DatabasePool", CommandMode::Sync},
    {"build_context", "conversationId:text;turnId:text;userMessage:text;contextEnabled:boolean;maxChunks:optional integer;contextQuality:optional number;attachmentIds:optional list of texts", "dcm:DcmState", CommandMode::Async},
    {"approve_context_chunk", "conversationId:text;chunkId:text", "dcm:DcmState", CommandMode::Async},
    {"approve_context_chunks", "conversationId:text;userMessage:text;approvedChunkIds:list of texts;adaptiveLearningEnabled:optional boolean", "dcm:DcmState", CommandMode::Async},
    {"ingest_ruleset", "rulesetId:text", "coordinator:SyncCoordinator", CommandMode::Async},
    {"list_ingested_directives", "", "coordinator:SyncCoordinator", CommandMode::Async},
    {"delete_directive", "directiveId:text", "coordinator:SyncCoordinator", CommandMode::Async},
    {"set_context_enabled", "enabled:boolean", "dcm:DcmState", CommandMode::Async},
    {"storage_load", "id:text", "state:DocumentStore", CommandMode::Async},
    {"storage_save", "document:object", "state:DocumentStore", CommandMode::Async},
    {"storage_delete", "id:text", "state:DocumentStore", CommandMode::Async},
    {"storage_list", "", "state:DocumentStore", CommandMode::Async},
    {"preferences_load", "", "state:PreferencesStore", CommandMode::Async},
    {"preferences_save", "prefs:object", "state:PreferencesStore", CommandMode::Async},
    {"preferences_get", "key:text", "state:PreferencesStore", CommandMode::Async},
    {"preferences_set", "key:text;value:any JSON value", "state:PreferencesStore", CommandMode::Async},
    {"widget_set_position", "position:text", "", CommandMode::Async},
    {"widget_set_click_through", "enabled:boolean", "", CommandMode::Async},
    {"widget_set_custom_position", "x:integer;y:integer", "", CommandMode::Async},
    {"widget_set_dragging", "dragging:boolean", "", CommandMode::Async},
    {"widget_focus_main", "", "", CommandMode::Async},
    {"widget_navigate", "route:text", "", CommandMode::Async},
    {"hotkey_change", "shortcut:text", "", CommandMode::Async},
    {"hotkey_get_current", "", "", CommandMode::Async},
    {"hotkey_reset", "", "", CommandMode::Async},
    {"hotkey_unregister", "", "", CommandMode::Async},
    {"apps_discover", "", "db:DatabasePool", CommandMode::Async},
    {"apps_update_status", "bundleId:text;status:text", "db:DatabasePool", CommandMode::Async},
    {"check_os_permissions", "", "", CommandMode::Sync},
    {"check_for_update", "", "", CommandMode::Async},
    {"download_and_install_update", "", "", CommandMode::Async},
    {"get_update_state", "", "", CommandMode::Async},
    {"get_platform_info", "", "", CommandMode::Sync},
    {"quit_application", "", "", CommandMode::Async},
};
// clang-format on

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto semi = s.find(';');
    out.emplace_back(s.substr(0, semi));
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  return out;
}

const Row* find_row(std::string_view name) {
  for (const auto& r : kCatalogue)
    if (r.name == name) return &r;
  return nullptr;
}

// Every way a registry differs from the table, one line each.
std::vector<std::string> mismatches(const CommandRegistry& registry) {
  std::vector<std::string> out;
  for (const CommandSignature* sig : registry.signatures()) {
    const Row* row = find_row(sig->name);
    if (row == nullptr) {
      out.push_back("not a command of the program: " + sig->name);
      continue;
    }
    std::vector<std::string> args;
    std::set<std::string> states;
    for (const auto& p : sig->params) {
      if (p.kind == ParamSignature::Kind::Argument) args.push_back(p.key + ":" + p.type);
      if (p.kind == ParamSignature::Kind::State) states.insert(p.key + ":" + p.type);
    }
    const auto want_args = split(row->args);
    const auto want_states_list = split(row->states);
    const std::set<std::string> want_states(want_states_list.begin(), want_states_list.end());
    if (args != want_args) out.push_back(sig->name + ": arguments differ");
    if (states != want_states) out.push_back(sig->name + ": managed state differs");
    if (sig->mode != row->mode) out.push_back(sig->name + ": mode differs");
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Catalogue, TableListsTheProgramsCommands) {
  std::set<std::string_view> names;
  std::vector<std::string_view> sync;
  std::size_t shortest = 100, longest = 0;
  for (const auto& r : kCatalogue) {
    names.insert(r.name);
    if (r.mode == CommandMode::Sync) sync.push_back(r.name);
    shortest = std::min(shortest, r.name.size());
    longest = std::max(longest, r.name.size());
  }
  EXPECT_EQ(std::size(kCatalogue), 126u);
  EXPECT_EQ(names.size(), std::size(kCatalogue));
  EXPECT_EQ(sync, (std::vector<std::string_view>{"link_attachment_to_message", "get_attachments_for_message",
                                                 "get_ingestion_stats", "clear_pending_content", "check_os_permissions",
                                                 "get_platform_info"}));
  EXPECT_EQ(shortest, 8u);
  EXPECT_EQ(longest, std::string_view("search_turns_in_conversation").size());
}

TEST(Catalogue, RegisteredCommandsMatchTheTable) {
  EXPECT_EQ(mismatches(*catalogue()), std::vector<std::string>{});
  EXPECT_LE(catalogue()->size(), std::size(kCatalogue));
}

TEST(Catalogue, EveryCommandIsRegistered) {
  for (const auto& r : kCatalogue) EXPECT_NE(catalogue()->find(r.name), nullptr) << r.name;
  EXPECT_EQ(catalogue()->size(), std::size(kCatalogue));
}

// State types named like the program's, for checking the checker.
struct PoolLike {
  static constexpr std::string_view state_name = "DatabasePool";
};
struct PrefsLike {
  static constexpr std::string_view state_name = "PreferencesStore";
};

TEST(Catalogue, CheckerFindsEveryKindOfDeviation) {
  using Out = std::expected<void, std::string>;
  CommandRegistry good;
  good.add(command(
      "conv_update_title",
      [](std::string, std::optional<std::string>, std::shared_ptr<PoolLike>) -> Task<Out> { co_return Out{}; },
      arg<std::string>("id"), arg<std::optional<std::string>>("title"), state<PoolLike>("db")));
  good.add(command(
      "preferences_set",
      [](std::string, support::json::Value, std::shared_ptr<PrefsLike>, AppHandle) -> Task<Out> { co_return Out{}; },
      arg<std::string>("key"), arg<support::json::Value>("value"), state<PrefsLike>("state"), app_param()));
  good.add(command("get_platform_info", []() -> Out { return {}; }));
  EXPECT_EQ(mismatches(good), std::vector<std::string>{});

  CommandRegistry bad;
  bad.add(command("conv_get_all", []() -> Task<Out> { co_return Out{}; }));
  bad.add(command(
      "turn_get", [](std::string, std::shared_ptr<PoolLike>) -> Task<Out> { co_return Out{}; },
      arg<std::string>("turnId"), state<PoolLike>("db")));
  bad.add(command(
      "turn_set_important",
      [](std::string, std::optional<bool>, std::shared_ptr<PoolLike>) -> Task<Out> { co_return Out{}; },
      arg<std::string>("id"), arg<std::optional<bool>>("important"), state<PoolLike>("db")));
  bad.add(command(
      "turn_delete", [](std::string) -> Task<Out> { co_return Out{}; }, arg<std::string>("id")));
  bad.add(command(
      "get_ingestion_stats", [](std::shared_ptr<PoolLike>) -> Task<Out> { co_return Out{}; }, state<PoolLike>("db")));
  EXPECT_EQ(mismatches(bad), (std::vector<std::string>{
                                 "get_ingestion_stats: mode differs",
                                 "not a command of the program: conv_get_all",
                                 "turn_delete: managed state differs",
                                 "turn_get: arguments differ",
                                 "turn_set_important: arguments differ",
                             }));
}

}  // namespace
}  // namespace kestrin
