// VLSharedSettings over the standard user defaults of the test's home, the
// user defaults' file when it cannot be read, and VLMemoryCache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "Classes/Model/VLMemoryCache.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/UserDefaults.h"
#include "support/Files.h"

namespace tolva {
namespace {

class VLSharedSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    static void clear() {
        for (const char* key :
             {"server_name", "live_logging", "send_logs", "logme_out", "LastSynced"}) {
            UserDefaults::standard().removeObjectForKey(key);
        }
    }

    // What a later run of the program reads.
    static UserDefaults onDisk() { return UserDefaults(Directories::config() / "defaults.json"); }
};

TEST_F(VLSharedSettingsTest, AbsentKeysReadAsFalseAndNone) {
    EXPECT_FALSE(VLSharedSettings::liveLogging());
    EXPECT_FALSE(VLSharedSettings::sendLogs());
    EXPECT_FALSE(VLSharedSettings::panicMode());
    EXPECT_FALSE(VLSharedSettings::lastSyncTime());
}

TEST_F(VLSharedSettingsTest, SettersAreOnDiskWhenTheyReturn) {
    VLSharedSettings::setLiveLogging(true);
    VLSharedSettings::setSendLogs(true);
    VLSharedSettings::setPanicMode(true);
    VLSharedSettings::setServerDomain("site.example:8443");
    const auto now = std::chrono::system_clock::now();
    VLSharedSettings::setLastSyncTime(now);
    {
        UserDefaults stored = onDisk();
        EXPECT_TRUE(stored.boolForKey("live_logging"));
        EXPECT_TRUE(stored.boolForKey("send_logs"));
        EXPECT_TRUE(stored.boolForKey("logme_out"));
        EXPECT_EQ(stored.stringForKey("server_name"), "site.example:8443");
        const auto synced = stored.dateForKey("LastSynced");
        ASSERT_TRUE(synced);
        EXPECT_LT(std::chrono::abs(*synced - now), std::chrono::seconds(1));
    }

    VLSharedSettings::setSendLogs(false);
    VLSharedSettings::setPanicMode(false);
    EXPECT_FALSE(VLSharedSettings::sendLogs());
    EXPECT_FALSE(onDisk().boolForKey("send_logs"));
    EXPECT_FALSE(onDisk().boolForKey("logme_out"));
    EXPECT_TRUE(VLSharedSettings::liveLogging());
}

TEST_F(VLSharedSettingsTest, ServerDomainPrefersAStoredNonEmptyServerName) {
    const std::string configured = Config::shared().string("server_host");
    ASSERT_FALSE(configured.empty());
    EXPECT_EQ(VLSharedSettings::serverDomain(), configured);

    VLSharedSettings::setServerDomain("");
    EXPECT_EQ(VLSharedSettings::serverDomain(), configured);

    VLSharedSettings::setServerDomain("records.site.example");
    EXPECT_EQ(VLSharedSettings::serverDomain(), "records.site.example");
}

// A settings file that cannot be read holds the session's keys
// ("LastLoggedInUser" decides whether a login empties the queue): it is moved
// aside whole, and the settings written after go to a new file beside it.
TEST(UserDefaultsTest, AFileThatCannotBeReadIsMovedAsideNotWrittenOver) {
    namespace fs = std::filesystem;
    // What is at the file's path: the file with `bytes`, a folder holding
    // `bytes` as "inner", or a named pipe (which no one ever writes to).
    enum Kind { kFile, kFolder, kPipe };
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    const Case cases[] = {
        {"a trailing comma", R"({"LastLoggedInUser": "nurse", })", kFile},
        {"cut short", R"({"LastLoggedInUser": "nur)", kFile},
        {"not an object", R"(["nurse"])", kFile},
        {"not UTF-8", "{\"LastLoggedInUser\": \"nurs\xff\"}", kFile},
        {"a folder", "inner bytes", kFolder},
        {"a named pipe", "", kPipe},
    };
    const fs::path folder = Directories::config() / "unreadable-defaults";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path file = folder / "defaults.json";
        if (c.kind == kFolder) {
            fs::create_directory(file);
            std::ofstream(file / "inner", std::ios::binary) << c.bytes;
        } else if (c.kind == kPipe) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::ofstream(file, std::ios::binary) << c.bytes;
        }

        // Read on a thread of its own: a reader that waits for the pipe's
        // writer is released (and reported) instead of hanging the test.
        auto reading = std::async(std::launch::async,
                                  [&] { return std::make_unique<UserDefaults>(file); });
        if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "reading the settings waits on " << file;
            const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        const std::unique_ptr<UserDefaults> read = reading.get();
        UserDefaults& defaults = *read;
        EXPECT_TRUE(defaults.objectForKey("LastLoggedInUser").is_null());
        EXPECT_TRUE(defaults.setObject("CachedAuthState", 2));

        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("defaults.json.unreadable-")) {
                aside.push_back(entry.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u) << "the file was not moved aside";
        if (c.kind != kPipe) {
            EXPECT_EQ(test::readFile(c.kind == kFolder ? aside[0] / "inner" : aside[0]), c.bytes);
        }
        EXPECT_EQ(UserDefaults(file).integerForKey("CachedAuthState"), 2);
    }
    fs::remove_all(folder);
}

TEST(VLMemoryCacheTest, StoresRemovesAndCleans) {
    VLMemoryCache cache;
    EXPECT_FALSE(cache.getObjectForKey("a"));
    cache.cleanCache();

    cache.setObject(Json{{"n", 1}}, "a");
    cache.setObject("two", "b");
    cache.setObject(3, "b");
    EXPECT_EQ(cache.getObjectForKey("a"), Json({{"n", 1}}));
    EXPECT_EQ(cache.getObjectForKey("b"), Json(3));

    cache.removeObjectForKey("a");
    EXPECT_FALSE(cache.getObjectForKey("a"));
    EXPECT_TRUE(cache.getObjectForKey("b"));

    cache.cleanCache();
    EXPECT_FALSE(cache.getObjectForKey("b"));
}

}  // namespace
}  // namespace tolva
