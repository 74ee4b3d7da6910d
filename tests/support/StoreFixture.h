#pragma once
// A test with the program's default store set up, empty, in the test's
// temporary home, under the configured passphrase. The store is torn down
// and its files removed afterwards, so tests of one process do not see each
// other's data.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Model/Store.h"

namespace tolva::test {

// Removes the default store's file, its companions and files moved aside
// next to it.
void removeDefaultStoreFiles();

// A row of a table to store; `age` is how long before its table's time it
// was last written.
struct StoredRow {
    std::string id;
    std::string content;
    std::optional<std::string> overlay = std::nullopt;
    std::optional<std::string> autoName = std::nullopt;
    std::chrono::seconds age = std::chrono::seconds(0);
};

// The default store set up, empty, for the life of the object, then torn
// down with its files removed: what StoreFixture does around each test, for
// a test of another fixture (or none) that needs the store.
class DefaultStoreScope {
  public:
    DefaultStoreScope();
    ~DefaultStoreScope();
    DefaultStoreScope(const DefaultStoreScope&) = delete;
    DefaultStoreScope& operator=(const DefaultStoreScope&) = delete;
};

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The default store (set up by SetUp).
    std::shared_ptr<Store> store() const { return Store::defaultStore(); }

    // Stores the table "api/form/<tablename>" of `kind`, written at
    // `written`, with its rows, in one blocking save of the default store.
    void storeTable(const std::string& tablename, int kind, const std::vector<StoredRow>& rows,
                    std::chrono::system_clock::time_point written);
    // Runs the main loop until every save asked of the default store so far
    // has ended and its completion has run (saves run in the order asked
    // for, their completions in the same order on the main queue). Returns
    // at once when no store is open.
    void waitForSaves();
    // Stores `content` as the cached response (kind 2) of origin + target,
    // written at `written`.
    void storeResponse(const std::string& origin, const std::string& target,
                       const std::string& content, std::chrono::system_clock::time_point written);

  private:
    std::optional<DefaultStoreScope> defaultStore_;
};

}  // namespace tolva::test
