// Test entry: every test process gets its own temporary home (XDG folders),
// the source tree's resources as its bundle, and a marked main thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "support/TemporaryHome.h"
#include "support/TestLogging.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const auto home = tolva::test::useTemporaryHome("tolva-test");
    tolva::Dispatch::markMainThread();
    tolva::logging::setUp(tolva::test::testLoggingOptions());
    const int rc = RUN_ALL_TESTS();
    tolva::logging::flush();
    std::error_code ec;
    if (!getenv("TOLVA_KEEP_TEST_HOME")) std::filesystem::remove_all(home, ec);
    return rc;
}
