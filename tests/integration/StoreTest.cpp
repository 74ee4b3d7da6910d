// The encrypted store on real SQLCipher files in the test's temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"
#include "Platform/Logging.h"
#include "support/ConfigOverride.h"
#include "support/MainLoop.h"
#include "support/Sqlcipher.h"
#include "support/StoreFixture.h"

extern char** environ;

namespace tolva {
namespace {

namespace fs = std::filesystem;
using test::keyedQuery;
using test::runMainLoopFor;
using test::runSqlcipher;
using test::runMainLoopUntil;
using test::StoreFixture;

// ---------------------------------------------------------------- helpers

std::string passphrase() { return Config::shared().string("store_passphrase"); }


// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the stream's buffer reports end of input at once.
std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The post is always of PUT type, with "{}" as headers. An empty tablename is the case that
// UnsyncedListing expects to be listed under the URL's path instead.
CachedPost makePost(const std::string& url, const std::string& id, const std::string& content,
                    const std::string& tablename = "") {
    CachedPost post;
    post.url = url;
    post.setPushType(kPushTypePUT);
    post.id = id;
    post.tablename = tablename;
    post.headers = "{}";
    post.content = content;
    return post;
}

// All posts are saved in one blockingSave, so they commit together or not at all. The ASSERT only
// returns from this helper, so a caller goes on after a failed save unless it checks for fatal
// failures itself.
void queuePosts(Store& store, std::vector<CachedPost> posts) {
    std::optional<Error> error;
    store.blockingSave(
        [&](Db& db) {
            for (auto& post : posts) CachedPost::save(db, post);
        },
        &error);
    ASSERT_FALSE(error) << error->toString();
}

// Meant for use inside a save's work, on the Db that the work is given. The id serves both as the
// last segment of the URL and as the post's id.
void insertPost(Db& db, const std::string& id) {
    auto post = makePost("http://localhost:36869/api/form/patient/" + id, id, "{}");
    CachedPost::save(db, post);
}

// The table name is pasted into the SQL text, so callers pass only the fixed table names used by
// these tests. read hands back the lambda's result, here the single count.
std::int64_t countRows(Store& store, const std::string& table) {
    return store.read([&](Db& db) {
        auto statement = db.prepare("SELECT count(*) FROM " + table);
        statement.step();
        return statement.integer(0);
    });
}

// Ids come back in the order fetchAll returns them. Tests compare with ordered vectors, such as
// {"A", "B", "D"} or the order of the background saves, so they depend on that order following
// insertion.
std::vector<std::string> postIds(Store& store) {
    std::vector<std::string> ids;
    for (const auto& post : store.read([](Db& db) { return CachedPost::fetchAll(db); })) {
        ids.push_back(post.id);
    }
    return ids;
}

// Files moved aside next to the default store, without their companions.
std::vector<fs::path> filesMovedAside() {
    // The set-up moves a file aside within the same folder as the default store, so only that
    // folder is searched.
    const fs::path path = Store::defaultStorePath();
    // A moved file is named "<store file name>.unreadable-" followed by some suffix; only the
    // prefix is matched.
    const std::string prefix = path.filename().string() + ".unreadable-";
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        const std::string name = entry.path().filename().string();
        // The -wal and -shm companions share the prefix. They are skipped so that one moved store
        // counts as exactly one file.
        const bool companion = name.ends_with("-wal") || name.ends_with("-shm");
        // rfind at position 0 only matches at the start, so this is a starts-with test.
        if (name.rfind(prefix, 0) == 0 && !companion) found.push_back(entry.path());
    }
    return found;
}

// ---------------------------------------------------------------- default store set-up

class DefaultStoreTest : public ::testing::Test {
  protected:
    // Each test starts with the stack torn down and no store files. A passphrase is required
    // because, as WithoutAPassphraseNothingIsOpened shows, the set-up opens nothing without one.
    void SetUp() override {
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        test::removeDefaultStoreFiles();
        ASSERT_FALSE(passphrase().empty());
    }
    // Tears down and deletes again, so that no later test finds this test's store or a file moved
    // aside.
    void TearDown() override {
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        test::removeDefaultStoreFiles();
    }
};

TEST_F(DefaultStoreTest, SetUpIsIdempotentAndASecondSetUpSeesTheData) {
    // A clean-up with nothing set up must be harmless and leave no default store.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    EXPECT_FALSE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
    EXPECT_EQ(Store::defaultStore(), nullptr);

    // The first set-up on an empty folder opens the store at once; defaultStore is not null right
    // after it.
    Store::setupEncryptedAutoMigratingCoreDataStack();
    auto first = Store::defaultStore();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
    // The default store lives in the documents folder under a fixed file name.
    EXPECT_EQ(first->path(), Directories::documents() / "Tolva.sqlite");
    // A second set-up must keep the store that is already open, not open another one.
    Store::setupEncryptedAutoMigratingCoreDataStack();
    EXPECT_EQ(Store::defaultStore(), first);

    queuePosts(*first, {makePost("http://localhost:36869/api/form/patient/1", "1", "{}")});
    // The test drops its own reference first, so the tear-down is not kept from closing the store
    // by this pointer.
    first.reset();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    EXPECT_FALSE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
    EXPECT_EQ(Store::defaultStore(), nullptr);
    // A second tear-down in a row must also be harmless.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();

    // A fresh set-up reopens the same file and sees the committed post, so a tear-down closes the
    // store without deleting it.
    Store::setupEncryptedAutoMigratingCoreDataStack();
    auto again = Store::defaultStore();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(postIds(*again), std::vector<std::string>{"1"});
}

TEST_F(DefaultStoreTest, FileOpensOnlyWithThePassphrase) {
    Store::setupEncryptedAutoMigratingCoreDataStack();
    auto store = Store::defaultStore();
    ASSERT_NE(store, nullptr);
    queuePosts(*store, {makePost("http://localhost:36869/api/form/patient/1", "1", "{}"),
                        makePost("http://localhost:36869/api/form/patient/2", "2", "{}")});
    const fs::path path = Store::defaultStorePath();

    // keyedQuery prefixes the query with the given key, so the tool opens the file as the store
    // itself does.
    const auto keyed =
        runSqlcipher(path, keyedQuery(passphrase(), "SELECT count(*) FROM cached_post;"));
    EXPECT_EQ(keyed.exitCode, 0) << keyed.output;
    // The tool's output is just the count and a newline; both posts were committed.
    EXPECT_EQ(keyed.output, "2\n");

    // Without a key the tool must fail with SQLite's message for a file it cannot read as a
    // database.
    const auto unkeyed = runSqlcipher(path, "SELECT count(*) FROM cached_post;\n");
    EXPECT_NE(unkeyed.exitCode, 0);
    EXPECT_NE(unkeyed.output.find("file is encrypted or is not a database"), std::string::npos)
        << unkeyed.output;

    const auto wrongKey =
        runSqlcipher(path, keyedQuery("not the key", "SELECT count(*) FROM cached_post;"));
    EXPECT_NE(wrongKey.exitCode, 0);
    // A wrong key must not produce the count; only the absence of "2\n" is checked, because the
    // exact error may vary.
    EXPECT_EQ(wrongKey.output.find("2\n"), std::string::npos) << wrongKey.output;

    // A plain SQLite file begins with the text "SQLite format 3". An encrypted file must not show
    // that header.
    EXPECT_NE(fileBytes(path).substr(0, 15), "SQLite format 3");
}

// The file must keep the SQLCipher 3.x settings (1024-byte pages, 64000
// PBKDF2 rounds, HMAC on, SHA-1 for both), not merely open again with the
// library that wrote it: the sqlcipher tool reads it with exactly those
// settings given explicitly, and with any other setting it cannot.
TEST_F(DefaultStoreTest, FileHasTheCipherSettingsOfSQLCipher3) {
    Store::setupEncryptedAutoMigratingCoreDataStack();
    auto store = Store::defaultStore();
    ASSERT_NE(store, nullptr);
    queuePosts(*store, {makePost("http://localhost:36869/api/form/patient/1", "1", "{}"),
                        makePost("http://localhost:36869/api/form/patient/2", "2", "{}")});
    // The test's reference is released so the tear-down can close the store and fold the WAL into
    // the main file before the tool reads it.
    store.reset();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();  // the WAL is folded into the file

    // The algorithm pragmas exist from SQLCipher 4 on, where the defaults
    // differ; a 3.x tool ignores them.
    const std::string sha1 =
        "PRAGMA cipher_hmac_algorithm = HMAC_SHA1;\n"
        "PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA1;\n";
    // Each of these one-line settings is combined with the others. Every failing case differs from
    // the 3.x set in one setting, except the SQLCipher 4 defaults case, which differs in all of
    // them.
    const std::string pageSize1024 = "PRAGMA cipher_page_size = 1024;\n";
    const std::string kdf64000 = "PRAGMA kdf_iter = 64000;\n";
    const std::string hmacOn = "PRAGMA cipher_use_hmac = ON;\n";
    struct SettingsCase {
        const char* name;
        std::string settings;
        bool readable;
    };
    // Only the first case can read the file. Each other case changes page size, rounds, HMAC or
    // the algorithms, and must fail.
    const SettingsCase cases[] = {
        {"the 3.x settings", pageSize1024 + kdf64000 + hmacOn + sha1, true},
        {"4096-byte pages", "PRAGMA cipher_page_size = 4096;\n" + kdf64000 + hmacOn + sha1, false},
        {"256000 rounds", pageSize1024 + "PRAGMA kdf_iter = 256000;\n" + hmacOn + sha1, false},
        {"4000 rounds", pageSize1024 + "PRAGMA kdf_iter = 4000;\n" + hmacOn + sha1, false},
        {"no HMAC", pageSize1024 + kdf64000 + "PRAGMA cipher_use_hmac = OFF;\n" + sha1, false},
        {"the SQLCipher 4 defaults",
         "PRAGMA cipher_page_size = 4096;\nPRAGMA kdf_iter = 256000;\n" + hmacOn +
             "PRAGMA cipher_hmac_algorithm = HMAC_SHA512;\n"
             "PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512;\n",
         false},
    };
    const fs::path path = Store::defaultStorePath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings are placed before the SELECT so they take effect before the first page is
        // read. The "rows:" label makes the count easy to find, or to miss, in the tool's output.
        const auto result = runSqlcipher(
            path,
            keyedQuery(passphrase(), c.settings + "SELECT 'rows:' || count(*) FROM cached_post;"));
        // The readable case must print both posts as "rows:2".
        if (c.readable) {
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_NE(result.output.find("rows:2\n"), std::string::npos) << result.output;
        } else {
            // The unreadable cases must exit with an error, print no count, and report the file as
            // encrypted or not a database.
            EXPECT_NE(result.exitCode, 0) << result.output;
            EXPECT_EQ(result.output.find("rows:"), std::string::npos) << result.output;
            EXPECT_NE(result.output.find("file is encrypted or is not a database"),
                      std::string::npos)
                << result.output;
        }
    }
}

