#pragma once
// The user's configuration file holds given keys while the guard lives, read
// at once by the program's configuration; removed again when it goes.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Json.h"

namespace tolva::test {

class ConfigOverride {
  public:
    explicit ConfigOverride(const Json& json) {
        std::filesystem::create_directories(path().parent_path());
        std::ofstream(path()) << json.dump();
        Config::shared().reload();
    }
    ~ConfigOverride() {
        std::error_code ignored;
        std::filesystem::remove(path(), ignored);
        Config::shared().reload();
    }
    ConfigOverride(const ConfigOverride&) = delete;
    ConfigOverride& operator=(const ConfigOverride&) = delete;

    static std::filesystem::path path() { return Directories::config() / "config.json"; }
};

}  // namespace tolva::test
