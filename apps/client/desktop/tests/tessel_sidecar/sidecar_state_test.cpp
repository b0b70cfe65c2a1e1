// Where the retrieval service's socket is looked for.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kestrin/tessel_sidecar/sidecar_state.hpp"

namespace kestrin {
namespace {

class SidecarSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("TESSEL_SOCKET")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) setenv("TESSEL_SOCKET", saved_->c_str(), 1);
    else unsetenv("TESSEL_SOCKET");
  }
  std::optional<std::string> saved_;
};

TEST_F(SidecarSocketTest, PathComesFromTheEnvironmentWhenItIsText) {
  unsetenv("TESSEL_SOCKET");
  EXPECT_EQ(sidecar_socket_path(), "/tmp/tessel-v13.sock");
  setenv("TESSEL_SOCKET", "/run/user/1000/tessel.sock", 1);
  EXPECT_EQ(sidecar_socket_path(), "/run/user/1000/tessel.sock");
  setenv("TESSEL_SOCKET", "/tmp/bad-\xff-name", 1);
  EXPECT_EQ(sidecar_socket_path(), "/tmp/tessel-v13.sock");
  // The client keeps what it was given; a later change of the variable does not reach it.
  setenv("TESSEL_SOCKET", "/tmp/first.sock", 1);
  TesselSidecarClient client(sidecar_socket_path());
  setenv("TESSEL_SOCKET", "/tmp/second.sock", 1);
  EXPECT_EQ(client.socket_path(), "/tmp/first.sock");
  EXPECT_EQ(client.timeout(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace kestrin
