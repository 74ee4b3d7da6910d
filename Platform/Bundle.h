#pragma once
// The application bundle: resources (www/, config.json, .ui files,
// meds_list.plist) and the name and versions fixed by the build.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolva::Bundle {

// $TOLVA_BUNDLE_DIR when set, else the installed share/tolva, else the
// source tree's resources/ (running from a build tree).
std::filesystem::path resourcePath();
std::filesystem::path pathForResource(const std::string& name);

// Why there is no bundle: a sentence naming the folder (and
// $TOLVA_BUNDLE_DIR when that named it) when resourcePath() is not a
// folder; else none.
std::optional<std::string> problem();
// What the bundle lacks that the programs can run without, one sentence
// each: "www" (the local server then answers 404 for every page) and
// "config.json" (the shipped values).
std::vector<std::string> warnings();

std::string name();           // "Tolva" (CFBundleName)
std::string displayName();    // "Tolva"
std::string shortVersion();   // CFBundleShortVersionString
std::string buildVersion();   // CFBundleVersion

}  // namespace tolva::Bundle
