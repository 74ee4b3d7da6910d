// The cache branch of the local server's GET route, over real HTTP on
// loopback with the real encrypted store.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "support/MainLoop.h"
#include "support/StoreFixture.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Keeps the lines written through the logging framework while it is added.
class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    // The lines that end with `suffix`.
    std::vector<Line> endingWith(const std::string& suffix) {
        std::lock_guard lock(mutex_);
        std::vector<Line> found;
        for (const auto& line : lines_) {
            // The size check comes first because `text.size() - suffix.size()` is unsigned and
            // would wrap when the suffix is longer than the line.
            if (line.text.size() >= suffix.size() &&
                line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
                // Copies each match, so the caller keeps a snapshot that later log lines cannot
                // change.
                found.push_back(line);
            }
        }
        return found;
    }

  protected:
    // `base_sink` calls this with `mutex_` already held, so the push needs no lock of its own.
    // Lines of every level are kept. `text` is the message payload only, so the
    // "[TolvaServer.cpp][" prefix the tests look for is part of the message itself.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}

  private:
    std::vector<Line> lines_;  // GUARDED_BY(mutex_)
};

using test::StoredRow;

class TolvaServerCacheTest : public test::StoreFixture {
  protected:
    // The sink is added before the server starts so its first lines are captured. Port 0 lets the
    // server pick a free port, which `port()` then gives to the client.
    void SetUp() override {
        StoreFixture::SetUp();
        logging::addSink(log_);
        server_ = std::make_unique<TolvaServer>(0);
        server_->startServer();
        ASSERT_TRUE(server_->serverStarted());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    }

    // Runs in reverse order of SetUp. The server goes before the sink so its last lines still
    // land, and before the store fixture whose data it reads.
    void TearDown() override {
        client_.reset();
        server_.reset();
        logging::removeSink(log_);
        StoreFixture::TearDown();
    }

    // The absolute URL under which the server sees a request of client_.
    std::string localURL(const std::string& target) const {
        // The host must be written exactly as `client_` uses it, because stored responses are
        // keyed by this absolute URL and the log lines print it.
        return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    }

    // Stores a table written `age` ago, with its rows.
    void storeTable(const std::string& tablename, int kind, const std::vector<StoredRow>& rows,
                    std::chrono::seconds age = 0s) {
        // `age` is taken off the current time; 30 * 24h stores a table as written thirty days ago.
        StoreFixture::storeTable(tablename, kind, rows, std::chrono::system_clock::now() - age);
    }

    void storeResponse(const std::string& target, const std::string& content,
                       std::chrono::seconds age = 0s) {
        StoreFixture::storeResponse(localURL(""), target, content,
                                    std::chrono::system_clock::now() - age);
    }

