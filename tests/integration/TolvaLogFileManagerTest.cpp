// The diagnostic uploads against a real, signature-checking S3 service on
// loopback, with the real encrypted store and the real file logger.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Classes/Model/CachedPost.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "support/Files.h"
#include "support/MainLoop.h"
#include "support/S3Peer.h"
#include "support/Sqlcipher.h"
#include "support/StoreFixture.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runMainLoopUntil;
using test::S3Peer;

// onMain starts true and is ANDed on each call, so one call off the main thread leaves it false
// for good.
struct Outcome {
    int calls = 0;
    bool success = false;
    std::optional<Error> error;
    bool onMain = true;
};

// The Outcome is captured by reference, so it must outlive the upload; the tests wait for the
// completion before it leaves scope.
TolvaLogFileManager::Completion recordInto(Outcome& outcome) {
    return [&outcome](bool success, std::optional<Error> error) {
        ++outcome.calls;
        outcome.success = success;
        outcome.error = std::move(error);
        outcome.onMain = outcome.onMain && Dispatch::isMainThread();
    };
}

// Waits for the completion, then lets anything else queued run, so that a
// second call would be seen.
void waitFor(const Outcome& outcome) {
    // An ASSERT here only returns from waitFor; the checks that follow still run and report the
    // missing call.
    ASSERT_TRUE(runMainLoopUntil([&] { return outcome.calls > 0; }, 60)) << "no completion";
    // The condition is never true, so this simply runs the main loop for 0.2 s.
    runMainLoopUntil([] { return false; }, 0.2);
}

void expectSuccess(const Outcome& outcome) {
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.success) << (outcome.error ? outcome.error->toString() : "");
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.onMain);
}

// Every kind of upload fails in the "Documents" domain with code 0; only the message tells them
// apart.
void expectFailure(const Outcome& outcome, const std::string& message) {
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, "Documents");
    EXPECT_EQ(outcome.error->code, 0);
    EXPECT_EQ(outcome.error->message, message);
    EXPECT_TRUE(outcome.onMain);
}

// The files left in a folder whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form gives no entries for a missing folder instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const auto name = entry.path().filename().string();
        // rfind at position 0 matches only at the start, so this is a prefix test.
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// "yyyy-MM-dd_HH-mm-ss" of each second from `from` to `to`, local time.
std::set<std::string> datesBetween(std::chrono::system_clock::time_point from,
                                   std::chrono::system_clock::time_point to) {
    // Each whole second from `from` to `to` inclusive, so a name stamped at any moment between two
    // clock readings taken around an upload is in the set.
    std::set<std::string> dates;
    for (std::time_t t = std::chrono::system_clock::to_time_t(from);
         t <= std::chrono::system_clock::to_time_t(to); ++t) {
        std::tm local{};
        // localtime_r uses the zone set in SetUp, so these names use the same local time as the
        // uploader's file names.
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
        dates.insert(text);
    }
    return dates;
}

// Every object key is expected to start with this prefix and a separator.
constexpr const char* kPrefix = "KQRM";
// A secret the peer rejects, so each upload with it is refused with 403; its text must never reach
// the log files.
const std::string kWrongSecret = "WRONG/secret+0123456789abcdefghijklmnopq";

class TolvaLogFileManagerTest : public test::StoreFixture {
  protected:
    void SetUp() override {
        test::StoreFixture::SetUp();
        // A zone 3 hours east of UTC, without daylight saving: dates are
        // local time, not UTC.
        setenv("TZ", "XYZ-3", 1);
        // tzset makes the new TZ take effect for the local-time calls that follow.
        tzset();
        std::string error;
        // On failure the peer is null and error says why; ASSERT stops the test before peer_ is
        // used.
        peer_ = S3Peer::start(peerOptions_, &error);
        ASSERT_TRUE(peer_) << error;
    }

    // Everything comes from the running peer except the secret, which the caller chooses.
    CloudSettings settings(const std::string& secret) const {
        CloudSettings settings;
        settings.endpoint = peer_->endpoint();
        settings.region = "us-east-1";
        settings.bucket = S3Peer::kBucket;
        settings.accessKeyId = peerOptions_.accessKeyId;
        settings.secretAccessKey = secret;
        settings.caFile = peer_->caFile();
        return settings;
    }

