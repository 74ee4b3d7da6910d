// The built tolva-server as a user runs it: against the fake remote server,
// with the password in its environment, stopped with SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// One tolva-server process with its standard output on a pipe, and its
// standard error in `errorFile` when one is named.
class ToolProcess {
  public:
    ToolProcess(const std::vector<std::string>& arguments,
                const std::vector<std::string>& extraEnv,
                const std::filesystem::path& errorFile = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (!errorFile.empty()) {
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

    // The environment as the kernel shows it to other processes.
    std::string procEnviron() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/environ", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Sends `signal` and waits for the exit; the wait status, or none when
    // the process is still running after `timeout`.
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
        const std::filesystem::path home = Directories::config().parent_path() / "tool-home";
        std::filesystem::create_directories(home / "config" / "tolva");
        const Json config = {{"server_host", server.domain()},
                             {"probe_host", server.domain()},
                             {"probe_host_2", server.domain()},
                             {"ca_file", test::FakeRemoteServer::caFile()}};
        std::ofstream(home / "config" / "tolva" / "config.json") << config.dump();
        for (const char* folder : {"config", "data", "cache", "state"}) {
            std::string name = folder;
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            toolEnvironment.push_back("XDG_" + name + "_HOME=" + (home / folder).string());
        }
        toolEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
    }
    void TearDown() override { server.stop(); }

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
            ToolProcess tool(run, toolEnvironment, errors);
            ASSERT_GT(tool.pid(), 0);
            const std::string serving = "Tolva is serving the web application on http://localhost:";
            ASSERT_TRUE(tool.waitForOutput(serving) && tool.waitForOutput("\n")) << tool.output();
            if (login) {
                ASSERT_TRUE(tool.waitForOutput("Logged in as nurse\n")) << tool.output();
            }
            const int port =
                std::atoi(tool.output().c_str() + tool.output().find(serving) + serving.size());
            httplib::Client local("127.0.0.1", port);
            const httplib::Headers host = {{"Host", "localhost:" + std::to_string(port)}};
            auto status = local.Get("/api/status/", host);
            ASSERT_TRUE(status);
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