// Each unreadable file type is paired with a way to prove that the moved-aside copy still holds
// what was written. checkKept may be null, and then no check beyond the byte comparison is made.
struct UnreadableCase {
    const char* name;
    // Writes the file that the store's key cannot open.
    std::function<void(const fs::path&)> create;
    // Checks that the moved file still holds what was written.
    std::function<void(const fs::path&)> checkKept;
};

TEST_F(DefaultStoreTest, UnreadableFileIsMovedAsideAndANewEncryptedStoreOpens) {
    // Any passphrase other than the configured one gives a valid SQLCipher file that the store's
    // key cannot open.
    const std::string otherKey = "another passphrase 123";
    const UnreadableCase cases[] = {
        {"other key",
         [&](const fs::path& path) {
             // Store::open creates the file at the default path under the other key; the saved
             // post later proves that the moved copy is intact.
             auto store = Store::open(path, otherKey);
             queuePosts(*store,
                        {makePost("http://localhost:36869/api/form/patient/9", "9", "kept")});
         },
         [&](const fs::path& aside) {
             // The moved copy still opens with its own key and still holds post "9".
             auto store = Store::open(aside, otherKey);
             EXPECT_EQ(postIds(*store), std::vector<std::string>{"9"});
         }},
        {"plain SQLite",
         [](const fs::path& path) {
             // The tool run without a key writes an ordinary, unencrypted SQLite file.
             const auto made =
                 runSqlcipher(path, "CREATE TABLE t(x); INSERT INTO t VALUES('kept');\n");
             ASSERT_EQ(made.exitCode, 0) << made.output;
         },
         [](const fs::path& aside) {
             // The moved plain file is read back without a key to find the row that was written.
             const auto read = runSqlcipher(aside, "SELECT x FROM t;\n");
             EXPECT_EQ(read.output, "kept\n");
         }},
        {"not a database",
         [](const fs::path& path) {
             // 4096 identical bytes, which no key can read as a database. The byte comparison done
             // later is its only check.
             std::ofstream(path, std::ios::binary) << std::string(4096, '\x5a');
         },
         nullptr},
    };

    // Each case starts from no store and no files, so filesMovedAside finds only what this case
    // produced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        test::removeDefaultStoreFiles();
        const fs::path path = Store::defaultStorePath();
        c.create(path);
        // The bytes are taken before the set-up so they can be compared with the moved copy.
        const std::string original = fileBytes(path);
        ASSERT_FALSE(original.empty());

        // The set-up counts as done, but no store is open yet: the unreadable file has already
        // left the path, and the new store only appears later.
        Store::setupEncryptedAutoMigratingCoreDataStack();
        EXPECT_TRUE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
        EXPECT_EQ(Store::defaultStore(), nullptr);
        EXPECT_FALSE(fs::exists(path));
        // Exactly one file is moved aside, and it holds the original bytes unchanged.
        const auto aside = filesMovedAside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fileBytes(aside[0]), original);

        // The replacement store becomes available while the main loop runs; it is given up to 5
        // seconds to appear.
        ASSERT_TRUE(runMainLoopUntil([] { return Store::defaultStore() != nullptr; }, 5.0));
        auto store = Store::defaultStore();
        // The new store takes the old path, starts empty and is encrypted: the configured key
        // reads it and the keyless read fails.
        EXPECT_EQ(store->path(), path);
        EXPECT_EQ(countRows(*store, "cached_post"), 0);
        queuePosts(*store, {makePost("http://localhost:36869/api/form/patient/1", "1", "{}")});
        const auto keyed =
            runSqlcipher(path, keyedQuery(passphrase(), "SELECT count(*) FROM cached_post;"));
        EXPECT_EQ(keyed.output, "1\n");
        const auto unkeyed = runSqlcipher(path, "SELECT count(*) FROM cached_post;\n");
        EXPECT_NE(unkeyed.exitCode, 0) << unkeyed.output;
        // The store is released before the moved copy is checked, so only the copy under test is
        // held open.
        store.reset();

        if (c.checkKept) c.checkKept(aside[0]);
    }
}

