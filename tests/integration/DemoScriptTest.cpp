// scripts/run.sh, the demo of `make run`, run as a user runs it without a
// display: its stand-ins answer the feedback notes and the uploads that the
// program sends with the configuration the script writes, a new row of the
// sample page is saved, and Ctrl-C or a stop signal ends every process the
// script started, so that the next run starts again on the same home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Networking/TolvaFeedback.h"
#include "Platform/CloudUpload.h"
#include "Platform/Config.h"
#include "Platform/CookieStore.h"
#include "Platform/HttpClient.h"
#include "Platform/Json.h"
#include "support/MainLoop.h"
#include "support/TestDoubles.h"

extern char** environ;

namespace tolva {
namespace {

namespace fs = std::filesystem;

// The source tree and the build folder of this test program.
fs::path sourceDir() { return fs::path(TOLVA_SOURCE_RESOURCES_DIR).parent_path(); }
fs::path buildDir() { return fs::path(TOLVA_S3_PEER_DIR).parent_path().parent_path(); }

// A loopback port that nothing listens on now.
int unusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// One run of the script in a process group of its own, as a terminal runs
// a command: its output (and that of everything it starts) is collected.
class DemoRun {
  public:
    DemoRun(const fs::path& home, int port) {
        // Everything the child needs is made before it starts.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "TOLVA_HEADLESS" &&
                name != "TOLVA_DEMO_HOME") {
                environment.push_back(entry);
            }
        }
        environment.push_back("TOLVA_HEADLESS=1");
        environment.push_back("TOLVA_DEMO_HOME=" + home.string());
        std::vector<std::string> arguments = {"bash", (sourceDir() / "scripts" / "run.sh").string(),
                                              buildDir().string(), std::to_string(port)};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&pid_, "bash", &actions, &attributes, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(output[1]);
        if (pid_ < 0) {
            close(output[0]);
            return;
        }
        // Readable once the script has ended: waitForEnd() waits on it.
        ended_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        reader_ = std::thread([this, fd = output[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                std::lock_guard<std::mutex> guard(mutex_);
                output_.append(buffer, static_cast<size_t>(got));
                outputChanged_.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> guard(mutex_);
            outputClosed_ = true;
            outputChanged_.notify_all();
        });
    }

    ~DemoRun() {
        // Whatever a failed case left of the group goes too.
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            if (!status_) waitpid(pid_, nullptr, 0);
        }
        // The pipe closes once the last process that holds it has ended.
        if (reader_.joinable()) reader_.join();
        if (ended_ >= 0) close(ended_);
    }

    bool started() const { return pid_ > 0; }
    std::string output() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return output_;
    }
    // Waits until the output holds `text`; false once no process of the
    // script can write any more.
    bool waitForOutput(const std::string& text, double seconds = 120) {
        std::unique_lock<std::mutex> lock(mutex_);
        outputChanged_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            return output_.find(text) != std::string::npos || outputClosed_;
        });
        return output_.find(text) != std::string::npos;
    }

    // Sends `signal` to the script alone, or to its whole group as Ctrl-C
    // does.
    void signalScript(int signal) { kill(pid_, signal); }
    void signalGroup(int signal) { kill(-pid_, signal); }

    // Waits until the script has ended; its wait status, or none.
    std::optional<int> waitForEnd(double seconds = 60) {
        if (!status_ && ended_ >= 0) {
            pollfd ended{ended_, POLLIN, 0};
            int ready;
            do {
                ready = poll(&ended, 1, static_cast<int>(seconds * 1000));
            } while (ready < 0 && errno == EINTR);
        }
        finished();
        return status_;
    }

    // Whether any process of the script's group is still there.
    bool groupAlive() const { return kill(-pid_, 0) == 0 || errno != ESRCH; }

  private:
    bool finished() {
        if (status_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }

    pid_t pid_ = -1;
    int ended_ = -1;  // the script's pidfd
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable outputChanged_;
    std::string output_;         // GUARDED_BY(mutex_)
    bool outputClosed_ = false;  // GUARDED_BY(mutex_)
};

// Waits until the local server answers and takes the device to be online.
bool waitForOnlineLocalServer(int port) {
    return test::runMainLoopUntil(
        [&] {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(1, 0);
            const auto result = client.Get("/api/form/patient");
            return result && result->get_header_value("Velmo-proxy-connected-status") == "online";
        },
        120);
}

class DemoScript : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script would install it; a test does not go to the network.
        ASSERT_TRUE(fs::exists(fs::path(TOLVA_S3_PEER_DIR) / "node_modules"))
            << "the S3 peer is not installed: run scripts/install-s3-peer.sh with the build folder";
        home = fs::path(getenv("HOME")) / "demo-home";
        port = unusedPort();
        ASSERT_GT(port, 0);
    }

    // The configuration the program of this run reads: the shipped values
    // with the demo's file over them.
    Config demoConfig() {
        return Config(
            {sourceDir() / "resources" / "config.json", home / "config" / "tolva" / "config.json"});
    }

    // Waits until the run's tolva-server has logged the demo user in and
    // serves, online.
    void waitUntilServing(DemoRun& run) {
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.waitForOutput("Open http://localhost:" + std::to_string(port)))
            << run.output();
        ASSERT_TRUE(run.waitForOutput("Logged in as demo")) << run.output();
        ASSERT_TRUE(waitForOnlineLocalServer(port)) << run.output();
    }

    // Stops `run` as `stop` does and checks that nothing it started is left.
    void expectEverythingEnds(DemoRun& run, const std::function<void()>& stop) {
        stop();
        const std::optional<int> status = run.waitForEnd();
        ASSERT_TRUE(status) << "the script did not end:\n" << run.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "wait status " << *status << ":\n"
            << run.output();
        EXPECT_FALSE(run.groupAlive()) << "a process of the demo is left:\n" << run.output();
    }

    fs::path home;
    int port = 0;
};

