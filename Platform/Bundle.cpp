#include "Platform/Bundle.h"

#include <cstdlib>

namespace tolva::Bundle {

std::filesystem::path resourcePath() {
    if (const char* dir = std::getenv("TOLVA_BUNDLE_DIR"); dir && *dir) return dir;
    std::error_code ec;
    if (std::filesystem::is_directory(TOLVA_INSTALL_SHARE_DIR, ec)) return TOLVA_INSTALL_SHARE_DIR;
    return TOLVA_SOURCE_RESOURCES_DIR;
}

std::filesystem::path pathForResource(const std::string& name) { return resourcePath() / name; }

std::string name() { return "Tolva"; }
std::string displayName() { return "Tolva"; }
std::string shortVersion() { return TOLVA_VERSION; }
std::string buildVersion() { return TOLVA_BUILD_NUMBER; }

}  // namespace tolva::Bundle
