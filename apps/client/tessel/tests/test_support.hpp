// Helpers shared by the engine's tests: a private temporary folder, raw file
// access and hexdumps for byte-exact checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sqlite.hpp"
#include "support/testing/temp_dir.hpp"
#include "tessel/seams.hpp"

namespace tessel_test {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tessel::seams::reset();
    tessel::seams::set_merge_settings({});
  }
  support::testing::TempDir temp_{"tessel_test"};
  fs::path dir_ = temp_.path();
};

inline std::string read_file(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return "<missing>";
  std::string out(size, '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(size));
  return out;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes from a hexdump written by hand: pairs of hex digits, any blanks or
// line breaks between them.
inline std::string hex(const std::string& dump) {
  std::string out;
  int pending = -1;
  for (const char c : dump) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out += static_cast<char>(pending * 16 + v);
      pending = -1;
    }
  }
  return out;
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Names of the files in a folder (to check that no temporary file is left).
inline std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A float vector of `dim` values with the listed positions set.
inline std::vector<float> bits(std::size_t dim, std::initializer_list<std::size_t> set) {
  std::vector<float> v(dim, 0.0f);
  for (const auto i : set) v[i] = 1.0f;
  return v;
}

// One value of a query on an SQLite file, for checks from outside the engine.
inline std::string sql_text(const fs::path& db_path, const std::string& sql) {
  namespace sq = support::sqlite;
  auto db = sq::Database::open(db_path, sq::open_flags::read_only);
  if (!db) return "<open failed: " + db.error().message + ">";
  auto st = db->prepare(sql);
  if (!st) return "<prepare failed: " + st.error().message + ">";
  std::string out;
  while (st->step().value_or(false)) {
    if (!out.empty()) out += "|";
    for (int c = 0; c < st->column_count(); ++c) {
      if (c > 0) out += ",";
      switch (st->column_type(c)) {
        case sq::StorageClass::Null: out += "NULL"; break;
        case sq::StorageClass::Integer: out += std::to_string(st->column_int64(c).value()); break;
        case sq::StorageClass::Float: {
          std::ostringstream s;
          s << st->column_double(c).value();
          out += s.str();
          break;
        }
        default: out += st->column_text(c).value_or("<blob>");
      }
    }
  }
  return out;
}

// A vector file written by hand together with one chunk row per vector, as
// batches leave a folder (vectors without rows are cut when it opens).
inline void write_vectors_with_rows(const fs::path& folder, const std::string& vectors, std::size_t packed_dim) {
  namespace sq = support::sqlite;
  fs::create_directories(folder);
  write_file(folder / "vectors.bin", vectors);
  auto db = sq::Database::open(folder / "metadata.db", sq::open_flags::read_write | sq::open_flags::create);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(
      db->exec("CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, vector_index INTEGER "
               "NOT NULL, text TEXT NOT NULL, meta TEXT NOT NULL, is_deleted INTEGER DEFAULT 0)"));
  const std::size_t n = vectors.size() / packed_dim;
  if (n == 0) return;
  ASSERT_TRUE(db->exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " +
                       std::to_string(n) +
                       ") INSERT INTO chunks (vector_index, text, meta, is_deleted) SELECT i, 'text ' || i, '{}', 0 "
                       "FROM k"));
}

// Standard output of a shell command, with "<exit N>" appended when it
// does not end with status 0 (N as the wait status).
inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) out += "<exit " + std::to_string(status) + ">";
  return out;
}

}  // namespace tessel_test
