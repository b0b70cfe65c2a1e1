// db_vacuum and db_schema_version through the dispatcher on a real database
// file.

#include <gtest/gtest.h>

#include "store_command_fixture.hpp"

namespace kestrin::testing {
namespace {

using MaintenanceCommands = StoreCommandTest;

TEST_F(MaintenanceCommands, VacuumKeepsEveryRowAndAFreshFileReportsVersionZero) {
  EXPECT_EQ(ok("db_schema_version"), "0");
  const auto conv = add_conversation();
  link(conv, add_turn(std::nullopt).id);
  ok("settings_set", R"({"key":"k","value":"v"})");
  EXPECT_EQ(ok("db_vacuum"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_turns"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_turn_links"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_settings"), 1);
  exec("PRAGMA user_version = -7");
  EXPECT_EQ(ok("db_schema_version"), "-7");
}

TEST_F(MaintenanceCommands, AnExhaustedPoolFailsWithTheirOwnCodes) {
  auto held = exhaust_pool();
  const auto vacuum = run("db_vacuum");
  EXPECT_FALSE(vacuum.ok);
  EXPECT_TRUE(vacuum.json.starts_with(
      R"("{\"code\":\"VACUUM_FAILED\",\"message\":\"Failed to vacuum database: Connection pool error: )"))
      << vacuum.json;
  const auto version = run("db_schema_version");
  EXPECT_FALSE(version.ok);
  EXPECT_TRUE(version.json.starts_with(
      R"("{\"code\":\"SCHEMA_VERSION_FAILED\",\"message\":\"Failed to get schema version: Connection pool error: )"))
      << version.json;
}

}  // namespace
}  // namespace kestrin::testing
