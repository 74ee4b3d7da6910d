// Test entry: every test process gets its own temporary home (XDG folders),
// the source tree's resources as its bundle, and a marked main thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace {

std::filesystem::path makeTempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolva-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const auto home = makeTempHome();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    if (!getenv("TOLVA_BUNDLE_DIR")) setenv("TOLVA_BUNDLE_DIR", TOLVA_SOURCE_RESOURCES_DIR, 1);
    tolva::Dispatch::markMainThread();
    tolva::logging::Options options;
    options.console = getenv("TOLVA_TEST_LOG") != nullptr;
    options.systemLog = false;
    tolva::logging::setUp(options);
    const int rc = RUN_ALL_TESTS();
    tolva::logging::flush();
    std::error_code ec;
    if (!getenv("TOLVA_KEEP_TEST_HOME")) std::filesystem::remove_all(home, ec);
    return rc;
}
