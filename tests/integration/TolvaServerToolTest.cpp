// The built tolva-server as a user runs it: against the fake remote server,
// with the password in its environment, stopped with SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Model/CachedPost.h"
#include "Classes/Model/Store.h"
#include "Platform/Directories.h"
#include "Platform/Json.h"
#include "support/FakeRemoteServer.h"
#include "support/Files.h"
#include "support/RawHttp.h"

extern char** environ;

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Built beside the test programs' folder.
std::filesystem::path toolPath() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
           "tolva-server";
}

// One tolva-server process with its standard output on a pipe; its
// standard error goes on the same pipe when `withStandardError`, else into
// `errorFile` when one is named.
class ToolProcess {
  public:
    ToolProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnv,
                bool withStandardError = false, const std::filesystem::path& errorFile = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (withStandardError) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        } else if (!errorFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);

        const std::string program = toolPath().string();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // The given entries replace inherited ones of the same name.
        std::vector<std::string> environment(extraEnv);
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            const bool replaced =
                std::any_of(extraEnv.begin(), extraEnv.end(),
                            [&](const auto& given) { return given.starts_with(name); });
            if (!replaced) environment.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output_ = fds[0];
    }
    ~ToolProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds `text` or the time is up.
    bool waitForOutput(const std::string& text, std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (stdout_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd readable{output_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;  // the process closed its output (ended)
            stdout_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    const std::string& output() const { return stdout_; }

    // Waits for the line that says where the server listens; its port, or
    // 0 when the line does not come.
    int servingPort() {
        const std::string serving = "Tolva is serving the web application on http://localhost:";
        if (!waitForOutput(serving) || !waitForOutput("\n")) return 0;
        return std::atoi(stdout_.c_str() + stdout_.find(serving) + serving.size());
    }

    // Waits for the process to end on its own and reads the rest of its
    // output; the wait status, or none (the process killed) when it is still
    // running after `timeout`.
    std::optional<int> waitForExit(std::chrono::seconds timeout = 60s) {
        const std::optional<int> status = stop(0, timeout);
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(output_, buffer, sizeof buffer)) > 0) {
            stdout_.append(buffer, static_cast<size_t>(n));
        }
        return status;
    }

    // The environment as the kernel shows it to other processes.
    std::string procEnviron() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/environ", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Sends `signal` (0: none) and waits for the exit; the wait status, or
    // none when the process is still running after `timeout`.
    std::optional<int> stop(int signal, std::chrono::seconds timeout = 60s) {
        kill(pid_, signal);
        auto exited = std::async(std::launch::async, [pid = pid_] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        });
        if (exited.wait_for(timeout) != std::future_status::ready) {
            kill(pid_, SIGKILL);
            exited.wait();
            exited_ = true;
            return std::nullopt;
        }
        exited_ = true;
        return exited.get();
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool exited_ = false;
    std::string stdout_;
};

class TolvaServerToolTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(toolPath())) << toolPath();
        ASSERT_TRUE(server.start());
        // A home of the tool's own, in which the fake server is the remote
        // server and both probe hosts. No keyring: the keychain uses its file.
        const std::filesystem::path& home = toolHome;
        std::filesystem::create_directories(home / "config" / "tolva");
        std::ofstream(configFile()) << toolConfig().dump();
        for (const char* folder : {"config", "data", "cache", "state"}) {
            std::string name = folder;
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            toolEnvironment.push_back("XDG_" + name + "_HOME=" + (home / folder).string());
        }
        toolEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
    }
    void TearDown() override { server.stop(); }

    // The tool's configuration: the fake server as the remote server, with
    // `extra` keys over it.
    Json toolConfig(const Json& extra = Json::object()) const {
        Json config = {{"server_host", server.domain()},
                       {"probe_host", server.domain()},
                       {"probe_host_2", server.domain()},
                       {"ca_file", test::FakeRemoteServer::caFile()}};
        for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
        return config;
    }
    std::filesystem::path configFile() const {
        return toolHome / "config" / "tolva" / "config.json";
    }

    const std::filesystem::path toolHome = Directories::config().parent_path() / "tool-home";
    test::FakeRemoteServer server;
    std::vector<std::string> toolEnvironment;
};