    // An uploader for `user` (none: no session) whose log files are
    // logFiles_ when that is set.
    TolvaLogFileManager::Options options(std::optional<std::string> user,
                                         bool wrongSecret = false) {
        TolvaLogFileManager::Options options;
        // The lambdas capture copies, so the options stay valid after this returns; each upload
        // reads the user and settings through them.
        options.username = [user] { return user; };
        const CloudSettings cloud =
            settings(wrongSecret ? kWrongSecret : peerOptions_.secretAccessKey);
        options.cloudSettings = [cloud] { return cloud; };
        options.keyPrefix = [] { return std::string(kPrefix); };
        // Without makeLogFiles the option is left unset.
        if (logFiles_) options.logFiles = [this] { return *logFiles_; };
        return options;
    }

    // Log files newest first, in a folder of the test's, with the given
    // contents and modification times (unix seconds); a content of none
    // stands for a listed file that is gone.
    void makeLogFiles(const std::vector<std::pair<std::optional<std::string>, int64_t>>& files) {
        // Beside the caches folder, not in it, so the checks for leftover temporary files there
        // never see these logs.
        const fs::path folder = Directories::caches().parent_path() / "test-logs";
        fs::create_directories(folder);
        // emplace discards any earlier list, so each call to makeLogFiles starts a fresh one.
        logFiles_.emplace();
        int n = 0;
        for (const auto& [content, modified] : files) {
            // Files are named tolva.0.log upward in list order; that list order, newest first, is
            // what the manager is given.
            const fs::path path = folder / ("tolva." + std::to_string(n++) + ".log");
            const auto when = std::chrono::file_clock::from_sys(
                std::chrono::system_clock::time_point(std::chrono::seconds(modified)));
            // A missing content writes no file, yet the entry is still listed with its time below.
            if (content) {
                std::ofstream(path, std::ios::binary) << *content;
                fs::last_write_time(path, when);
            }
            logFiles_->push_back({path, when});
        }
    }

    // Saves one queued PUT write in a blocking transaction; the unsynced-queue test expects its
    // table to come out as e.g. form-patient for /api/form/patient/5.
    void queuePost(const std::string& url, const std::string& id, const std::string& content) {
        std::optional<Error> error;
        const bool saved = store()->blockingSave(
            [&](Db& db) {
                CachedPost post;
                post.url = url;
                post.setPushType(kPushTypePUT);
                post.id = id;
                post.headers = "{}";
                post.content = content;
                CachedPost::save(db, post);
            },
            &error);
        // The store's error is only printed when the save fails.
        ASSERT_TRUE(saved) << (error ? error->toString() : "");
    }

    // Default peer options; the access key id and secret used by settings come from here.
    S3Peer::Options peerOptions_;
    std::unique_ptr<S3Peer> peer_;
    // Unset until makeLogFiles is called.
    std::optional<std::vector<logging::LogFile>> logFiles_;
};

// 1700000000 is 2023-11-14 22:13:20 UTC, 2023-11-15 01:13:20 in the test's zone.
constexpr int64_t kNewest = 1700000000;

TEST_F(TolvaLogFileManagerTest, LogFilesAreJoinedNewestFirstUnderTheNewestFilesDate) {
    // The gone file adds nothing, and the third content is built with its length so the inner NUL
    // byte is kept.
    makeLogFiles({{"newest line\n", kNewest},
                  {std::nullopt, kNewest - 60},  // listed, but gone: adds nothing
                  {std::string("older \0 binary\n", 15), kNewest - 120},
                  {"oldest line\n", kNewest - 180}});
    TolvaLogFileManager manager(options("jane.doe"));
    Outcome outcome;
    manager.uploadLogFiles(recordInto(outcome));
    waitFor(outcome);

    expectSuccess(outcome);
    // prefix/user/bk_user_ plus the newest file's date in the test zone and ".log".
    const std::string key = "KQRM/jane.doe/bk_jane.doe_2023-11-15_01-13-20.log";
    EXPECT_EQ(peer_->keys(), std::vector<std::string>{key});
    EXPECT_EQ(readFile(peer_->objectPath(key)),
              "newest line\n" + std::string("older \0 binary\n", 15) + "oldest line\n");
    // The temporary bk_ file joined for the upload is gone once it has been sent.
    EXPECT_TRUE(filesStartingWith(Directories::caches(), "bk_").empty());
    const std::string logs = test::logFilesText();
    // Progress and completion lines at debug level in the file logger's text.
    EXPECT_NE(logs.find(" D 100.000000% Uploaded\n"), std::string::npos);
    EXPECT_NE(logs.find(" D Upload Complete\n"), std::string::npos);
}

