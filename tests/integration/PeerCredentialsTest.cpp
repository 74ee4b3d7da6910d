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

TEST(PeerCredentials, TellsTheOwnerOfAnOpenPeerAndNoOwnerOnceItIsClosed) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        LoopbackPair pair(host);
        if (!pair.ok && std::string(host) == "::1") continue;  // no IPv6 loopback here
        ASSERT_TRUE(pair.ok);
        EXPECT_EQ(loopbackPeerOwner(pair.accepted), ::geteuid());
        // The listening socket and a socket that is not connected have no peer.
        EXPECT_EQ(loopbackPeerOwner(pair.listener), std::nullopt);
        ASSERT_TRUE(pair.closeClient());
        // Its owner is no longer known: the client can read no reply.
        EXPECT_EQ(loopbackPeerOwner(pair.accepted), std::nullopt);
    }
}

}  // namespace
}  // namespace tolva