    // A shared pointer, since `logging::addSink` takes shared ownership while the sink is added.
    std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
    std::unique_ptr<TolvaServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

struct ReplyCase {
    const char* target;
    int status;
    const char* body;  // null: checked by the case's own test below
    // The expected value of the "Velmo-data-source" header: "cached" or "proxy".
    const char* dataSource;
};

TEST_F(TolvaServerCacheTest, RepliesFromTheCacheWithTheirHeaders) {
    const std::string patientRow = R"({"id":"1","archived":0,"deleted":0})";
    const std::string editedRow = R"({"id":"2","archived":0,"deleted":0})";
    // Old tables are served as they are: form tables are never refreshed.
    storeTable("form-patient", kCacheKindFormTable,
               {{"1", patientRow}, {"2", editedRow, R"({"id":"2","x":1})"}}, 30 * 24h);
    // A prefill-kind table is served only under "/prefill"; the plain "/api/form/visit" case below
    // expects 404.
    storeTable("form-visit", kCacheKindPrefill, {{"k", R"({"args":[["a","1"]]})"}});
    // The stored text is sent back as it is, even though it is not JSON.
    storeResponse("/api/patients?page=1", "stored text, not JSON");
    storeResponse("/api/patients?page=3", "");

    // Rows with an offline edit carry it as JSON text in "unsynced_data", and others carry "". A
    // single row by id comes back pretty-printed with two-space indents. With limit=0 only the
    // edited row comes back.
    const ReplyCase cases[] = {
        {"/api/form/patient", 200,
         R"([{"id":"1","archived":0,"deleted":0,"unsynced_data":""},)"
         R"({"id":"2","archived":0,"deleted":0,"unsynced_data":"{\"id\":\"2\",\"x\":1}"}])",
         "cached"},
        {"/api/form/patient/2", 200,
         "{\n  \"id\": \"2\",\n  \"archived\": 0,\n  \"deleted\": 0,\n"
         "  \"unsynced_data\": \"{\\\"id\\\":\\\"2\\\",\\\"x\\\":1}\"\n}",
         "cached"},
        {"/api/form/patient?limit=0", 200,
         R"([{"id":"2","archived":0,"deleted":0,"unsynced_data":"{\"id\":\"2\",\"x\":1}"}])",
         "cached"},
        {"/api/form/visit/prefill", 200, R"([{"args":[["a","1"]],"unsynced_data":""}])", "cached"},
        {"/api/form/patient/7", 404, "{}", "proxy"},
        {"/api/form/missing", 404, "{}", "proxy"},
        {"/api/form/missing/prefill", 404, "{}", "proxy"},
        {"/api/form/visit", 404, "{}", "proxy"},
        // Other API paths: the stored response, or 404 while offline (no
        // session manager here).
        {"/api/patients?page=1", 200, "stored text, not JSON", "cached"},
        {"/api/patients?page=2", 404, "{}", "proxy"},
        // An empty stored text is a cached response.
        {"/api/patients?page=3", 200, "", "cached"},
        {"/API/unsynced", 404, "{}", "proxy"},
        {"/apis", 404, "{}", "proxy"},
    };
    // Every case is sent on the same client and server, one after another. SCOPED_TRACE tags any
    // failure with the case's target.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto result = client_->Get(c.target);
        // Stops the test on a transport failure and prints httplib's error name.
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(result->get_header_value("Velmo-data-source"), c.dataSource);
        // Every reply, whether cached or 404, reports the offline status.
        EXPECT_EQ(result->get_header_value("Velmo-proxy-connected-status"), "offline");
        // The CORS headers are expected on 404 replies as well.
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "http://localhost:8000");
        EXPECT_EQ(result->get_header_value("Access-Control-Expose-Headers"),
                  "Velmo-data-source, Velmo-proxy-connected-status");
    }
}

TEST_F(TolvaServerCacheTest, HeadOfACachedTableHasTheHeadersOfGETWithoutTheBody) {
    // HEAD is expected to take the same cached branch as GET and report the same status and data
    // source, with an empty body.
    storeTable("form-patient", kCacheKindFormTable, {{"1", R"({"archived":0,"deleted":0})"}});
    auto head = client_->Head("/api/form/patient");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->get_header_value("Velmo-data-source"), "cached");
}

struct PreviewCase {
    const char* padding;  // makes the reply as long as the case says
    const char* preview;  // what the log line shows of it
};

