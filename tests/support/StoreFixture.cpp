/*
 * Gives each test an empty default store and fills it with cached tables and responses.
 * DefaultStoreScope tears down whatever stack is open, deletes the store's files and sets the
 * stack up again; its destructor tears down and deletes once more. StoreFixture holds one scope
 * per test in an optional, created in SetUp and reset in TearDown. storeTable and storeResponse
 * each write in one blocking save through saveOrFail, and waitForSaves queues an empty background
 * save behind all earlier ones and turns the main loop until its completion has run.
 */
#include "support/StoreFixture.h"

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "support/MainLoop.h"

namespace tolva::test {

void removeDefaultStoreFiles() {
    namespace fs = std::filesystem;
    // Every entry in the store's folder whose name starts with the store file's name is taken: for
    // a store named "s", "s-journal" goes too. Errors land in `ec`, so a missing folder just
    // yields nothing.
    const fs::path path = Store::defaultStorePath();
    const std::string prefix = path.filename().string();
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) doomed.push_back(entry.path());
    }
    // Removal waits until the listing is done, so the folder is not changed under its own
    // iterator.
    for (const auto& file : doomed) fs::remove(file, ec);
}

DefaultStoreScope::DefaultStoreScope() {
    // Tearing down comes first, so no open stack keeps using files that are about to be deleted;
    // setting up last gives an empty store.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    removeDefaultStoreFiles();
    Store::setupEncryptedAutoMigratingCoreDataStack();
    // A nonfatal check, so a failed open is reported and the object is still fully built.
    EXPECT_NE(Store::defaultStore(), nullptr) << "the default store did not open";
}

DefaultStoreScope::~DefaultStoreScope() {
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    removeDefaultStoreFiles();
}

void StoreFixture::SetUp() {
    defaultStore_.emplace();
    // A fatal check here stops the test before its body touches a missing store.
    ASSERT_NE(Store::defaultStore(), nullptr);
}

// Resetting runs ~DefaultStoreScope, which tears down the stack and deletes its files before the
// next test.
void StoreFixture::TearDown() { defaultStore_.reset(); }

namespace {

// Runs `work` in one blocking save and fails the test unless it stored.
void saveOrFail(const std::function<void(Db&)>& work) {
    std::optional<Error> error;
    const bool saved = Store::defaultStore()->blockingSave(work, &error);
    // The message is the save's error text, or "no change" when the save returned false without
    // one.
    ASSERT_TRUE(saved) << (error ? error->toString() : "no change");
}

}  // namespace

void StoreFixture::storeTable(const std::string& tablename, int kind,
                              const std::vector<StoredRow>& rows,
                              std::chrono::system_clock::time_point written) {
    saveOrFail([&](Db& db) {
        CachedURL table;
        table.tablename = tablename;
        table.path = "api/form/" + tablename;
        table.content = "[]";
        table.lastCalled = written;
        table.setPathType(kind);
        CachedURL::save(db, table);
        for (const auto& spec : rows) {
            CachedObject row;
            // The row links to `table.rowid` read after CachedURL::save, so the table must be
            // saved before its rows.
            row.cachedURL = table.rowid;
            row.id = spec.id;
            row.content = spec.content;
            row.unsyncedContent = spec.overlay;
            row.auto_name = spec.autoName;
            // Example: with `written` at 12:00:00 and an age of 30 s, lastUpdated is 11:59:30.
            row.lastUpdated = written - spec.age;
            CachedObject::save(db, row);
        }
    });
}

void StoreFixture::storeResponse(const std::string& origin, const std::string& target,
                                 const std::string& content,
                                 std::chrono::system_clock::time_point written) {
    saveOrFail([&](Db& db) {
        CachedURL entry;
        entry.tablename = origin + target;
        // The query is dropped from the path: "api/x?a=1" gives "api/x"; with no '?', find returns
        // npos and substr keeps the whole target.
        entry.path = target.substr(0, target.find('?'));
        entry.content = content;
        entry.lastCalled = written;
        entry.setPathType(kCacheKindOtherResponse);
        CachedURL::save(db, entry);
    });
}

void StoreFixture::waitForSaves() {
    if (!store()) return;
    bool done = false;
    // The empty save queues behind every earlier one and its completion runs after theirs, so
    // `done` turning true means they have all finished; the wait is capped by the limit of 60
    // given below.
    store()->backgroundSave([](Db&) {}, [&done](bool, std::optional<Error>) { done = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }, 60)) << "the store's saves do not end";
}

}  // namespace tolva::test
