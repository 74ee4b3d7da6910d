#include "Platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolva {

namespace {

// Why a file of `mode` is not read, or none for a regular file.
std::optional<std::string> notARegularFile(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode)) return "it is a named pipe, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
    return "it is not a regular file";
}

}  // namespace

// The kind is checked before the open, so that a device is never opened, and
// again on what was opened, for a file changed in between; O_NONBLOCK keeps
// that open from waiting. A dangling link counts as something at the path.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::string* why,
                                           std::optional<std::uintmax_t> maxBytes) {
    why->clear();
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return std::nullopt;
    }
    if (::stat(file.c_str(), &st) == 0) {
        if (auto problem = notARegularFile(st.st_mode)) {
            *why = std::move(*problem);
            return std::nullopt;
        }
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        *why = std::move(reason);
        ::close(fd);
        return std::nullopt;
    };
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (auto problem = notARegularFile(st.st_mode)) return fail(std::move(*problem));
    const auto tooLarge = [&] {
        return "it is larger than " + std::to_string(*maxBytes) + " bytes";
    };
    if (maxBytes && static_cast<std::uintmax_t>(st.st_size) > *maxBytes) return fail(tooLarge());
    // A regular file: its reads may wait again (a file under a lock on a
    // network mount answers EAGAIN otherwise).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        text.append(buffer, static_cast<size_t>(n));
        // A file that grows while it is read is bounded all the same.
        if (maxBytes && text.size() > *maxBytes) return fail(tooLarge());
    }
    ::close(fd);
    return text;
}

}  // namespace tolva
