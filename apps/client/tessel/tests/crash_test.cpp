// A child adding batches is killed at random moments, again and again; after
// every restart each row's text still matches the vector it points at, and
// the postings match the vectors.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "crash/crash_vectors.hpp"
#include "platform/child_process.hpp"
#include "tessel/disk_manager.hpp"
#include "tessel/metadata.hpp"
#include "tessel/vector_store.hpp"
#include "test_support.hpp"

#ifndef TESSEL_CRASH_CHILD
#error "TESSEL_CRASH_CHILD must name the crash child binary"
#endif

namespace {

using namespace tessel;
using namespace tessel_test;

class CrashTest : public TempDirTest {
 protected:
  // Every live row against its vector, and the postings against the scan.
  void check(const fs::path& folder) {
    auto m = open_index_dir(folder, tessel_crash::kDim);
    ASSERT_TRUE(m) << m.error().display();
    const std::size_t count = (*m)->store.value->count();
    std::vector<std::size_t> all(count);
    for (std::size_t i = 0; i < count; ++i) all[i] = i;
    testing::internal::CaptureStdout();
    auto rows = fetch_metadata(**m, all);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
      ASSERT_LT(row.vector_index, count);
      ASSERT_EQ(get_vector(*(*m)->store.value, row.vector_index).value(), tessel_crash::vector_of(row.text))
          << row.text << " at " << row.vector_index;
    }
    const auto q = tessel_crash::vector_of("probe");
    EXPECT_EQ(intersect_query(*(*m)->inverted.value, q, count), search_store(*(*m)->store.value, q).value());
    rows_checked_ = rows->size();
  }
  std::size_t rows_checked_ = 0;
};

TEST_F(CrashTest, RowsAlwaysMatchTheirVectorsAcrossKills) {
  const fs::path folder = dir_ / "episodic";
  std::mt19937 rng(7);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int kills = 0;
  for (; kills < 200 && std::chrono::steady_clock::now() < deadline; ++kills) {
    platform::ChildOptions options;
    options.program = TESSEL_CRASH_CHILD;
    options.args = {folder.string()};
    options.stdout_mode = platform::StreamMode::null;
    options.die_with_parent = true;
    std::string errors;
    auto child = platform::Child::start(options, {.err = [&](std::string_view line) { errors += line; }});
    ASSERT_TRUE(child.has_value());
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 150000));
    (*child)->signal(SIGKILL);
    (*child)->wait();
    (*child)->wait_for_output();
    ASSERT_EQ(errors.find("failed"), std::string::npos) << errors;
    if (kills % 40 == 39) check(folder);
  }
  check(folder);
  EXPECT_GT(rows_checked_, 0u);
  EXPECT_GE(kills, 50);
}

}  // namespace
