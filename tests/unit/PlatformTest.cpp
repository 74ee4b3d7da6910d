// The small platform layer: main queue, notifications, settings, configuration, logging.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "Platform/Bundle.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/Files.h"
#include "support/MainLoop.h"

namespace tolva {
namespace {

// Tests the platform layer: the main-queue dispatcher and timers, the notification center, user
// defaults kept on disk, layered configuration files and port parsing, folder resolution and
// permissions, bundle checks, and file logging with rotation. Queued work only runs while
// test::runMainLoopUntil or test::runMainLoopFor drives the main loop, so each asynchronous test
// posts first and then runs the loop until its condition holds. Several tests change process-wide
// state (the environment, the umask, the default notification center, the logging setup), and the
// two guard classes put the environment and umask back when they leave scope. modeOf returns a
// path's permission bits masked with 07777, or 0 when stat fails, so a missing file never matches
// an expected mode.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the process's umask until it goes.
class UmaskGuard {
  public:
    // umask returns the mask it replaces; keeping it lets the destructor restore it. The mask is
    // process-wide, so every thread sees the new mask while the guard lives.
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }

  private:
    mode_t previous_;
};

// Restores an environment variable when it goes.
class EnvironmentGuard {
  public:
    // Only a set variable is recorded. An unset one leaves value_ empty, so the destructor unsets
    // it instead of setting it to an empty string. Only the pointer is stored, so the name must
    // outlive the guard; string literals do.
    explicit EnvironmentGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~EnvironmentGuard() {
        if (value_) {
            ::setenv(name_, value_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> value_;
};

// Three tasks are posted from a worker thread. Then one task is posted from the main thread with a
// 50 ms delay and one without. The delayed task must run last even though it was queued before
// task 3, so the expected order is 0, 1, 2, 3, 99.
TEST(Dispatch, MainQueueRunsWorkInOrderOnTheMainThreadFromAnyThread) {
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            Dispatch::main([&, i] {
                // Combining with && means a single task run off the main thread leaves the flag
                // false for good.
                allOnMain = allOnMain && Dispatch::isMainThread();
                order.push_back(i);
            });
        }
    });
    // Joining before the main thread posts puts the worker's three tasks in the queue ahead of
    // task 3.
    worker.join();
    Dispatch::mainAfter(0.05, [&] { order.push_back(99); });
    Dispatch::main([&] { order.push_back(3); });
    // ASSERT stops the test if the loop helper gives up before all five tasks have run.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 99}));
    EXPECT_TRUE(allOnMain);
}

// Both timers use a 10 ms interval. The repeating one is counted up to three ticks before it is
// invalidated.
TEST(Timer, RepeatsUntilInvalidatedAndAOneShotFiresOnce) {
    int repeating = 0;
    int once = 0;
    Timer oneShot(0.01, false, [&] { ++once; });
    Timer timer(0.01, true, [&] { ++repeating; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return repeating >= 3; }));
    timer.invalidate();
    EXPECT_FALSE(timer.isValid());
    // The count is taken after invalidate. The loop then runs for 50 ms, about five intervals, and
    // the count must not change.
    const int seen = repeating;
    test::runMainLoopFor(0.05);
    EXPECT_EQ(repeating, seen);
    EXPECT_EQ(once, 1);
    // A one-shot timer reports itself invalid once it has fired.
    EXPECT_FALSE(oneShot.isValid());
}

