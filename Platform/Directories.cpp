#include "Platform/Directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tolva::Directories {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateFolderMode = 0700;

fs::path home() {
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::temp_directory_path();
}

fs::path xdg(const char* variable, const char* fallbackUnderHome) {
    const char* v = std::getenv(variable);
    if (v && *v && fs::path(v).is_absolute()) return v;
    return home() / fallbackUnderHome;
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
    for (const auto& part : own) {
        dir /= part;
        if (makePrivateFolder(dir) || errno != EEXIST) continue;
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0077) != 0 &&
            st.st_uid == ::geteuid()) {
            ::chmod(dir.c_str(), kPrivateFolderMode);
        }
    }
    return dir;
}

}  // namespace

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
