// The cache checker against the fake remote server over HTTPS: what it logs
// for a live reply that equals the cached text, one that differs, a success
// status other than 200, a failure status and a server out of reach.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaCacheChecker.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "support/MainLoop.h"
#include "support/RawHttp.h"
#include "support/SessionFixture.h"
#include "support/TestLogging.h"

namespace tolva {
namespace {

using test::ScriptedReply;

class TolvaCacheCheckerTest : public test::SessionFixture {
  protected:
    void SetUp() override {
        test::SessionFixture::SetUp();
        if (HasFatalFailure()) return;
        TolvaCacheChecker::Options options;
        options.client = client.get();
        options.systemLog = [this](const std::string& line) {
            EXPECT_TRUE(Dispatch::isMainThread());
            lines_.push_back(line);
        };
        checker_ = std::make_unique<TolvaCacheChecker>(options);
    }

    LocalRequest request(const std::string& target) const {
        LocalRequest r;
        r.method = "GET";
        r.url = *Url::parse("http://localhost:" + std::to_string(client->localPort()) + target);
        r.headers = {{"Host", "localhost:" + std::to_string(client->localPort())},
                     {"Accept", "application/json"}};
        return r;
    }

    // Checks and waits until the fetch has ended (its request reached the
    // server and the main queue has run its outcome).
    void check(const std::string& cached, const std::string& target) {
        checker_->checkCachedResults(cached, request(target));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !lines_.empty() || fetched(target); }, 30));
        drainMainQueue();
    }
    bool fetched(const std::string& target) {
        if (server.requestsTo(target).empty()) return false;
        // The outcome runs on the main queue after the request was served.
        test::runMainLoopFor(0.3);
        return true;
    }

    std::unique_ptr<TolvaCacheChecker> checker_;
    std::vector<std::string> lines_;
};

TEST_F(TolvaCacheCheckerTest, LogsWhatDiffersFromTheLiveReply) {
    const std::string indented = "[\n  1,\n  2\n]";
    struct Case {
        const char* name;
        ScriptedReply remote;
        std::string cached;
        std::string line;  // "" for none
    };
    const std::string url = "http://localhost:" + std::to_string(client->localPort()) + "/api/x/";
    const Case cases[] = {
        {"equal text", ScriptedReply::content(200, "[1,2]"), indented, ""},
        {"compact cache", ScriptedReply::content(200, "[1,2]"), "[1,2]",
         "Warning!: JSON objects are not equal [[1,2]] [" + indented + "]"},
        {"204", ScriptedReply::content(204, ""), indented,
         "[TolvaCacheChecker] Error: Invalid status code [204] for url [" + url + "]"},
        {"404", ScriptedReply::content(404, "{}"), indented,
         "[TolvaCacheChecker] Error: Fetch to url [" + url + "] failed with error ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        server.clearRequests();
        server.setReply("/api/x/", c.remote);
        check(c.cached, "/api/x/");
        if (c.line.empty()) {
            EXPECT_TRUE(lines_.empty()) << lines_.front();
        } else {
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_EQ(lines_[0].rfind(c.line, 0), 0u) << lines_[0];
        }
    }
}

TEST_F(TolvaCacheCheckerTest, AServerOutOfReachLogsTheTransportError) {
    VLSharedSettings::setServerDomain("localhost:" + std::to_string(test::closedLoopbackPort()));
    checker_->checkCachedResults("{}", request("/api/x/"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !lines_.empty(); }, 30));
    EXPECT_NE(lines_[0].find("failed with error [URLErrorDomain"), std::string::npos) << lines_[0];
}

// The lines reach the system log with their secrets masked: the URL's
// query and the cached and live bodies (the system log's copies on the
// console show what it got).
TEST_F(TolvaCacheCheckerTest, TheSystemLogGetsTheLinesWithTheirSecretsMasked) {
    const test::VerboseConsole console;
    TolvaCacheChecker::Options options;
    options.client = client.get();
    size_t logged = 0;
    options.systemLog = [&](const std::string& line) {
        logging::systemLog(line);
        ++logged;
    };
    const TolvaCacheChecker checker(options);
    const std::string target = "/api/x/?a=1&token=SECRET-C1";
    testing::internal::CaptureStderr();
    for (const auto& reply : {ScriptedReply::content(200, R"({"pin": "SECRET-C2", "a": 1})"),
                              ScriptedReply::content(204, ""), ScriptedReply::content(404, "{}")}) {
        const size_t before = logged;
        server.setReply("/api/x/", reply);
        checker.checkCachedResults(R"({"password": "SECRET-C3"})", request(target));
        EXPECT_TRUE(test::runMainLoopUntil([&] { return logged > before; }, 30));
    }
    const std::string shown = testing::internal::GetCapturedStderr();
    for (const char* secret : {"SECRET-C1", "SECRET-C2", "SECRET-C3"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
    }
    for (const char* kept : {
             R"(Warning!: JSON objects are not equal [{"password": "<masked>"}] [{)",
             R"("pin": "<masked>")",
             "Invalid status code [204] for url [http://localhost:",
             "Fetch to url [http://localhost:",
             "/api/x/?a=1&token=<masked>]",
         }) {
        EXPECT_NE(shown.find(kept), std::string::npos) << kept << " not in\n" << shown;
    }
}

}  // namespace
}  // namespace tolva