TEST_F(DefaultStoreTest, TearDownCancelsAPendingReplacement) {
    const fs::path path = Store::defaultStorePath();
    // The returned store is a temporary that is destroyed at the end of this statement. What stays
    // is a file keyed with another passphrase, which the set-up will move aside.
    Store::open(path, "another passphrase 123");

    // The set-up moves the file aside and leaves a replacement pending, so no store is open yet.
    Store::setupEncryptedAutoMigratingCoreDataStack();
    EXPECT_EQ(Store::defaultStore(), nullptr);
    // The tear-down comes while the replacement is still pending.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    // The main loop runs long enough for a scheduled replacement to have run. It must not open a
    // store or mark the stack as set up.
    runMainLoopFor(0.8);
    EXPECT_FALSE(Store::isEncryptedAutoMigratingCoreDataStackSetup());
    EXPECT_EQ(Store::defaultStore(), nullptr);
    // The unreadable file was moved at the set-up itself, so the path stays empty.
    EXPECT_FALSE(fs::exists(path));

    // With the path now free, the next set-up opens a store at once.
    Store::setupEncryptedAutoMigratingCoreDataStack();
    EXPECT_NE(Store::defaultStore(), nullptr);
}

TEST_F(DefaultStoreTest, WithoutAPassphraseNothingIsOpened) {
    // A config.json in the config folder overrides the configured passphrase for this test.
    const fs::path override = Directories::config() / "config.json";
    // The destructor deletes the override and reloads the config even when an assertion ends the
    // test early, so later tests see the usual passphrase.
    struct RestoreConfig {
        fs::path file;
        ~RestoreConfig() {
            std::error_code ec;
            fs::remove(file, ec);
            Config::shared().reload();
        }
    } restore{override};
    std::ofstream(override) << R"({"store_passphrase": ""})";
    Config::shared().reload();

    // With an empty passphrase the set-up neither opens a store nor creates a file.
    Store::setupEncryptedAutoMigratingCoreDataStack();
    EXPECT_EQ(Store::defaultStore(), nullptr);
    EXPECT_FALSE(fs::exists(Store::defaultStorePath()));

    const fs::path elsewhere = Directories::documents() / "unkeyed.sqlite";
    // Opening directly with an empty passphrase throws, and it too creates no file.
    EXPECT_THROW(Store::open(elsewhere, ""), SqliteException);
    EXPECT_FALSE(fs::exists(elsewhere));
}

