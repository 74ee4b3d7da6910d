// VLSharedSettings over the standard user defaults of the test's home, and
// VLMemoryCache.
#include <gtest/gtest.h>

#include <chrono>

#include "Classes/Model/VLMemoryCache.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/UserDefaults.h"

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
