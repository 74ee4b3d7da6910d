// The application's start-up and life cycle: the delegate on a real
// GtkApplication and window in this process, and the real tolva program run
// under the test's X server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Platform/Bundle.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "gui/AnotherProgram.h"
#include "gui/XServerInput.h"
#include "support/MainLoop.h"

extern char** environ;

namespace tolva {
namespace {

namespace fs = std::filesystem;
using test::AnotherProgram;
using test::closeLikeTheWindowManager;
using test::hasTopLevelWindow;
using test::minimiseLikeTheWindowManager;
using test::restoreLikeTheWindowManager;
using test::runMainLoopFor;
using test::runMainLoopUntil;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of the file logger's files, oldest first.
std::string fileLog(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
    std::string all;
    for (const auto& file : files) all += readText(file);
    return all;
}

// Whether `parts` occur in `text` in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const auto& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) return false;
        at += part.size();
    }
    return true;
}

std::string trace(const char* operation) {
    return std::string("[AppDelegate.cpp][") + operation + "]\n";
}

// Records the two life-cycle notifications in the order posted.
class LifeCycleRecorder {
  public:
    LifeCycleRecorder() {
        for (const char* name :
             {kApplicationBecomeActiveNotification, kApplicationResignActiveNotification}) {
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, [this](const Notification& n) { posted.push_back(n.name); }));
        }
    }
    ~LifeCycleRecorder() {
        for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    std::vector<std::string> posted;

  private:
    std::vector<NotificationCenter::Token> tokens_;
};

TEST(AppLifecycle, ShownIsActiveHiddenResignsAndFocusAloneChangesNothing) {
    GtkApplication* application =
        gtk_application_new("app.tolva.Tolva.LifecycleTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    LifeCycleRecorder recorder;
    const std::string become = kApplicationBecomeActiveNotification;
    const std::string resign = kApplicationResignActiveNotification;

    AppDelegate::Options options;
    options.port = 0;
    options.managedConfigurationFile = Directories::config() / "no-managed.json";
    AppDelegate delegate(options);
    ASSERT_TRUE(delegate.applicationDidFinishLaunching(application));
    ASSERT_TRUE(delegate.window());
    ASSERT_TRUE(delegate.viewController());
    EXPECT_TRUE(Store::isEncryptedAutoMigratingCoreDataStackSetup());

    ASSERT_TRUE(runMainLoopUntil([&] { return !recorder.posted.empty(); }, 30));
    runMainLoopFor(0.3);
    EXPECT_EQ(recorder.posted, std::vector<std::string>{become});
    EXPECT_TRUE(delegate.isActive());
    // At launch the settings are read twice and the reminder checked once,
    // after the start-up has ended.
    logging::flush();
    std::string log = fileLog(logging::logsDirectory());
    EXPECT_TRUE(inOrder(log, {trace("applicationDidFinishLaunching"), trace("readAppSettings"),
                              trace("applicationDidBecomeActive"), trace("readAppSettings"),
                              trace("checkIfSynced")}))
        << log;

    // Another window takes the focus: still active.
    GtkWidget* other = gtk_window_new();
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(other); }, 10));
    runMainLoopFor(0.3);
    EXPECT_EQ(recorder.posted, std::vector<std::string>{become});
    gtk_window_destroy(GTK_WINDOW(other));

    // Hidden: resigns; shown again: back from the background, active again.
    gtk_widget_set_visible(GTK_WIDGET(delegate.window()), FALSE);
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder.posted.size() == 2; }, 10));
    EXPECT_EQ(recorder.posted.back(), resign);
    EXPECT_FALSE(delegate.isActive());
    gtk_window_present(delegate.window());
    ASSERT_TRUE(runMainLoopUntil([&] { return recorder.posted.size() == 3; }, 10));
    EXPECT_EQ(recorder.posted.back(), become);
    logging::flush();
    log = fileLog(logging::logsDirectory());
    EXPECT_TRUE(
        inOrder(log, {trace("applicationWillResignActive"), trace("applicationDidEnterBackground"),
                      trace("applicationWillEnterForeground"), trace("applicationDidBecomeActive"),
                      trace("readAppSettings"), trace("checkIfSynced")}))
        << log;

    // Quitting tears the window and the store down; a second call does nothing.
    delegate.applicationWillTerminate();
    EXPECT_EQ(delegate.window(), nullptr);
    EXPECT_EQ(delegate.viewController(), nullptr);
    EXPECT_FALSE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
    delegate.applicationWillTerminate();
    runMainLoopFor(0.2);
    EXPECT_EQ(recorder.posted.size(), 3u);
    g_object_unref(application);
}

