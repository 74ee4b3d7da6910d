#pragma once
// Configuration keys set for the life of an object: the keys are written to
// the user's configuration file ($XDG_CONFIG_HOME/tolva/config.json) and the
// program's configuration is read again; the destructor removes the file and
// reads it again.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Platform/Config.h"
#include "Platform/Directories.h"
#include "Platform/Json.h"

namespace tolva::test {

class ConfigOverride {
public:
    // `json`: one flat JSON object of the keys to set.
    explicit ConfigOverride(const Json& json) {
        std::filesystem::create_directories(path().parent_path());
        std::ofstream(path()) << json.dump();
        Config::shared().reload();
    }
    // The same object given as JSON text.
    explicit ConfigOverride(const char* text) : ConfigOverride(Json::parse(text)) {}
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
