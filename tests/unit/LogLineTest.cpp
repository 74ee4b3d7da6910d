// How long a log line may grow: one bound for every sink, cut between UTF-8
// sequences, and the cut said. What the console shows.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

#include "Platform/Logging.h"
#include "support/Files.h"
#include "support/MainLoop.h"
#include "support/TestLogging.h"

namespace tolva {
namespace {

constexpr size_t kBound = logging::kMaxLineBytes;

std::string cutNote(size_t total) {
    return " [line cut: " + std::to_string(total) + " bytes in all]";
}

TEST(LogLine, LongMessagesAreCutBetweenUTF8SequencesAndSaySo) {
    struct Case {
        const char* name;
        std::string message;
        std::string logged;
    };
    const std::string a(kBound, 'a');
    const std::string e = "\xC3\xA9";             // two bytes
    const std::string face = "\xF0\x9F\x98\x80";  // four bytes
    const Case cases[] = {
        {"at the bound", a, a},
        {"one byte over", a + "b", a + cutNote(kBound + 1)},
        {"a sequence across the bound", a.substr(1) + e + "z", a.substr(1) + cutNote(kBound + 2)},
        {"a sequence just after the bound", a + e, a + cutNote(kBound + 2)},
        {"four bytes across the bound", a.substr(2) + face, a.substr(2) + cutNote(kBound + 2)},
        // Bytes that are no UTF-8 are cut at the bound itself.
        {"not UTF-8", a.substr(4) + std::string(8, '\x80'),
         a.substr(4) + std::string(4, '\x80') + cutNote(kBound + 4)},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::boundedLine(c.message), c.logged) << c.name;
    }
}

// A message of many megabytes reaches every sink as one cut line: the log
// files keep their bound, and an added sink (the live log sink's place)
// gets the same cut line.
TEST(LogLine, EverySinkGetsTheCutLine) {
    logging::setUp({.console = false, .systemLog = false, .file = true});
    auto stream = std::make_shared<std::ostringstream>();
    auto added = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
    added->set_pattern("%v");
    logging::addSink(added);
    const size_t before = test::logFilesText().size();

    const std::string huge(5 * 1024 * 1024, 'x');
    VLOG_WARN_RAW("Response [{}]", huge);
    logging::removeSink(added);

    const std::string expected =
        "Response [" + huge.substr(0, kBound - 10) + cutNote(huge.size() + 11);
    EXPECT_EQ(stream->str(), expected + "\n");
    const std::string files = test::logFilesText();
    EXPECT_LT(files.size() - before, kBound + 200);
    EXPECT_NE(files.find(expected + "\n"), std::string::npos);
    for (const auto& file : logging::logFilesNewestFirst()) {
        EXPECT_LE(std::filesystem::file_size(file.path), 2u * 1024 * 1024);
    }
}

// Every sink masks what a line holds of secrets, whoever wrote the line:
// the log files, the console, an added sink (the live log sink's place),
// and the system log with its copy on the console.
TEST(LogLine, EverySinkMasksSecrets) {
    logging::setUp({.console = true, .consoleVerbose = true, .systemLog = false, .file = true});
    auto stream = std::make_shared<std::ostringstream>();
    auto added = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
    added->set_pattern("%v");
    logging::addSink(added);
    testing::internal::CaptureStderr();
    VLOG_VERBOSE_RAW("[Content:{}]", "password=SECRET-A1&pin=SECRET-A2&name=Ann");
    VLOG_ERROR_RAW("Javascript message: [{}]", R"({"password":"SECRET-A3"} pin=SECRET-A4)");
    VLOG_SYSTEM("url [{}] [{}]", "http://localhost:1/api/x?token=SECRET-A5",
                R"({"pwd": "SECRET-A6"})");
    logging::flush();
    const std::string console = testing::internal::GetCapturedStderr();
    logging::removeSink(added);
    logging::setUp(test::testLoggingOptions());

    const std::string files = test::logFilesText();
    for (const auto& [sink, text] : {std::pair<const char*, std::string>{"console", console},
                                     {"added", stream->str()},
                                     {"files", files}}) {
        SCOPED_TRACE(sink);
        for (const char* secret : {"SECRET-A1", "SECRET-A2", "SECRET-A3", "SECRET-A4"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
        }
        EXPECT_NE(text.find("[Content:password=<masked>&pin=<masked>&name=Ann]"), std::string::npos)
            << text;
        EXPECT_NE(text.find(R"(message: [{"password":"<masked>"} pin=<masked>)"), std::string::npos)
            << text;
    }
    for (const char* secret : {"SECRET-A5", "SECRET-A6"}) {
        EXPECT_EQ(console.find(secret), std::string::npos) << secret << " in\n" << console;
    }
    EXPECT_NE(console.find(R"(?token=<masked> [{"pwd": "<masked>"}])"), std::string::npos)
        << console;
}

// A warning or an error is in the log file when the call returns (the
// console shows it then; a kill right after must not lose it); any other
// line gets there soon after on its own, with no flush by anyone.
TEST(LogLine, WarningsReachTheFileAtOnceAndOtherLinesSoonAfter) {
    logging::setUp({.console = false, .systemLog = false, .file = true});
    const auto file = logging::logsDirectory() / "tolva.log";
    VLOG_WARN("a warning {}", "at once");
    EXPECT_NE(test::readFile(file).find("a warning at once"), std::string::npos);
    VLOG_VERBOSE("a verbose line {}", "soon after");
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return test::readFile(file).find("a verbose line soon after") != std::string::npos; },
        60));
    logging::setUp(test::testLoggingOptions());
}

// The console shows what an administrator must act on, warnings and errors,
// the copies of system-log lines included; verbose lines only when asked
// for; and nothing at all without a console (a quiet run).
TEST(LogLine, TheConsoleShowsWarningsAndErrorsOnly) {
    struct Case {
        const char* name;
        logging::Options options;
        bool verbose;
        bool warnings;
    } cases[] = {
        {"default", {.console = true, .systemLog = false, .file = false}, false, true},
        {"verbose",
         {.console = true, .consoleVerbose = true, .systemLog = false, .file = false},
         true,
         true},
        {"quiet", {.console = false, .systemLog = false, .file = false}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logging::setUp(c.options);
        testing::internal::CaptureStderr();
        VLOG_VERBOSE("framework verbose");
        VLOG_WARN("framework warning");
        VLOG_ERROR("framework error");
        VLOG_SYSTEM_VERBOSE("system-log verbose");
        VLOG_SYSTEM("system-log warning");
        VLOG_SYSTEM_ERROR("system-log error");
        logging::flush();
        const std::string logged = testing::internal::GetCapturedStderr();
        for (const char* line : {"framework verbose", "system-log verbose"}) {
            EXPECT_EQ(logged.find(line) != std::string::npos, c.verbose) << line << "\n" << logged;
        }
        for (const char* line :
             {"framework warning", "framework error", "system-log warning", "system-log error"}) {
            EXPECT_EQ(logged.find(line) != std::string::npos, c.warnings) << line << "\n" << logged;
        }
    }
    logging::setUp(test::testLoggingOptions());
}

}  // namespace
}  // namespace tolva
