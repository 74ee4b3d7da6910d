// The test servers' threads against peers that have gone: a write there
// must fail with EPIPE, not end the test program with SIGPIPE (the test
// programs keep SIGPIPE's default action).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/ServerThread.h"

namespace tolva {
namespace {

// A connected pair of sockets: `server` is the test server's end, `peer`
// the client's.
struct SocketPair {
    int server = -1;
    int peer = -1;
};

SocketPair unixPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

SocketPair loopbackTcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    SocketPair pair;
    pair.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(pair.peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return pair;
}

// The client ends the connection at once (a reset, as a client does that
// gives up with unread data), and the server's end has seen it.
void resetByPeer(SocketPair& pair) {
    const linger abort{1, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(pair.peer);
    pollfd hangUp{pair.server, POLLIN, 0};
    while (::poll(&hangUp, 1, -1) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(hangUp.revents & (POLLHUP | POLLERR));
}

// The errors of a few writes of the server, up to the first EPIPE (a reset
// connection first reports the reset itself, then EPIPE).
std::vector<int> writeUntilBrokenPipe(int fd) {
    std::vector<int> errors;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::write(fd, "x", 1) >= 0) continue;
        errors.push_back(errno);
        if (errno == EPIPE) break;
    }
    return errors;
}

TEST(TestServerThreads, AWriteToAPeerThatHasGoneFailsWithEpipeAndTheProgramGoesOn) {
    struct Case {
        const char* what;
        std::function<SocketPair()> connect;
        std::function<void(SocketPair&)> leave;
    };
    const std::vector<Case> cases = {
        {"a local socket closed by its peer", unixPair,
         [](SocketPair& pair) { ::close(pair.peer); }},
        {"a loopback TCP connection reset by its peer", loopbackTcpPair, resetByPeer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair = c.connect();
        ASSERT_GE(pair.server, 0);
        ASSERT_GE(pair.peer, 0);
        c.leave(pair);
        std::vector<int> errors;
        test::startServerThread([&] { errors = writeUntilBrokenPipe(pair.server); }).join();
        ::close(pair.server);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), EPIPE);
    }
}

}  // namespace
}  // namespace tolva
