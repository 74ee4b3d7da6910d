/*
 * Resolves the program's per-user folders from the XDG variables or the home folder, and creates
 * them private to the user. Each public folder call goes through xdg(), which takes the variable
 * when its value is absolute, else home() plus a fixed relative path, and throws when neither
 * gives one. privateFolder() then makes the base folder and its missing parents, and walks the
 * program's own path parts, making each at 0700 or tightening one the effective user already owns.
 * missingHome() runs the same lookup without making anything.
 */
#include "Platform/Directories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tolva::Directories {

namespace fs = std::filesystem;

std::optional<fs::path> home() {
    // A relative $HOME is passed over, and the password database is asked instead.
    if (const char* h = std::getenv("HOME"); h && fs::path(h).is_absolute()) return fs::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit; 16384 bytes is the first size then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry's strings did not fit, so the buffer doubles (16384, 32768, ...)
    // until they do; any other result ends the loop.
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // found stays null when the user has no entry or the lookup failed.
    if (found && found->pw_dir && fs::path(found->pw_dir).is_absolute()) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

namespace {

constexpr mode_t kPrivateFolderMode = 0700;

// The XDG variables and their defaults under the home folder.
constexpr std::pair<const char*, const char*> kBases[] = {{"XDG_DATA_HOME", ".local/share"},
                                                          {"XDG_CACHE_HOME", ".cache"},
                                                          {"XDG_STATE_HOME", ".local/state"},
                                                          {"XDG_CONFIG_HOME", ".config"}};

std::optional<fs::path> fromVariable(const char* variable) {
    const char* v = std::getenv(variable);
    if (v && fs::path(v).is_absolute()) return fs::path(v);
    return std::nullopt;
}

std::string noHomeMessage(const char* variable) {
    return std::string("No home folder: $HOME is not set to an absolute path, the password "
                       "database gives none for user ") +
           std::to_string(::geteuid()) + ", and $" + variable + " does not name a folder";
}

fs::path xdg(const char* variable, const char* fallbackUnderHome) {
    if (auto folder = fromVariable(variable)) return *folder;
    const std::optional<fs::path> folder = home();
    if (!folder) throw std::runtime_error(noHomeMessage(variable));
    return *folder / fallbackUnderHome;
}

// Makes `dir` with mode 0700 when it is missing. Returns whether it was made
// (false when it exists already or cannot be made).
bool makePrivateFolder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0) return false;
    // The umask may have taken owner bits away.
    ::chmod(dir.c_str(), kPrivateFolderMode);
    return true;
}

// Makes `dir` and its missing parents, each 0700.
void makeMissingFolders(const fs::path& dir) {
    std::error_code ec;
    // The recursion ends at a folder that exists, at the root (whose parent_path is itself) or at
    // an empty relative parent; for "/a/b" with /a missing, it makes /a and then /a/b.
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    const fs::path parent = dir.parent_path();
    if (parent != dir) makeMissingFolders(parent);
    makePrivateFolder(dir);
}

// `base` / `own`: the base folder and its parents are made when missing; each
// folder of `own` is made, or tightened when it lets others in.
fs::path privateFolder(const fs::path& base, const fs::path& own) {
    makeMissingFolders(base);
    fs::path dir = base;
    // Iterating "tolva/support" gives "tolva" and then "support", so each level is checked.
    for (const auto& part : own) {
        dir /= part;
        // errno is read straight after mkdir failed; only an existing entry (EEXIST) is examined,
        // since a folder just made is already 0700.
        if (makePrivateFolder(dir) || errno != EEXIST) continue;
        struct stat st {};
        // stat follows links; a folder is tightened only when it is owned by the effective user
        // and has any group or other bit, so 0755 becomes 0700.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0077) != 0 &&
            st.st_uid == ::geteuid()) {
            ::chmod(dir.c_str(), kPrivateFolderMode);
        }
    }
    return dir;
}

}  // namespace

std::optional<std::string> missingHome() {
    // Returns the message for the first base, in kBases order, whose variable is not absolute
    // while home() gives none.
    for (const auto& [variable, fallback] : kBases) {
        if (!fromVariable(variable) && !home()) return noHomeMessage(variable);
    }
    return std::nullopt;
}

// Each call resolves the path again and makes or tightens the folders, so it also repairs a folder
// that was removed while the program runs.
fs::path documents() { return privateFolder(xdg("XDG_DATA_HOME", ".local/share"), "tolva"); }
fs::path caches() { return privateFolder(xdg("XDG_CACHE_HOME", ".cache"), "tolva"); }
fs::path applicationSupport() {
    return privateFolder(xdg("XDG_DATA_HOME", ".local/share"), "tolva/support");
}
fs::path logs() { return privateFolder(xdg("XDG_STATE_HOME", ".local/state"), "tolva/logs"); }
fs::path crashes() {
    return privateFolder(xdg("XDG_STATE_HOME", ".local/state"), "tolva/crashes");
}
fs::path config() { return privateFolder(xdg("XDG_CONFIG_HOME", ".config"), "tolva"); }

}  // namespace tolva::Directories
