// The queued writes of a user whose data another user's log-on replaces:
// they stay on the device, out of the new user's sight, until a copy of them
// is stored in the support bucket or their owner logs on again. Real writes
// through the local server, the real encrypted store and the S3 peer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/Directories.h"
#include "Platform/Json.h"
#include "support/Files.h"
#include "support/LocalServerFixture.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"
#include "support/S3Peer.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

struct Reply {
    bool arrived = false;
    int status = 0;
    std::string body;
};

class SetAsideQueueTest : public test::LocalServerFixture {
  protected:
    void SetUp() override {
        test::LocalServerFixture::SetUp();
        if (HasFatalFailure()) return;
        TolvaLogFileManager::Options uploads;
        uploads.username = [this] {
            return manager ? manager->username() : std::optional<std::string>();
        };
        uploads.cloudSettings = [this] { return cloud; };
        uploads.keyPrefix = [] { return std::string("KQRM"); };
        uploader_ = std::make_unique<TolvaLogFileManager>(uploads);
        managerUploader = uploader_.get();

        TolvaServer::Services services;
        services.clientHasInternet = [] { return true; };
        services.username = [this] {
            return manager ? manager->username() : std::optional<std::string>();
        };
        services.logFileManager = uploader_.get();
        services.alertPresenter = alerts;
        services.setState = [](int) {};
        startLocalServer(std::move(services));
    }

    void TearDown() override {
        // The manager, which hands the uploader its work, goes first.
        test::LocalServerFixture::TearDown();
        uploader_.reset();
    }

    Reply request(const std::string& method, const std::string& target,
                  const std::string& body = "", httplib::Headers headers = {}) {
        const int port = localServer->port();
        auto pending = std::async(std::launch::async, [=] {
            httplib::Client local("localhost", port);
            local.set_read_timeout(60, 0);
            auto result = method == "PUT"    ? local.Put(target, headers, body, "application/json")
                          : method == "POST" ? local.Post(target, headers, body, "application/json")
                                             : local.Get(target, headers);
            Reply got;
            if (result) got = Reply{true, result->status, result->body};
            return got;
        });
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return pending.wait_for(0s) == std::future_status::ready; }, 60));
        Reply got = pending.get();
        EXPECT_TRUE(got.arrived) << method << " " << target;
        return got;
    }

    // Two POSTs and a PUT, queued as the page queues them while offline.
    void queueThreeWrites() {
        const httplib::Headers local{{"Velmo-proxy-local", "true"}};
        httplib::Headers encounter = local;
        encounter.emplace("X-CACHE-ID", "5000000001");
        EXPECT_EQ(request("POST", "/api/form/encounter/",
                          R"({"contact_date":"2026-12-01","note":"seen"})", encounter)
                      .status,
                  200);
        httplib::Headers patient = local;
        patient.emplace("X-CACHE-ID", "5000000002");
        EXPECT_EQ(request("POST", "/api/form/patient/", R"({"auto_name":"New"})", patient).status,
                  200);
        EXPECT_EQ(
            request("PUT", "/api/form/patient/42/", R"({"id":42,"allergy":"PENICILLIN"})", local)
                .status,
            200);
    }

    Json unsynced() { return parseJson(request("GET", "/api/unsynced").body); }

    // The ids of the rows of a cached form table, with what each shows.
    std::map<std::string, std::string> shownRows(const std::string& tablename) {
        return store()->read([&](Db& db) {
            std::map<std::string, std::string> rows;
            for (const auto& table :
                 CachedURL::fetchByTablename(db, tablename, kCacheKindFormTable)) {
                for (auto& row : CachedObject::fetchForURL(db, table.rowid)) {
                    rows[row.id.value_or("(none)")] = row.unsyncedContent.value_or(row.content);
                }
            }
            return rows;
        });
    }

    std::int64_t setAsideWrites() {
        return store()->read([](Db& db) {
            auto statement = db.prepare("SELECT count(*) FROM set_aside_post");
            statement.step();
            return statement.integer(0);
        });
    }

    // Waits until `n` more set-aside uploads than at `baseline` (an earlier
    // setAsideOutcomes()) have ended, sent or kept.
    bool waitForSetAsideUploads(size_t baseline, size_t n = 1) {
        return test::runMainLoopUntil([&] { return setAsideOutcomes() >= baseline + n; }, 60);
    }
    size_t setAsideOutcomes() {
        return log->count("queued writes set aside stay on the device") +
               log->count("Upload Complete");
    }

    void logOff() {
        manager->setState(kUserStateLoggedOff);
        drainMainQueue();
    }

    CloudSettings cloud;

  private:
    std::unique_ptr<TolvaLogFileManager> uploader_;
};

