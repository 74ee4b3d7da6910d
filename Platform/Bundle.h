#pragma once
// The application bundle: resources (www/, config.json, .ui files,
// meds_list.plist) and the name and versions fixed by the build.
#include <filesystem>
#include <string>

namespace tolva::Bundle {

// $TOLVA_BUNDLE_DIR when set, else the installed share/tolva, else the
// source tree's resources/ (running from a build tree).
std::filesystem::path resourcePath();
std::filesystem::path pathForResource(const std::string& name);

std::string name();           // "Tolva" (CFBundleName)
std::string displayName();    // "Tolva"
std::string shortVersion();   // CFBundleShortVersionString
std::string buildVersion();   // CFBundleVersion

}  // namespace tolva::Bundle
