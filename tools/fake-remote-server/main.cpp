// The fake remote API server on its own, for the demo: HTTPS on 127.0.0.1
// with the test certificate, a demo account and sample tables. Runs until
// interrupted.
//
//   fake-remote-server [--port N] [--user NAME --password TEXT] [--quiet]
//
// Prints the server domain to configure as "server_host" (and "probe_host")
// and the CA file to configure as "ca_file".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/FakeRemoteServer.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: fake-remote-server [--port N] [--user NAME --password TEXT] [--quiet]\n");
}

}  // namespace

int main(int argc, char** argv) {
    tolva::test::FakeRemoteServer::Options options;
    options.logRequests = true;
    std::string user;
    std::string password;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--port") {
            const char* value = next();
            if (!value) return usage(), 2;
            options.port = std::atoi(value);
        } else if (arg == "--user") {
            const char* value = next();
            if (!value) return usage(), 2;
            user = value;
        } else if (arg == "--password") {
            const char* value = next();
            if (!value) return usage(), 2;
            password = value;
        } else if (arg == "--quiet") {
            options.logRequests = false;
        } else {
            usage();
            return 2;
        }
    }

    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tolva::test::FakeRemoteServer server(options);
    if (!user.empty()) server.addUser(user, password);
    if (!server.start()) {
        std::fprintf(stderr, "fake-remote-server: cannot start\n");
        return 1;
    }
    std::printf("Fake remote server listening on %s\n", server.origin().c_str());
    std::printf("server_host=%s\n", server.domain().c_str());
    std::printf("ca_file=%s\n", tolva::test::FakeRemoteServer::caFile().c_str());
    std::printf("Demo account: demo / demo%s\n", user.empty() ? "" : " (and the one given)");
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
