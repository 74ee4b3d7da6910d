// GUI test entry: like the other test programs (a temporary home, the source
// tree's resources, a marked main thread), plus an X server of its own. Each
// test process starts Xvfb on a free display (it picks the number and tells
// it through -displayfd), points DISPLAY at it, initialises GTK and stops the
// server at the end. Listing the tests needs no display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "support/TemporaryHome.h"
#include "support/TestLogging.h"

namespace {

bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    }
    return false;
}

// Starts Xvfb and returns its pid, with DISPLAY set; 0 when it cannot start.
pid_t startXServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    const pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        dup2(fds[1], 3);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    return pid;
}

}  // namespace

// GTK, fontconfig and WebKit keep allocations for the life of the process
// that leak checking reports at exit (some from modules without symbols, so
// no suppression can name them). Under AddressSanitizer the GUI tests check
// memory errors, not leaks; the tests' own ctest environment says the same.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (listingOnly(argc, argv)) return RUN_ALL_TESTS();

    const auto home = tolva::test::useTemporaryHome("tolva-gui-test");
    // No session bus of the machine: the keychain uses its file store in the
    // temporary home, and WebKit runs without a sandbox helper it may lack.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("GSK_RENDERER", "cairo", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    const pid_t xserver = startXServer();
    if (!xserver) {
        std::fprintf(stderr, "GUI tests: Xvfb could not be started\n");
        return 1;
    }
    // The X server and the home go after every exit handler registered from
    // here on: WebKit lets go of objects in its own, and those still talk to
    // the display (with the X server gone, Xlib ends the process with 1).
    static pid_t xserverToStop = xserver;
    static std::filesystem::path homeToRemove = home;
    std::atexit([] {
        kill(xserverToStop, SIGTERM);
        waitpid(xserverToStop, nullptr, 0);
        std::error_code ec;
        if (!getenv("TOLVA_KEEP_TEST_HOME")) std::filesystem::remove_all(homeToRemove, ec);
    });
    gtk_init();

    tolva::Dispatch::markMainThread();
    tolva::logging::setUp(tolva::test::testLoggingOptions());
    const int rc = RUN_ALL_TESTS();
    tolva::logging::flush();
    return rc;
}