// The new user's log-on keeps the previous user's writes out of sight, and
// they stay on the device while no copy of them could be stored; their
// owner's next log-on brings them back into the queue and the tables.
TEST_F(SetAsideQueueTest, APreviousUsersWritesStayUntilStoredAndComeBackAtTheirNextLogOn) {
    struct Case {
        const char* name;
        CloudSettings cloud;
    };
    CloudSettings unreachable;
    unreachable.endpoint = "https://localhost:" + std::to_string(test::closedLoopbackPort());
    unreachable.region = "us-east-1";
    unreachable.bucket = test::S3Peer::kBucket;
    unreachable.accessKeyId = test::S3Peer::Options().accessKeyId;
    unreachable.secretAccessKey = test::S3Peer::Options().secretAccessKey;
    const Case cases[] = {{"no bucket configured", CloudSettings{}},
                          {"the bucket cannot be reached", unreachable}};
    makeManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud = c.cloud;
        logOnWithoutServer("alice");
        queueThreeWrites();
        const Json queued = unsynced();
        ASSERT_EQ(queued.size(), 3u) << queued.dump();
        logOff();

        const size_t uploads = setAsideOutcomes();
        logOnWithoutServer("bob");
        EXPECT_TRUE(log->contains("Setting 3 queued writes of the previous user aside"));
        ASSERT_TRUE(waitForSetAsideUploads(uploads));
        EXPECT_EQ(unsynced(), Json::array()) << "the next user sees the previous user's writes";
        EXPECT_TRUE(shownRows("form-patient").empty());
        EXPECT_TRUE(shownRows("form-encounter").empty());
        EXPECT_EQ(setAsideWrites(), 3) << "the writes left the device without a stored copy";
        logOff();

        logOnWithoutServer("alice");
        EXPECT_EQ(unsynced(), queued);
        const auto patients = shownRows("form-patient");
        ASSERT_EQ(patients.size(), 2u);
        EXPECT_NE(patients.at("42").find("PENICILLIN"), std::string::npos);
        EXPECT_NE(patients.at("5000000002").find("New"), std::string::npos);
        EXPECT_NE(shownRows("form-encounter").at("5000000001").find("seen"), std::string::npos);
        EXPECT_EQ(setAsideWrites(), 0);

        // The next case starts from an empty device.
        manager->cleanAndResetupDB();
        logOff();
    }
}

// A copy stored in the bucket lets the device's copy go: tried at the
// switch, and again at the next start once the bucket takes it.
TEST_F(SetAsideQueueTest, WritesSetAsideGoOnceACopyIsStoredAtTheSwitchOrALaterStart) {
    std::string error;
    const std::unique_ptr<test::S3Peer> peer = test::S3Peer::start({}, &error);
    ASSERT_TRUE(peer) << error;

    makeManager();
    logOnWithoutServer("alice");
    queueThreeWrites();
    const Json queued = unsynced();
    logOff();
    cloud = CloudSettings{};  // the first attempt fails
    size_t uploads = setAsideOutcomes();
    logOnWithoutServer("bob");
    ASSERT_TRUE(waitForSetAsideUploads(uploads));
    EXPECT_EQ(setAsideWrites(), 3);
    EXPECT_TRUE(peer->keys().empty());

    logOff();
    destroyManager();
    cloud = peer->cloudSettings();
    uploads = setAsideOutcomes();
    makeManager();  // the next start
    ASSERT_TRUE(waitForSetAsideUploads(uploads));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return setAsideWrites() == 0; }, 60));
    const std::vector<std::string> keys = peer->keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0].starts_with("KQRM,alice/savedata_alice_")) << keys[0];
    EXPECT_EQ(Json::parse(test::readFile(peer->objectPath(keys[0])), nullptr, false), queued);

    // Sent and gone: alice's next log-on finds nothing of them.
    logOnWithoutServer("alice");
    EXPECT_EQ(unsynced(), Json::array());
}

// The store knows whose data it holds: a settings file that cannot be read
// (moved aside, "LastLoggedInUser" lost with it) does not make the same
// user's next log-on a switch. Another user's still is one.
TEST_F(SetAsideQueueTest, TheSameUserKeepsQueueAndCacheWhenTheSettingsFileIsLost) {
    makeManager();
    logOnWithoutServer("alice");
    queueThreeWrites();
    const Json queued = unsynced();
    logOff();
    destroyManager();

    const std::filesystem::path file = Directories::config() / "session-test-defaults.json";
    defaults.reset();
    std::ofstream(file, std::ios::app) << "\ngarbage{";
    defaults = std::make_unique<UserDefaults>(file);
    ASSERT_TRUE(defaults->objectForKey(kLastLoggedInUserKey).is_null());

    makeManager();
    const size_t switches = log->count("Logged in as a different user");
    logOnWithoutServer("alice");
    EXPECT_EQ(log->count("Logged in as a different user"), switches);
    EXPECT_EQ(unsynced(), queued);
    EXPECT_EQ(shownRows("form-patient").size(), 2u);
    EXPECT_EQ(setAsideWrites(), 0);
    logOff();

    const size_t uploads = setAsideOutcomes();
    logOnWithoutServer("bob");
    EXPECT_EQ(log->count("Logged in as a different user"), switches + 1);
    EXPECT_EQ(unsynced(), Json::array());
    EXPECT_EQ(setAsideWrites(), 3);
    ASSERT_TRUE(waitForSetAsideUploads(uploads));
}

// A wipe of the device takes everything: the writes set aside too.
TEST_F(SetAsideQueueTest, AWipeRemovesTheWritesSetAside) {
    makeManager();
    logOnWithoutServer("alice");
    queueThreeWrites();
    logOff();
    const size_t uploads = setAsideOutcomes();
    logOnWithoutServer("bob");
    ASSERT_TRUE(waitForSetAsideUploads(uploads));
    ASSERT_EQ(setAsideWrites(), 3);
    manager->cleanAndResetupDB();
    EXPECT_EQ(setAsideWrites(), 0);
}

}  // namespace
}  // namespace tolva
