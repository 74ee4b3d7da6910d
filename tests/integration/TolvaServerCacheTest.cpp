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

#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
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
            if (line.text.size() >= suffix.size() &&
                line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<Line> lines_;  // GUARDED_BY(mutex_)
};

struct StoredRow {
    std::string id;
    std::string content;
    std::optional<std::string> overlay = std::nullopt;
};

class TolvaServerCacheTest : public test::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        logging::addSink(log_);
        server_ = std::make_unique<TolvaServer>(0);
        server_->startServer();
        ASSERT_TRUE(server_->serverStarted());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    }

    void TearDown() override {
        client_.reset();
        server_.reset();
        logging::removeSink(log_);
        StoreFixture::TearDown();
    }

    // The absolute URL under which the server sees a request of client_.
    std::string localURL(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    }

    // Stores a table written `age` ago, with its rows.
    void storeTable(const std::string& tablename, int kind, const std::vector<StoredRow>& rows,
                    std::chrono::seconds age = 0s) {
        const auto written = std::chrono::system_clock::now() - age;
        std::optional<Error> error;
        const bool saved = store()->blockingSave(
            [&](Db& db) {
                CachedURL table;
                table.tablename = tablename;
                table.path = "api/form/" + tablename;
                table.content = "[]";
                table.lastCalled = written;
                table.setPathType(kind);
                CachedURL::save(db, table);
                for (const auto& spec : rows) {
                    CachedObject row;
                    row.cachedURL = table.rowid;
                    row.id = spec.id;
                    row.content = spec.content;
                    row.unsyncedContent = spec.overlay;
                    row.lastUpdated = written;
                    CachedObject::save(db, row);
                }
            },
            &error);
        ASSERT_TRUE(saved) << (error ? error->toString() : "no change");
    }

    void storeResponse(const std::string& target, const std::string& content,
                       std::chrono::seconds age = 0s) {
        std::optional<Error> error;
        const bool saved = store()->blockingSave(
            [&](Db& db) {
                CachedURL entry;
                entry.tablename = localURL(target);
                entry.path = target.substr(0, target.find('?'));
                entry.content = content;
                entry.lastCalled = std::chrono::system_clock::now() - age;
                entry.setPathType(kCacheKindOtherResponse);
                CachedURL::save(db, entry);
            },
            &error);
        ASSERT_TRUE(saved) << (error ? error->toString() : "no change");
    }

    std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
    std::unique_ptr<TolvaServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

struct ReplyCase {
    const char* target;
    int status;
    const char* body;  // null: checked by the case's own test below
    const char* dataSource;
};

TEST_F(TolvaServerCacheTest, RepliesFromTheCacheWithTheirHeaders) {
    const std::string patientRow = R"({"id":"1","archived":0,"deleted":0})";
    const std::string editedRow = R"({"id":"2","archived":0,"deleted":0})";
    // Old tables are served as they are: form tables are never refreshed.
    storeTable("form-patient", kCacheKindFormTable,
               {{"1", patientRow}, {"2", editedRow, R"({"id":"2","x":1})"}}, 30 * 24h);
    storeTable("form-visit", kCacheKindPrefill, {{"k", R"({"args":[["a","1"]]})"}});
    storeResponse("/api/patients?page=1", "stored text, not JSON", 30 * 24h);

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
        // Other API paths: the stored response, or 404 while nothing is
        // fetched from the remote server.
        {"/api/patients?page=1", 200, "stored text, not JSON", "cached"},
        {"/api/patients?page=2", 404, "{}", "proxy"},
        {"/API/unsynced", 404, "{}", "proxy"},
        {"/apis", 404, "{}", "proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto result = client_->Get(c.target);
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        EXPECT_EQ(result->get_header_value("Velmo-data-source"), c.dataSource);
        EXPECT_EQ(result->get_header_value("Velmo-proxy-connected-status"), "offline");
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "http://localhost:8000");
        EXPECT_EQ(result->get_header_value("Access-Control-Expose-Headers"),
                  "Velmo-data-source, Velmo-proxy-connected-status");
    }
}

TEST_F(TolvaServerCacheTest, HeadOfACachedTableHasTheHeadersOfGETWithoutTheBody) {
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
    storeTable("form-medication", kCacheKindFormTable, {{"1", "{}"}});
    const std::string url = localURL("/api/form/medication");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preview);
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
        const auto sending =
            log_->endingWith(std::string(" Sending cached data [") + c.preview + "]");
        ASSERT_EQ(sending.size(), 1u) << result->body;
        EXPECT_EQ(sending.front().level, spdlog::level::debug);
        EXPECT_EQ(sending.front().text.rfind("[TolvaServer.cpp][", 0), 0u) << sending.front().text;
    }
    const auto fetching =
        log_->endingWith(" Fetching Managed/Patient table cache for url [" + url + "]");
    ASSERT_EQ(fetching.size(), std::size(cases));
    EXPECT_EQ(fetching.front().level, spdlog::level::debug);
    EXPECT_EQ(fetching.front().text.rfind("[TolvaServer.cpp][", 0), 0u) << fetching.front().text;
}

TEST_F(TolvaServerCacheTest, LogsAnErrorForATableThatIsNotCached) {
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

}  // namespace
}  // namespace tolva
