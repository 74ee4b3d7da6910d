// A write the remote server refused: the root screen sends a note and then
// uploads the failed write, against the fake feedback endpoint and a real S3
// peer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/CloudUpload.h"
#include "Platform/NotificationCenter.h"
#include "RootSupport.h"
#include "support/MainLoop.h"
#include "support/S3Peer.h"

namespace tolva::test {
namespace {

// Fixture that adds a local S3 peer, a feedback client and a log uploader to the root screen
// fixture. It hands the last two to the screen through screenOptions.services, so each test must
// call makeScreen after SetUp for the screen to pick them up.
class RootPostError : public RootScreenFixture {
  protected:
    // The base SetUp runs first because the feedback options below use the base fixture's fake
    // server, HTTP client and reachability. A peer that fails to start leaves a null pointer and
    // the reason in error, and the ASSERT stops the test there.
    void SetUp() override {
        RootScreenFixture::SetUp();
        std::string error;
        peer = S3Peer::start(peerOptions, &error);
        ASSERT_TRUE(peer) << error;

        TolvaFeedback::Options feedbackOptions;
        feedbackOptions.feedbackURL = server.url("/appygrams");
        feedbackOptions.apiKey = "0123456789abcdef0123456789abcdef01234567";
        feedbackOptions.httpClient = http.get();
        feedbackOptions.reachability = &clientReachability;
        // The uploader gets the same "demo" user, and that name appears twice in the key prefix
        // the test searches for.
        feedbackOptions.username = [] { return std::optional<std::string>("demo"); };
        feedback = std::make_unique<TolvaFeedback>(feedbackOptions);

        TolvaLogFileManager::Options uploadOptions;
        uploadOptions.username = [] { return std::optional<std::string>("demo"); };
        // Points the uploader at the peer: its endpoint, bucket and credentials, plus the peer's
        // own CA file so its certificate verifies.
        CloudSettings cloud;
        cloud.endpoint = peer->endpoint();
        cloud.region = "us-east-1";
        cloud.bucket = S3Peer::kBucket;
        cloud.accessKeyId = peerOptions.accessKeyId;
        cloud.secretAccessKey = peerOptions.secretAccessKey;
        cloud.caFile = peer->caFile();
        // Captured by value, so the settings outlive this local once SetUp returns.
        uploadOptions.cloudSettings = [cloud] { return cloud; };
        uploadOptions.keyPrefix = [] { return std::string("KQRM"); };
        uploader = std::make_unique<TolvaLogFileManager>(uploadOptions);

        screenOptions.services.feedback = feedback.get();
        screenOptions.services.logFileManager = uploader.get();
    }
    // The base fixture tears down before the services it was given are released, and those go in
    // reverse order of creation. The screen options hold raw pointers to the feedback client and
    // the uploader.
    void TearDown() override {
        RootScreenFixture::TearDown();
        uploader.reset();
        feedback.reset();
        peer.reset();
    }

    // Reads the stored object straight from the peer's files. A key whose file cannot be opened
    // yields an empty string, which the polling loop treats as no match.
    std::string objectText(const std::string& key) {
        std::ifstream in(peer->objectPath(key), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    S3Peer::Options peerOptions;
    std::unique_ptr<S3Peer> peer;
    std::unique_ptr<TolvaFeedback> feedback;
    std::unique_ptr<TolvaLogFileManager> uploader;
};

// Runs both cases on one screen. The feedback note is counted relative to the notes before each
// case, and the upload is found by the case name in its content.
TEST_F(RootPostError, ANoteThenTheFailedWriteIsUploadedWhateverTheNoteGot) {
    struct Case {
        const char* name;
        int feedbackStatus;
    };
    makeScreen();
    for (const Case& c : {Case{"note accepted", 200}, Case{"note refused", 500}}) {
        SCOPED_TRACE(c.name);
        server.setFeedbackReply(c.feedbackStatus);
        const size_t notesBefore = server.feedbackNotes().size();
        // The case name goes into the content, for example {"id":"42","note":"note refused"}, so
        // an upload left by the first case never matches the second.
        const std::string body = std::string(R"({"id":"42","note":")") + c.name + "\"}";
        NotificationCenter::defaultCenter().post(
            "ErrorPostingData", Json{{"url", "http://localhost/api/form/encounter/42/"},
                                     {"message", "Invalid status code 3 (500)"},
                                     {"content", body}});
        // The object's key has the time to the second: look for the content.
        std::string uploaded;
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                for (const auto& key : peer->keys()) {
                    // rfind with position 0 is a prefix test: only objects under the post-error
                    // key prefix are read.
                    if (key.rfind("KQRM/demo/posterr_demo_", 0) != 0) continue;
                    const std::string text = objectText(key);
                    if (text.find(c.name) != std::string::npos) uploaded = text;
                }
                return !uploaded.empty();
            },
            30));
        // The uploaded object is the failed URL, a newline, then the content exactly as posted.
        EXPECT_EQ(uploaded, "http://localhost/api/form/encounter/42/\n" + body);
        const auto notes = server.feedbackNotes();
        // Exactly one note per failure, also when the feedback server answers 500.
        ASSERT_EQ(notes.size(), notesBefore + 1);
        bool sawContent = false;
        bool sawEmail = false;
        for (const auto& [name, value] : formFields(notes.back().body)) {
            sawContent = sawContent || value == "Data Post Error!! (Invalid status code 3 (500))";
            sawEmail = sawEmail || value == "post-errors@tolva.test";
        }
        EXPECT_TRUE(sawContent) << notes.back().body;
        EXPECT_TRUE(sawEmail) << notes.back().body;
    }
    // The literal is split because E is a hex digit: written as one piece, the escape would
    // swallow the following letter.
    EXPECT_TRUE(
        log->contains("] \x10"
                      "Error posting data, upload to server..."));
}

}  // namespace
}  // namespace tolva::test
