/*
 * Holds JSON values by string key in one ordered map behind a single mutex. Each operation logs
 * first and only then takes the lock, so logging never runs while the lock is held. Values are
 * stored and returned as copies.
 */
#include "Classes/Model/VLMemoryCache.h"

#include "Platform/Logging.h"

namespace tolva {

VLMemoryCache& VLMemoryCache::sharedInstance() {
    // A function-local static is initialized exactly once, even on concurrent first calls. The
    // heap object is never deleted, so it stays usable while other statics are destroyed.
    static VLMemoryCache* cache = new VLMemoryCache();
    return *cache;
}

void VLMemoryCache::setObject(const Json& object, const std::string& key) {
    VLOG_VERBOSE_RAW("[VLMemoryCache] Setting Object [{}] for key [{}]",
                     object.dump(-1, ' ', false, Json::error_handler_t::replace), key);
    std::lock_guard<std::mutex> guard(mutex_);
    internalMemoryCache_[key] = object;
}

std::optional<Json> VLMemoryCache::getObjectForKey(const std::string& key) {
    VLOG_VERBOSE_RAW("[VLMemoryCache] Feching object for key [{}]", key);
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = internalMemoryCache_.find(key);
    if (it == internalMemoryCache_.end()) return std::nullopt;
    // The caller gets a copy, so a later set or remove after the lock is released does not change
    // it.
    return it->second;
}

void VLMemoryCache::removeObjectForKey(const std::string& key) {
    VLOG_VERBOSE_RAW("[VLMemoryCache] Removing object key [{}]", key);
    std::lock_guard<std::mutex> guard(mutex_);
    internalMemoryCache_.erase(key);
}

void VLMemoryCache::cleanCache() {
    VLOG_VERBOSE_RAW("[VLMemoryCache] Cleaning cache");
    std::lock_guard<std::mutex> guard(mutex_);
    internalMemoryCache_.clear();
}

}  // namespace tolva
