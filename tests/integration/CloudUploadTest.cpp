// The S3 client against a real, signature-checking S3 service on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CloudUpload.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "support/Files.h"
#include "support/MainLoop.h"
#include "support/S3Peer.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runMainLoopUntil;
using test::S3Peer;

// Collects the callbacks of one putFile call. allOnMain is ANDed with Dispatch::isMainThread in
// every callback, so one call off the main thread leaves it false for good.
struct Report {
    int successes = 0;
    int failures = 0;
    std::optional<Error> error;
    bool allOnMain = true;
    // (totalBytesWritten, totalBytesExpected) of each progress report.
    std::vector<std::pair<int64_t, int64_t>> progress;
    // Sum of the per-report step values, checked against the file size.
    int64_t stepsSum = 0;

    // Used as the stop condition of the main loop: any success or failure ends the wait.
    int outcomes() const { return successes + failures; }
};

// The callbacks keep a reference to report, so report must stay alive until an outcome arrives;
// each test runs the main loop for exactly that.
void put(CloudUpload& upload, const fs::path& file, const std::string& key, Report& report) {
    upload.putFile(
        file, key,
        [&report](int64_t step, int64_t total, int64_t expected) {
            report.allOnMain = report.allOnMain && Dispatch::isMainThread();
            report.stepsSum += step;
            report.progress.emplace_back(total, expected);
        },
        [&report] {
            report.allOnMain = report.allOnMain && Dispatch::isMainThread();
            ++report.successes;
        },
        [&report](const Error& error) {
            report.allOnMain = report.allOnMain && Dispatch::isMainThread();
            ++report.failures;
            report.error = error;
        });
}

