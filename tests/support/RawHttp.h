#pragma once
#include <string>

namespace tolva::test {

// Sends `request` as is to host:port over a fresh TCP connection and returns
// everything the peer sent until it closed the connection (or `timeoutSeconds`
// passed). Empty when the connection failed.
std::string rawHttpExchange(const std::string& host, int port, const std::string& request,
                            double timeoutSeconds = 5.0);

// Whether a TCP connection to host:port is accepted.
bool canConnect(const std::string& host, int port);

// A loopback port that nothing listens on (one the system just handed out
// and took back).
int closedLoopbackPort();

}  // namespace tolva::test