// Whether `widget` or a widget inside it is a label showing exactly `text`.
bool showsLabel(GtkWidget* widget, const std::string& text) {
    if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget))) return true;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (showsLabel(child, text)) return true;
    }
    return false;
}

// A start that cannot go on (a configuration file that cannot be read, a
// store that cannot be opened) shows why in the window, in place of the root
// screen with its login form, local server and session.
TEST(AppLifecycle, AStartThatCannotGoOnShowsWhyInTheWindow) {
    const fs::path configFile = Directories::config() / "config.json";
    const fs::path storePath = Store::defaultStorePath();
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"a trailing comma in the configuration",
         [&] {
             std::ofstream(configFile) << "{\"store_passphrase\": \"site-secret-1\", }";
             Config::shared().reload();
         },
         {configFile.string(), "line 1, column 39"}},
        {"a folder at the store's path",
         [&] { fs::create_directories(storePath); },
         {storePath.string(), "cannot be opened"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        GtkApplication* application =
            gtk_application_new("app.tolva.Tolva.StartFailureTest", G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
        AppDelegate::Options options;
        options.port = 0;
        options.managedConfigurationFile = Directories::config() / "no-managed.json";
        AppDelegate delegate(options);
        ASSERT_TRUE(delegate.applicationDidFinishLaunching(application));

        ASSERT_TRUE(delegate.startFailure());
        for (const std::string& part : c.said) {
            EXPECT_NE(delegate.startFailure()->find(part), std::string::npos)
                << *delegate.startFailure();
        }
        EXPECT_EQ(delegate.viewController(), nullptr);
        ASSERT_TRUE(delegate.window());
        GtkWidget* shown = gtk_window_get_child(delegate.window());
        EXPECT_TRUE(showsLabel(shown, kStartFailureHeading));
        EXPECT_TRUE(showsLabel(shown, *delegate.startFailure()));
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return gtk_widget_get_mapped(GTK_WIDGET(delegate.window())); }, 30));
        EXPECT_FALSE(delegate.isActive()) << "nothing that becoming active starts";

        delegate.applicationWillTerminate();
        EXPECT_FALSE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
        g_object_unref(application);
        std::error_code ec;
        fs::remove(configFile, ec);
        Config::shared().reload();
        fs::remove_all(storePath, ec);
    }
}

TEST(AppLifecycle, TheVersionTextIsTheFeedbackNotesOne) {
    AppDelegate delegate;
    EXPECT_EQ(delegate.appVersionNumberDisplayString(), appVersionNumberDisplayString());
    EXPECT_EQ(delegate.appVersionNumberDisplayString().rfind("Version ", 0), 0u);
    EXPECT_TRUE(delegate.openURL("tolva://anything"));
}

// ---------------------------------------------------------------- the program

// A loopback TCP socket bound to a free port; listening when asked.
class PortHolder {
  public:
    explicit PortHolder(bool listen) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listen) ::listen(fd_, 4);
    }
    ~PortHolder() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The tolva program of this build, run with its own home below `home` and
// its standard output and error in one file.
class TolvaProcess {
  public:
    TolvaProcess(const std::vector<std::string>& args, const fs::path& home)
        : output_(home / "output.txt") {
        fs::create_directories(home);
        const fs::path program =
            fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tolva";
        std::vector<std::string> env;
        const std::vector<std::pair<std::string, fs::path>> homes = {
            {"HOME", home},
            {"XDG_CONFIG_HOME", home / "config"},
            {"XDG_DATA_HOME", home / "data"},
            {"XDG_CACHE_HOME", home / "cache"},
            {"XDG_STATE_HOME", home / "state"}};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = entry.rfind("TOLVA_PORT=", 0) == 0;
            for (const auto& [name, value] : homes) {
                if (entry.rfind(name + "=", 0) == 0) replaced = true;
            }
            if (!replaced) env.push_back(entry);
        }
        for (const auto& [name, value] : homes) env.push_back(name + "=" + value.string());
        // The tests wait for the delegate's entry traces, verbose lines.
        env.push_back("TOLVA_CONSOLE_VERBOSE=1");
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());

        std::vector<char*> argvp, envp;
        for (auto& a : argv) argvp.push_back(a.data());
        argvp.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            dup2(out, 2);
            execve(argvp[0], argvp.data(), envp.data());
            _exit(127);
        }
        ::close(out);
    }
    ~TolvaProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool running() { return pid_ > 0 && !reap(); }
    std::string output() const { return readText(output_); }
    // Whether the program has printed `text` so far.
    bool printed(const std::string& text) const { return output().find(text) != std::string::npos; }
    void signal(int number) { kill(pid_, number); }
    // Waits for the end; the wait status, or none after `timeoutSeconds`.
    std::optional<int> wait(double timeoutSeconds) {
        if (!runMainLoopUntil([&] { return reap(); }, timeoutSeconds)) return std::nullopt;
        return status_;
    }

  private:
    bool reap() {
        if (exited_) return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }

    fs::path output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