TEST(Timer, NeitherATimerNorADelayedCallFiresBeforeItsTime) {
    // Delays that are not whole milliseconds: a screen that must stay up
    // "at least" this long must not go a fraction of a millisecond early.
    for (const double seconds : {0.0004, 0.0014, 0.0204}) {
        SCOPED_TRACE(seconds);
        // The start time is taken before either callback is scheduled, so the measured delay can
        // only be longer than the real one. The clock counts microseconds, and dividing by 1e6
        // gives seconds. For example, 0.0014 s needs at least 1400 µs, which a delay rounded down
        // to 1 ms would miss.
        const gint64 started = g_get_monotonic_time();
        gint64 timerAt = 0;
        gint64 callAt = 0;
        Timer timer(seconds, false, [&] { timerAt = g_get_monotonic_time(); });
        Dispatch::mainAfter(seconds, [&] { callAt = g_get_monotonic_time(); });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return timerAt != 0 && callAt != 0; }));
        EXPECT_GE((timerAt - started) / 1e6, seconds);
        EXPECT_GE((callAt - started) / 1e6, seconds);
    }
}

TEST(NotificationCenter, ObserversRunOnTheMainQueueAndRemovedOnesNever) {
    auto& center = NotificationCenter::defaultCenter();
    std::vector<std::string> seen;
    // Records the "k" entry of the user info, or "" when it is absent.
    auto kept = center.addObserver("TestNote", [&](const Notification& n) {
        EXPECT_TRUE(Dispatch::isMainThread());
        seen.push_back(n.userInfo.value("k", ""));
    });
    auto removed =
        center.addObserver("TestNote", [&](const Notification&) { seen.push_back("removed"); });
    // Delivery for a post made off the main thread goes through the main queue, so nothing runs
    // until the loop below.
    std::thread poster([&] { center.post("TestNote", Json{{"k", "from worker"}}); });
    poster.join();
    // Removed after the post but before its turn on the main queue.
    center.removeObserver(removed);
    // OtherNote has no observers here. If it reached the TestNote observers, the kept one would
    // add "" to seen and the exact comparison would fail.
    center.post("OtherNote");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !seen.empty(); }));
    // The extra 20 ms gives late or stray deliveries time to arrive before the exact comparison.
    test::runMainLoopFor(0.02);
    EXPECT_EQ(seen, (std::vector<std::string>{"from worker"}));

    // Posted on the main thread: delivered before post returns.
    center.post("TestNote", Json{{"k", "on main"}});
    EXPECT_EQ(seen.back(), "on main");
    // Removing the observer keeps later posts on the shared default center from calling a closure
    // that refers to this test's destroyed locals.
    center.removeObserver(kept);
}

TEST(UserDefaults, EverySetIsOnDiskWhenItReturns) {
    const auto file = Directories::config() / "defaults-test.json";
    // A fixed time point with a non-zero millisecond part checks that the date round-trips exactly
    // at millisecond precision.
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1765540000123));
    {
        // This instance is destroyed before the file is reread, so the reread sees only what the
        // sets wrote.
        UserDefaults defaults(file);
        EXPECT_TRUE(defaults.setObject("CachedUsername", "ann"));
        EXPECT_TRUE(defaults.setObject("CachedAuthState", 2));
        EXPECT_TRUE(defaults.setObject("live_logging", true));
        EXPECT_TRUE(defaults.setDate("LastSynced", when));
        EXPECT_TRUE(defaults.setObject("gone", "x"));
        EXPECT_TRUE(defaults.removeObjectForKey("gone"));
    }
    UserDefaults reread(file);  // another instance sees only what reached the file
    EXPECT_EQ(reread.stringForKey("CachedUsername"), "ann");
    EXPECT_EQ(reread.integerForKey("CachedAuthState"), 2);
    EXPECT_TRUE(reread.boolForKey("live_logging"));
    EXPECT_EQ(reread.dateForKey("LastSynced"), when);
    EXPECT_TRUE(reread.objectForKey("gone").is_null());
    EXPECT_EQ(reread.stringForKey("missing"), "");
    // No ".tmp" file may be left beside the defaults file once the writes are done.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

