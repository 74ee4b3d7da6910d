// The encrypted-file keychain on a real file system, and the Secret Service
// backend where one answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Platform/Directories.h"
#include "Platform/Keychain.h"
#include "support/Files.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Returns only the permission bits, so 0600 compares directly; a file that stat cannot reach
// yields 0, which fails those comparisons instead of throwing.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class EncryptedFileKeychainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own folder named after the test and emptied first, so items left by
        // an earlier run or by another test can neither satisfy nor spoil the checks.
        directory = Directories::applicationSupport() /
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(directory);
        fs::create_directories(directory);
    }

    fs::path directory;
};

TEST_F(EncryptedFileKeychainTest, StoresReplacesAndDeletesByServiceAndAccount) {
    EncryptedFileKeychain keychain(directory);
    EXPECT_FALSE(keychain.passwordFor("Velmo", "ada"));
    EXPECT_TRUE(keychain.deletePassword("Velmo", "ada")) << "nothing to delete is no failure";

    ASSERT_TRUE(keychain.setPassword("first", "Velmo", "ada"));
    ASSERT_TRUE(keychain.setPassword("{\n  \"Name\" : \"session\"\n}", "session", "ada"));
    ASSERT_TRUE(keychain.setPassword("other", "Velmo", "alan"));
    // Writing "Velmo"/"ada" a second time must replace "first", while the "session" item under the
    // same account and the "alan" item stay apart: items are keyed by the service and account
    // pair.
    ASSERT_TRUE(keychain.setPassword("second", "Velmo", "ada"));

    EXPECT_EQ(keychain.passwordFor("Velmo", "ada"), "second");
    EXPECT_EQ(keychain.passwordFor("session", "ada"), "{\n  \"Name\" : \"session\"\n}");
    EXPECT_EQ(keychain.passwordFor("Velmo", "alan"), "other");
    EXPECT_FALSE(keychain.passwordFor("velmo", "ada")) << "services compare exactly";

    ASSERT_TRUE(keychain.deletePassword("Velmo", "ada"));
    EXPECT_FALSE(keychain.passwordFor("Velmo", "ada"));
    EXPECT_EQ(keychain.passwordFor("session", "ada"), "{\n  \"Name\" : \"session\"\n}");

    // Another instance (another run of the program) reads the same items.
    EncryptedFileKeychain again(directory);
    // A second instance on the same folder sees the first one's writes and its delete, so items
    // live in the files and not only in one instance's memory.
    EXPECT_EQ(again.passwordFor("Velmo", "alan"), "other");
    EXPECT_FALSE(again.passwordFor("Velmo", "ada"));

    // Any bytes survive, empty ones included.
    const std::string binary("\0\xff\n\t;", 5);
    ASSERT_TRUE(again.setPassword(binary, "bytes", ""));
    ASSERT_TRUE(again.setPassword("", "empty", "x"));
    // The first instance, made before `again` wrote these two items, still returns them, so each
    // read goes back to the files rather than to a copy taken at construction; the account "" and
    // the value "" are both accepted.
    EXPECT_EQ(keychain.passwordFor("bytes", ""), binary);
    EXPECT_EQ(keychain.passwordFor("empty", "x"), "");
}

TEST_F(EncryptedFileKeychainTest, FilesAreOwnerOnlyAndHoldNothingInTheClear) {
    EncryptedFileKeychain keychain(directory);
    const std::string password = "correct horse battery staple";
    ASSERT_TRUE(keychain.setPassword(password, "Velmo", "clinician.name"));

    // 0600 is read and write for the owner only, and both files must carry it right after the
    // first write.
    EXPECT_EQ(modeOf(keychain.storeFile()), 0600u);
    EXPECT_EQ(modeOf(keychain.keyFile()), 0600u);
    // The key file holds exactly 32 bytes.
    EXPECT_EQ(fs::file_size(keychain.keyFile()), 32u);

    const std::string stored = test::readFile(keychain.storeFile());
    // Neither the whole password, a word from it, part of the account nor the service name may
    // show in the store, so account and service are sealed along with the value.
    for (const std::string& secret :
         {password, std::string("horse"), std::string("clinician"), std::string("Velmo")}) {
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    }

    // The same items written again are sealed afresh (no nonce reuse).
    ASSERT_TRUE(keychain.setPassword(password, "Velmo", "clinician.name"));
    EXPECT_NE(test::readFile(keychain.storeFile()), stored);

    // No temporary files are left behind.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        (void)entry;
        ++files;
    }
    // Exactly the store and the key file remain; any temporary file left by the rewrite would
    // raise the count.
    EXPECT_EQ(files, 2);
}

