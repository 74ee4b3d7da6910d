// What the log keeps of the bodies that pass through the local server and
// the remote client: a real local server on loopback in front of the fake
// remote server, every log line recorded as the log files get it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>

#include "Classes/Networking/TolvaServer.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "support/FakeRemoteServer.h"
#include "support/LocalServerFixture.h"
#include "support/MainLoop.h"
#include "support/TestLogging.h"

namespace tolva {
namespace {

using test::ScriptedReply;

class LoggedSecretsTest : public test::LocalServerFixture {
  protected:
    void SetUp() override {
        LocalServerFixture::SetUp();
        logInToFakeServer();
        TolvaServer::Services services;
        services.clientHasInternet = [] { return true; };
        startLocalServer(std::move(services));
    }

    // Sends one request to the local server as the web application does,
    // while the main queue runs the completions; returns the status.
    int send(const std::string& method, const std::string& target, const std::string& body,
             httplib::Headers headers = {}, const std::string& type = "application/json") {
        headers.emplace("Host", "localhost:" + std::to_string(localServer->port()));
        const int port = localServer->port();
        auto result = std::async(std::launch::async, [=] {
            httplib::Client local("127.0.0.1", port);
            local.set_read_timeout(30, 0);
            auto r = method == "PUT"    ? local.Put(target.c_str(), headers, body, type.c_str())
                     : method == "POST" ? local.Post(target.c_str(), headers, body, type.c_str())
                                        : local.Get(target.c_str(), headers);
            return r ? r->status : 0;
        });
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            30));
        return result.get();
    }
};

// A write's body in the write trace, the remote reply's preview ("RECV:"),
// a refused reply ("FAIL:") and a pass-through's reply keep every name and
// every other value, and show "<masked>" for the secrets.
TEST_F(LoggedSecretsTest, BodiesAndRepliesAreLoggedWithTheirSecretsMasked) {
    server.setReply("/api/form/patient/41",
                    ScriptedReply::content(200, R"([{"id": 41, "token": "reply-token-1"}])"),
                    "PUT");
    server.setReply("/api/form/patient/42",
                    ScriptedReply::content(422, R"({"error": "no", "X-Otp": "reply-otp-2"})"),
                    "PUT");
    server.setReply("/api/things/",
                    ScriptedReply::content(200, R"({"name": "pinned", "pwd": "reply-pwd-3"})"));

    EXPECT_EQ(send("PUT", "/api/form/patient/41",
                   R"({"id": 41, "name": "Ann", "password": "write-password-1"})"),
              200);
    EXPECT_EQ(send("PUT", "/api/form/patient/42", R"({"id": 42, "pin": 86420135})"), 422);
    EXPECT_EQ(send("GET", "/api/things/", "", {{"Velmo-proxy-bypass", "true"}}), 200);

    const std::string logged = log->text();
    for (const char* secret :
         {"write-password-1", "86420135", "reply-token-1", "reply-otp-2", "reply-pwd-3"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
    }
    for (const char* kept : {
             R"([Content:{"id": 41, "name": "Ann", "password": "<masked>"}])",
             R"([Content:{"id": 42, "pin": <masked>}])",
             R"( [{"id": 41, "token": "<masked>"}])",
             R"( {"error": "no", "X-Otp": "<masked>"})",
             R"(Response [{"name": "pinned", "pwd": "<masked>"}])",
         }) {
        EXPECT_NE(logged.find(kept), std::string::npos) << kept << " not in\n" << logged;
    }
}

// A form body in the write trace and the page's log messages (error lines,
// so on the console too) show "<masked>" for the values of pairs whose names
// mask JSON entries, and keep the rest.
TEST_F(LoggedSecretsTest, FormBodiesAndPageMessagesAreLoggedWithTheirSecretsMasked) {
    const test::VerboseConsole console;
    testing::internal::CaptureStderr();
    // Whatever the write's outcome, its trace comes first.
    EXPECT_NE(send("PUT", "/api/form/patient/43", "name=Ann&password=SECRETFORM22&pin=SECRETFORM23",
                   {}, "application/x-www-form-urlencoded"),
              0);
    const Json message = {{"message", R"({"password":"SECRETMSG24"} pin=SECRETMSG25 sent)"}};
    EXPECT_EQ(send("POST", "/api/client/action/logmessage", message.dump()), 200);
    logging::flush();
    const std::string shown = testing::internal::GetCapturedStderr();

    for (const auto& [where, logged] :
         {std::pair<const char*, std::string>{"files", log->text()}, {"console", shown}}) {
        SCOPED_TRACE(where);
        for (const char* secret : {"SECRETFORM22", "SECRETFORM23", "SECRETMSG24", "SECRETMSG25"}) {
            EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
        }
        for (const char* kept : {
                 "[Content:name=Ann&password=<masked>&pin=<masked>]",
                 R"(Javascript message: [{"password":"<masked>"} pin=<masked> sent])",
             }) {
            EXPECT_NE(logged.find(kept), std::string::npos) << kept << " not in\n" << logged;
        }
    }
}

}  // namespace
}  // namespace tolva