// Worked numbers: 16 x's give 29 + 16 = 45 characters. 17 give 46, so the closing "]" is cut. In
// the third case "é" plus 16 x's is 17 characters but 18 bytes, so the reply is 46 characters and
// 47 bytes. The expected preview keeps the "}" (46 bytes), which shows the cut counts characters,
// not bytes.
TEST_F(TolvaServerCacheTest, LogsTheURLAndAPreviewOfTheFirst45Characters) {
    // "form-medication" lists rows without the filter, so a row "{"a":...}"
    // gives the reply [{"a":"<padding>","unsynced_data":""}]: 29 characters
    // and the padding.
    const PreviewCase cases[] = {
        // 45 characters: logged whole.
        {"xxxxxxxxxxxxxxxx", R"([{"a":"xxxxxxxxxxxxxxxx","unsynced_data":""}])"},
        // 46 characters: the first 45.
        {"xxxxxxxxxxxxxxxxx", R"([{"a":"xxxxxxxxxxxxxxxxx","unsynced_data":""})"},
        // 46 characters, one of them two bytes long: still the first 45.
        {"\xC3\xA9xxxxxxxxxxxxxxxx",
         "[{\"a\":\"\xC3\xA9xxxxxxxxxxxxxxxx\",\"unsynced_data\":\"\"}"},
    };
    // A single row, rewritten on each pass, so the reply's length depends only on the padding.
    storeTable("form-medication", kCacheKindFormTable, {{"1", "{}"}});
    const std::string url = localURL("/api/form/medication");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preview);
        // Rewrites the row in place inside a save. `at(0)` throws if the table or its row is
        // absent.
        ASSERT_TRUE(store()->blockingSave([&](Db& db) {
            auto table = CachedURL::fetchByTablename(db, "form-medication", kCacheKindFormTable);
            auto rows = CachedObject::fetchForURL(db, table.at(0).rowid);
            rows.at(0).content = Json{{"a", c.padding}}.dump();
            CachedObject::save(db, rows.at(0));
        }));

        auto result = client_->Get("/api/form/medication");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        // The reply always carries the whole text.
        EXPECT_EQ(result->body,
                  std::string(R"([{"a":")") + c.padding + R"(","unsynced_data":""}])");
        // Lines pile up across passes. Each preview differs, so matching on the whole preview
        // finds only this pass's line.
        const auto sending =
            log_->endingWith(std::string(" Sending cached data [") + c.preview + "]");
        ASSERT_EQ(sending.size(), 1u) << result->body;
        EXPECT_EQ(sending.front().level, spdlog::level::debug);
        // `rfind(prefix, 0) == 0` is a starts-with test.
        EXPECT_EQ(sending.front().text.rfind("[TolvaServer.cpp][", 0), 0u) << sending.front().text;
    }
    // Each GET logs one fetch line for the same URL, so their count equals the number of cases.
    const auto fetching =
        log_->endingWith(" Fetching Managed/Patient table cache for url [" + url + "]");
    ASSERT_EQ(fetching.size(), std::size(cases));
    EXPECT_EQ(fetching.front().level, spdlog::level::debug);
    EXPECT_EQ(fetching.front().text.rfind("[TolvaServer.cpp][", 0), 0u) << fetching.front().text;
}