// Texts from outside may hold bytes that are not UTF-8; every set still
// reaches the file, each bad sequence written as U+FFFD, and the other
// values stay intact.
TEST(UserDefaults, TextsThatAreNotUTF8AreWrittenWithReplacementCharacters) {
    const auto file = Directories::config() / "defaults-utf8-test.json";
    struct Case {
        std::string key;
        Json value;
        std::string reread;
    };
    // Each case pairs a key and value with the text a fresh instance must read back. "caf\xe9"
    // holds a lone non-UTF-8 byte, and "ab\xe2\x82" ends with an incomplete three-byte sequence.
    // Each bad sequence becomes exactly one EF BF BD (U+FFFD). The nested object has no string to
    // compare by stringForKey and is checked below.
    const Case cases[] = {
        {"CachedUsername", "caf\xe9", "caf\xef\xbf\xbd"},
        {"truncated", "ab\xe2\x82", "ab\xef\xbf\xbd"},
        {"nested", Json{{"name", "\xff"}}, ""},
        {"server_name", "example.org", "example.org"},
    };
    {
        UserDefaults defaults(file);
        for (const Case& c : cases) EXPECT_TRUE(defaults.setObject(c.key, c.value)) << c.key;
        EXPECT_EQ(defaults.stringForKey("CachedUsername"), "caf\xe9") << "kept as given in memory";
    }
    UserDefaults reread(file);
    for (const Case& c : cases) {
        // stringForKey only applies to string values, so the nested object is skipped here.
        if (!c.value.is_string()) continue;
        EXPECT_EQ(reread.stringForKey(c.key), c.reread) << c.key;
    }
    // Replacement applies inside nested objects too.
    EXPECT_EQ(reread.objectForKey("nested").value("name", ""), "\xef\xbf\xbd");
}

// Each file overrides the ones before it key by key; a missing file is
// skipped, and a single key of the wrong kind keeps the earlier files' value
// with a warning (a file that cannot be read stops the start instead: see
// the next test).
TEST(Config, LaterFilesOverrideEarlierKeyByKeyAndAKeyOfTheWrongKindKeepsTheEarlierValue) {
    const auto dir = Directories::caches();
    // a.json sets the port to 6514, and b.json gives it the wrong kind ("many"), so 6514 stays and
    // one warning names b.json. c.json overrides only server_host. missing.json is skipped without
    // a warning.
    std::ofstream(dir / "a.json")
        << R"({"server_host":"a.example","hosted_log_port":6514,"ca_file":""})";
    std::ofstream(dir / "b.json") << R"({"hosted_log_port":"many","probe_host":"b.example"})";
    std::ofstream(dir / "c.json") << R"({"server_host":"c.example:8443"})";
    Config config({dir / "a.json", dir / "missing.json", dir / "b.json", dir / "c.json"});
    EXPECT_FALSE(config.error()) << *config.error();
    EXPECT_EQ(config.string("server_host"), "c.example:8443");
    EXPECT_EQ(config.string("probe_host"), "b.example");
    EXPECT_EQ(config.integer("hosted_log_port"), 6514);
    // string() on an integer value yields its decimal text.
    EXPECT_EQ(config.string("hosted_log_port"), "6514");
    // An empty string is a value that was set, so the fallback "x" is not used.
    EXPECT_EQ(config.string("ca_file", "x"), "");
    EXPECT_EQ(config.string("absent", "fallback"), "fallback");
    const std::vector<std::string> warnings = config.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find((dir / "b.json").string() + ": \"hosted_log_port\""),
              std::string::npos)
        << warnings[0];
}