// A store that cannot be opened is closed, not empty: the set-up says why
// once its later attempt has failed too, and moves nothing aside. A file it
// replaces, and a file it opens, leave no failure.
TEST_F(DefaultStoreTest, AStoreThatCannotBeOpenedSaysWhyOnceTheSetUpHasEnded) {
    const fs::path path = Store::defaultStorePath();
    // said lists parts that must all appear in the failure message; an empty list means the store
    // opens with no failure.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* passphrase;         // none: the configured one
        std::vector<std::string> said;  // empty: the store opens
    };
    // A folder at the store's path and an empty passphrase are failures. A file the key cannot
    // open is not a failure, because it is moved aside and replaced.
    const Case cases[] = {
        {"a folder at the store's path",
         [&] { fs::create_directory(path); },
         nullptr,
         {path.string(), "cannot be opened"}},
        {"an empty passphrase", [] {}, "", {"No store passphrase is configured", path.string()}},
        {"a file the key cannot open",
         [&] { Store::open(path, "another passphrase 123"); },
         nullptr,
         {}},
        {"nothing there", [] {}, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all is needed as well, since the folder case leaves a directory, which
        // removeDefaultStoreFiles does not remove.
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        test::removeDefaultStoreFiles();
        fs::remove_all(path);
        c.make();
        // The override is made only when a case gives a passphrase, and it lives until the end of
        // this iteration.
        std::optional<test::ConfigOverride> config;
        if (c.passphrase) config.emplace(Json{{"store_passphrase", c.passphrase}});

        Store::setupEncryptedAutoMigratingCoreDataStack();
        // waitForDefaultStore waits out any pending replacement and returns the set-up's failure,
        // which must match what defaultStoreFailure reports.
        const std::optional<Error> failure = Store::waitForDefaultStore();
        EXPECT_EQ(failure.has_value(), Store::defaultStoreFailure().has_value());
        // For the success cases a store must be open once the wait returns, including the
        // replaced-file case.
        if (c.said.empty()) {
            EXPECT_FALSE(failure) << failure->message;
            EXPECT_NE(Store::defaultStore(), nullptr);
            continue;
        }
        // Every expected part must appear in the message, for example the store's path and "cannot
        // be opened" for the folder case.
        ASSERT_TRUE(failure);
        for (const std::string& part : c.said) {
            EXPECT_NE(failure->message.find(part), std::string::npos) << failure->message;
        }
        EXPECT_EQ(Store::defaultStore(), nullptr);
        // A failure that is not an unreadable file must leave the existing path alone and move
        // nothing aside.
        EXPECT_TRUE(filesMovedAside().empty());
        // The failure belongs to the set-up and is dropped by the next tear-down.
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        EXPECT_FALSE(Store::defaultStoreFailure()) << "a tear-down forgets it";
    }
    // The folder case's directory is removed, so later tests find no directory at the store's
    // path.
    fs::remove_all(path);
}

// ---------------------------------------------------------------- private files

// Points HOME at a new, empty folder (the XDG variables unset, so the
// defaults under HOME apply) and the umask at the common 022 until it goes.
class FreshHome {
  public:
    // umask returns the previous mask, which is kept so the destructor can restore it.
    explicit FreshHome(const fs::path& home) : home_(home), umask_(::umask(022)) {
        // Each variable's old value, or its absence, is saved before it is unset, so the
        // destructor can put back exactly what was there.
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        // The home itself gets ordinary 0755 permissions. Only the entries the program creates
        // beneath it are checked.
        fs::create_directory(home_);
        ::chmod(home_.c_str(), 0755);
        ::setenv("HOME", home_.c_str(), 1);
    }
    // The environment and umask are restored, but the folder is left in place.
    ~FreshHome() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        ::umask(umask_);
    }
    const fs::path& path() const { return home_; }

  private:
    // HOME is in this list only so that it is saved and restored; the constructor sets it again
    // after unsetting it.
    static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                                 "XDG_STATE_HOME", "XDG_CONFIG_HOME"};
    fs::path home_;
    mode_t umask_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The store, the logs and the keychain file can hold patient data or
// secrets: whatever the program makes in a new home is for its user only.
TEST(PrivateFiles, AFreshHomeGetsOwnerOnlyFoldersAndFiles) {
    // The stack is torn down so the store is opened afresh under the new HOME.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    // The console setting is read now so that logging can be set up again the same way once the
    // test is over.
    const bool console = std::getenv("TOLVA_TEST_LOG") != nullptr;
    {
        FreshHome home(fs::path(std::getenv("HOME")) / "fresh-home");
        // Logging goes to a file only, so a log file is created in the new home.
        logging::setUp({.console = false, .systemLog = false, .file = true});
        // Logs one line so the log file exists before the walk.
        VLOG_ERROR("a response preview of {}", "a patient");
        Store::setupEncryptedAutoMigratingCoreDataStack();
        auto store = Store::defaultStore();
        ASSERT_NE(store, nullptr);
        queuePosts(*store, {makePost("http://localhost:36869/api/form/patient/1", "1", "{}")});
        // The keychain file is created under the application support folder by storing one
        // password.
        EncryptedFileKeychain keychain(Directories::applicationSupport());
        ASSERT_TRUE(keychain.setPassword("secret", "Velmo", "ada"));
        // These calls are made for their side effect of creating the caches and config folders.
        Directories::caches();
        Directories::config();

        std::set<std::string> files;
        std::set<std::string> folders;
        // The walk covers everything below home, but not home itself, whose 0755 is set by
        // FreshHome.
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            struct stat st {};
            // lstat does not follow links, so a symlink would fail the regular-file check instead
            // of passing as its target.
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
            const auto relative = fs::relative(entry.path(), home.path()).string();
            // The mask keeps the setuid, setgid and sticky bits, so any of them set would also
            // break the 0700 and 0600 checks.
            const mode_t mode = st.st_mode & 07777;
            if (S_ISDIR(st.st_mode)) {
                folders.insert(relative);
                EXPECT_EQ(mode, 0700u) << relative;
            } else {
                files.insert(relative);
                EXPECT_TRUE(S_ISREG(st.st_mode)) << relative;
                EXPECT_EQ(mode, 0600u) << relative;
            }
        }
        // These folders must exist. Any other folder that was made is checked for 0700 as well by
        // the walk.
        for (const char* folder :
             {".local", ".local/share", ".local/share/tolva", ".local/share/tolva/support",
              ".local/state", ".local/state/tolva/logs", ".cache/tolva", ".config/tolva"}) {
            EXPECT_EQ(folders.count(folder), 1u) << folder;
        }
        for (const char* file :
             {".local/state/tolva/logs/tolva.log", ".local/share/tolva/Tolva.sqlite",
              ".local/share/tolva/support/keychain.db"}) {
            EXPECT_EQ(files.count(file), 1u) << file;
        }
        // The store is released and the stack torn down inside the block, before FreshHome puts
        // back the old HOME.
        store.reset();
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    }
    // Logging is set up again after the fresh home is gone, with the console setting read at the
    // start.
    logging::setUp({.console = console, .systemLog = false, .file = true});
}

