#include "support/Sqlcipher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace tolva::test {

SqlcipherResult runSqlcipher(const std::filesystem::path& file, const std::string& sql) {
    int input[2];
    int output[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; only the dup2 copies on descriptors
    // 0, 1 and 2 survive the exec, so closing our write end really ends the shell's input.
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    std::string program = "/usr/bin/sqlcipher";
    std::string fileArgument = file.string();
    char* argv[] = {program.data(), fileArgument.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends at once: with output[1] still open here, the read loop
    // below would never see end of file.
    close(input[0]);
    close(output[1]);
    if (spawned != 0) {
        close(input[1]);
        close(output[0]);
        throw std::runtime_error("cannot run " + program);
    }
    // Writes may be partial, so each resumes at `written`; EINTR retries, and any other failure or
    // a zero write stops feeding input.
    for (size_t written = 0; written < sql.size();) {
        const ssize_t n = write(input[1], sql.data() + written, sql.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Closing the write end gives the shell end of input, so it runs what it got and exits.
    close(input[1]);
    SqlcipherResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(output[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string keyedQuery(const std::string& key, const std::string& sql) {
    // The key goes verbatim between single quotes, then one statement line and a closing newline.
    return "PRAGMA key='" + key + "';\n" + sql + "\n";
}

}  // namespace tolva::test
