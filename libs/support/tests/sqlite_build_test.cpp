// The SQLite library every store links must be the pinned amalgamation with
// full-text search and the JSON functions; the ONNX Runtime library fetched
// beside it must be present for the retrieval service to load.
#include <sqlite3.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

struct Db {
  sqlite3* handle = nullptr;
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK); }
  ~Db() { sqlite3_close(handle); }
  std::string scalar(const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    std::string out;
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      auto* text = sqlite3_column_text(st, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(st);
    return out;
  }
};

TEST(SqliteBuild, IsThePinnedVersion) {
  EXPECT_STREQ(sqlite3_libversion(), "3.53.2");
  EXPECT_GE(sqlite3_libversion_number(), 3045000);
  Db db;
  EXPECT_EQ(db.scalar("select sqlite_version()"), "3.53.2");
}

TEST(SqliteBuild, HasFullTextSearchAndJson) {
  EXPECT_EQ(sqlite3_compileoption_used("ENABLE_FTS5"), 1);
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  Db db;
  ASSERT_EQ(sqlite3_exec(db.handle,
                         "create virtual table t using fts5(body);"
                         "insert into t(body) values ('the quick brown fox'), ('lazy dog');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.handle);
  EXPECT_EQ(db.scalar("select body from t where t match 'quick'"), "the quick brown fox");
  EXPECT_EQ(db.scalar("select json_extract('{\"a\":[1,2,{\"b\":\"x\"}]}', '$.a[2].b')"), "x");
  EXPECT_EQ(db.scalar("select json_object('k', 1)"), "{\"k\":1}");
}

TEST(OnnxRuntimeArtifact, IsALoadableSharedLibrary) {
  const std::filesystem::path lib = KESTRIN_ONNXRUNTIME_LIBRARY;
  ASSERT_TRUE(std::filesystem::is_regular_file(lib)) << lib;
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // The C API entry point is the one symbol the retrieval service resolves.
  EXPECT_NE(dlsym(handle, "OrtGetApiBase"), nullptr);
  dlclose(handle);
}

}  // namespace
