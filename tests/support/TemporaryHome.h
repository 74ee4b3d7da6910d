#pragma once
// A home of its own for a test or benchmark process: a new temporary folder
// becomes HOME with the XDG folders below it, and the source tree's
// resources become the bundle unless $TOLVA_BUNDLE_DIR names one. Header
// only, so that the benchmarks can use it without the test support library.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tolva::test {

// Makes "<temp>/<prefix>-XXXXXX" and points the environment at it; ends the
// process when the folder cannot be made.
inline std::filesystem::path useTemporaryHome(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        std::exit(1);
    }
    const std::filesystem::path home = pattern;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    if (!getenv("TOLVA_BUNDLE_DIR")) setenv("TOLVA_BUNDLE_DIR", TOLVA_SOURCE_RESOURCES_DIR, 1);
    return home;
}

}  // namespace tolva::test
