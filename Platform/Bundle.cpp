/*
 * Locates the program's resource folder and checks it. resourcePath takes $TOLVA_BUNDLE_DIR when
 * set and non-empty, else the install share folder if it is a directory, else the source resources
 * folder; the other functions resolve it anew on each call. problem reports an unusable folder,
 * warnings the missing www folder and config.json.
 */
#include "Platform/Bundle.h"

#include <cstdlib>
#include <system_error>

namespace tolva::Bundle {

namespace {

const char* bundleVariable() {
    const char* dir = std::getenv("TOLVA_BUNDLE_DIR");
    // An empty value counts as unset.
    return dir && *dir ? dir : nullptr;
}

}  // namespace

std::filesystem::path resourcePath() {
    if (const char* dir = bundleVariable()) return dir;
    std::error_code ec;
    // A failed check sets ec and reads as false, falling back to the source folder.
    if (std::filesystem::is_directory(TOLVA_INSTALL_SHARE_DIR, ec)) return TOLVA_INSTALL_SHARE_DIR;
    return TOLVA_SOURCE_RESOURCES_DIR;
}

std::filesystem::path pathForResource(const std::string& name) { return resourcePath() / name; }

std::optional<std::string> problem() {
    const std::filesystem::path folder = resourcePath();
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return std::nullopt;
    const std::string named = bundleVariable() ? " named by $TOLVA_BUNDLE_DIR" : "";
    const std::string what =
        std::filesystem::exists(folder, ec) ? "is not a folder" : "does not exist";
    return "The bundle folder " + folder.string() + named + " " + what;
}

std::vector<std::string> warnings() {
    const std::filesystem::path folder = resourcePath();
    std::vector<std::string> found;
    std::error_code ec;
    // Each missing part adds one message, so an empty list means both are present.
    if (!std::filesystem::is_directory(folder / "www", ec)) {
        found.push_back("The bundle folder " + folder.string() +
                        " has no www folder: the local server answers 404 for every page of the "
                        "web application");
    }
    if (!std::filesystem::is_regular_file(folder / "config.json", ec)) {
        found.push_back("The bundle folder " + folder.string() +
                        " has no config.json: the shipped configuration values are missing");
    }
    return found;
}

std::string name() { return "Tolva"; }
std::string displayName() { return "Tolva"; }
std::string shortVersion() { return TOLVA_VERSION; }
std::string buildVersion() { return TOLVA_BUILD_NUMBER; }

}  // namespace tolva::Bundle
