#pragma once
// The embedded HTTP server with deadlines on the reading of each request,
// serving only the OS user it runs as.
//
// Loopback is open to every account of the machine. Each connection is
// checked before anything of it is read: the kernel tells which user owns
// the socket at the other end (PeerCredentials), and a connection of any
// other user, or of one the kernel cannot tell (the client has closed it),
// is closed unread. The first connection of another user is logged as a
// warning; the ones after it, on this server or on the others that share
// its warning, are not, so that a flood of them cannot fill the log.
//
// The library's reads time out only between two bytes, so a connection that
// sends its request a byte every few seconds holds one of the listener's
// connection threads for as long as it likes, and a handful of them stop the
// listener from answering anyone. This server runs each connection itself,
// on the library's connection thread and with the library's request
// handling, over a stream whose reads never wait past the request's
// deadline:
//
// - The request line and headers must have arrived within the header
//   deadline, counted from the moment the connection was accepted (for the
//   first request) or its previous reply was sent (for the next ones), not
//   from when a connection thread took it: connections that waited their
//   turn behind slow ones have used up their time, and a thread that takes
//   one whose deadline has passed closes it at once. The routing (the
//   pre-routing handler) ends this phase by calling headersRead() on that
//   thread.
// - The body's deadline counts from the same moment: the header deadline,
//   plus one second for every kMinBodyBytesPerSecond bytes read from the
//   body. So no request holds a connection thread much past its header
//   deadline unless its body keeps coming faster than that, and a request
//   waiting for a thread behind any number of slow ones gets it within the
//   header deadline. The route ends this phase by calling requestRead() once
//   it has read the whole request, or stopReading() when it reads no more of
//   it; the handling and the reply have no deadline of their own.
//
// A request that misses its header deadline gets no reply; one that misses
// its body deadline gets what the route answers (it sees a failed read); the
// connection is closed either way. A connection goes on to its next request
// only when the route said requestRead(): after any other reply (the
// library's own error replies, a refused method, a body that could not be
// read) what follows on the connection may be the rest of the request, and
// must not be read as a request of its own.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace tolva {

class HeaderDeadlineServer : public httplib::Server {
  public:
    // The least average rate at which a request body must arrive past the
    // header deadline: 1 MiB/s. The largest body a local server reads
    // (64 MiB) has 64 s more; a web page's JSON body never comes near it.
    static constexpr std::size_t kMinBodyBytesPerSecond = 1024 * 1024;

    // `peerWarned` is set once a connection of another user has been logged;
    // servers that listen side by side share it.
    HeaderDeadlineServer(std::chrono::milliseconds headerDeadline,
                         std::shared_ptr<std::atomic<bool>> peerWarned);

    // Ends the header phase of the request that the calling connection
    // thread reads and starts its body phase. Does nothing on any other
    // thread.
    static void headersRead();
    // The route has read the whole of that request, its body to the end:
    // nothing more of it is read (its deadline ends), and the connection may
    // go on to its next request after the reply. Does nothing on any other
    // thread.
    static void requestRead();
    // The route reads no more of that request though it has not read it
    // whole (its body failed, was too large, or is left unread): its
    // deadline ends, and the connection is closed after the reply. Does
    // nothing on any other thread.
    static void stopReading();
    // Whether the route said requestRead() for that request. False on any
    // other thread.
    static bool requestReadWhole();
    // Whether the request that the calling connection thread reads missed
    // its deadline (its body came too slowly). False on any other thread.
    static bool deadlineMissed();

  private:
    bool process_and_close_socket(socket_t sock) override;
    // Waits until the next request's first byte can be read, no longer than
    // `until`. False when the connection closed, stayed idle past the
    // keep-alive time or `until`, or the server stopped.
    bool waitForRequest(socket_t sock, std::chrono::steady_clock::time_point until) const;

    // Whether `sock` is a connection of the OS user this process runs as;
    // logs the first one that is not.
    bool servesPeer(socket_t sock);

    const std::chrono::milliseconds headerDeadline_;
    const std::shared_ptr<std::atomic<bool>> peerWarned_;
};

}  // namespace tolva
