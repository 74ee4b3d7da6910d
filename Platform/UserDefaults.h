#pragma once
// Settings kept across runs: one JSON object in
// $XDG_CONFIG_HOME/tolva/defaults.json (dates as ISO 8601 texts). Every set
// is on disk (temp file, fsync, rename) before it returns. A file that
// cannot be read, or is not a JSON object, is never written over: reading
// moves it aside as "<file>.unreadable-<UTC time>" (logged) and starts with
// empty settings; when it cannot be moved, the settings live in memory only
// and every set fails (logged). Thread-safe.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Json.h"

namespace tolva {

class UserDefaults {
public:
    static UserDefaults& standard();
    explicit UserDefaults(std::filesystem::path file);

    // null when absent.
    Json objectForKey(const std::string& key);
    std::string stringForKey(const std::string& key);  // "" when absent or not a text
    bool boolForKey(const std::string& key);            // false when absent
    long long integerForKey(const std::string& key);    // 0 when absent
    std::optional<std::chrono::system_clock::time_point> dateForKey(const std::string& key);

    // Each returns false when the file could not be written (logged); the
    // value is kept in memory either way. Texts that are not valid UTF-8 are
    // kept as given in memory and written with U+FFFD in place of each bad
    // sequence.
    bool setObject(const std::string& key, const Json& value);
    bool setDate(const std::string& key, std::chrono::system_clock::time_point date);
    bool removeObjectForKey(const std::string& key);

    // Re-reads the file (another process may have written it).
    void reload();

private:
    bool writeLocked();  // REQUIRES: mutex_ held
    // Renames the file to "<file>.unreadable-<time>"; false (logged) when it
    // cannot. `problem` says what is wrong with it, for the log.
    bool moveUnreadableFileAside(const std::string& problem);
    std::filesystem::path file_;
    std::mutex mutex_;
    Json values_;  // GUARDED_BY(mutex_)
    // The file could not be read nor moved aside: never write over it.
    bool keepFile_ = false;  // GUARDED_BY(mutex_)
};

}  // namespace tolva
