/*
 * Runs the S3 test peer as a child Node.js process and exposes where it listens and what it
 * stored. start() checks that the peer is installed, makes a private temporary folder, and spawns
 * node with its standard input and output on pipes. It then writes the secret key to the peer's
 * input and reads back one "port=N" line. The child's input stays open in input_ for the S3Peer's
 * lifetime; the destructor closes it, waits for the child to exit and deletes the folder. The
 * object file paths and the key listing are read straight from that folder on disk.
 */
#include "support/S3Peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

// Passed to posix_spawnp so the peer inherits this process's environment.
extern char** environ;

namespace tolva::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kObjectSuffix = "._S3rver_object";
constexpr int kStartTimeoutMilliseconds = 30000;

// Loops because write may take only part of the text; a zero or failed write ends it with false,
// and EINTR retries.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Reads the first line of `fd`, waiting at most `timeoutMs` in all.
std::string readLine(int fd, int timeoutMs) {
    // One deadline covers the whole line, so a peer that trickles bytes still ends within
    // timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return line;
        char c;
        // Reads one byte at a time so nothing past the newline is taken from the pipe; on timeout
        // or end of file the partial line read so far is returned.
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') return line;
        line += c;
    }
}

}  // namespace

std::unique_ptr<S3Peer> S3Peer::start(const Options& options, std::string* error) {
    auto fail = [error](std::string message) -> std::unique_ptr<S3Peer> {
        if (error) *error = std::move(message);
        return nullptr;
    };
    const fs::path modules = fs::path(TOLVA_S3_PEER_DIR) / "node_modules";
    std::error_code ec;
    if (!fs::exists(modules / "@20minutes" / "s3rver" / "package.json", ec)) {
        return fail("The S3 peer is not installed in " + std::string(TOLVA_S3_PEER_DIR) +
                    ": run scripts/install-s3-peer.sh with the build folder (make test does)");
    }

    // Every early return below destroys this peer, so its destructor closes the input, reaps any
    // child and removes the folder made so far.
    std::unique_ptr<S3Peer> peer(new S3Peer());
    peer->tls_ = options.tls;
    peer->options_ = options;
    std::string pattern = (fs::temp_directory_path() / "tolva-s3-peer-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place; on failure dataDir_ is still empty, so the destructor
    // removes nothing.
    if (!mkdtemp(pattern.data())) return fail("Cannot make the S3 peer's folder");
    peer->dataDir_ = pattern;

    int input[2];
    int output[2];
    // O_CLOEXEC keeps the pipe ends out of the child except the two dup2 copies, which become its
    // stdin and stdout.
    if (pipe2(input, O_CLOEXEC) != 0) return fail("pipe2 failed");
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return fail("pipe2 failed");
    }
    std::vector<std::string> arguments = {
        "node", std::string(TOLVA_S3_PEER_SOURCE_DIR) + "/s3-peer.js", modules.string(),
        (peer->dataDir_ / "data").string(), options.accessKeyId};
    if (options.tls) {
        arguments.push_back(std::string(TOLVA_TEST_CERT_DIR) + "/server.key");
        arguments.push_back(std::string(TOLVA_TEST_CERT_DIR) + "/server.pem");
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const int spawned = posix_spawnp(&peer->pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends so that closing input_ gives the child end of file, and
    // readLine sees end of file if the child exits early.
    close(input[0]);
    close(output[1]);
    peer->input_ = input[1];
    if (spawned != 0) {
        // Cleared so the destructor neither waits for nor kills a process that never started.
        peer->pid_ = -1;
        close(output[0]);
        return fail("Cannot run node: " + std::string(std::strerror(spawned)));
    }
    // The secret goes through the pipe, never the command line.
    const bool sent = writeAll(peer->input_, options.secretAccessKey + "\n");
    const std::string line = sent ? readLine(output[0], kStartTimeoutMilliseconds) : "";
    close(output[0]);
    // A prefix check: rfind at position 0 only matches when the line starts with "port=".
    if (line.rfind("port=", 0) != 0) {
        return fail("The S3 peer did not start (it printed \"" + line + "\")");
    }
    // For "port=8123" this parses 8123; atoi gives 0 for non-digits, which the next line rejects.
    peer->port_ = std::atoi(line.c_str() + 5);
    if (peer->port_ <= 0) return fail("The S3 peer named no port: \"" + line + "\"");
    return peer;
}

S3Peer::~S3Peer() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
        // It ends once its input closes; a peer that does not is stopped.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            // Stops once the child is reaped or waitpid fails for a reason other than an
            // interrupt; otherwise polls every 10 ms for up to 5 seconds before SIGKILL and a
            // blocking wait.
            if (done == pid_ || (done < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::error_code ec;
    if (!dataDir_.empty()) fs::remove_all(dataDir_, ec);
}

std::string S3Peer::endpoint() const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

CloudSettings S3Peer::cloudSettings() const {
    CloudSettings settings;
    settings.endpoint = endpoint();
    settings.region = "us-east-1";
    settings.bucket = kBucket;
    settings.accessKeyId = options_.accessKeyId;
    settings.secretAccessKey = options_.secretAccessKey;
    settings.caFile = caFile();
    return settings;
}

std::string S3Peer::caFile() const {
    return tls_ ? std::string(TOLVA_TEST_CERT_DIR) + "/ca.pem" : std::string();
}

fs::path S3Peer::objectPath(const std::string& key) const {
    // Key "a/b.log" maps to <dataDir>/data/velmo-error-logs/a/b.log._S3rver_object.
    return dataDir_ / "data" / kBucket / (key + kObjectSuffix);
}

std::vector<std::string> S3Peer::keys() const {
    std::vector<std::string> found;
    const fs::path bucket = dataDir_ / "data" / kBucket;
    const std::string suffix = kObjectSuffix;
    std::error_code ec;
    // A missing bucket folder sets ec and yields an empty list; ec also ends the walk on any later
    // error.
    for (fs::recursive_directory_iterator it(bucket, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), bucket, ec).string();
        // The length check skips a file named only by the suffix, which would give an empty key.
        if (relative.size() > suffix.size() &&
            relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(relative.substr(0, relative.size() - suffix.size()));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace tolva::test
