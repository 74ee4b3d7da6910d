#pragma once
// A diagnostic check of the cache against the remote server: given the reply
// that the cache produced for a request of the web application, it fetches
// the same request live and writes a line to the system log when the two
// differ or the fetch fails. It changes nothing and replies to nobody.
//
// The comparison is by text: the live reply is written as indented JSON
// (JSONString) and compared with the cached text, so a cached reply is equal
// only when written in the same indented form with the same order of entries.
#include <functional>
#include <string>

#include "Classes/Networking/LocalHTTP.h"

namespace tolva {

class RemoteAPIClient;

class TolvaCacheChecker {
  public:
    struct Options {
        // Makes the fetch; none for RemoteAPIClient::sharedInstance().
        // REQUIRES: outlives every check in flight.
        RemoteAPIClient* client = nullptr;
        // Where the lines go (main queue); empty for the system log.
        std::function<void(const std::string& line)> systemLog;
    };

    // The program's checker, created on first use (thread-safe).
    static TolvaCacheChecker& sharedInstance();

    TolvaCacheChecker();
    explicit TolvaCacheChecker(Options options);

    // Starts the live fetch of `request` (its URL as the local server saw
    // it, and its headers) and returns at once; the outcome is logged from
    // the main queue. Keeps no state between calls: any number of checks may
    // run at once. Callable from any thread.
    void checkCachedResults(const std::string& cachedResults, const LocalRequest& request) const;

  private:
    Options options_;
};

}  // namespace tolva
