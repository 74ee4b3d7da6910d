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

#include <chrono>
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

// Starts a bound HTTP server's accept loop on a thread of its own (SIGPIPE
// held) and waits until it runs: the server's stop() reaches only a server
// that has begun listening. Whether it runs is the server's is_running()
// afterwards; the thread is the caller's to join.
template <typename Server>
std::thread startListening(Server& server) {
    std::thread thread = startServerThread([&server] { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return thread;
}

}  // namespace tolva::test
