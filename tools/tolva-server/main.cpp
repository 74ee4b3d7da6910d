// tolva-server: the offline data service without screens. Sets up the
// encrypted store, starts the local server and runs the main loop until
// SIGINT or SIGTERM, then stops the server and tears the store down.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: tolva-server [--port N] [--quiet]\n"
                 "  --port N   listen on port N (default 36869, or $TOLVA_PORT)\n"
                 "  --quiet    no log lines on the console\n");
}

gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    int port = tolva::kTolvaServerDefaultPort;
    if (const char* env = std::getenv("TOLVA_PORT"); env && *env) port = std::atoi(env);
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else {
            usage();
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        usage();
        return 2;
    }

    tolva::Dispatch::markMainThread();
    tolva::logging::Options logOptions;
    logOptions.console = !quiet;
    tolva::logging::setUp(logOptions);

    tolva::Store::setupEncryptedAutoMigratingCoreDataStack();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, quitLoop, loop);
    g_unix_signal_add(SIGTERM, quitLoop, loop);

    int rc = 0;
    {
        tolva::TolvaServer server(port);
        server.startServer();
        if (!server.serverStarted()) {
            rc = 1;
        } else {
            std::printf("Tolva is serving the web application on http://localhost:%d\n",
                        server.port());
            std::fflush(stdout);
            g_main_loop_run(loop);
            server.stopServer();
        }
    }
    tolva::Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    tolva::logging::flush();
    g_main_loop_unref(loop);
    return rc;
}
