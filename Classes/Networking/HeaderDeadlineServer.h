#pragma once
// The embedded HTTP server with deadlines on the reading of each request.
//
// The library's reads time out only between two bytes, so a connection that
// sends its request a byte every few seconds holds one of the listener's
// connection threads for as long as it likes, and a handful of them stop the
// listener from answering anyone. This server runs each connection itself,
// on the library's connection thread and with the library's request
// handling, over a stream whose reads never wait past the request's
// deadlines:
//
// - The request line and headers must have arrived within the header
//   deadline, counted from the moment the connection was accepted (for the
//   first request) or its previous reply was sent (for the next ones), not
//   from when a connection thread took it: connections that waited their
//   turn behind slow ones have used up their time, and a thread that takes
//   one whose deadline has passed closes it at once. The routing (the
//   pre-routing handler) ends this phase by calling headersRead() on that
//   thread.
// - The body then has the header deadline again, plus one second for every
//   kMinBodyBytesPerSecond bytes read from it: a sender slower than that
//   on average runs out of time. The route ends this phase by calling
//   requestRead() once it has read what it needs; the handling and the
//   reply have no deadline of their own.
//
// A request that misses its header deadline gets no reply; one that misses
// its body deadline gets what the route answers (it sees a failed read); the
// connection is closed either way.
#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace tolva {

class HeaderDeadlineServer : public httplib::Server {
  public:
    // The least average rate at which a request body must arrive once its
    // grace (the header deadline) has passed: 1 MiB/s. The largest body a
    // local server reads (64 MiB) has 64 s more; a web page's JSON body
    // never comes near it.
    static constexpr std::size_t kMinBodyBytesPerSecond = 1024 * 1024;

    explicit HeaderDeadlineServer(std::chrono::milliseconds headerDeadline);

    // Ends the header phase of the request that the calling connection
    // thread reads and starts its body deadline. Does nothing on any other
    // thread.
    static void headersRead();
    // Ends the body deadline of that request: nothing more of it is read.
    // Does nothing on any other thread.
    static void requestRead();
    // Whether the request that the calling connection thread reads missed
    // its deadline (its body came too slowly). False on any other thread.
    static bool deadlineMissed();
    // Closes the connection once the reply to the request that the calling
    // connection thread reads has been sent (a request whose body cannot be
    // told from the next request). Does nothing on any other thread.
    static void closeAfterReply();

  private:
    bool process_and_close_socket(socket_t sock) override;
    // Waits until the next request's first byte can be read, no longer than
    // `until`. False when the connection closed, stayed idle past the
    // keep-alive time or `until`, or the server stopped.
    bool waitForRequest(socket_t sock, std::chrono::steady_clock::time_point until) const;

    const std::chrono::milliseconds headerDeadline_;
};

}  // namespace tolva
