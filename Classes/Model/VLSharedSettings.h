#pragma once
// The application's settings: five keys of the standard user defaults behind
// class operations. Every setter is on disk before it returns; getters only
// read. Callable from any thread.
#include <chrono>
#include <optional>
#include <string>

namespace tolva {

class VLSharedSettings {
  public:
    VLSharedSettings() = delete;

    // The host (host or host:port, no scheme) of the remote API server: the
    // stored "server_name" when it is not empty, else the configured
    // "server_host".
    static std::string serverDomain();
    // Stores "server_name".
    static void setServerDomain(const std::string& serverDomain);

    // "live_logging", "send_logs" and "logme_out"; false when absent.
    static bool liveLogging();
    static void setLiveLogging(bool liveLogging);
    static bool sendLogs();
    static void setSendLogs(bool sendLogs);
    static bool panicMode();
    static void setPanicMode(bool panicMode);

    // "LastSynced"; none when absent.
    static std::optional<std::chrono::system_clock::time_point> lastSyncTime();
    static void setLastSyncTime(std::chrono::system_clock::time_point lastSyncTime);
};

}  // namespace tolva
