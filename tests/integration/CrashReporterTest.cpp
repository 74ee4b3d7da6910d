// Crash reports written by child processes that really crash, and their
// upload to a real, signature-checking S3 service at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/Bundle.h"
#include "Platform/Config.h"
#include "Platform/CrashReporter.h"
#include "Platform/Directories.h"
#include "Platform/Json.h"
#include "support/Files.h"
#include "support/MainLoop.h"
#include "support/S3Peer.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runMainLoopUntil;
using test::S3Peer;

void writeToUnmappedMemory() {
    // volatile keeps the store from being optimized away. Address 8 lies in the lowest page, and
    // the test expects writing there to end in SIGSEGV.
    volatile uintptr_t address = 8;
    *reinterpret_cast<volatile int*>(address) = 1;
}

// no_sanitize("undefined") keeps the undefined-behavior sanitizer from reporting the division
// before it runs. The volatile operands force the division to happen at run time.
__attribute__((no_sanitize("undefined"))) void divideByZero() {
    volatile int zero = 0;
    volatile int dividend = 7;  // not 1: the compiler turns 1 / x into a comparison
    volatile int result = dividend / zero;
    (void)result;
}

// Recursion that the compiler cannot turn into a loop: it runs off the end
// of the thread's stack.
volatile bool gKeepRecursing = true;
// noinline, the volatile frame and the addition after the call keep each level a real call with at
// least 512 bytes of stack. The volatile flag is reread at every level, so the compiler cannot
// prove the recursion endless.
__attribute__((noinline)) int overflowStack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (!gKeepRecursing) return frame[0];
    return overflowStack(depth + 1) + frame[0];
}

void runOffTheStack() { overflowStack(0); }

// Four threads fault at the same moment: one report, written whole.
void faultOnFourThreads() {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Each thread counts itself in and spins until all four have, so the faults come as close
        // together as possible. join does not return, because the process dies of the first fault.
        threads.emplace_back([&ready] {
            ++ready;
            while (ready.load() < 4) {
            }
            writeToUnmappedMemory();
        });
    }
    for (auto& thread : threads) thread.join();
}
void abortNow() { std::abort(); }
void raiseBusError() { raise(SIGBUS); }
void raiseIllegalInstruction() { raise(SIGILL); }

// Forks a child that crashes with the handlers installed (inherited from
// this process) and no core file; returns its wait status.
int crashInChild(void (*crash)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        // A core limit of zero keeps the crashing child from writing a core file.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        crash();
        // _exit skips the atexit handlers and stdio flushing inherited from the parent. The code
        // 42 shows up in the failure message when a crash function returned.
        _exit(42);  // not crashed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overload gives an empty list for a missing folder instead of throwing;
    // sorting makes the order stable.
    for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

mode_t permissions(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // 07777 keeps the permission, setuid, setgid and sticky bits. A failed stat leaves info
    // zeroed, so the result is 0.
    return info.st_mode & 07777;
}

TEST(CrashReporter, ACrashingProcessLeavesAPrivateReportAndStillDiesOfItsSignal) {
    struct Case {
        const char* what;
        void (*crash)();
        int signal;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"write to unmapped memory", writeToUnmappedMemory, SIGSEGV, "SIGSEGV"},
        {"stack overflow", runOffTheStack, SIGSEGV, "SIGSEGV"},
        {"faults on four threads at once", faultOnFourThreads, SIGSEGV, "SIGSEGV"},
        {"abort", abortNow, SIGABRT, "SIGABRT"},
        {"integer division by zero", divideByZero, SIGFPE, "SIGFPE"},
        {"bus error", raiseBusError, SIGBUS, "SIGBUS"},
        {"illegal instruction", raiseIllegalInstruction, SIGILL, "SIGILL"},
    };
    // Installed in the parent before any fork, so every child inherits the handlers.
    ASSERT_TRUE(CrashReporter::installHandlers());
    const fs::path folder = CrashReporter::reportsDirectory();
    ASSERT_EQ(folder, fs::path(getenv("XDG_STATE_HOME")) / "tolva" / "crashes");
    EXPECT_EQ(permissions(folder), 0700u);
    const std::string version =
        "Version: Tolva " + Bundle::shortVersion() + " (" + Bundle::buildVersion() + ")\n";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied for each case, so the one file found afterwards is that case's
        // report.
        for (const auto& file : filesIn(folder)) fs::remove(file);

        const int status = crashInChild(c.crash);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);

        const auto files = filesIn(folder);
        ASSERT_EQ(files.size(), 1u);  // whole: no partial file left beside it
        const std::string name = files[0].filename().string();
        EXPECT_EQ(name.rfind("crash_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".txt") << name;
        EXPECT_EQ(permissions(files[0]), 0600u);

        const std::string report = readFile(files[0]);
        // For example, "Signal: " + to_string(SIGSEGV) + " (SIGSEGV)\n" must appear as a whole
        // line.
        EXPECT_NE(report.find("Signal: " + std::to_string(c.signal) + " (" + c.name + ")\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(version), std::string::npos) << report;
        // Only checks that the year starts with "20".
        EXPECT_NE(report.find("Time: 20"), std::string::npos) << report;
        const auto backtrace = report.find("Backtrace:\n");
        ASSERT_NE(backtrace, std::string::npos) << report;
        // 11 is the length of "Backtrace:\n", so frames starts at the first frame line.
        const std::string frames = report.substr(backtrace + 11);
        EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 3) << report;
        EXPECT_NE(frames.find("[0x"), std::string::npos) << report;
    }
}

// What the program hands the crash reporter: its log-file uploader.
void uploadThroughTheLogFileManager(const fs::path& file, const std::string& name,
                                    CrashReporter::UploadDone done) {
    // Adapts the log-file manager's upload to the CrashReporter::UploadDone shape that start and
    // uploadPendingReports take.
    TolvaLogFileManager::sharedInstance().uploadFileToUserFolder(file, name, std::move(done));
}

class CrashReportUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(CrashReporter::installHandlers());
        folder_ = CrashReporter::reportsDirectory();
        for (const auto& file : filesIn(folder_)) fs::remove(file);
        std::string error;
        // Default options give the same keys configureCloud reads from S3Peer::Options, so a
        // secret taken from the defaults is accepted.
        peer_ = S3Peer::start(S3Peer::Options{}, &error);
        ASSERT_TRUE(peer_) << error;
    }

    void configureCloud(const std::string& secret) {
        const S3Peer::Options keys;
        const Json config = {{"cloud_endpoint", peer_->endpoint()},
                             {"cloud_region", "us-east-1"},
                             {"cloud_bucket", S3Peer::kBucket},
                             {"cloud_key_prefix", "KQRM"},
                             {"cloud_access_key_id", keys.accessKeyId},
                             {"cloud_secret_access_key", secret},
                             {"ca_file", peer_->caFile()}};
        // Written under Directories::config(), then Config::shared is reloaded so the uploader
        // reads the new values.
        std::ofstream(Directories::config() / "config.json") << config.dump();
        Config::shared().reload();
    }

    // The reports in the folder, by file name, with their contents.
    std::map<std::string, std::string> reports() {
        std::map<std::string, std::string> found;
        for (const auto& file : filesIn(folder_)) {
            const std::string name = file.filename().string();
            // Only names ending in ".txt" count, so ".part" files are left out; the size check
            // keeps substr in range.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
                found[name] = readFile(file);
            }
        }
        return found;
    }

    fs::path folder_;
    std::unique_ptr<S3Peer> peer_;
};

