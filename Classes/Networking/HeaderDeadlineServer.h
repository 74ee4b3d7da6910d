#pragma once
// The embedded HTTP server with a deadline for each request's headers.
//
// The library's reads time out only between two bytes, so a connection that
// sends its headers a byte every few seconds holds one of the listener's
// connection threads for as long as it likes, and a handful of them stop the
// listener from answering anyone. This server runs each connection itself,
// on the library's connection thread and with the library's request
// handling, over a stream whose reads fail once the request has taken longer
// than the deadline to reach its routing: the clock starts when the
// request's first byte can be read, and the routing (the pre-routing
// handler) stops it by calling headersRead() on that thread. A request
// that misses the deadline gets no reply; its connection is closed.
#include <httplib.h>

#include <chrono>

namespace tolva {

class HeaderDeadlineServer : public httplib::Server {
  public:
    explicit HeaderDeadlineServer(std::chrono::milliseconds headerDeadline);

    // Stops the deadline of the request that the calling connection thread
    // reads. Does nothing on any other thread.
    static void headersRead();

  private:
    bool process_and_close_socket(socket_t sock) override;
    // Waits until the next request's first byte can be read. False when the
    // connection closed, stayed idle past the keep-alive time, or the server
    // stopped.
    bool waitForRequest(socket_t sock) const;

    const std::chrono::milliseconds headerDeadline_;
};

}  // namespace tolva
