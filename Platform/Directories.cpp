#include "Platform/Directories.h"

#include <cstdlib>
#include <system_error>

namespace tolva::Directories {
namespace {

std::filesystem::path home() {
    const char* h = std::getenv("HOME");
    return h && *h ? std::filesystem::path(h) : std::filesystem::temp_directory_path();
}

std::filesystem::path xdg(const char* variable, const char* fallbackUnderHome) {
    const char* v = std::getenv(variable);
    if (v && *v && std::filesystem::path(v).is_absolute()) return v;
    return home() / fallbackUnderHome;
}

std::filesystem::path ensure(std::filesystem::path dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace

std::filesystem::path documents() { return ensure(xdg("XDG_DATA_HOME", ".local/share") / "tolva"); }
std::filesystem::path caches() { return ensure(xdg("XDG_CACHE_HOME", ".cache") / "tolva"); }
std::filesystem::path applicationSupport() { return ensure(documents() / "support"); }
std::filesystem::path logs() { return ensure(xdg("XDG_STATE_HOME", ".local/state") / "tolva" / "logs"); }
std::filesystem::path config() { return ensure(xdg("XDG_CONFIG_HOME", ".config") / "tolva"); }

}  // namespace tolva::Directories
