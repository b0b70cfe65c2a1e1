#include "platform/peer_credentials.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string PeerError::message() const {
  if (kind == Kind::another_user)
    return fmt::format("peer belongs to another user (uid {}, pid {})", peer.uid, peer.pid);
  return fmt::format("peer credentials unreadable: {}", reason);
}

std::expected<PeerCredentials, PeerError> peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return std::unexpected(PeerError{PeerError::Kind::unreadable, {}, std::strerror(errno)});
  // An unconnected socket answers with no peer: pid 0 and the overflow ids.
  if (size != sizeof cred || cred.pid == 0)
    return std::unexpected(PeerError{PeerError::Kind::unreadable, {}, "the socket has no peer"});
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::expected<PeerCredentials, PeerError> require_same_user(int socket_fd) {
  auto peer = peer_credentials(socket_fd);
  if (!peer) return peer;
  if (peer->uid != ::geteuid()) return std::unexpected(PeerError{PeerError::Kind::another_user, *peer, {}});
  return peer;
}

}  // namespace platform