TEST_F(TolvaLogFileManagerTest, AMissingLogFileIsReportedAtOnceAndNothingIsSent) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::optional<std::string>, int64_t>> files;
    } cases[] = {
        {"no log file at all", {}},
        {"the newest one is gone", {{std::nullopt, kNewest}, {"older\n", kNewest - 60}}},
    };
    // makeLogFiles replaces the list, so each case sees only its own files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeLogFiles(c.files);
        TolvaLogFileManager manager(options("jane.doe"));
        Outcome outcome;
        manager.uploadLogFiles(recordInto(outcome));
        // Before the call returned.
        expectFailure(outcome, "Failed to find log file, an error occured.");
        // Runs the loop a while to show that no second call follows the first.
        runMainLoopUntil([] { return false; }, 0.2);
        EXPECT_EQ(outcome.calls, 1);
    }
    // Neither case put anything on the peer.
    EXPECT_TRUE(peer_->keys().empty());
    EXPECT_NE(test::logFilesText().find(" W Unable to upload log files, file doesn't exist!\n"),
              std::string::npos)
        << "the warning, a line of its own without a prefix";
}

// Two log-file uploads under way at once (the same newest file, so the same
// file name and key): each reports to its own completion exactly once.
TEST_F(TolvaLogFileManagerTest, OverlappingLogFileUploadsEachCompleteOnce) {
    // A single file, so both uploads share file name and key.
    makeLogFiles({{"the log\n", kNewest}});
    // No user, so the key uses "Unknown".
    TolvaLogFileManager manager(options(std::nullopt));
    Outcome first;
    Outcome second;
    manager.uploadLogFiles(recordInto(first));
    manager.uploadLogFiles(recordInto(second));
    // Both completions must come; a lost one fails within 60 s with both counts printed.
    ASSERT_TRUE(runMainLoopUntil([&] { return first.calls > 0 && second.calls > 0; }, 60))
        << "first: " << first.calls << " second: " << second.calls;
    runMainLoopUntil([] { return false; }, 0.2);

    expectSuccess(first);
    expectSuccess(second);
    const std::string key = "KQRM/Unknown/bk_Unknown_2023-11-15_01-13-20.log";
    // One object under the shared key, with the one file's text.
    EXPECT_EQ(peer_->keys(), std::vector<std::string>{key});
    EXPECT_EQ(readFile(peer_->objectPath(key)), "the log\n");
    EXPECT_TRUE(filesStartingWith(Directories::caches(), "bk_").empty());
}

// The program's uploader: the configuration's bucket, the file logger's
// files (flushed first), and "Unknown" while no session exists.
TEST_F(TolvaLogFileManagerTest, TheSharedUploaderSendsTheFileLoggersFiles) {
    // The configuration keys the shared uploader reads its cloud settings from.
    const Json config = {{"cloud_endpoint", peer_->endpoint()},
                         {"cloud_region", "us-east-1"},
                         {"cloud_bucket", S3Peer::kBucket},
                         {"cloud_key_prefix", "KQRM"},
                         {"cloud_access_key_id", peerOptions_.accessKeyId},
                         {"cloud_secret_access_key", peerOptions_.secretAccessKey},
                         {"ca_file", peer_->caFile()}};
    std::ofstream(Directories::config() / "config.json") << config.dump();
    // The file is written first; reload makes the shared configuration see it.
    Config::shared().reload();
    // Its presence in the object below shows the logger's file was flushed before it was read.
    logging::logger()->error("a line written just before the upload");

    Outcome outcome;
    TolvaLogFileManager::sharedInstance().uploadLogFiles(recordInto(outcome));
    waitFor(outcome);

    expectSuccess(outcome);
    const auto keys = peer_->keys();
    ASSERT_EQ(keys.size(), 1u);
    // The date part depends on the current time, so only the start of the key is checked.
    EXPECT_EQ(keys[0].rfind("KQRM/Unknown/bk_Unknown_", 0), 0u) << keys[0];
    EXPECT_NE(readFile(peer_->objectPath(keys[0])).find("a line written just before the upload"),
              std::string::npos);
    EXPECT_TRUE(filesStartingWith(Directories::caches(), "bk_").empty());
}