bool servesThePage(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    client.set_read_timeout(5);
    const auto reply = client.Get("/");
    return reply && reply->status == 200 && !reply->body.empty();
}

TEST(AppProgram, ServesTheLocalServerAndStopsCleanlyOnSigtermOrSigint) {
    struct Case {
        const char* name;
        bool portTaken;
        int stopSignal;
    };
    const std::vector<Case> cases = {
        {"a free port", false, SIGTERM},
        {"a free port, Ctrl-C", false, SIGINT},
        {"a port already taken", true, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortHolder holder(c.portTaken);
        if (!c.portTaken) holder.close();
        const fs::path home =
            Directories::caches().parent_path() / ("program-" + std::to_string(&c - cases.data()));
        TolvaProcess program({"--port", std::to_string(holder.port())}, home);

        if (c.portTaken) {
            // It says why there is no server and keeps running.
            ASSERT_TRUE(runMainLoopUntil(
                [&] { return program.printed("Error starting HTTP server") || !program.running(); },
                60))
                << program.output();
            ASSERT_TRUE(program.running()) << program.output();
        } else {
            ASSERT_TRUE(runMainLoopUntil(
                [&] { return servesThePage(holder.port()) || !program.running(); }, 60))
                << program.output();
            ASSERT_TRUE(program.running()) << program.output();
        }
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return program.printed(trace("applicationDidBecomeActive")); }, 30))
            << program.output();

        program.signal(c.stopSignal);
        const std::optional<int> status = program.wait(60);
        ASSERT_TRUE(status) << "still running after the signal\n" << program.output();
        EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << program.output();
        EXPECT_EQ(WEXITSTATUS(*status), 0) << program.output();
        if (!c.portTaken) {
            EXPECT_FALSE(servesThePage(holder.port()));
        }
        // The shut-down ran to its end: its trace is in the program's log file.
        const std::string log = fileLog(home / "state" / "tolva" / "logs");
        EXPECT_NE(log.find(trace("applicationWillTerminate")), std::string::npos) << log;
    }
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Makes `home` hold a stored session that is logged on ("demo"), with
// servers that cannot be reached: the page is shown at once and stays, and
// writes are queued.
void writeOfflineSessionHome(const fs::path& home) {
    const std::string nowhere = "127.0.0.1:9";
    writeText(
        home / "config" / "tolva" / "config.json",
        Json{{"server_host", nowhere}, {"probe_host", nowhere}, {"probe_host_2", nowhere}}.dump());
    writeText(home / "config" / "tolva" / "defaults.json",
              Json{{"CachedAuthState", 1}, {"CachedUsername", "demo"}}.dump());
}