TEST_F(CrashReportUploadTest, TheNextStartUploadsEachReportUnderTheUsersFolderAndRemovesIt) {
    ASSERT_TRUE(WIFSIGNALED(crashInChild(writeToUnmappedMemory)));
    ASSERT_TRUE(WIFSIGNALED(crashInChild(abortNow)));
    // A report still being written is not taken.
    std::ofstream(folder_ / "crash_1_1.txt.part") << "half a report";
    const auto written = reports();
    ASSERT_EQ(written.size(), 2u);
    configureCloud(S3Peer::Options{}.secretAccessKey);

    CrashReporter::start(uploadThroughTheLogFileManager);
    // start uploads in the background through the main loop; the wait ends when every ".txt"
    // report has been removed.
    ASSERT_TRUE(runMainLoopUntil([&] { return reports().empty(); }, 60));

    std::vector<std::string> expectedKeys;
    for (const auto& [name, content] : written) {
        // "KQRM" is the configured prefix and "Unknown" the user folder these uploads land in,
        // followed by the report's file name.
        const std::string key = "KQRM/Unknown/" + name;
        expectedKeys.push_back(key);
        EXPECT_EQ(readFile(peer_->objectPath(key)), content) << key;
    }
    // expectedKeys follows the map's name order.
    EXPECT_EQ(peer_->keys(), expectedKeys);
    EXPECT_TRUE(fs::exists(folder_ / "crash_1_1.txt.part"));
}

TEST_F(CrashReportUploadTest, AReportWhoseUploadFailsIsKeptForTheNextStart) {
    ASSERT_TRUE(WIFSIGNALED(crashInChild(writeToUnmappedMemory)));
    const auto written = reports();
    ASSERT_EQ(written.size(), 1u);
    // A secret the peer rejects, so every upload fails.
    configureCloud("WRONG/secret+0123456789abcdefghijklmnopq");

    std::optional<std::pair<int, int>> outcome;
    CrashReporter::uploadPendingReports(
        uploadThroughTheLogFileManager,
        [&](int uploaded, int kept) { outcome = std::make_pair(uploaded, kept); });
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome.has_value(); }, 60));

    EXPECT_EQ(*outcome, std::make_pair(0, 1));
    // The failed report stays byte for byte as written, ready for the next start.
    EXPECT_EQ(reports(), written);
    EXPECT_TRUE(peer_->keys().empty());
}

}  // namespace
}  // namespace tolva
