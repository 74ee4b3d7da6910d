#pragma once
// A process-wide in-memory key-value cache. Thread-safe; no count or size
// limit.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Json.h"

namespace tolva {

class VLMemoryCache {
  public:
    // The one cache, created on first use (also when first asked for from two
    // threads at once); never destroyed.
    static VLMemoryCache& sharedInstance();

    VLMemoryCache() = default;
    VLMemoryCache(const VLMemoryCache&) = delete;
    VLMemoryCache& operator=(const VLMemoryCache&) = delete;

    // Stores `object` under `key`, replacing what was there.
    void setObject(const Json& object, const std::string& key);
    // The object stored under `key`, or none.
    std::optional<Json> getObjectForKey(const std::string& key);
    void removeObjectForKey(const std::string& key);
    // Removes every entry.
    void cleanCache();

  private:
    std::mutex mutex_;
    std::map<std::string, Json> internalMemoryCache_;  // GUARDED_BY(mutex_)
};

}  // namespace tolva