// A dialog up in the window (a page's alert, or the first of many queued
// alerts) does not keep the window manager's close from quitting the
// program the usual way.
TEST(AppProgram, ClosingTheWindowQuitsCleanlyWhileADialogIsUp) {
    struct Case {
        const char* name;
        const char* code;
        int requests;
        const char* dialogTitle;
    };
    const std::vector<Case> cases = {
        {"a page alert", "alert('Still here')", 1, "Alert"},
        {"fifty failed scripts", "undefinedFunction()", 50, "Action Bar Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home =
            Directories::caches().parent_path() / ("close-" + std::to_string(&c - cases.data()));
        writeOfflineSessionHome(home);
        PortHolder holder(false);
        holder.close();
        TolvaProcess program({"--port", std::to_string(holder.port())}, home);
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return servesThePage(holder.port()) || !program.running(); }, 60))
            << program.output();

        // The page's scripts, sent as the page sends them; a script that
        // waits on its alert is answered when the program ends.
        const int port = holder.port();
        auto sent = std::async(std::launch::async, [port, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(30, 0);
            const std::string body = Json{{"target", "page"}, {"code", c.code}}.dump();
            int replies = 0;
            for (int i = 0; i < c.requests; ++i) {
                if (client.Post("/api/client/action/executecode", body, "application/json")) {
                    ++replies;
                }
            }
            return replies;
        });
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return hasTopLevelWindow("tolva", c.dialogTitle) || !program.running(); }, 60))
            << program.output();
        if (c.requests > 1) {
            ASSERT_TRUE(runMainLoopUntil(
                [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                60));
        }
        ASSERT_TRUE(program.running()) << program.output();

        // Sent once, as soon as the window can be asked to close.
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return closeLikeTheWindowManager("tolva", Bundle::displayName()) ||
                       !program.running();
            },
            60))
            << "the window was never shown\n"
            << program.output();
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return program.printed(trace("applicationWillTerminate")) || !program.running();
            },
            60))
            << "the close was ignored\n"
            << program.output();
        const std::optional<int> status = program.wait(60);
        ASSERT_TRUE(status) << "the shut-down did not end\n" << program.output();
        EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << program.output();
        EXPECT_EQ(WEXITSTATUS(*status), 0) << program.output();
        const std::string log = fileLog(home / "state" / "tolva" / "logs");
        EXPECT_NE(log.find(trace("applicationWillTerminate")), std::string::npos) << log;
        sent.wait();
    }
}

// How often `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Another program holds the port when the program starts with a session: the
// window never loads that program's page (it says which port is held), and
// once the port is free, the next activation starts the local server and
// loads the session's page from it.
TEST(AppProgram, APortHeldByAnotherProgramNeverGetsThePage) {
    AnotherProgram other;
    ASSERT_TRUE(other.listening());
    const int port = other.port();
    const fs::path home = Directories::caches().parent_path() / "port-held";
    writeOfflineSessionHome(home);
    TolvaProcess program({"--port", std::to_string(port)}, home);

    const std::string held = "Another program holds port " + std::to_string(port);
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return program.printed(trace("applicationDidBecomeActive")) || !program.running(); },
        60))
        << program.output();
    ASSERT_TRUE(program.running()) << program.output();
    EXPECT_NE(program.output().find(held), std::string::npos) << program.output();

    // The program lets the port go; the window goes to the background and
    // comes back, as the user's minimise and restore do.
    const int requestsWhileHeld = other.requests();
    other.stop();
    const std::string resigned = trace("applicationWillResignActive");
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return minimiseLikeTheWindowManager("tolva", Bundle::displayName()); }, 60))
        << "the window was never shown\n"
        << program.output();
    ASSERT_TRUE(runMainLoopUntil([&] { return occurrences(program.output(), resigned) == 1; }, 30))
        << program.output();
    ASSERT_TRUE(restoreLikeTheWindowManager("tolva", Bundle::displayName()));
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return occurrences(program.output(), trace("applicationDidBecomeActive")) == 2; },
        30))
        << program.output();
    // The session's page, from the program's own server, asks for the queue.
    ASSERT_TRUE(runMainLoopUntil([&] { return program.printed("Fetching unsynced..."); }, 60))
        << program.output();
    EXPECT_TRUE(servesThePage(port));
    EXPECT_EQ(requestsWhileHeld, 0) << "the other program got the window's requests";

    program.signal(SIGTERM);
    const std::optional<int> status = program.wait(60);
    ASSERT_TRUE(status) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
}

