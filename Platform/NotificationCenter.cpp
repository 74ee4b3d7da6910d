/*
 * Keeps observers in a mutex-guarded map keyed by increasing tokens, and delivers each post to
 * those registered under the same name. post() collects the matching tokens under the lock and
 * then delivers outside it, so an observer may add or remove observers without deadlock. Each
 * observer is looked up again just before its call.
 */
#include "Platform/NotificationCenter.h"

#include <vector>

#include "Platform/Dispatch.h"

namespace tolva {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Allocated once and never deleted, so the center stays usable while other statics are being
    // destroyed.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          Observer observer) {
    std::lock_guard lock(mutex_);
    // Tokens start at 1 and only grow, so a removed token is never handed out again.
    const Token token = nextToken_++;
    observers_.emplace(token, Entry{name, std::make_shared<Observer>(std::move(observer))});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, Json userInfo) {
    std::vector<Token> tokens;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_) {
            if (entry.name == name) tokens.push_back(token);
        }
    }
    if (tokens.empty()) return;
    auto notification = std::make_shared<Notification>(Notification{name, std::move(userInfo)});
    auto deliver = [this, tokens, notification] {
        for (Token token : tokens) {
            std::shared_ptr<Observer> observer;
            {
                std::lock_guard lock(mutex_);
                auto it = observers_.find(token);
                if (it == observers_.end()) continue;  // removed before its turn
                // The copied shared_ptr keeps the observer alive even if removeObserver() erases
                // its entry while it runs.
                observer = it->second.observer;
            }
            (*observer)(*notification);
        }
    };
    if (Dispatch::isMainThread()) {
        deliver();
    } else {
        Dispatch::main(std::move(deliver));
    }
}

}  // namespace tolva