// A user name that is not UTF-8 logs in and the server keeps running; the
// password given in the environment is no longer there once it is read; and
// SIGINT ends the run cleanly (under the sanitizers too: a use after free or a
// leak at exit would change the exit status).
TEST_F(TolvaServerToolTest, LogsInForgetsThePasswordInItsEnvironmentAndStopsCleanly) {
    const std::string user = "caf\xe9";
    const std::string password = "env-secret-Pw-4711";
    server.addUser(user, password);

    toolEnvironment.push_back("TOLVA_PASSWORD=" + password);
    ToolProcess tool({"--port", "0", "--quiet", "--login", user}, toolEnvironment);
    ASSERT_GT(tool.pid(), 0);
    ASSERT_TRUE(tool.waitForOutput("Logged in as " + user + "\n")) << tool.output();

    const std::string environment = tool.procEnviron();
    ASSERT_NE(environment.find("DBUS_SESSION_BUS_ADDRESS="), std::string::npos);
    EXPECT_EQ(environment.find(password), std::string::npos);
    EXPECT_EQ(environment.find("TOLVA_PASSWORD="), std::string::npos);

    const std::optional<int> status = tool.stop(SIGINT);
    ASSERT_TRUE(status) << "tolva-server did not stop after SIGINT";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// In normal use (a login, the session's cookie kept and read back at the
// next start, the first fetch of "/api/status", "/api/logout") a --quiet run
// prints nothing on its console, and without --quiet the console shows no
// verbose line: none of the system log's ordinary lines, and an ordinary
// cache miss is no error.
TEST_F(TolvaServerToolTest, TheConsoleShowsNothingOrdinaryAndAQuietRunNothing) {
    server.addUser("nurse", "quiet-pw");
    toolEnvironment.push_back("TOLVA_PASSWORD=quiet-pw");
    const std::filesystem::path errors = Directories::config().parent_path() / "tool-stderr.txt";
    const std::regex verboseLine("^[0-9/]+ [0-9:.]+ D ");
    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "--quiet" : "console");
        std::vector<std::string> arguments = {"--port", "0"};
        if (quiet) arguments.push_back("--quiet");
        std::string console;
        for (const bool login : {true, false}) {
            std::vector<std::string> run = arguments;
            if (login) run.insert(run.end(), {"--login", "nurse"});
            ToolProcess tool(run, toolEnvironment, false, errors);
            ASSERT_GT(tool.pid(), 0);
            const std::string serving = "Tolva is serving the web application on http://localhost:";
            ASSERT_TRUE(tool.waitForOutput(serving) && tool.waitForOutput("\n")) << tool.output();
            if (login) {
                ASSERT_TRUE(tool.waitForOutput("Logged in as nurse\n")) << tool.output();
            }
            const int port =
                std::atoi(tool.output().c_str() + tool.output().find(serving) + serving.size());
            httplib::Client local("127.0.0.1", port);
            // "/api/status/" goes on to the remote server (TLS, under the
            // sanitizers, on a busy machine): the library's 5 s would be a
            // time window, not the reply.
            local.set_read_timeout(120, 0);
            const httplib::Headers host = {{"Host", "localhost:" + std::to_string(port)}};
            auto status = local.Get("/api/status/", host);
            ASSERT_TRUE(status) << httplib::to_string(status.error());
            EXPECT_EQ(status->status, 200) << status->body;
            if (!login) {
                auto logout = local.Get("/api/logout", host);
                ASSERT_TRUE(logout);
            }
            const std::optional<int> stopped = tool.stop(SIGINT);
            ASSERT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
            console += test::readFile(errors);
        }
        if (quiet) {
            EXPECT_EQ(console, "");
            continue;
        }
        std::istringstream lines(console);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_FALSE(std::regex_search(line, verboseLine)) << line;
        }
        for (const char* ordinary : {"No path components to parse", "jsonDict:", "cookieString:",
                                     "Cached Other table is missing!"}) {
            EXPECT_EQ(console.find(ordinary), std::string::npos) << ordinary << "\n" << console;
        }
    }
}