TEST(StoreCorruption, DamagedPagesAreReportedAsCorrupt) {
    const fs::path path = Directories::documents() / "damaged.sqlite";
    // The destructor removes the file and its WAL and SHM companions even if the test stops early.
    struct RemoveFile {
        fs::path file;
        ~RemoveFile() {
            std::error_code ec;
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
        }
    } cleanup{path};
    {
        // 200 posts of 400 bytes each give about 80000 bytes of content, so the file runs well
        // past the damaged offset. The store is closed when the block ends.
        auto store = Store::open(path, "damaged test key");
        std::optional<Error> error;
        store->blockingSave(
            [](Db& db) {
                for (int i = 0; i < 200; ++i) {
                    auto post = makePost("http://localhost:36869/api/form/patient/1", "1",
                                         std::string(400, 'x'));
                    CachedPost::save(db, post);
                }
            },
            &error);
        ASSERT_FALSE(error);
    }
    {
        // Opening with in and out together keeps the file's contents; out alone would truncate it.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        // 1024 * 20 + 100 = 20580, which lies 100 bytes into the page at index 20 if pages are
        // 1024 bytes, as the SQLCipher 3 settings test shows. 64 zero bytes are written there.
        file.seekp(1024 * 20 + 100);
        file << std::string(64, '\0');
    }
    auto store = Store::open(path, "damaged test key");
    const auto readAll = [&] {
        return store->read([](Db& db) { return CachedPost::fetchAll(db); });
    };
    // Both reads throw StoreCorruptError, so the damage is reported on every read and not just the
    // first.
    EXPECT_THROW(readAll(), StoreCorruptError);
    EXPECT_THROW(readAll(), StoreCorruptError);

    std::optional<Error> error;
    // A save on the damaged file returns false and gives an error that isStoreCorruptError
    // recognizes.
    EXPECT_FALSE(store->blockingSave([](Db& db) { db.exec("DELETE FROM cached_post"); }, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(isStoreCorruptError(*error)) << error->toString();
}

// ---------------------------------------------------------------- saves and reads

using StoreTest = StoreFixture;

struct SaveCase {
    const char* name;
    Store::Work work;
    bool success;
    // The check masks the code to its low byte, the primary SQLite result code, so an extended
    // code such as a foreign-key constraint still matches SQLITE_CONSTRAINT.
    std::optional<int> errorCode;  // primary SQLite code of the error, when one is expected
    std::vector<std::string> idsAfter;
};

// Each case runs on a store that holds only post "1". idsAfter {"1"} in a failing case shows that
// the work's changes were rolled back. A save that changes nothing ("no work", "delete nothing")
// reports false without an error.
std::vector<SaveCase> saveCases() {
    return {
        {"insert", [](Db& db) { insertPost(db, "2"); }, true, std::nullopt, {"1", "2"}},
        {"no work", [](Db&) {}, false, std::nullopt, {"1"}},
        {"delete nothing",
         [](Db& db) { db.exec("DELETE FROM cached_post WHERE id = 'none'"); },
         false,
         std::nullopt,
         {"1"}},
        {"exception after a change",
         [](Db& db) {
             // An exception thrown from the work after an insert is reported as SQLITE_ABORT, and
             // the insert is undone.
             insertPost(db, "2");
             throw std::runtime_error("boom");
         },
         false,
         SQLITE_ABORT,
         {"1"}},
        {"constraint",
         [](Db& db) {
             insertPost(db, "2");
             // cachedURL 4242 points to no CachedURL row, so this save breaks a constraint after
             // post "2" was inserted.
             CachedObject orphan;
             orphan.cachedURL = 4242;
             orphan.id = "x";
             CachedObject::save(db, orphan);
         },
         false,
         SQLITE_CONSTRAINT,
         {"1"}},
        {"update of a removed row",
         [](Db& db) {
             // The post is removed, then its stale copy is saved. Saving a row that no longer
             // exists fails with SQLITE_NOTFOUND.
             auto posts = CachedPost::fetchAll(db);
             CachedPost::remove(db, posts.at(0).rowid);
             insertPost(db, "2");
             posts.at(0).content = "changed";
             CachedPost::save(db, posts.at(0));
         },
         false,
         SQLITE_NOTFOUND,
         {"1"}},
        {"corruption",
         [](Db& db) {
             insertPost(db, "2");
             // A thrown StoreCorruptError keeps its SQLITE_CORRUPT code, so a corrupt store is
             // reported as such.
             throw StoreCorruptError(Error{kStoreErrorDomain, SQLITE_CORRUPT, "damaged"});
         },
         false,
         SQLITE_CORRUPT,
         {"1"}},
    };
}

// The outcome is checked against one case's expectations. The corrupt flag must be set only when
// the expected code is SQLITE_CORRUPT.
void checkOutcome(const SaveCase& c, bool success, const std::optional<Error>& error) {
    EXPECT_EQ(success, c.success);
    if (c.errorCode) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, kStoreErrorDomain);
        EXPECT_EQ(error->code & 0xff, *c.errorCode) << error->toString();
        EXPECT_EQ(isStoreCorruptError(*error), *c.errorCode == SQLITE_CORRUPT);
    } else {
        // toString is only evaluated for the failure message, when an unexpected error is present.
        EXPECT_FALSE(error) << error->toString();
    }
}

TEST_F(StoreTest, BlockingSaveOutcomes) {
    for (const auto& c : saveCases()) {
        SCOPED_TRACE(c.name);
        // The store is emptied and post "1" queued again, so every case starts from the same
        // state.
        ASSERT_TRUE(store()->truncateAll());
        queuePosts(*store(), {makePost("http://localhost:36869/api/form/patient/1", "1", "{}")});

        // The error starts filled with a stale value, so cases that expect no error prove that
        // blockingSave clears it.
        std::optional<Error> error = Error{"stale", 1, "from an earlier call"};
        const bool success = store()->blockingSave(c.work, &error);
        checkOutcome(c, success, error);
        EXPECT_EQ(postIds(*store()), c.idsAfter);
    }
}

