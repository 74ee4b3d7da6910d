#pragma once
// Who is at the other end of a loopback TCP connection.
//
// Loopback is open to every account of the machine, and a TCP socket, unlike
// a Unix socket, carries no credentials of its peer. The kernel still knows
// which user owns the socket at the other end: its socket diagnostics
// (NETLINK_SOCK_DIAG, what `ss -e` shows as "uid:") give the owner of the
// socket with a given address pair. All netlink code lives here.
#include <sys/types.h>

#include <optional>
#include <string>

namespace tolva {

// The uid that owns the socket at the other end of `connectedSocket`, a
// connected TCP socket over IPv4 or IPv6 (the accepted side of a loopback
// connection). None when the kernel cannot tell: the peer is not on this
// machine or its socket has already been closed by its process (a closed
// socket's owner is no longer known), with `*problem` (when given) left
// empty; or the lookup itself failed (no socket diagnostics in this kernel,
// a refused query), with the reason in `*problem`. Never blocks for longer
// than the kernel takes to answer; safe on any thread.
std::optional<uid_t> loopbackPeerOwner(int connectedSocket, std::string* problem = nullptr);

}  // namespace tolva