// A write answered 200 while offline is in the store when the reply goes
// out: killed at once with SIGKILL, the next run still lists it as unsynced
// and shows its row.
TEST_F(TolvaServerToolTest, AnOfflineWriteAnswered200SurvivesSIGKILL) {
    // Offline: the probe hosts and the remote server are a port where
    // nothing listens. Until the first probe answers, the device counts as
    // online; the write then fails on the transport and is queued all the same.
    const std::filesystem::path config =
        Directories::config().parent_path() / "tool-home" / "config" / "tolva" / "config.json";
    const std::string closed = "127.0.0.1:" + std::to_string(test::closedLoopbackPort());
    const Json settings = {{"server_host", closed},
                           {"probe_host", closed},
                           {"probe_host_2", closed},
                           {"ca_file", test::FakeRemoteServer::caFile()}};
    std::ofstream(config, std::ios::trunc) << settings.dump();

    const std::string serving = "Tolva is serving the web application on http://localhost:";
    auto start = [&](ToolProcess& tool) {
        EXPECT_GT(tool.pid(), 0);
        // One printf with its line break, flushed at once.
        EXPECT_TRUE(tool.waitForOutput(serving) && tool.waitForOutput("\n")) << tool.output();
        const auto at = tool.output().find(serving);
        return at == std::string::npos ? 0 : std::atoi(tool.output().c_str() + at + serving.size());
    };
    auto request = [](int port, const std::string& method, const std::string& target,
                      const std::string& body, httplib::Headers headers) {
        headers.emplace("Host", "localhost:" + std::to_string(port));
        httplib::Client local("127.0.0.1", port);
        local.set_read_timeout(120, 0);
        auto result = method == "POST"
                          ? local.Post(target.c_str(), headers, body, "application/json")
                          : local.Get(target.c_str(), headers);
        return result ? std::make_pair(result->status, result->body)
                      : std::make_pair(0, std::string());
    };

    const std::string body = R"({"name":"Kept","archived":false,"deleted":false})";
    {
        ToolProcess tool({"--port", "0", "--quiet"}, toolEnvironment);
        const int port = start(tool);
        ASSERT_GT(port, 0) << tool.output();
        const auto reply =
            request(port, "POST", "/api/form/patient", body, {{"X-CACHE-ID", "5000000009"}});
        // Killed right after the reply, before anything else can run.
        const std::optional<int> status = tool.stop(SIGKILL);
        ASSERT_EQ(reply.first, 200);
        ASSERT_EQ(reply.second, body);
        ASSERT_TRUE(status && WIFSIGNALED(*status));
    }
    ToolProcess tool({"--port", "0", "--quiet"}, toolEnvironment);
    const int port = start(tool);
    ASSERT_GT(port, 0) << tool.output();
    const auto unsynced = request(port, "GET", "/api/unsynced", "", {});
    ASSERT_EQ(unsynced.first, 200);
    const Json queued = Json::parse(unsynced.second);
    ASSERT_EQ(queued.size(), 1u) << unsynced.second;
    EXPECT_EQ(queued[0].at("id"), "5000000009");
    EXPECT_EQ(queued[0].at("data"), body);
    const auto rows = request(port, "GET", "/api/form/patient", "", {});
    ASSERT_EQ(rows.first, 200);
    const Json listed = Json::parse(rows.second);
    ASSERT_EQ(listed.size(), 1u) << rows.second;
    EXPECT_EQ(listed[0].at("name"), "Kept");
    EXPECT_EQ(listed[0].at("id"), "5000000009");
}

// A pass-through that arrives the moment the server listens goes to the
// remote server, not back to the local server itself: the remote client
// knows the local port before the server starts.
TEST_F(TolvaServerToolTest, TheFirstRequestAfterTheStartReachesTheRemoteServer) {
    server.setReply("/api/first/", test::ScriptedReply::content(200, R"({"from":"remote"})"));
    const int port = test::closedLoopbackPort();
    ToolProcess tool({"--port", std::to_string(port), "--quiet"}, toolEnvironment);
    ASSERT_GT(tool.pid(), 0);
    const std::string request =
        "GET /api/first/ HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
        "\r\nVelmo-proxy-bypass: true\r\nConnection: close\r\n\r\n";
    // Asked again until the server listens (a refused connection gives
    // nothing), so that the request comes as early as it can.
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (reply.empty() && std::chrono::steady_clock::now() < deadline) {
        reply = test::rawHttpRequest("127.0.0.1", port, request, 60);
    }
    const test::RawReply parsed = test::parseRawReply(reply);
    EXPECT_EQ(parsed.status, 200) << reply;
    EXPECT_EQ(parsed.body, R"({"from":"remote"})");
    EXPECT_EQ(server.requestsTo("/api/first/").size(), 1u);
}

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Whether the folder holds a file whose name contains `part`.
bool holdsFileNamed(const fs::path& folder, const std::string& part) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().find(part) != std::string::npos) return true;
    }
    return false;
}

