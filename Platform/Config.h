#pragma once
// Deployment values: one flat JSON object. The bundle's config.json holds the
// shipped defaults; /etc/tolva/config.json and then
// $XDG_CONFIG_HOME/tolva/config.json override them key by key.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Json.h"

namespace tolva {

class Config {
  public:
    // The program's configuration, read on first use.
    static Config& shared();

    // Reads the given files in order, later ones overriding; missing or
    // unreadable files are skipped (an unreadable one is logged).
    explicit Config(std::vector<std::filesystem::path> files);
    static std::vector<std::filesystem::path> defaultFiles();

    // Reads the files again.
    void reload();

    // The key's value as text; numbers are written as text. `fallback` when absent.
    std::string string(const std::string& key, const std::string& fallback = "") const;
    int integer(const std::string& key, int fallback = 0) const;
    // A whole number of any size (byte counts beyond 2 GiB); `fallback` when
    // absent or not a whole number.
    int64_t integer64(const std::string& key, int64_t fallback = 0) const;
    Json values() const;

  private:
    std::vector<std::filesystem::path> files_;
    mutable std::mutex mutex_;
    Json values_;  // GUARDED_BY(mutex_)
};

}  // namespace tolva