TEST_F(StoreTest, BackgroundSaveOutcomesArriveOnTheMainQueue) {
    for (const auto& c : saveCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store()->truncateAll());
        queuePosts(*store(), {makePost("http://localhost:36869/api/form/patient/1", "1", "{}")});

        int calls = 0;
        bool onMain = false;
        // success starts at the opposite of the expected value, so the check fails unless the
        // callback sets it.
        bool success = !c.success;
        std::optional<Error> error;
        store()->backgroundSave(c.work, [&](bool ok, std::optional<Error> failure) {
            ++calls;
            onMain = Dispatch::isMainThread();
            success = ok;
            error = std::move(failure);
        });
        // The callback is delivered through the main queue, which has not run yet, so it cannot
        // have been called.
        EXPECT_EQ(calls, 0);
        // After the first call the loop runs 50 ms longer, so a second call would be caught.
        ASSERT_TRUE(runMainLoopUntil([&] { return calls > 0; }));
        runMainLoopFor(0.05);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(onMain);
        checkOutcome(c, success, error);
        EXPECT_EQ(postIds(*store()), c.idsAfter);
    }
}

TEST_F(StoreTest, BlockingSaveInsideASaveIsPartOfIt) {
    auto target = store();
    std::vector<std::pair<bool, std::optional<Error>>> nested;
    bool done = false;
    bool outerSuccess = false;
    target->backgroundSave(
        [&](Db& db) {
            insertPost(db, "A");
            std::optional<Error> error;
            // A blockingSave inside a save's work on the same store becomes part of the outer
            // save. Its insert "B" commits with the outer transaction.
            const bool kept =
                target->blockingSave([](Db& inner) { insertPost(inner, "B"); }, &error);
            nested.emplace_back(kept, error);
            // The failing inner save returns false, carries the exception's text as its message,
            // and undoes only its own insert "C". The outer save still succeeds with "A", "B" and
            // "D".
            const bool failed = target->blockingSave(
                [](Db& inner) {
                    insertPost(inner, "C");
                    throw std::runtime_error("nested failure");
                },
                &error);
            // The same error variable is reused. The first inner save left it empty, as checked
            // through nested[0].
            nested.emplace_back(failed, error);
            insertPost(db, "D");
        },
        [&](bool ok, std::optional<Error>) {
            outerSuccess = ok;
            done = true;
        });
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
    EXPECT_TRUE(outerSuccess);
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_TRUE(nested[0].first);
    EXPECT_FALSE(nested[0].second);
    EXPECT_FALSE(nested[1].first);
    ASSERT_TRUE(nested[1].second);
    EXPECT_EQ(nested[1].second->message, "nested failure");
    EXPECT_EQ(postIds(*target), (std::vector<std::string>{"A", "B", "D"}));
}