TEST_F(TolvaLogFileManagerTest, WithoutACloudEndpointAnUploadFailsWithItsMessage) {
    // An empty endpoint: the upload fails with its message after the call, logging the reason.
    std::ofstream(Directories::config() / "config.json") << R"({"cloud_endpoint": ""})";
    Config::shared().reload();
    Outcome outcome;
    TolvaLogFileManager::sharedInstance().uploadPostData("{}", "http://localhost/api/x",
                                                         recordInto(outcome));
    waitFor(outcome);
    expectFailure(outcome, "Failed to send log file, an error occured.");
    const std::string logs = test::logFilesText();
    EXPECT_NE(logs.find("\"cloud_endpoint\" is not configured"), std::string::npos);
    EXPECT_NE(logs.find(" E Failed to send log file. [Error: CloudUpload"), std::string::npos);
    // No posterr_ temporary file is left although nothing was sent.
    EXPECT_TRUE(filesStartingWith(Directories::caches(), "posterr_").empty());
}

TEST_F(TolvaLogFileManagerTest, TheDatabaseIsAReadableEncryptedCopyOfTheStore) {
    // Two tables and a queued write, so the copy must hold rows of all three tables.
    storeTable("form-patient", 1, {{"1", R"({"id":"1","name":"Ada"})"}},
               std::chrono::system_clock::now());
    storeTable("form-encounter", 1, {{"7", R"({"id":"7"})"}}, std::chrono::system_clock::now());
    queuePost("http://localhost/api/form/patient/1", "1", R"({"name":"Ada L."})");
    TolvaLogFileManager manager(options("jane.doe"));
    Outcome outcome;
    manager.uploadDatabaseWithCallBack(recordInto(outcome));
    waitFor(outcome);

    expectSuccess(outcome);
    // prefix/user/ then the user name run into "VelmoTolva.sqlite", without a separator.
    const std::string key = "KQRM/jane.doe/jane.doeVelmoTolva.sqlite";
    ASSERT_EQ(peer_->keys(), std::vector<std::string>{key});
    const fs::path object = peer_->objectPath(key);
    // A plain SQLite file starts with this 15-byte header; the object must not.
    EXPECT_NE(readFile(object).substr(0, 15), "SQLite format 3") << "sent in clear";

    // A copy of the object, so that the shell's side files stay out of the peer's folder.
    const fs::path copy = Directories::caches().parent_path() / "downloaded.sqlite";
    fs::copy_file(object, copy);
    // The store's own passphrase from the configuration opens the copy.
    const std::string passphrase = Config::shared().string("store_passphrase");
    const auto keyed = test::runSqlcipher(
        copy, test::keyedQuery(passphrase,
                               "SELECT tablename FROM cached_url ORDER BY tablename;"
                               "SELECT id FROM cached_object ORDER BY id;"
                               "SELECT content FROM cached_post;"));
    EXPECT_EQ(keyed.exitCode, 0) << keyed.output;
    // Table names and ids in their ORDER BY order, then the queued content, each on its own line.
    EXPECT_EQ(keyed.output, "form-encounter\nform-patient\n1\n7\n{\"name\":\"Ada L.\"}\n");
    const auto unkeyed = test::runSqlcipher(copy, "SELECT count(*) FROM cached_url;\n");
    // Without the key the same query must fail, which shows the copy is encrypted.
    EXPECT_NE(unkeyed.exitCode, 0) << unkeyed.output;

    // The temporary database copy is removed after the upload.
    EXPECT_TRUE(filesStartingWith(Directories::caches(), "VelmoTolva").empty());
}