// The error of reading `files`, read on a thread of its own so that a read
// that waits forever fails the test instead of stopping it: when none comes
// within a minute, a writer opened and closed on `pipe` (a named pipe)
// releases the read.
std::optional<std::string> configErrorWithoutWaitingForever(
    std::vector<std::filesystem::path> files, const std::filesystem::path& pipe) {
    std::promise<std::optional<std::string>> done;
    std::future<std::optional<std::string>> error = done.get_future();
    // files and done are captured by reference. This holds because the thread is joined before the
    // function returns.
    std::thread reader([&] { done.set_value(Config(std::move(files)).error()); });
    if (error.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "reading the configuration waits on " << pipe;
        // Opening a FIFO for writing with O_NONBLOCK succeeds only while something has it open for
        // reading. Opening and closing it gives a reader blocked on the pipe end-of-file. When
        // nothing is blocked, the open fails and nothing happens.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    reader.join();
    return error.get();
}

// A file that exists and cannot be read is an error naming it (and, for JSON
// that does not parse, where the reader stopped), never a silent fall-back
// to the values of the other files.
TEST(Config, AFileThatCannotBeReadIsAnErrorNamingItsPlace) {
    namespace fs = std::filesystem;
    const auto dir = Directories::caches() / "unreadable-config";
    fs::create_directories(dir);
    // shipped.json holds a valid value, so an error cannot come from every file being unusable. It
    // must come from site.json.
    std::ofstream(dir / "shipped.json") << R"({"store_passphrase":"shipped-secret"})";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> named;  // what the error must say
    };
    const Case cases[] = {
        {"a trailing comma",
         [](const fs::path& f) {
             std::ofstream(f) << "{\n  \"store_passphrase\": \"site-secret-1\",\n}\n";
         },
         {"is not valid JSON", "line 3, column 1"}},
        {"not JSON at all",
         [](const fs::path& f) { std::ofstream(f) << "store_passphrase=x"; },
         {"is not valid JSON", "line 1, column 1"}},
        {"an array",
         [](const fs::path& f) { std::ofstream(f) << R"([{"store_passphrase":"x"}])"; },
         {"is not a JSON object"}},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, {"it is a folder"}},
        {"a link to nothing",
         [&](const fs::path& f) { fs::create_symlink(dir / "nothing-there.json", f); },
         {"cannot be read", "No such file"}},
        {"a passphrase that is not a text",
         [](const fs::path& f) { std::ofstream(f) << R"({"store_passphrase":["site-secret-1"]})"; },
         {"\"store_passphrase\" must be a text, not array"}},
        {"a passphrase that is a whole number",
         [](const fs::path& f) { std::ofstream(f) << R"({"store_passphrase":12345})"; },
         {"\"store_passphrase\" must be a text, not number"}},
        {"a passphrase that is a fraction",
         [](const fs::path& f) { std::ofstream(f) << R"({"store_passphrase":1.5})"; },
         {"\"store_passphrase\" must be a text, not number"}},
        {"a named pipe",
         [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         {"it is a named pipe"}},
        {"a link to a device",
         [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
         {"it is a device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path site = dir / "site.json";
        // remove_all clears whatever the previous case left, such as a folder, link or pipe, which
        // ofstream could not replace.
        fs::remove_all(site);
        c.make(site);
        const std::optional<std::string> error = configErrorWithoutWaitingForever(
            {dir / "shipped.json", site, dir / "missing.json"}, site);
        EXPECT_TRUE(error);
        // Without an error there is nothing to search, and dereferencing the empty optional must
        // be avoided.
        if (!error) continue;
        EXPECT_NE(error->find(site.string()), std::string::npos) << *error;
        for (const std::string& part : c.named) {
            EXPECT_NE(error->find(part), std::string::npos) << *error;
        }
        // The error may name the file and the key but must not quote the value it read.
        EXPECT_EQ(error->find("site-secret-1"), std::string::npos) << "no value quoted";
    }

    fs::remove_all(dir / "site.json");
    std::ofstream(dir / "site.json") << R"({"store_passphrase":"site-secret-1"})";
    // Once site.json is readable, its value overrides shipped.json and the missing third file is
    // skipped.
    Config readable({dir / "shipped.json", dir / "site.json", dir / "missing.json"});
    EXPECT_FALSE(readable.error()) << *readable.error();
    EXPECT_EQ(readable.string("store_passphrase"), "site-secret-1");
    fs::remove_all(dir);
}

// A key of the wrong kind or out of range keeps the value of the files
// before it, with a warning that names the file and the key.
TEST(Config, AKeyOfTheWrongKindOrRangeKeepsTheDefaultWithAWarning) {
    const auto dir = Directories::caches();
    // These defaults are what string(key) must still return when site.json gives a rejected value.
    std::ofstream(dir / "defaults.json") << R"({"max_request_body_bytes":67108864,)"
                                         << R"("hosted_log_port":6514,"server_host":"a.example",)"
                                         << R"("remote_call_deadline_seconds":120})";
    struct Case {
        const char* key;
        const char* value;  // JSON
        bool kept;          // the value is taken
        std::string read;   // what string(key) yields afterwards
    };
    // Rejected values include the wrong kind, negatives, 0, 4294967296 (2^32), a fraction and
    // 9223372036854775808 (one past the largest 64-bit signed integer). The size key takes the
    // string "1024" as a number, and server_host takes the number 8080 as the text "8080".
    const Case cases[] = {
        {"max_request_body_bytes", R"("big")", false, "67108864"},
        {"max_request_body_bytes", "-5", false, "67108864"},
        {"max_request_body_bytes", "1e30", false, "67108864"},
        {"max_request_body_bytes", "0", false, "67108864"},
        {"max_request_body_bytes", "4294967296", false, "67108864"},
        {"max_request_body_bytes", "1024", true, "1024"},
        {"max_request_body_bytes", R"("1024")", true, "1024"},
        {"hosted_log_port", "70000", false, "6514"},
        {"hosted_log_port", "null", false, "6514"},
        {"remote_call_deadline_seconds", "1.5", false, "120"},
        {"remote_call_deadline_seconds", "9223372036854775808", false, "120"},
        {"server_host", "true", false, "a.example"},
        {"server_host", R"({"host":"b.example"})", false, "a.example"},
        {"server_host", "8080", true, "8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        // Each case rewrites site.json from scratch, because ofstream truncates by default.
        std::ofstream(dir / "site.json") << "{\"" << c.key << "\":" << c.value << "}";
        Config config({dir / "defaults.json", dir / "site.json"});
        EXPECT_FALSE(config.error());
        EXPECT_EQ(config.string(c.key), c.read);
        const std::vector<std::string> warnings = config.warnings();
        if (c.kept) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            continue;
        }
        // A rejected value gives exactly one warning, naming site.json and the quoted key.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find((dir / "site.json").string()), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(std::string("\"") + c.key + "\""), std::string::npos)
            << warnings[0];
    }
}

TEST(Config, PortsAreDecimalDigitsUpTo65535) {
    // The accepted form is plain ASCII digits only, with leading zeros allowed ("00080" is 80) and
    // 0 accepted. Signs, spaces, decimal points, an empty text and anything above 65535, including
    // values too long for any integer, give nullopt.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"0", 0},
        {"36869", 36869},
        {"65535", 65535},
        {"00080", 80},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"4611x", std::nullopt},
        {"x4611", std::nullopt},
        {"-1", std::nullopt},
        {"+80", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"8.0", std::nullopt},
    };
    for (const auto& [text, port] : cases) {
        EXPECT_EQ(parsePort(text), port) << '"' << text << '"';
    }
}

// Without $HOME the folders go to the user's home of the password database,
// never to a temporary folder that the system empties at boot.
TEST(Directories, WithoutHomeTheHomeOfThePasswordDatabaseIsUsed) {
    // Both guards are created before the variables are changed, so their destructors restore the
    // test process's original values.
    const EnvironmentGuard home("HOME");
    const EnvironmentGuard data("XDG_DATA_HOME");
    const char* passwordHome = nullptr;
    if (const passwd* entry = ::getpwuid(::geteuid())) passwordHome = entry->pw_dir;
    // The fallback can only be checked against an absolute home from the password database.
    ASSERT_TRUE(passwordHome && *passwordHome == '/') << "the test user needs a home";

    ::unsetenv("XDG_DATA_HOME");
    // An unset, empty or relative HOME must each give the password-database home, and none of them
    // counts as a missing home.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(value ? std::string("HOME=\"") + value + "\"" : "HOME unset");
        if (value) {
            ::setenv("HOME", value, 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(Directories::home(), std::filesystem::path(passwordHome));
        EXPECT_FALSE(Directories::missingHome());
    }
    ::setenv("HOME", "/srv/clinic", 1);
    // An absolute HOME is used as given.
    EXPECT_EQ(Directories::home(), std::filesystem::path("/srv/clinic"));
}

// A bundle folder that is not there is named as the cause; one without www/
// or config.json is something the programs warn about.
TEST(Bundle, AMissingBundleIsTheProblemAndMissingPartsAreWarnings) {
    namespace fs = std::filesystem;
    const EnvironmentGuard bundle("TOLVA_BUNDLE_DIR");
    const fs::path missing = Directories::caches() / "no-such-bundle";
    ::setenv("TOLVA_BUNDLE_DIR", missing.c_str(), 1);
    // A bundle folder that does not exist is a problem whose text names the path, the variable and
    // the cause.
    const std::optional<std::string> problem = Bundle::problem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(missing.string()), std::string::npos) << *problem;
    EXPECT_NE(problem->find("$TOLVA_BUNDLE_DIR"), std::string::npos) << *problem;
    EXPECT_NE(problem->find("does not exist"), std::string::npos) << *problem;
    // With the bundle missing, the startup problem is that same text.
    const std::optional<std::string> startup = startupProblem();
    ASSERT_TRUE(startup);
    EXPECT_EQ(*startup, *problem);

    const fs::path empty = Directories::caches() / "empty-bundle";
    fs::create_directories(empty);
    ::setenv("TOLVA_BUNDLE_DIR", empty.c_str(), 1);
    EXPECT_FALSE(Bundle::problem());
    const std::vector<std::string> warnings = Bundle::warnings();
    // An empty bundle folder is not a problem. It gives two warnings, the www one first and the
    // config.json one second.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("has no www folder"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("has no config.json"), std::string::npos) << warnings[1];
    fs::remove_all(empty);

    ::setenv("TOLVA_BUNDLE_DIR", TOLVA_SOURCE_RESOURCES_DIR, 1);
    EXPECT_FALSE(Bundle::problem());
    EXPECT_TRUE(Bundle::warnings().empty());
}

TEST(Logging, PrefixErrorsReachTheFileAtOnceAndFilesRotateAtTenOf2MiB) {
    logging::setUp({.console = false, .systemLog = false, .file = true});
    VLOG_ERROR("a {} line", "first");
    VLOG_TRACE();
    // No flush: error lines are written before the call returns.
    auto files = logging::logFilesNewestFirst();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = test::readFile(files.front().path);
    // The prefix holds the source file name and the enclosing function, which is gtest's TestBody,
    // before the formatted message.
    EXPECT_NE(text.find("[PlatformTest.cpp][TestBody] a first line"), std::string::npos) << text;

    const std::string filler(1000, 'x');
    // 25,200 lines of over 1000 bytes each come to more than 24 MiB, more than ten 2 MiB files can
    // hold. Rotation must therefore drop the oldest files and keep only ten.
    for (int i = 0; i < 12 * 2100; ++i) VLOG_WARN_RAW("{} {}", i, filler);
    logging::flush();
    files = logging::logFilesNewestFirst();
    EXPECT_EQ(files.size(), 10u);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_LE(std::filesystem::file_size(files[i].path), 2u * 1024 * 1024);
        // Files made by rotation must be owner-only too, not just the first one.
        EXPECT_EQ(modeOf(files[i].path), 0600u) << files[i].path << " (made by a rotation)";
        if (i > 0) {
            // The list is newest first, so modification times never increase along it.
            EXPECT_GE(files[i - 1].modified, files[i].modified);
        }
    }
    // The last line written, number 25,199, must be in the newest file.
    EXPECT_NE(test::readFile(files.front().path).find(std::to_string(12 * 2100 - 1) + " x"),
              std::string::npos);
    logging::setUp({.console = false, .systemLog = false, .file = false});
    // With file logging off, no log files are reported.
    EXPECT_TRUE(logging::logFilesNewestFirst().empty());
}

