#pragma once
// A test with the program's default store set up, empty, in the test's
// temporary home, under the configured passphrase. The store is torn down
// and its files removed afterwards, so tests of one process do not see each
// other's data.
#include <gtest/gtest.h>

#include <memory>

#include "Classes/Model/Store.h"

namespace tolva::test {

// Removes the default store's file, its companions and files moved aside
// next to it.
void removeDefaultStoreFiles();

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The default store (set up by SetUp).
    std::shared_ptr<Store> store() const { return Store::defaultStore(); }
};

}  // namespace tolva::test
