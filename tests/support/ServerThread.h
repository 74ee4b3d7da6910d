#pragma once
// The threads of the test servers (the fake remote server, the tests' own
// line and HTTP servers). A server writes to peers that may have gone: a
// client that refused its certificate during the handshake, a connection a
// test dropped on purpose. Such a write raises SIGPIPE in the thread that
// wrote, and SIGPIPE ends the process unless that thread holds it. The
// program's own writing threads hold it themselves, so the test programs
// keep SIGPIPE's default action (a program thread that forgets still ends
// its test); each test server holds it in its own threads instead, started
// here. Its writes then fail with EPIPE, as its code expects.
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace tolva::test {

// Holds SIGPIPE in the calling thread and in every thread it starts from
// now on (a server library's connection threads).
inline void holdSigpipeInThisThread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// A thread that runs `serve` with SIGPIPE held.
template <typename Serve>
std::thread startServerThread(Serve serve) {
    return std::thread([serve = std::move(serve)]() mutable {
        holdSigpipeInThisThread();
        serve();
    });
}

}  // namespace tolva::test