// Folders and a log file left readable by others (by an earlier version) are
// tightened when the program uses them; the XDG base folders, shared with
// other programs, are left as they are.
TEST(Directories, OwnFoldersAreMadeOrTightenedToOwnerOnly) {
    namespace fs = std::filesystem;
    // Under umask 022, plain creation gives 0755. Finding 0700 therefore shows that the program
    // set the mode itself.
    const UmaskGuard umask(022);
    const fs::path root = Directories::caches() / "bases";
    struct Case {
        const char* variable;
        std::function<fs::path()> folder;
        std::vector<const char*> own;  // the program's folders, under the base
    };
    // The own list runs from the outer folder inward, and its last entry is the folder the
    // function must return.
    const Case cases[] = {
        {"XDG_DATA_HOME", Directories::documents, {"tolva"}},
        {"XDG_DATA_HOME", Directories::applicationSupport, {"tolva", "tolva/support"}},
        {"XDG_CACHE_HOME", Directories::caches, {"tolva"}},
        {"XDG_STATE_HOME", Directories::logs, {"tolva", "tolva/logs"}},
        {"XDG_CONFIG_HOME", Directories::config, {"tolva"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own.back());
        const EnvironmentGuard environment(c.variable);
        for (bool existed : {false, true}) {
            SCOPED_TRACE(existed ? "folders existed, 0755" : "nothing existed");
            fs::remove_all(root);
            const fs::path base = root / "base";
            if (existed) {
                for (const char* own : c.own) fs::create_directories(base / own);
                // In the existed pass, the root, the base and the program's folders all start at
                // 0755.
                for (const fs::path& dir : {root, base}) fs::permissions(dir, fs::perms(0755));
                for (const char* own : c.own) fs::permissions(base / own, fs::perms(0755));
            }
            ::setenv(c.variable, base.c_str(), 1);

            EXPECT_EQ(c.folder(), base / c.own.back());
            for (const char* own : c.own) EXPECT_EQ(modeOf(base / own), 0700u) << own;
            // A base folder or parent that already existed keeps its 0755, while one the program
            // had to create gets 0700.
            EXPECT_EQ(modeOf(base), existed ? 0755u : 0700u) << "the base folder";
            EXPECT_EQ(modeOf(root), existed ? 0755u : 0700u) << "a parent of the base folder";
        }
    }
    fs::remove_all(root);
}

TEST(Logging, ALogFileThatOthersCouldReadIsTightened) {
    const UmaskGuard umask(022);
    // File logging is off while the test writes its own line and loosens the file's mode to 0644.
    logging::setUp({.console = false, .systemLog = false, .file = false});
    const auto file = Directories::logs() / "tolva.log";
    std::ofstream(file, std::ios::app) << "an earlier line\n";
    std::filesystem::permissions(file, std::filesystem::perms(0644));

    logging::setUp({.console = false, .systemLog = false, .file = true});
    VLOG_ERROR("a response preview");
    // Turning file logging back on tightens the existing file to 0600.
    EXPECT_EQ(modeOf(file), 0600u);
    // The file is appended to, not replaced, so the earlier line survives.
    EXPECT_NE(test::readFile(file).find("an earlier line\n"), std::string::npos);
    EXPECT_NE(test::readFile(file).find("a response preview"), std::string::npos);
}

}  // namespace
}  // namespace tolva