// The file is written in binary mode, so NUL bytes in bytes are written unchanged. An empty name
// yields the caches folder itself, which the "a folder" case relies on.
fs::path writeTestFile(const std::string& name, const std::string& bytes) {
    const fs::path file = Directories::caches() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

class CloudUploadTest : public ::testing::Test {
  protected:
    // The peer is started with peerOptions_, so settings() and the log checks below use the same
    // keys the peer accepts.
    void SetUp() override {
        std::string error;
        peer_ = S3Peer::start(peerOptions_, &error);
        ASSERT_TRUE(peer_) << error;
    }

    // Every field points at the running peer, and caFile lets TLS trust the peer's certificate.
    // Tests copy this and change one field.
    CloudSettings settings() const {
        CloudSettings settings;
        settings.endpoint = peer_->endpoint();
        settings.region = "us-east-1";
        settings.bucket = S3Peer::kBucket;
        settings.accessKeyId = peerOptions_.accessKeyId;
        settings.secretAccessKey = peerOptions_.secretAccessKey;
        settings.caFile = peer_->caFile();
        return settings;
    }

    S3Peer::Options peerOptions_;
    std::unique_ptr<S3Peer> peer_;
};

// objectURL joins endpoint, bucket and key with single slashes, and a trailing slash on the
// endpoint is not doubled. Each key segment is percent-encoded (comma to %2C, space to %20, '+' to
// %2B, '?' to %3F, '#' to %23, '%' to %25, non-ASCII bytes one by one) while the '/' separators
// and "~-_." stay as they are.
TEST(CloudUploadURL, EncodesEachKeySegment) {
    struct Case {
        const char* endpoint;
        const char* key;
        const char* url;
    } cases[] = {
        {"https://s3.example", "KQRM/jane/bk_jane_2024-01-02_03-04-05.log",
         "https://s3.example/bucket/KQRM/jane/bk_jane_2024-01-02_03-04-05.log"},
        {"https://s3.example/", "KQRM,Unknown/savedata_Unknown_2024-01-02_03-04-05.log",
         "https://s3.example/bucket/KQRM%2CUnknown/savedata_Unknown_2024-01-02_03-04-05.log"},
        {"http://127.0.0.1:9000", "KQRM/J\xC3\xB6rg M+b?#%/J\xC3\xB6rg M+b?#%VelmoTolva.sqlite",
         "http://127.0.0.1:9000/bucket/KQRM/J%C3%B6rg%20M%2Bb%3F%23%25/"
         "J%C3%B6rg%20M%2Bb%3F%23%25VelmoTolva.sqlite"},
        {"https://s3.example", "a~b-c_d.e", "https://s3.example/bucket/a~b-c_d.e"},
    };
    for (const auto& c : cases) {
        CloudSettings settings;
        settings.endpoint = c.endpoint;
        settings.bucket = "bucket";
        EXPECT_EQ(CloudUpload::objectURL(settings, c.key), c.url) << c.key;
    }
}

TEST_F(CloudUploadTest, StoresTheFileBytesUnderItsKeyAndReportsProgress) {
    // Binary bytes, NULs included, large enough for several progress reports.
    std::string bytes(3 * 1024 * 1024, '\0');
    // The low byte of i * 7919 is taken, so the content includes 0 bytes throughout.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919u) & 0xFFu);
    const fs::path file = writeTestFile("upload.bin", bytes);
    // The key mixes a comma, spaces and non-ASCII bytes, so encoding and request signing are
    // tested together.
    const std::string key = "KQRM,J\xC3\xB6rg Doe/savedata_J\xC3\xB6rg Doe_2024-01-02_03-04-05.log";

    CloudUpload upload(settings());
    Report report;
    put(upload, file, key, report);
    // Callbacks arrive through the main loop, so the test spins it until one outcome is reported,
    // and stops if none comes.
    ASSERT_TRUE(runMainLoopUntil([&] { return report.outcomes() > 0; }, 60));

    EXPECT_EQ(report.successes, 1) << (report.error ? report.error->toString() : "");
    EXPECT_EQ(report.failures, 0);
    EXPECT_TRUE(report.allOnMain);
    EXPECT_EQ(peer_->keys(), std::vector<std::string>{key});
    // Compared with == inside EXPECT_TRUE, so a failure prints the short message instead of two 3
    // MiB strings.
    EXPECT_TRUE(readFile(peer_->objectPath(key)) == bytes) << "the stored bytes differ";

    ASSERT_FALSE(report.progress.empty());
    int64_t previous = 0;
    // Totals must rise strictly and always report the full size as expected. For example, steps of
    // 1, 1 and 1 MiB would give totals of 1, 2 and 3 MiB and a stepsSum of 3 MiB.
    for (const auto& [total, expected] : report.progress) {
        EXPECT_GT(total, previous);
        EXPECT_EQ(expected, static_cast<int64_t>(bytes.size()));
        previous = total;
    }
    EXPECT_EQ(report.progress.back().first, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(report.stepsSum, static_cast<int64_t>(bytes.size()));
}

// Zero bytes still produce one success and a stored object.
TEST_F(CloudUploadTest, AnEmptyFileIsStored) {
    const fs::path file = writeTestFile("empty.txt", "");
    CloudUpload upload(settings());
    Report report;
    put(upload, file, "KQRM/Unknown/empty.log", report);
    ASSERT_TRUE(runMainLoopUntil([&] { return report.outcomes() > 0; }, 30));
    EXPECT_EQ(report.successes, 1) << (report.error ? report.error->toString() : "");
    EXPECT_TRUE(fs::exists(peer_->objectPath("KQRM/Unknown/empty.log")));
}

// Failures the service or the connection reports: one failure callback,
// nothing stored, and no credential in any log line.
TEST_F(CloudUploadTest, RefusedOrUntrustedUploadsFailWithTheirError) {
    // Each case breaks one setting. Service refusals carry kCloudUploadErrorDomain, the HTTP
    // status and the service's error code in the message. Clearing caFile leaves the peer's
    // certificate untrusted, which is reported in kURLErrorDomain. The empty messagePart there is
    // found at position 0, so that check always passes.
    struct Case {
        const char* name;
        void (*change)(CloudSettings&);
        const char* domain;
        int code;
        const char* messagePart;
    } cases[] = {
        {"wrong secret",
         [](CloudSettings& s) { s.secretAccessKey = "not/the+secret/at/all0123456789abcdefghi"; },
         kCloudUploadErrorDomain, 403, "SignatureDoesNotMatch"},
        {"unknown access key", [](CloudSettings& s) { s.accessKeyId = "AKIAUNKNOWNKEY000000"; },
         kCloudUploadErrorDomain, 403, "InvalidAccessKeyId"},
        {"no such bucket", [](CloudSettings& s) { s.bucket = "another-bucket"; },
         kCloudUploadErrorDomain, 404, "NoSuchBucket"},
        {"untrusted certificate", [](CloudSettings& s) { s.caFile = ""; }, kURLErrorDomain,
         kURLErrorServerCertificateUntrusted, ""},
    };
    const fs::path file = writeTestFile("refused.log", "some log lines\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudSettings changed = settings();
        c.change(changed);
        // A fresh CloudUpload and Report for each case, so no outcome carries over.
        CloudUpload upload(changed);
        Report report;
        put(upload, file, "KQRM/Unknown/refused.log", report);
        ASSERT_TRUE(runMainLoopUntil([&] { return report.outcomes() > 0; }, 30));
        EXPECT_EQ(report.successes, 0);
        ASSERT_EQ(report.failures, 1);
        EXPECT_TRUE(report.allOnMain);
        EXPECT_EQ(report.error->domain, c.domain);
        EXPECT_EQ(report.error->code, c.code);
        EXPECT_NE(report.error->message.find(c.messagePart), std::string::npos)
            << report.error->message;
    }
    // No case stored anything, so the peer holds no key at all.
    EXPECT_TRUE(peer_->keys().empty());
    const std::string logs = test::logFilesText();
    // The peer's own access key id and secret, used unchanged by every case that did not replace
    // them, must not appear anywhere in the logs.
    EXPECT_EQ(logs.find(peerOptions_.secretAccessKey), std::string::npos);
    EXPECT_EQ(logs.find(peerOptions_.accessKeyId), std::string::npos);
}

// These fail before putFile returns: nothing is sent.
TEST_F(CloudUploadTest, AnUnreadableFileOrMissingSettingFailsAtOnce) {
    // The assertions follow put directly, with no main loop run, so the failure callback must
    // already have run inside putFile.
    struct Case {
        const char* name;
        void (*change)(CloudSettings&);
        const char* file;
        int code;
        const char* logged;
    } cases[] = {
        {"missing file", [](CloudSettings&) {}, "no-such-file.log", kCloudUploadFileUnreadable,
         nullptr},
        {"a folder", [](CloudSettings&) {}, "", kCloudUploadFileUnreadable, nullptr},
        {"no endpoint", [](CloudSettings& s) { s.endpoint.clear(); }, "present.log",
         kCloudUploadNotConfigured, "\"cloud_endpoint\" is not configured"},
        {"no secret", [](CloudSettings& s) { s.secretAccessKey.clear(); }, "present.log",
         kCloudUploadNotConfigured, "\"cloud_secret_access_key\" is not configured"},
    };
    // Lets the configuration cases fail on the missing setting instead of a missing file.
    writeTestFile("present.log", "present\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudSettings changed = settings();
        c.change(changed);
        CloudUpload upload(changed);
        Report report;
        put(upload, Directories::caches() / c.file, "KQRM/Unknown/x.log", report);
        ASSERT_EQ(report.failures, 1);
        EXPECT_EQ(report.successes, 0);
        EXPECT_EQ(report.error->domain, kCloudUploadErrorDomain);
        EXPECT_EQ(report.error->code, c.code);
        // A null logged skips the log check; otherwise the log must name the missing setting key.
        if (c.logged) {
            EXPECT_NE(test::logFilesText().find(c.logged), std::string::npos);
        }
    }
    EXPECT_TRUE(peer_->keys().empty());
}

}  // namespace
}  // namespace tolva
