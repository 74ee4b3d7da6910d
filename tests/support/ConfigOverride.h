#pragma once
// Configuration keys set for the life of an object: the keys are written to
// the user's configuration file ($XDG_CONFIG_HOME/tolva/config.json) and the
// program's configuration is read again; the destructor removes the file and
// reads it again.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Platform/Config.h"
#include "Platform/Directories.h"

namespace tolva::test {

class ConfigOverride {
  public:
    // `json`: one flat JSON object of the keys to set.
    explicit ConfigOverride(const std::string& json) {
        std::filesystem::create_directories(file_.parent_path());
        std::ofstream(file_) << json;
        Config::shared().reload();
    }
    ~ConfigOverride() {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
        Config::shared().reload();
    }
    ConfigOverride(const ConfigOverride&) = delete;
    ConfigOverride& operator=(const ConfigOverride&) = delete;

  private:
    const std::filesystem::path file_ = Directories::config() / "config.json";
};

}  // namespace tolva::test