// A configuration file that cannot be read, a store that cannot be opened
// or a bundle that is not there ends the start with the reason and status
// 1. Nothing answers as if no write were queued, and the store that holds
// the queued write is neither moved aside nor replaced.
TEST_F(TolvaServerToolTest, RefusesToStartWithoutItsConfigurationStoreOrBundle) {
    const std::string sitePassphrase = "site-secret-1";
    const fs::path storeFile = toolHome / "data" / "tolva" / "Tolva.sqlite";
    fs::remove_all(storeFile.parent_path());
    fs::create_directories(storeFile.parent_path());
    {
        auto store = Store::open(storeFile, sitePassphrase);
        CachedPost post;
        post.url = "http://localhost:36869/api/form/patient/7";
        post.setPushType(kPushTypePUT);
        post.id = "7";
        post.tablename = "form-patient";
        post.headers = "{}";
        post.content = R"({"name":"Queued"})";
        ASSERT_TRUE(store->blockingSave([&](Db& db) { CachedPost::save(db, post); }));
    }
    // The site's file with one comma too many.
    std::string trailingComma = toolConfig({{"store_passphrase", sitePassphrase}}).dump(2);
    trailingComma.insert(trailingComma.rfind('\n'), ",");

    const fs::path folderAsStore = toolHome / "data-with-a-folder" / "tolva" / "Tolva.sqlite";
    fs::create_directories(folderAsStore);
    const fs::path noBundle = toolHome / "no-such-bundle";
    struct Case {
        const char* name;
        std::optional<std::string> config;  // none: a named pipe in the file's place
        std::vector<std::string> environment;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"a trailing comma in the configuration",
         trailingComma,
         {},
         {configFile().string(), "is not valid JSON", "line ", "column "}},
        {"an empty passphrase",
         toolConfig({{"store_passphrase", ""}}).dump(),
         {},
         {"No store passphrase is configured"}},
        {"a passphrase that is a number",
         toolConfig({{"store_passphrase", 12345}}).dump(),
         {},
         {configFile().string(), "\"store_passphrase\" must be a text"}},
        {"a configuration that is a named pipe",
         std::nullopt,
         {},
         {configFile().string(), "it is a named pipe"}},
        {"a store path that is a folder",
         toolConfig({{"store_passphrase", sitePassphrase}}).dump(),
         {"XDG_DATA_HOME=" + (toolHome / "data-with-a-folder").string()},
         {folderAsStore.string(), "cannot be opened"}},
        {"a bundle folder that is not there",
         toolConfig({{"store_passphrase", sitePassphrase}}).dump(),
         {"TOLVA_BUNDLE_DIR=" + noBundle.string()},
         {noBundle.string(), "$TOLVA_BUNDLE_DIR", "does not exist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(configFile());
        if (c.config) {
            std::ofstream(configFile()) << *c.config;
        } else {
            ASSERT_EQ(mkfifo(configFile().c_str(), 0600), 0);
        }
        std::vector<std::string> environment = c.environment;
        environment.insert(environment.end(), toolEnvironment.begin(), toolEnvironment.end());
        ToolProcess tool({"--port", "0", "--quiet"}, environment, true);
        ASSERT_GT(tool.pid(), 0);
        const std::optional<int> status = tool.waitForExit();
        ASSERT_TRUE(status) << "still running:\n" << tool.output();
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 1) << tool.output();
        for (const std::string& part : c.said) {
            EXPECT_NE(tool.output().find(part), std::string::npos) << part << "\n" << tool.output();
        }
        EXPECT_EQ(tool.output().find("Tolva is serving"), std::string::npos) << tool.output();
        EXPECT_FALSE(holdsFileNamed(storeFile.parent_path(), ".unreadable-"));
    }
    EXPECT_TRUE(fs::is_directory(folderAsStore));
    auto store = Store::open(storeFile, sitePassphrase);
    const auto posts = store->read([](Db& db) { return CachedPost::fetchAll(db); });
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].content, R"({"name":"Queued"})");
}