TEST_F(TolvaLogFileManagerTest, TheDatabaseUploadFailsAtOnceWithoutAStore) {
    // Tears the store down, so the database upload has nothing to copy.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    TolvaLogFileManager manager(options("jane.doe"));
    Outcome outcome;
    manager.uploadDatabaseWithCallBack(recordInto(outcome));
    // Checked right after the call: this failure is reported before uploadDatabaseWithCallBack
    // returns.
    expectFailure(outcome, "Failed to send database, an error occured.");
    EXPECT_NE(test::logFilesText().find(" E Failed to send database. [Error: "), std::string::npos);
    EXPECT_TRUE(peer_->keys().empty());
}

TEST_F(TolvaLogFileManagerTest, AFailedWriteIsSentAsItsURLAndData) {
    TolvaLogFileManager manager(options(std::nullopt));
    // A URL with a port and query, sent back exactly as given.
    const std::string url = "http://localhost:36869/api/form/patient/12?x=1&y=2";
    // UTF-8 and HTML-significant characters, expected unescaped in the object.
    const std::string data = "{\"name\":\"Zo\xC3\xAB & <b>\"}";
    Outcome outcome;
    // The two clock readings bracket the upload, so the date in the key must fall between them.
    const auto before = std::chrono::system_clock::now();
    manager.uploadPostData(data, url, recordInto(outcome));
    waitFor(outcome);
    const auto after = std::chrono::system_clock::now();

    expectSuccess(outcome);
    const auto keys = peer_->keys();
    ASSERT_EQ(keys.size(), 1u);
    const std::string start = "KQRM/Unknown/posterr_Unknown_";
    ASSERT_EQ(keys[0].rfind(start, 0), 0u) << keys[0];
    // The key must be longer than the prefix plus ".log" before a date can be cut out of it.
    ASSERT_GT(keys[0].size(), start.size() + 4);
    // The date is what lies between the prefix and the final four characters, ".log".
    const std::string date = keys[0].substr(start.size(), keys[0].size() - start.size() - 4);
    EXPECT_EQ(datesBetween(before, after).count(date), 1u) << keys[0];
    EXPECT_EQ(keys[0].substr(keys[0].size() - 4), ".log");
    // The object is the URL, a newline, then the data unchanged.
    EXPECT_EQ(readFile(peer_->objectPath(keys[0])), url + "\n" + data);
    EXPECT_TRUE(filesStartingWith(Directories::caches(), "posterr_").empty());
}

TEST_F(TolvaLogFileManagerTest, TheUnsyncedQueueIsSentAsCompactJSON) {
    struct Case {
        const char* name;
        bool queued;
    } cases[] = {{"an empty queue", false}, {"two queued writes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.queued) {
            queuePost("http://localhost/api/form/patient/5", "5", R"({"a":"1"})");
            // An id that does not fit in 32 bits, expected back as the same digits.
            queuePost("http://localhost/api/form/encounter/4294967297", "4294967297", "{}");
        }
        TolvaLogFileManager manager(options("jane.doe"));
        Outcome outcome;
        const auto before = std::chrono::system_clock::now();
        manager.uploadUnsyncedDataWithCallBack(recordInto(outcome));
        waitFor(outcome);
        const auto after = std::chrono::system_clock::now();
        expectSuccess(outcome);

        const auto keys = peer_->keys();
        std::optional<std::string> sent;
        for (const auto& key : keys) {
            const std::string start = "KQRM,jane.doe/savedata_jane.doe_";
            if (key.rfind(start, 0) != 0) continue;
            const std::string date = key.substr(start.size(), key.size() - start.size() - 4);
            // Only a key stamped within this case's time window is taken, so an object from
            // another case is skipped.
            if (datesBetween(before, after).count(date) == 0) continue;
            sent = readFile(peer_->objectPath(key));
            fs::remove(peer_->objectPath(key));  // so that the next case finds its own
        }
        ASSERT_TRUE(sent) << "no savedata object of this case";
        // Each queued write becomes one element with its table, id, and its content kept as a JSON
        // string; an empty queue gives an empty array.
        const Json expected =
            c.queued ? Json::parse(R"([{"table":"form-patient","id":"5","data":"{\"a\":\"1\"}"},
                                       {"table":"form-encounter","id":"4294967297","data":"{}"}])")
                     : Json::array();
        EXPECT_EQ(Json::parse(*sent), expected) << *sent;
        // A newline in the text would mean pretty-printed rather than compact JSON.
        EXPECT_EQ(sent->find('\n'), std::string::npos) << "not compact: " << *sent;
        // No postdata.txt is left in the documents folder after the upload.
        EXPECT_FALSE(fs::exists(Directories::documents() / "postdata.txt"));
    }
}