// While the window is minimised the page stays loaded and may still write:
// the port stays the program's (another program cannot bind it meanwhile),
// and a write sent then waits, unanswered, until the window is restored, and
// is then stored in the queue and answered 200.
TEST(AppProgram, MinimisedItKeepsItsPortAndAWriteMadeMeanwhileWaitsAndIsStored) {
    const fs::path home = Directories::caches().parent_path() / "minimised-write";
    writeOfflineSessionHome(home);
    PortHolder holder(false);
    holder.close();
    const int port = holder.port();
    TolvaProcess program({"--port", std::to_string(port)}, home);
    ASSERT_TRUE(runMainLoopUntil([&] { return servesThePage(port) || !program.running(); }, 60))
        << program.output();
    // Active first: a minimise before that would be followed by the
    // start's own activation.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return program.printed(trace("applicationDidBecomeActive")) || !program.running(); },
        60))
        << program.output();

    ASSERT_TRUE(runMainLoopUntil(
        [&] { return minimiseLikeTheWindowManager("tolva", Bundle::displayName()); }, 60))
        << "the window was never shown\n"
        << program.output();
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return occurrences(program.output(), trace("applicationWillResignActive")) == 1; },
        30))
        << program.output();

    AnotherProgram other(port);
    EXPECT_FALSE(other.listening()) << "another program took the port while minimised";

    // A write as the page sends it, while the window is minimised.
    auto written = std::async(std::launch::async, [port] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        const httplib::Headers headers = {{"X-CACHE-ID", "minimised-1"}};
        const auto reply = client.Post("/api/form/patient/", headers,
                                       R"({"name":"Written while minimised"})", "application/json");
        return reply ? reply->status : 0;
    });
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            return program.printed("A request waits until the server resumes") ||
                   written.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        60))
        << program.output();
    ASSERT_NE(written.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "answered " << written.get() << " while minimised\n"
        << program.output();
    ASSERT_EQ(occurrences(program.output(), trace("applicationDidBecomeActive")), 1u)
        << program.output();

    ASSERT_TRUE(restoreLikeTheWindowManager("tolva", Bundle::displayName()));
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60))
        << program.output();
    EXPECT_EQ(written.get(), 200) << program.output();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const auto queue = client.Get("/api/unsynced");
    ASSERT_TRUE(queue);
    EXPECT_NE(queue->body.find("Written while minimised"), std::string::npos) << queue->body;
    EXPECT_EQ(other.requests(), 0);

    program.signal(SIGTERM);
    const std::optional<int> status = program.wait(60);
    ASSERT_TRUE(status) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
}

// The program that cannot start shows its window with the reason (also on
// its standard error) until the window is closed, runs no local server and
// ends with status 1.
TEST(AppProgram, AStartThatCannotGoOnIsShownAndEndsWithStatus1) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& home)> make;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a trailing comma in the configuration",
         [](const fs::path& home) {
             writeText(home / "config" / "tolva" / "config.json",
                       "{\"store_passphrase\": \"site-secret-1\",\n}\n");
         },
         "config.json is not valid JSON: parse error at line 2, column 1"},
        {"a folder at the store's path",
         [](const fs::path& home) {
             fs::create_directories(home / "data" / "tolva" / "Tolva.sqlite");
         },
         "Tolva.sqlite cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = Directories::caches().parent_path() /
                              ("cannot-start-" + std::to_string(&c - cases.data()));
        c.make(home);
        PortHolder holder(false);
        holder.close();
        TolvaProcess program({"--port", std::to_string(holder.port())}, home);
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return hasTopLevelWindow("tolva", Bundle::displayName()) || !program.running(); },
            60))
            << program.output();
        ASSERT_TRUE(program.running()) << program.output();
        EXPECT_NE(program.output().find(c.said), std::string::npos) << program.output();
        EXPECT_FALSE(servesThePage(holder.port()));

        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return closeLikeTheWindowManager("tolva", Bundle::displayName()) ||
                       !program.running();
            },
            60))
            << program.output();
        const std::optional<int> status = program.wait(60);
        ASSERT_TRUE(status) << "still running after its window was closed\n" << program.output();
        EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << program.output();
        EXPECT_EQ(WEXITSTATUS(*status), 1) << program.output();
    }
}

TEST(AppProgram, ABadCommandLineEndsWithUsage) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"--port"}, {"--port", "abc"}, {"--port", "70000"}, {"--port", "-1"}, {"--bogus"}};
    int n = 0;
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args.back());
        TolvaProcess program(
            args, Directories::caches().parent_path() / ("bad-args-" + std::to_string(n++)));
        const std::optional<int> status = program.wait(30);
        ASSERT_TRUE(status) << program.output();
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        EXPECT_NE(program.output().find("usage: tolva"), std::string::npos) << program.output();
    }
}

}  // namespace
}  // namespace tolva
