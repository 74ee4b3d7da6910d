#pragma once
// How a test process logs: the log files, no system log, and the console
// only when $TOLVA_TEST_LOG is set (then with its verbose lines).
#include <cstdlib>

#include "Platform/Logging.h"

namespace tolva::test {

inline logging::Options testLoggingOptions() {
    logging::Options options;
    options.console = std::getenv("TOLVA_TEST_LOG") != nullptr;
    options.consoleVerbose = options.console;
    options.systemLog = false;
    return options;
}

// For its life, the console shows every line, verbose ones and the copies of
// system-log lines included, so that a test can read them on stderr; then
// the test process's logging is back.
class VerboseConsole {
  public:
    VerboseConsole() {
        logging::Options options = testLoggingOptions();
        options.console = true;
        options.consoleVerbose = true;
        logging::setUp(options);
    }
    ~VerboseConsole() { logging::setUp(testLoggingOptions()); }
    VerboseConsole(const VerboseConsole&) = delete;
    VerboseConsole& operator=(const VerboseConsole&) = delete;
};

}  // namespace tolva::test
