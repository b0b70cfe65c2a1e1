// Peer checks on real unix sockets. The tests run as root, so the other user
// is a forked child that switches to uid 65534 before it touches the socket.
#include "platform/peer_credentials.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/fd.hpp"
#include "support/unix_address.hpp"
#include "temp_dir.hpp"

namespace {

using platform::PeerError;
using platform_test::TempDir;
using support::UniqueFd;

constexpr uid_t kNobody = 65534;

sockaddr_un address(const std::filesystem::path& path) {
  return support::unix_address(path.native()).value();
}

UniqueFd listen_at(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = address(path);
  if (!fd || ::bind(fd.get(), support::as_sockaddr(addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

UniqueFd connect_to(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = address(path);
  if (!fd || ::connect(fd.get(), support::as_sockaddr(addr), sizeof addr) != 0) return {};
  return fd;
}

bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs `body` in a child switched to the other user; its exit status is the
// body's answer. `ready` gets one byte once the child is set up.
class OtherUser {
 public:
  template <typename Body>
  explicit OtherUser(Body body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ready_.reset(fds[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      _exit(become_nobody() ? body(fds[1]) : 90);
    }
    ::close(fds[1]);
  }
  ~OtherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  // Waits for the child's byte; false when it exited first.
  bool wait_ready() {
    char byte = 0;
    return pid_ > 0 && ::read(ready_.get(), &byte, 1) == 1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  UniqueFd ready_;
  pid_t pid_ = -1;
};

TEST(PeerCredentialsTest, SameUserPassesOnBothSides) {
  TempDir dir;
  auto listener = listen_at(dir / "s.sock");
  ASSERT_TRUE(listener);
  auto client = connect_to(dir / "s.sock");
  ASSERT_TRUE(client);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  for (int fd : {client.get(), server.get()}) {
    auto peer = platform::require_same_user(fd);
    ASSERT_TRUE(peer.has_value()) << peer.error().message();
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->pid, ::getpid());
  }
}

TEST(PeerCredentialsTest, ServerRefusesAClientOfAnotherUser) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const auto path = dir / "server.sock";
  auto listener = listen_at(path);
  ASSERT_TRUE(listener);
  // Open to everyone, as a socket made with a careless mode would be: the
  // check on the accepted connection is what keeps the other user out.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  OtherUser other([&](int ready) {
    auto fd = connect_to(path);
    if (!fd) return 91;
    (void)::write(ready, "r", 1);
    char byte;
    (void)::read(fd.get(), &byte, 1);  // held until the server closes
    return 0;
  });
  ASSERT_TRUE(other.wait_ready());
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  auto peer = platform::require_same_user(server.get());
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().kind, PeerError::Kind::another_user);
  EXPECT_EQ(peer.error().peer.uid, kNobody);
  EXPECT_EQ(peer.error().peer.pid, other.pid());
  EXPECT_EQ(peer.error().message(),
            "peer belongs to another user (uid 65534, pid " + std::to_string(other.pid()) + ")");
}

TEST(PeerCredentialsTest, ClientRefusesAListenerOfAnotherUser) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const auto path = dir / "squatted.sock";
  OtherUser other([&](int ready) {
    auto listener = listen_at(path);
    if (!listener) return 92;
    (void)::write(ready, "r", 1);
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char byte;
    (void)::read(conn.get(), &byte, 1);
    return 0;
  });
  ASSERT_TRUE(other.wait_ready());
  auto client = connect_to(path);
  ASSERT_TRUE(client);
  auto peer = platform::require_same_user(client.get());
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().kind, PeerError::Kind::another_user);
  EXPECT_EQ(peer.error().peer.uid, kNobody);
}

TEST(PeerCredentialsTest, SocketsWithoutAPeerAreUnreadable) {
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(unconnected);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  for (int fd : {unconnected.get(), read_end.get(), -1}) {
    auto peer = platform::require_same_user(fd);
    ASSERT_FALSE(peer.has_value()) << fd;
    EXPECT_EQ(peer.error().kind, PeerError::Kind::unreadable) << fd;
  }
}

}  // namespace
