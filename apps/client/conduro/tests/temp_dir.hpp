// A test whose folder is made fresh and removed with its contents afterwards.
#pragma once

#include "support/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace conduro::testing {

class TempDirTest : public ::testing::Test {
 protected:
  support::testing::TempDir temp_{"conduro-test"};
  std::filesystem::path dir_ = temp_.path();
};

}  // namespace conduro::testing