// tolva-server reads its port as tolva does: anything but decimal digits up
// to 65535, on the command line or in $TOLVA_PORT, is refused with the usage
// (never a random port, nor the digits before a typo).
TEST_F(TolvaServerToolTest, APortThatIsNoPortIsRefusedWithTheUsage) {
    struct Case {
        std::vector<std::string> arguments;
        std::string environmentPort;
    };
    const Case cases[] = {
        {{"--port", "abc"}, ""},
        {{"--port", "4611x"}, ""},
        {{"--port", "-1"}, ""},
        {{"--port", "70000"}, ""},
        {{"--port", ""}, ""},
        {{}, "4611x"},
        {{}, "abc"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--quiet");
        SCOPED_TRACE((c.arguments.empty() ? std::string() : c.arguments[1]) +
                     " TOLVA_PORT=" + c.environmentPort);
        std::vector<std::string> environment = toolEnvironment;
        environment.push_back("TOLVA_PORT=" + c.environmentPort);
        ToolProcess tool(arguments, environment, true);
        ASSERT_GT(tool.pid(), 0);
        const std::optional<int> status = tool.waitForExit();
        ASSERT_TRUE(status) << "still running (serving?):\n" << tool.output();
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        EXPECT_NE(tool.output().find("usage: tolva-server"), std::string::npos) << tool.output();
    }
}

// A warning that the console showed is in the log file, although the
// process was killed with SIGKILL right after and never flushed its logs.
TEST_F(TolvaServerToolTest, AWarningOnTheConsoleIsInTheLogFileAfterSIGKILL) {
    ToolProcess tool({"--port", "0"}, toolEnvironment, true);
    ASSERT_GT(tool.pid(), 0);
    const int port = tool.servingPort();
    ASSERT_GT(port, 0) << tool.output();
    httplib::Client local("127.0.0.1", port);
    local.set_read_timeout(120, 0);
    const auto reply =
        local.Post("/api/client/action/nosuchcommand",
                   {{"Host", "localhost:" + std::to_string(port)}}, "{}", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    const std::string warning = "Unknown client action [nosuchcommand]";
    ASSERT_TRUE(tool.waitForOutput(warning + "\n")) << tool.output();

    const std::optional<int> status = tool.stop(SIGKILL);
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    const std::string file = test::readFile(toolHome / "state" / "tolva" / "logs" / "tolva.log");
    EXPECT_NE(file.find(warning), std::string::npos) << file;
}

// What the server runs without is logged at start: a key of the wrong kind
// (its default is used), and a bundle without www/ (every page a 404).
TEST_F(TolvaServerToolTest, LogsTheKeysItIgnoresAndABundleWithoutPages) {
    const fs::path bundle = toolHome / "bundle-without-www";
    fs::create_directories(bundle);
    fs::copy_file(fs::path(TOLVA_SOURCE_RESOURCES_DIR) / "config.json", bundle / "config.json",
                  fs::copy_options::overwrite_existing);
    std::ofstream(configFile(), std::ios::trunc)
        << toolConfig({{"max_request_body_bytes", "big"}}).dump();
    std::vector<std::string> environment = toolEnvironment;
    environment.push_back("TOLVA_BUNDLE_DIR=" + bundle.string());
    ToolProcess tool({"--port", "0"}, environment, true);
    ASSERT_GT(tool.pid(), 0);
    const int port = tool.servingPort();
    ASSERT_GT(port, 0) << tool.output();
    httplib::Client local("127.0.0.1", port);
    const auto page = local.Get("/", {{"Host", "localhost:" + std::to_string(port)}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);

    const std::optional<int> status = tool.stop(SIGINT);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string said = tool.output();
    EXPECT_NE(said.find(bundle.string() + " has no www folder"), std::string::npos) << said;
    EXPECT_NE(said.find(configFile().string() + ": \"max_request_body_bytes\""), std::string::npos)
        << said;
}

}  // namespace
}  // namespace tolva
