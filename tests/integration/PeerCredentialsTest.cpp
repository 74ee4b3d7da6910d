// The owner of the other end of a loopback connection, from the kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Platform/PeerCredentials.h"

namespace tolva {
namespace {

// A listening socket on `host` (a free port), a client connected to it and
// the accepted side; closed when destroyed. `ok` is false when any step
// failed (no such address on this machine).
struct LoopbackPair {
    explicit LoopbackPair(const std::string& host) {
        const bool v6 = host.find(':') != std::string::npos;
        sockaddr_storage address{};
        socklen_t length = 0;
        if (v6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr);
            length = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(address);
            in4.sin_family = AF_INET;
            ::inet_pton(AF_INET, host.c_str(), &in4.sin_addr);
            length = sizeof in4;
        }
        listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        client = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            return;
        }
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ok = accepted >= 0;
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, accepted}) {
            if (fd >= 0) ::close(fd);
        }
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // Closes the client's socket and waits until its end has reached the
    // accepted side.
    bool closeClient() {
        ::close(client);
        client = -1;
        pollfd ready{accepted, POLLIN, 0};
        if (::poll(&ready, 1, 30000) != 1) return false;
        char byte;
        return ::recv(accepted, &byte, 1, 0) == 0;
    }

    int listener = -1;
    int client = -1;
    int accepted = -1;
    bool ok = false;
};

// A peer that has gone is no failure of the lookup (no problem is said); a
// connection the kernel's socket diagnostics cannot look up is.
TEST(PeerCredentials, TellsTheOwnerOfAnOpenPeerAndNoOwnerOnceItIsClosed) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        LoopbackPair pair(host);
        if (!pair.ok && std::string(host) == "::1") continue;  // no IPv6 loopback here
        ASSERT_TRUE(pair.ok);
        std::string problem = "unset";
        EXPECT_EQ(loopbackPeerOwner(pair.accepted, &problem), ::geteuid());
        EXPECT_EQ(problem, "");
        // The listening socket and a socket that is not connected have no peer.
        EXPECT_EQ(loopbackPeerOwner(pair.listener, &problem), std::nullopt);
        EXPECT_EQ(problem, "");
        ASSERT_TRUE(pair.closeClient());
        // Its owner is no longer known: the client can read no reply.
        EXPECT_EQ(loopbackPeerOwner(pair.accepted, &problem), std::nullopt);
        EXPECT_EQ(problem, "");
    }

    int unixPair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unixPair), 0);
    std::string problem;
    EXPECT_EQ(loopbackPeerOwner(unixPair[0], &problem), std::nullopt);
    EXPECT_NE(problem, "") << "a connection that cannot be looked up says why";
    ::close(unixPair[0]);
    ::close(unixPair[1]);
}

}  // namespace
}  // namespace tolva
