#include "support/StoreFixture.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tolva::test {

void removeDefaultStoreFiles() {
    namespace fs = std::filesystem;
    const fs::path path = Store::defaultStorePath();
    const std::string prefix = path.filename().string();
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) doomed.push_back(entry.path());
    }
    for (const auto& file : doomed) fs::remove(file, ec);
}

void StoreFixture::SetUp() {
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    removeDefaultStoreFiles();
    Store::setupEncryptedAutoMigratingCoreDataStack();
    ASSERT_NE(Store::defaultStore(), nullptr) << "the default store did not open";
}

void StoreFixture::TearDown() {
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    removeDefaultStoreFiles();
}

}  // namespace tolva::test