TEST_F(EncryptedFileKeychainTest, StoreThatCannotBeOpenedIsSetAsideAndANewOneStarted) {
    struct Case {
        const char* name;
        std::function<void(const EncryptedFileKeychain&)> damage;
    };
    const Case cases[] = {
        {"flipped ciphertext byte",
         [](const EncryptedFileKeychain& k) {
             std::string bytes = test::readFile(k.storeFile());
             // Flips the lowest bit of the middle byte; the store must then fail to open rather
             // than yield altered data.
             bytes[bytes.size() / 2] ^= 0x01;
             std::ofstream(k.storeFile(), std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"truncated store",
         [](const EncryptedFileKeychain& k) {
             std::ofstream(k.storeFile(), std::ios::binary | std::ios::trunc) << "TKC1";
         }},
        {"key file lost", [](const EncryptedFileKeychain& k) { fs::remove(k.keyFile()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so the ".unreadable" file checked below comes
        // from this case and not the one before.
        fs::remove_all(directory);
        fs::create_directories(directory);
        EncryptedFileKeychain keychain(directory);
        ASSERT_TRUE(keychain.setPassword("secret", "Velmo", "ada"));
        c.damage(keychain);

        // The damaged store gives no item, and its file is moved to the same path with
        // ".unreadable" appended.
        EXPECT_FALSE(keychain.passwordFor("Velmo", "ada"));
        fs::path aside = keychain.storeFile();
        aside += ".unreadable";
        EXPECT_TRUE(fs::exists(aside));
        // Once the old store is set aside, writing starts a new one that reads back, in each of
        // the three cases.
        ASSERT_TRUE(keychain.setPassword("fresh", "Velmo", "ada"));
        EXPECT_EQ(keychain.passwordFor("Velmo", "ada"), "fresh");
    }
}

TEST_F(EncryptedFileKeychainTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kItems = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Four threads of ten items each write 40 distinct accounts; thread 2's fourth item, for
        // instance, is account "acct2-3" with value "203".
        threads.emplace_back([this, t] {
            // One instance per thread: the file lock, not the mutex, keeps them apart.
            EncryptedFileKeychain keychain(directory);
            for (int i = 0; i < kItems; ++i) {
                EXPECT_TRUE(
                    keychain.setPassword(std::to_string(t * 100 + i), "svc",
                                         "acct" + std::to_string(t) + "-" + std::to_string(i)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // A fresh instance made after every thread has joined must find all 40 items; a writer that
    // saved over another's newer store would show up here as a missing item.
    EncryptedFileKeychain keychain(directory);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kItems; ++i) {
            EXPECT_EQ(
                keychain.passwordFor("svc", "acct" + std::to_string(t) + "-" + std::to_string(i)),
                std::to_string(t * 100 + i));
        }
    }
}

// Where a Secret Service must answer (scripts/with-keyring.sh runs this test
// against a real GNOME Keyring and sets TOLVA_REQUIRE_SECRET_SERVICE), its
// absence is a failure; elsewhere the test is skipped.
TEST(SecretServiceKeychain, AnswersQuicklyAndRoundTripsWhenAServiceRuns) {
    // Only the variable's presence counts, not its value.
    const bool required = std::getenv("TOLVA_REQUIRE_SECRET_SERVICE") != nullptr;
    const auto started = std::chrono::steady_clock::now();
    // Waits 5 seconds when a service is required and half a second otherwise; the 6-second bound
    // below leaves one second over the longer wait.
    const bool available = SecretServiceKeychain::isAvailable(required ? 5.0 : 0.5);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    if (!available) {
        if (required) FAIL() << "no Secret Service answers on the session bus";
        // FAIL() returns from the test, so the skip is reached only when no service is required.
        GTEST_SKIP() << "no Secret Service on this machine";
    }

    // The program's own choice where a service answers.
    EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(Keychain::makeDefault().get()), nullptr);

    SecretServiceKeychain keychain;
    // The process id in the service name keeps runs that share a keyring from touching each
    // other's items.
    const std::string service = "tolva-test-" + std::to_string(getpid());
    EXPECT_FALSE(keychain.passwordFor(service, "ada"));
    EXPECT_TRUE(keychain.deletePassword(service, "ada")) << "nothing to delete is no failure";
    ASSERT_TRUE(keychain.setPassword("first", service, "ada"));
    ASSERT_TRUE(
        keychain.setPassword("{\n  \"Name\" : \"session\"\n}", "session-" + service, "ada"));
    ASSERT_TRUE(keychain.setPassword("other", service, "alan"));
    ASSERT_TRUE(keychain.setPassword("s3cret", service, "ada"));
    EXPECT_EQ(keychain.passwordFor(service, "ada"), "s3cret") << "a second store replaces";
    EXPECT_EQ(keychain.passwordFor(service, "alan"), "other");
    EXPECT_EQ(keychain.passwordFor("session-" + service, "ada"), "{\n  \"Name\" : \"session\"\n}");

    EXPECT_TRUE(keychain.deletePassword(service, "ada"));
    EXPECT_FALSE(keychain.passwordFor(service, "ada"));
    EXPECT_EQ(keychain.passwordFor(service, "alan"), "other") << "other accounts stay";
    // These deletes, with the one above, remove every item the test stored in the real keyring.
    EXPECT_TRUE(keychain.deletePassword(service, "alan"));
    EXPECT_TRUE(keychain.deletePassword("session-" + service, "ada"));
}

}  // namespace
}  // namespace tolva
