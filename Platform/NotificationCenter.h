#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Json.h"

namespace tolva {

struct Notification {
    std::string name;
    Json userInfo;  // an object, or null when the poster gave no entries
};

// Named notifications. post() may be called from any thread; every observer
// runs on the main queue: at once when the post is made on the main thread,
// else on a later turn of the main loop. An observer removed before its turn
// is not called.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    Token addObserver(const std::string& name, Observer observer);
    void removeObserver(Token token);
    void post(const std::string& name, Json userInfo = nullptr);

private:
    struct Entry {
        std::string name;
        std::shared_ptr<Observer> observer;
    };
    std::mutex mutex_;
    std::map<Token, Entry> observers_;  // GUARDED_BY(mutex_)
    Token nextToken_ = 1;               // GUARDED_BY(mutex_)
};

}  // namespace tolva