TEST_F(TolvaServerCacheTest, LogsAnErrorForATableThatIsNotCached) {
    // No table is stored in this test, so the filter query finds nothing and gets 404.
    auto result = client_->Get("/api/form/patient?filter=a:1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    const std::string url = localURL("/api/form/patient?filter=a:1");
    const auto lines = log_->endingWith(" Error: unable to find cached data for url [" + url + "]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().level, spdlog::level::err);
    EXPECT_EQ(lines.front().text.rfind("[TolvaServer.cpp][", 0), 0u) << lines.front().text;
    EXPECT_EQ(
        log_->endingWith(" Fetching Managed/Patient table cache for url [" + url + "]").size(), 1u);
    EXPECT_TRUE(log_->endingWith(" Sending cached data [").empty());
}

// What the writers store is what the server reads back: server rows through
// the form-table wrapper, an offline edit of one of them, a row made on the
// device and a cached response of another path.
TEST_F(TolvaServerCacheTest, ServesWhatTheWritersStored) {
    // Rows 1, 2 and 5 are live, row 3 is archived, and no id 4 is sent.
    const Json server = Json::parse(R"({"patient": [
        {"id": 1, "first_name": "Ann", "last_name": "Smith", "archived": 0, "deleted": 0},
        {"id": 2, "first_name": "Bob", "last_name": "Smyth", "archived": 0, "deleted": 0},
        {"id": 3, "first_name": "Cy", "last_name": "Smith", "archived": 1, "deleted": 0},
        {"id": 5, "first_name": "Eve", "last_name": "Jones", "archived": 0, "deleted": 0}]})");
    bool done = false;
    bool stored = false;
    // The writer finishes asynchronously. Its callback sets the flags, and the main loop runs
    // until `done` is set.
    cacheFormTablesWithData(server, "api/form", false, false,
                            [&](bool success, std::optional<Error>, SyncPartCode) {
                                stored = success;
                                done = true;
                            });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }));
    ASSERT_TRUE(stored);

    // The synchronous writer runs inside one save transaction. An empty patient list with `data`
    // and `id` records one offline edit. The streamed message is `error`'s text, or "no change"
    // when the save failed without an error.
    auto writeOffline = [&](const std::string& data, const std::string& id) {
        std::optional<Error> error;
        ASSERT_TRUE(store()->blockingSave(
            [&](Db& db) {
                cacheFormTablesWithData(Json{{"patient", Json::array()}}, "api/form", false, false,
                                        data, id, false, std::nullopt, db);
            },
            &error))
            << (error ? error->toString() : "no change");
    };
    writeOffline(R"({"first_name": "Bobby", "last_name": "Smyth"})", "2");
    writeOffline(R"({"first_name": "Dee", "last_name": "Smith"})", "4294967297");
    // Stored under the absolute local URL, the same key the GET route builds for
    // "/api/patients/count".
    ASSERT_TRUE(cacheOtherURL(*Url::parse(localURL("/api/patients/count")), Json{{"count", 3}},
                              kCacheKindOtherResponse));

    auto get = [&](const std::string& target) {
        auto result = client_->Get(target);
        EXPECT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->get_header_value("Velmo-data-source"), "cached") << target;
        return result ? Json::parse(result->body) : Json();
    };

    auto firstNames = [](const Json& rows) {
        std::vector<std::string> names;
        for (const auto& row : rows) names.push_back(row.at("first_name").get<std::string>());
        return names;
    };
    using Names = std::vector<std::string>;

    // The archived row is left out; the edited row keeps the server's copy
    // and carries the edit; the device's row is a row like any other.
    const Json all = get("/api/form/patient?sort=first_name");
    ASSERT_TRUE(all.is_array());
    // "Bob" is the server's copy, not the edited "Bobby". Cy is missing because row 3 is archived.
    EXPECT_EQ(firstNames(all), (Names{"Ann", "Bob", "Dee", "Eve"}));
    EXPECT_EQ(all[0].at("unsynced_data"), "");
    // The overlay has the id as the text "2" even though the edit sent no id.
    const Json overlay = Json::parse(all[1].at("unsynced_data").get<std::string>());
    EXPECT_EQ(overlay.at("first_name"), "Bobby");
    EXPECT_EQ(overlay.at("id"), "2");

    // A page gets the edited row in front of it.
    EXPECT_EQ(firstNames(get("/api/form/patient?sort=-first_name&start=0&end=1")),
              (Names{"Bob", "Eve"}));
    // By the expected names, the pattern matches both "Smith" and "Smyth"; Cy is still left out as
    // archived.
    EXPECT_EQ(firstNames(get("/api/form/patient?filter=last_name:sm.th*&sort=first_name")),
              (Names{"Ann", "Bob", "Dee"}));
    // An exact value leaves out Bob's "Smyth".
    EXPECT_EQ(firstNames(get("/api/form/patient?filter=last_name:Smith&sort=first_name")),
              (Names{"Ann", "Dee"}));
    EXPECT_EQ(get("/api/form/patient?filter=first_name:Dee").at(0).at("id"), "4294967297");

    // A path ending in an id gives one object, not an array.
    const Json one = get("/api/form/patient/1");
    EXPECT_EQ(one.at("first_name"), "Ann");

    // The other response comes back as the JSON the writer stored.
    EXPECT_EQ(get("/api/patients/count"), Json::parse(R"({"count":3})"));
}

}  // namespace
}  // namespace tolva
