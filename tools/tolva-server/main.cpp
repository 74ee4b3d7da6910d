// tolva-server: the offline data service without screens. Sets up the
// encrypted store, starts the local server, creates the session manager as
// the shell's root screen does (stored state restored, a stored session
// re-authenticated), optionally logs a user in, and runs the main loop until
// SIGINT or SIGTERM.
//
// It does not start (exit status 1, the reason on stderr) without a home
// folder, a bundle folder and configuration files that can be read, nor when
// its store cannot be opened: served closed, the store would look empty. A
// port that is not one ends it with the usage (status 2).
//
// Shutting down, in this order: the local server stops while the main loop
// still runs (a handler waiting for a remote reply, which completes on the
// main queue, is answered and released); then the main loop ends; then the
// session manager, the remote client's probe watch, the reachability tests
// and the HTTP client's network thread stop; then the store is torn down and
// the logs flushed, so that no thread of ours outlives main() and the static
// objects it uses.
#include <glib-unix.h>
#include <glib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Classes/Model/Store.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Config.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "Platform/UserDefaults.h"
#include "Classes/Session/VLUserStateManager.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: tolva-server [--port N] [--quiet] [--login USER]\n"
                 "  --port N       listen on port N (default 36869, or $TOLVA_PORT)\n"
                 "  --quiet        no log lines on the console\n"
                 "  --login USER   forget the stored session and log USER in at start; the\n"
                 "                 password comes from $TOLVA_PASSWORD, else from stdin\n");
}

// What the stop signals and a failed login end.
struct Run {
    GMainLoop* loop = nullptr;
    tolva::TolvaServer* server = nullptr;
    bool stopping = false;
};

// The first steps of the shut-down, on the main queue: the local server, then
// the main loop.
void stopRunning(Run& run) {
    if (run.stopping) return;
    run.stopping = true;
    // Requests that wait on the main queue are answered (503) first, so
    // that no connection thread is left waiting once the loop ends.
    if (run.server) run.server->shutdown();
    g_main_loop_quit(run.loop);
}

gboolean stopOnSignal(gpointer data) {
    stopRunning(*static_cast<Run*>(data));
    return G_SOURCE_CONTINUE;
}

// Takes the value of an environment variable that holds a secret and removes
// it from the environment, the bytes the kernel shows in /proc/<pid>/environ
// included. None when it is unset or empty.
std::optional<std::string> takeSecretFromEnvironment(const char* name) {
    const size_t nameLength = std::strlen(name);
    char* entry = nullptr;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, name, nameLength) == 0 && (*e)[nameLength] == '=') entry = *e;
    }
    if (!entry) return std::nullopt;
    std::string value = entry + nameLength + 1;
    unsetenv(name);
    explicit_bzero(entry, std::strlen(entry));
    if (value.empty()) return std::nullopt;
    return value;
}

// One line of stdin without its line break; not echoed when stdin is a
// terminal. None at end of input.
std::optional<std::string> readPassword(const std::string& user) {
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password for %s: ", user.c_str());
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!read) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // Read first thing, then gone from the environment, so that the rest of
    // the run neither keeps it nor hands it to a child.
    std::optional<std::string> passwordFromEnvironment =
        takeSecretFromEnvironment("TOLVA_PASSWORD");
    std::optional<std::string> portText;
    if (const char* env = std::getenv("TOLVA_PORT"); env && *env) portText = env;
    bool quiet = false;
    std::optional<std::string> loginUser;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            portText = argv[++i];
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else if (std::strcmp(argv[i], "--login") == 0 && i + 1 < argc && *argv[i + 1]) {
            loginUser = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    const std::optional<int> parsedPort =
        portText ? tolva::parsePort(*portText) : tolva::kTolvaServerDefaultPort;
    if (!parsedPort) {
        usage();
        return 2;
    }
    const int port = *parsedPort;
    if (auto problem = tolva::startupProblem()) {
        std::fprintf(stderr, "tolva-server: %s\n", problem->c_str());
        return 1;
    }

    std::string password;
    if (loginUser) {
        if (passwordFromEnvironment) {
            password = std::move(*passwordFromEnvironment);
        } else if (auto typed = readPassword(*loginUser)) {
            password = *typed;
        } else {
            std::fprintf(stderr, "tolva-server: no password given for %s\n", loginUser->c_str());
            return 2;
        }
    }

    tolva::Dispatch::markMainThread();
    tolva::logging::Options logOptions;
    logOptions.console = !quiet;
    tolva::logging::setUp(logOptions);
    tolva::logStartupWarnings();

    tolva::Store::setupEncryptedAutoMigratingCoreDataStack();
    // Without its store the server would answer as if nothing were cached
    // or queued.
    if (auto failure = tolva::Store::waitForDefaultStore()) {
        std::fprintf(stderr, "tolva-server: %s\n", failure->message.c_str());
        tolva::Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        tolva::logging::flush();
        return 1;
    }

    Run run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    const guint sigint = g_unix_signal_add(SIGINT, stopOnSignal, &run);
    const guint sigterm = g_unix_signal_add(SIGTERM, stopOnSignal, &run);

    int rc = 0;
    bool served = false;
    {
        tolva::TolvaServer server(port);
        // The remote client must know the local origin before the first
        // request can arrive: a request forwarded with the wrong port would
        // go to this server itself. (With port 0 the port is known only once
        // the server listens, and no one learns it before the line below.)
        if (port != 0) tolva::RemoteAPIClient::sharedInstance().setLocalPort(port);
        server.startServer();
        if (!server.serverStarted()) {
            rc = 1;
        } else {
            run.server = &server;
            served = true;
            tolva::RemoteAPIClient::sharedInstance().setLocalPort(server.port());
            // A login replaces the stored session: starting from logged off
            // keeps a re-authentication of the old session from racing it.
            if (loginUser) {
                tolva::UserDefaults::standard().setObject(tolva::kCachedAuthStateKey,
                                                          tolva::kUserStateLoggedOff);
            }
            tolva::VLUserStateManager& session = tolva::VLUserStateManager::sharedInstance();
            session.setAlertPresenter(std::make_shared<tolva::LoggingAlertPresenter>());
            if (loginUser) {
                // What a log-off would have wiped of the previous user.
                session.clearSessionCookieAndRemoveFromKeyChain();
                session.setAuthToken(std::nullopt);
                session.setPassword(std::nullopt);
            }

            std::printf("Tolva is serving the web application on http://localhost:%d\n",
                        server.port());
            std::fflush(stdout);
            if (loginUser) {
                tolva::RemoteAPIClient::sharedInstance().loginWithUsername(
                    *loginUser, password,
                    [user = *loginUser] {
                        std::printf("Logged in as %s\n", user.c_str());
                        std::fflush(stdout);
                    },
                    [&run, &rc](const std::string& message) {
                        std::fprintf(stderr, "tolva-server: login failed: %s\n", message.c_str());
                        rc = 1;
                        stopRunning(run);
                    });
            }
            g_main_loop_run(run.loop);
            run.server = nullptr;
            // Shut down already unless the loop ended some other way.
            server.shutdown();
        }
    }
    g_source_remove(sigint);
    g_source_remove(sigterm);

    if (served) tolva::stopSessionAndNetwork(true);

    tolva::Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    tolva::logging::flush();
    g_main_loop_unref(run.loop);
    return rc;
}