TEST_F(StoreTest, ReadsFromManyThreadsSeeCommittedSnapshotsWhileSavesRun) {
    auto target = store();
    constexpr int kReaders = 6;  // more than the pool keeps open
    constexpr int kSaves = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<int> reads(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        // Each reader counts twice within one read. Different counts mean a commit became visible
        // in the middle of a read, and a smaller count than the previous read means a snapshot
        // went backwards.
        readers.emplace_back([&, r] {
            std::int64_t last = 0;
            while (!stop.load()) {
                try {
                    const auto [first, second] = target->read([](Db& db) {
                        auto count = [&] {
                            auto statement = db.prepare("SELECT count(*) FROM cached_post");
                            statement.step();
                            return statement.integer(0);
                        };
                        const auto a = count();
                        // The yield widens the gap between the two counts, so a commit is more
                        // likely to land between them.
                        std::this_thread::yield();
                        return std::make_pair(a, count());
                    });
                    if (first != second || first < last) ++failures;
                    last = first;
                    ++reads[r];
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }

    int completed = 0;
    for (int i = 0; i < kSaves; ++i) {
        // Blocking and background saves are interleaved, kSaves of each, which makes 2 * kSaves
        // rows in total. completed is a plain int because the callbacks run on the main thread,
        // which also runs the loop.
        ASSERT_TRUE(target->blockingSave([i](Db& db) { insertPost(db, "b" + std::to_string(i)); }));
        target->backgroundSave([i](Db& db) { insertPost(db, "g" + std::to_string(i)); },
                               [&](bool ok, std::optional<Error>) { completed += ok ? 1 : 0; });
    }
    EXPECT_TRUE(runMainLoopUntil([&] { return completed == kSaves; }));
    stop = true;
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(failures.load(), 0);
    // Each reader must have finished at least one read while the saves were running.
    for (int r = 0; r < kReaders; ++r) EXPECT_GT(reads[r], 0) << "reader " << r;
    EXPECT_EQ(countRows(*target, "cached_post"), 2 * kSaves);
    // Background saves keep the order in which they were asked for.
    std::vector<std::string> background;
    // Only the background posts, whose ids start with 'g', are checked for order; each must be
    // where its index puts it.
    for (const auto& id : postIds(*target)) {
        if (id[0] == 'g') background.push_back(id);
    }
    ASSERT_EQ(background.size(), static_cast<size_t>(kSaves));
    for (int i = 0; i < kSaves; ++i) EXPECT_EQ(background[i], "g" + std::to_string(i));
}

TEST_F(StoreTest, QueuedSavesRunBeforeTearDownReturns) {
    int completed = 0;
    for (int i = 0; i < 10; ++i) {
        store()->backgroundSave([i](Db& db) { insertPost(db, std::to_string(i)); },
                                [&](bool ok, std::optional<Error>) { completed += ok ? 1 : 0; });
    }
    // The tear-down comes right after the 10 saves are queued. It returns only once all of them
    // have written, since the set-up that follows finds 10 rows.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    Store::setupEncryptedAutoMigratingCoreDataStack();
    ASSERT_NE(store(), nullptr);
    EXPECT_EQ(countRows(*store(), "cached_post"), 10);
    // The completions still arrive later, through the main loop.
    EXPECT_TRUE(runMainLoopUntil([&] { return completed == 10; }));
}

// A user switch empties the store (truncateAll), tears it down and sets it up
// again. Saves asked for by the previous user that have not begun writing by
// then must not write afterwards: here a slow save is writing while more wait
// behind it, and the emptying runs on another thread, as a switch may.
TEST_F(StoreTest, SavesAskedForBeforeTheStoreIsEmptiedNeverWriteAfterIt) {
    struct Outcome {
        bool done = false;
        bool success = false;
        std::optional<Error> error;
    };
    // The returned callback holds the Outcome by reference, so each Outcome must outlive the
    // main-loop runs that deliver it.
    const auto record = [](Outcome& outcome) {
        return [&outcome](bool ok, std::optional<Error> error) {
            outcome.done = true;
            outcome.success = ok;
            outcome.error = std::move(error);
        };
    };
    auto target = store();
    // writing tells the test that the slow save is inside its work. released holds the save there
    // until the test lets it go.
    std::promise<void> writing;
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    Outcome slow;
    target->backgroundSave(
        [&writing, release](Db& db) {
            insertPost(db, "first user, slow");
            writing.set_value();
            release.wait();
        },
        record(slow));
    constexpr int kQueued = 3;
    Outcome queued[kQueued];
    for (int i = 0; i < kQueued; ++i) {
        target->backgroundSave(
            [i](Db& db) { insertPost(db, "first user, queued " + std::to_string(i)); },
            record(queued[i]));
    }
    // The test waits until the slow save has inserted its row and holds the write, with three
    // saves queued behind it.
    writing.get_future().wait();

    std::optional<Error> truncateError;
    bool truncated = false;
    // The emptying runs on another thread because it cannot complete while the slow save holds the
    // write.
    std::thread emptying([&] { truncated = target->truncateAll(&truncateError); });
    // Abandoned at once, while the slow save still holds the write.
    const bool abandonedEarly = runMainLoopUntil(
        [&] {
            for (const auto& outcome : queued) {
                if (!outcome.done) return false;
            }
            return true;
        },
        5.0);
    // Letting the slow save finish allows the emptying to complete.
    released.set_value();
    emptying.join();
    EXPECT_TRUE(abandonedEarly) << "the waiting saves were not abandoned by the emptying";
    EXPECT_TRUE(truncated) << (truncateError ? truncateError->toString() : "");
    // The loop keeps running until every callback has been delivered, the slow save's included.
    ASSERT_TRUE(runMainLoopUntil([&] {
        if (!slow.done) return false;
        for (const auto& outcome : queued) {
            if (!outcome.done) return false;
        }
        return true;
    }));

    // The rest of the switch: tear-down and set-up.
    target.reset();
    // The tear-down and set-up complete the switch. Every table must be empty, so no abandoned
    // save wrote after the emptying.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    Store::setupEncryptedAutoMigratingCoreDataStack();
    ASSERT_NE(store(), nullptr);
    EXPECT_EQ(postIds(*store()), std::vector<std::string>{});
    for (const char* table : {"cached_url", "cached_object", "cached_post"}) {
        EXPECT_EQ(countRows(*store(), table), 0) << table;
    }

    // The slow save had written before the emptying, which removed its row.
    EXPECT_TRUE(slow.success);
    // Each queued save reports Store::kSaveAbandonedError exactly, in domain, code and message,
    // and that error is not taken for corruption.
    for (const auto& outcome : queued) {
        EXPECT_FALSE(outcome.success);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, Store::kSaveAbandonedError.domain);
        EXPECT_EQ(outcome.error->code, Store::kSaveAbandonedError.code);
        EXPECT_EQ(outcome.error->message, Store::kSaveAbandonedError.message);
        EXPECT_FALSE(isStoreCorruptError(*outcome.error));
    }

    // The next user's saves write as usual.
    Outcome next;
    // Once the switch is over, new saves write as usual.
    store()->backgroundSave([](Db& db) { insertPost(db, "second user"); }, record(next));
    ASSERT_TRUE(runMainLoopUntil([&] { return next.done; }));
    EXPECT_TRUE(next.success);
    EXPECT_EQ(postIds(*store()), std::vector<std::string>{"second user"});
}

TEST_F(StoreTest, AStoreHeldOnlyByItsOwnSaveClosesOnItsWorker) {
    auto target = store();
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    int completed = 0;
    const auto count = [&](bool ok, std::optional<Error>) { completed += ok ? 1 : 0; };
    // The work captures its own reference to the store. After the test and the tear-down let go of
    // theirs, this save is what keeps the store alive.
    target->backgroundSave(
        [target, release](Db& db) {
            release.wait();
            insertPost(db, "1");
        },
        count);
    target->backgroundSave([](Db& db) { insertPost(db, "2"); }, count);
    // The release comes only after the tear-down, so the tear-down must return while the first
    // save is still blocked.
    target.reset();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    released.set_value();

    // Both saves still complete, and a later set-up finds both rows. The queued second save was
    // not dropped when the last outside reference went.
    ASSERT_TRUE(runMainLoopUntil([&] { return completed == 2; }));
    Store::setupEncryptedAutoMigratingCoreDataStack();
    ASSERT_NE(store(), nullptr);
    EXPECT_EQ(postIds(*store()), (std::vector<std::string>{"1", "2"}));
}

TEST_F(StoreTest, TruncateAllEmptiesTheThreeEntities) {
    ASSERT_TRUE(store()->blockingSave([](Db& db) {
        // The table's rowid is assigned when it is saved, and both objects use it as their
        // cachedURL.
        CachedURL table;
        table.tablename = "form-patient";
        table.setPathType(kCacheKindFormTable);
        CachedURL::save(db, table);
        for (const char* id : {"1", "2"}) {
            CachedObject row;
            row.cachedURL = table.rowid;
            row.id = id;
            CachedObject::save(db, row);
        }
        insertPost(db, "3");
    }));
    std::optional<Error> error;
    // truncateAll empties all three tables and reports success without an error.
    EXPECT_TRUE(store()->truncateAll(&error));
    EXPECT_FALSE(error);
    for (const char* table : {"cached_url", "cached_object", "cached_post"}) {
        EXPECT_EQ(countRows(*store(), table), 0) << table;
    }
    // Emptying an already empty store also succeeds.
    EXPECT_TRUE(store()->truncateAll(&error));
}

TEST_F(StoreTest, EntitiesKeepTheirFields) {
    const auto when = std::chrono::system_clock::now();
    std::int64_t tableRowid = 0;
    ASSERT_TRUE(store()->blockingSave([&](Db& db) {
        CachedURL table;
        table.tablename = "form-patient";
        table.path = "api/form/patient";
        table.content = "[]";
        table.lastCalled = when;
        table.setPathType(kCacheKindFormTable);
        CachedURL::save(db, table);
        tableRowid = table.rowid;
        // A copy with rowid 0 is saved as a new row. The later reads find one form-table row and
        // one prefill row.
        CachedURL prefill = table;
        prefill.rowid = 0;
        prefill.setPathType(kCacheKindPrefill);
        CachedURL::save(db, prefill);

        // This object sets every optional field; "plain" leaves them at their defaults, to show
        // that absent values come back absent.
        CachedObject edited;
        edited.cachedURL = table.rowid;
        edited.id = "7";
        edited.auto_name = "Ann";
        edited.content = R"({"id":"7"})";
        edited.unsyncedContent = R"({"name":"Anne"})";
        edited.lastUpdated = when;
        edited.medication = true;
        CachedObject::save(db, edited);
        CachedObject plain;
        plain.cachedURL = table.rowid;
        plain.id = "8";
        CachedObject::save(db, plain);
    }));

    store()->read([&](Db& db) {
        const auto tables = CachedURL::fetchByTablename(db, "form-patient", kCacheKindFormTable);
        ASSERT_EQ(tables.size(), 1u);
        EXPECT_EQ(tables[0].rowid, tableRowid);
        EXPECT_EQ(tables[0].path, "api/form/patient");
        ASSERT_TRUE(tables[0].lastCalled);
        // The time is stored precisely enough to come back within 1 ms.
        EXPECT_LT(std::chrono::abs(*tables[0].lastCalled - when), std::chrono::milliseconds(1));
        EXPECT_EQ(CachedURL::fetchWithType(db, kCacheKindPrefill).size(), 1u);

        // The rows come back in insertion order, "7" first.
        const auto rows = CachedObject::fetchForURL(db, tableRowid);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].unsyncedContent, std::optional<std::string>(R"({"name":"Anne"})"));
        EXPECT_TRUE(rows[0].medication);
        EXPECT_EQ(rows[0].auto_name, "Ann");
        EXPECT_FALSE(rows[1].unsyncedContent);
        EXPECT_FALSE(rows[1].lastUpdated);
        EXPECT_FALSE(rows[1].medication);
        EXPECT_EQ(CachedObject::fetchById(db, tableRowid, "8").size(), 1u);
    });

    // Clearing unsyncedContent and saving again must store it as absent, not keep the old value.
    ASSERT_TRUE(store()->blockingSave([&](Db& db) {
        auto row = CachedObject::fetchById(db, tableRowid, "7").at(0);
        row.unsyncedContent.reset();
        CachedObject::save(db, row);
    }));
    EXPECT_FALSE(store()->read([&](Db& db) {
        return CachedObject::fetchById(db, tableRowid, "7").at(0).unsyncedContent;
    }));

    // Removing the table's CachedURL removes its objects as well, but leaves the separate prefill
    // row.
    ASSERT_TRUE(store()->blockingSave([&](Db& db) { CachedURL::remove(db, tableRowid); }));
    EXPECT_EQ(countRows(*store(), "cached_object"), 0);
    EXPECT_EQ(countRows(*store(), "cached_url"), 1);
}

// ---------------------------------------------------------------- queue listing

TEST_F(StoreTest, UnsyncedListing) {
    queuePosts(*store(), {
                             makePost("http://localhost:36869/api/form/patient/5", "5",
                                      R"({"a":1})", "form-patient"),
                             makePost("http://localhost:36869/api/form/encounter", "4294967297",
                                      R"({"b":2})", "form-encounter"),
                             makePost("http://localhost:36869/api/form/patient/7?x=1", "7",
                                      "text body", "form-patient"),
                             makePost("http://localhost:36869/api/status/", "9", "", ""),
                             makePost("not a url", "5", "{}", "form-stored"),
                         });

    struct ListingCase {
        const char* name;
        std::optional<std::string> id;
        std::vector<int> expected;  // indexes into `all`
    };
    // Each queued post is listed with its tablename as "table". The status post, which has no
    // tablename, is listed under its URL path without the trailing slash.
    const Json all = Json::parse(R"([
        {"table": "form-patient", "id": "5", "data": "{\"a\":1}"},
        {"table": "form-encounter", "id": "4294967297", "data": "{\"b\":2}"},
        {"table": "form-patient", "id": "7", "data": "text body"},
        {"table": "/api/status", "id": "9", "data": ""},
        {"table": "form-stored", "id": "5", "data": "{}"}
    ])");
    // An empty id lists everything, just as no id does. An id must match exactly: "5" finds both
    // posts queued under it, and a prefix of "4294967297" finds nothing.
    const ListingCase cases[] = {
        {"no id", std::nullopt, {0, 1, 2, 3, 4}},
        {"empty id", std::string(), {0, 1, 2, 3, 4}},
        {"one id", std::string("7"), {2}},
        {"an id queued twice", std::string("5"), {0, 4}},
        {"an id that is not queued", std::string("77"), {}},
        {"only a prefix of an id", std::string("42949"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json expected = Json::array();
        for (int index : c.expected) expected.push_back(all[index]);
        // fetchUnsyncedWithQueryID takes no store argument; it reads through the default store.
        EXPECT_EQ(CachedPost::fetchUnsyncedWithQueryID(c.id), expected);
    }

    // With the stack torn down there is no default store, and the listing is an empty array rather
    // than an error.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    EXPECT_EQ(CachedPost::fetchUnsyncedWithQueryID(std::nullopt), Json::array());
}

}  // namespace
}  // namespace tolva
