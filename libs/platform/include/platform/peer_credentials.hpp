// Who is at the other end of a connected unix socket. The kernel records the
// peer's credentials when it connects (client) or listens (server), so both
// sides check the same way: a server the connecting client, a client the
// listener it reached, which keeps another user from serving a socket path
// before the real server binds it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct PeerError {
  enum class Kind {
    unreadable,    // not a connected unix socket, or the kernel refused
    another_user,  // the peer runs as another user
  };
  Kind kind = Kind::unreadable;
  PeerCredentials peer;  // another_user: who it was
  std::string reason;    // unreadable: the system's text
  [[nodiscard]] std::string message() const;
};

std::expected<PeerCredentials, PeerError> peer_credentials(int socket_fd);

// The peer must run under this program's effective user id; root gets no
// exception (a root server accepts only root clients).
std::expected<PeerCredentials, PeerError> require_same_user(int socket_fd);

}  // namespace platform
