#include "Platform/PeerCredentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tolva {

namespace {

// The netlink socket of one query, closed when it ends.
class DiagSocket {
  public:
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ < 0) return;
        // The kernel answers at once; this only bounds a kernel that does not.
        timeval timeout{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    int fd() const { return fd_; }

  private:
    const int fd_;
};

// Fills the address and port of `id`'s side `src` (or `dst`) from `address`.
// False for a family other than IPv4 and IPv6.
bool fillEnd(const sockaddr_storage& address, __be16* port, __be32* words) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        *port = v4.sin_port;
        words[0] = v4.sin_addr.s_addr;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        *port = v6.sin6_port;
        std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
        return true;
    }
    return false;
}

}  // namespace

std::optional<uid_t> loopbackPeerOwner(int connectedSocket, std::string* problem) {
    std::string ignored;
    std::string& why = problem ? *problem : ignored;
    why.clear();
    const auto failed = [&](std::string reason) -> std::optional<uid_t> {
        why = std::move(reason);
        return std::nullopt;
    };
    const auto systemError = [](const char* what, int error) {
        return std::string(what) + ": " + std::strerror(error);
    };

    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return failed(systemError("getsockname", errno));
    }
    if (::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        // ENOTCONN: the peer has gone already.
        if (errno == ENOTCONN) return std::nullopt;
        return failed(systemError("getpeername", errno));
    }

    // The peer's socket is the one whose own address is our peer's and whose
    // peer is us: an exact lookup (no dump) of that pair.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = static_cast<__u8>(peer.ss_family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family != peer.ss_family ||
        !fillEnd(peer, &query.request.id.idiag_sport, query.request.id.idiag_src) ||
        !fillEnd(local, &query.request.id.idiag_dport, query.request.id.idiag_dst)) {
        return failed("not a TCP connection over IPv4 or IPv6");
    }

    DiagSocket diag;
    if (diag.fd() < 0) return failed(systemError("no socket diagnostics", errno));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
        return failed(systemError("socket diagnostics query", errno));
    }

    alignas(nlmsghdr) std::array<char, 8192> reply{};
    ssize_t length;
    do {
        length = ::recv(diag.fd(), reply.data(), reply.size(), 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) return failed(systemError("socket diagnostics answer", errno));
    // The kernel answers an exact lookup with one message: the socket found,
    // or NLMSG_ERROR (ENOENT for no such socket: its process closed it).
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply.data());
    const auto size = static_cast<size_t>(length);
    if (size >= NLMSG_LENGTH(sizeof(nlmsgerr)) && message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (error->error == -ENOENT) return std::nullopt;
        return failed(systemError("socket diagnostics refused", -error->error));
    }
    if (size < NLMSG_LENGTH(sizeof(inet_diag_msg)) || message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || message->nlmsg_len > size) {
        return failed("socket diagnostics gave an answer of another kind");
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // A socket its process has closed reports no inode, and one that has
    // become a time-wait socket reports uid 0 whoever owned it.
    if (found->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
}

}  // namespace tolva