TEST_F(DemoScript, ItsStandInsAnswerTheProgramAndEveryProcessEndsWithIt) {
    {
        DemoRun run(home, port);
        ASSERT_NO_FATAL_FAILURE(waitUntilServing(run));

        const Config config = demoConfig();
        CookieStore cookies;
        HttpClient client{HttpClient::Options{config.string("ca_file"), &cookies}};
        test::FakeReachabilityService reachability{true};

        // A feedback note reaches the fake server, which shows it.
        {
            SCOPED_TRACE("feedback note");
            TolvaFeedback::Options options;
            options.feedbackURL = config.string("feedback_url");
            options.apiKey = config.string("feedback_api_key");
            options.httpClient = &client;
            options.reachability = &reachability;
            options.username = [] { return std::optional<std::string>("demo"); };
            TolvaFeedback feedback(std::move(options));
            std::optional<bool> sent;
            feedback.postFeedbackWithContent(
                "Hello from the demo", "demo@tolva.example",
                [&](bool success, const std::optional<Error>&) { sent = success; });
            ASSERT_TRUE(test::runMainLoopUntil([&] { return sent.has_value(); }, 60));
            EXPECT_TRUE(*sent);
            EXPECT_TRUE(run.waitForOutput("message \"Hello from the demo\"")) << run.output();
        }

        // An upload with the demo's cloud settings lands in the demo home.
        {
            SCOPED_TRACE("upload");
            const fs::path file = fs::path(getenv("HOME")) / "upload.txt";
            std::ofstream(file) << "the uploaded bytes";
            CloudUpload upload(CloudSettings::fromConfig(config));
            std::optional<std::string> failure;
            bool stored = false;
            upload.putFile(
                file, "KQRM/demo/upload.txt", nullptr, [&] { stored = true; },
                [&](const Error& error) { failure = error.message; });
            ASSERT_TRUE(test::runMainLoopUntil([&] { return stored || failure; }, 60));
            EXPECT_TRUE(stored) << failure.value_or("");
            const fs::path object =
                home / "s3" / "velmo-error-logs" / "KQRM" / "demo" / "upload.txt._S3rver_object";
            std::ifstream in(object);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the uploaded bytes")
                << object;
        }

        // The sample page's new row: a POST to the table with the page's id.
        {
            SCOPED_TRACE("new row");
            // As the page asks: its origin is "http://localhost:<port>".
            httplib::Client local("localhost", port);
            local.set_read_timeout(60, 0);
            const auto result = local.Post(
                "/api/form/patient/", {{"X-CACHE-ID", "1700000000000001"}},
                R"({"id": 1700000000000001, "first_name": "Mary", "last_name": "Somerville"})",
                "application/json");
            ASSERT_TRUE(result) << httplib::to_string(result.error()) << "\n" << run.output();
            EXPECT_EQ(result->status, 200) << result->body;
            const Json rows = Json::parse(result->body, nullptr, false);
            ASSERT_TRUE(rows.is_array() && rows.size() == 1) << result->body;
            EXPECT_EQ(rows[0].value("id", Json()), Json(4)) << "the server's id";
        }

        // The fake remote server stops, as the script says how: the device
        // shows offline soon, a sync gets no answer (502), and reads are
        // served from the cache.
        {
            SCOPED_TRACE("offline");
            const std::string marker = "stop it: kill ";
            const std::string output = run.output();
            const size_t at = output.find(marker);
            ASSERT_NE(at, std::string::npos) << output;
            const pid_t remote = static_cast<pid_t>(std::stol(output.substr(at + marker.size())));
            ASSERT_GT(remote, 0);
            ASSERT_EQ(kill(remote, SIGTERM), 0);
            ASSERT_TRUE(test::runMainLoopUntil(
                [&] {
                    httplib::Client local("127.0.0.1", port);
                    const auto result = local.Get("/api/form/patient");
                    return result &&
                           result->get_header_value("Velmo-proxy-connected-status") == "offline";
                },
                60))
                << run.output();
            httplib::Client local("localhost", port);
            local.set_read_timeout(120, 0);
            const auto sync = local.Get("/api/sync");
            ASSERT_TRUE(sync) << httplib::to_string(sync.error());
            EXPECT_EQ(sync->status, 502) << sync->body;
            const auto rows = local.Get("/api/form/patient");
            ASSERT_TRUE(rows);
            EXPECT_EQ(rows->status, 200);
            EXPECT_EQ(rows->get_header_value("Velmo-data-source"), "cached");
        }

        SCOPED_TRACE("Ctrl-C");
        expectEverythingEnds(run, [&] { run.signalGroup(SIGINT); });
    }
    {
        SCOPED_TRACE("a second run on the same home, ended by a stop signal");
        DemoRun run(home, port);
        ASSERT_NO_FATAL_FAILURE(waitUntilServing(run));
        EXPECT_NE(run.output().find("Upload bucket (S3 peer)"), std::string::npos) << run.output();
        expectEverythingEnds(run, [&] { run.signalScript(SIGTERM); });
    }
}

}  // namespace
}  // namespace tolva
