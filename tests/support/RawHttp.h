#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolva::test {

// Sends `request` as is to host:port over a fresh TCP connection and returns
// everything the peer sent until it closed the connection (or `timeoutSeconds`
// passed). Empty when the connection failed.
std::string rawHttpExchange(const std::string& host, int port, const std::string& request,
                            double timeoutSeconds = 5.0);

// Sends `request` as is over a fresh TCP connection and returns what the
// peer sent up to its first complete reply (interim replies before it
// included), without waiting for the connection to close.
std::string rawHttpRequest(const std::string& host, int port, const std::string& request,
                           double timeoutSeconds = 5.0);

// Sends each message in turn over one connection, waiting after each but
// the last until the peer has sent something; returns everything the peer
// sent until it closed the connection (or `timeoutSeconds` passed).
std::string rawHttpConversation(const std::string& host, int port,
                                const std::vector<std::string>& messages,
                                double timeoutSeconds = 5.0);

// One TCP connection that a test drives by hand (a slow sender, say).
// Closed when destroyed.
class RawConnection {
  public:
    RawConnection(const std::string& host, int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends all of `data`; false when that fails (the peer has closed).
    bool send(const std::string& data);
    // What the peer sends until it closes (or resets) the connection; none
    // when the connection is still open after `timeoutSeconds`.
    std::optional<std::string> readUntilClosed(double timeoutSeconds);

  private:
    int fd_ = -1;
};

// The first reply of a raw exchange, read as written.
struct RawReply {
    int status = 0;  // 0 when there was no status line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // what follows the header block, up to the next reply

    // How many header lines have that name (letter case ignored).
    int headerCount(const std::string& name) const;
    std::string header(const std::string& name) const;
};
// The replies in `text`, interim ones ("100 Continue") left out; a reply's
// body is what its Content-Length gives.
std::vector<RawReply> parseRawReplies(const std::string& text);
// The first of them, or a reply of status 0 when there is none.
RawReply parseRawReply(const std::string& text);

// Whether a TCP connection to host:port is accepted.
bool canConnect(const std::string& host, int port);

// A loopback port that nothing listens on (one the system just handed out
// and took back).
int closedLoopbackPort();

// A socket of this process that listens on host:port (0: a free port), as
// another program holding the port would. Closed when destroyed.
class ListeningSocket {
public:
    ListeningSocket(const std::string& host, int port);
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // The port listened on; 0 when the address could not be taken.
    int port() const { return port_; }
    // errno of the failed socket, bind or listen call; 0 on success.
    int error() const { return error_; }

private:
    int fd_ = -1;
    int port_ = 0;
    int error_ = 0;
};

// Shuts down every listening socket of this process bound to `port` on an
// address of that family (AF_INET, AF_INET6), as a failing network stack
// would; the owner's accept loop ends. Returns how many were shut down.
int shutDownListeningSockets(int family, int port);

}  // namespace tolva::test