// A refused upload of each kind: its own message, its log line, and no
// temporary file left behind.
TEST_F(TolvaLogFileManagerTest, ARefusedUploadReportsItsMessageAndCleansUp) {
    makeLogFiles({{"the log\n", kNewest}});
    // The wrong secret, so the peer refuses every kind of upload with 403.
    TolvaLogFileManager manager(options("jane.doe", /*wrongSecret=*/true));
    struct Case {
        const char* name;
        // The case lambdas capture nothing, so each converts to this plain function pointer.
        void (*start)(TolvaLogFileManager&, TolvaLogFileManager::Completion);
        const char* message;
        const char* line;
    } cases[] = {
        {"log files", [](TolvaLogFileManager& m, auto done) { m.uploadLogFiles(std::move(done)); },
         "Failed to send log file, an error occured.",
         " E Failed to send log file. [Error: CloudUpload 403"},
        {"database",
         [](TolvaLogFileManager& m, auto done) { m.uploadDatabaseWithCallBack(std::move(done)); },
         "Failed to send database, an error occured.",
         " E Failed to send database. [Error: CloudUpload 403"},
        {"failed write",
         [](TolvaLogFileManager& m, auto done) {
             m.uploadPostData("{}", "http://x/api/a/b", std::move(done));
         },
         "Failed to send log file, an error occured.",
         " E Failed to send log file. [Error: CloudUpload 403"},
        {"unsynced data",
         [](TolvaLogFileManager& m, auto done) {
             m.uploadUnsyncedDataWithCallBack(std::move(done));
         },
         "Failed to send saved data file, an error occured.",
         " E Failed to send saved data file. [Error: CloudUpload 403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        c.start(manager, recordInto(outcome));
        waitFor(outcome);
        expectFailure(outcome, c.message);
        EXPECT_NE(test::logFilesText().find(c.line), std::string::npos);
    }
    // Every refused upload left nothing on the peer.
    EXPECT_TRUE(peer_->keys().empty());
    // The temporary files of all four kinds are removed after a refusal too.
    for (const char* prefix : {"bk_", "posterr_", "VelmoTolva"}) {
        EXPECT_TRUE(filesStartingWith(Directories::caches(), prefix).empty()) << prefix;
    }
    EXPECT_FALSE(fs::exists(Directories::documents() / "postdata.txt"));
    // The rejected secret never appears in the log text, not even in the error lines.
    EXPECT_EQ(test::logFilesText().find(kWrongSecret), std::string::npos);
}

// None as the completion: the upload still runs and cleans up.
TEST_F(TolvaLogFileManagerTest, AnUploadWithoutCompletionStillRunsAndCleansUp) {
    TolvaLogFileManager manager(options("jane.doe"));
    // No completion at all; the upload must still run.
    manager.uploadPostData("data", "http://x/api/a/b", nullptr);
    // First the object reaches the peer, then the temporary posterr_ file must disappear.
    ASSERT_TRUE(runMainLoopUntil([&] { return !peer_->keys().empty(); }, 60));
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return filesStartingWith(Directories::caches(), "posterr_").empty(); }, 30));
}

}  // namespace
}  // namespace tolva
